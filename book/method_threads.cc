// Reader threads (read_workers.h) as a stream's method: each read handed
// goes to a free thread, or, while every thread is busy, waits for one, the
// system advised of it meanwhile where the stream asks for that. A pool that could start no thread
// at all takes no reads.

#include <deque>
#include <new>

#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/read_workers.h"

namespace bookcheck {

namespace {

// Reader threads, each with a buffer of its own of kExtentSizeLimit bytes,
// 4 MiB in all. On a FUSE store that answers each read after 2 ms, a
// 256 MiB book read in 128 KiB pieces took 0.38 s with 16 threads (13
// requests waiting at once) and 0.26 s with 32 (22), against 0.23 s for 64
// reads in flight through io_uring.
constexpr int kReaderThreads = 32;

struct Threads {
  FileHandle file = kNoFile;
  ReadWorkers* workers = nullptr;
  std::deque<HandedRead> waiting;  // for a free thread, oldest first
};

void* start(FileHandle file, char*) {
  Threads* t = new (std::nothrow) Threads;
  if (t == nullptr) return nullptr;
  t->file = file;
  t->workers = startReadWorkers(file, kReaderThreads, kExtentSizeLimit);
  if (t->workers == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

bool hand(void* method, PlannedRead read, std::uint64_t tag, bool advise, bool) {
  Threads& t = *static_cast<Threads*>(method);
  if (t.waiting.empty() && queueWorkerRead(t.workers, read.from, read.size, tag)) return true;
  if (workerReadsPending(t.workers) == 0) return false;  // not a thread could start
  if (advise) adviseWillRead(t.file, read.from, read.size);
  t.waiting.push_back({read, tag});
  return true;
}

bool submit(void*) { return true; }

bool wait(void* method, MethodDone* done) {
  Threads& t = *static_cast<Threads*>(method);
  done->whole = true;  // as readAt gave it
  if (!waitWorkerRead(t.workers, &done->tag, &done->got)) return false;
  // The thread is free: the oldest read waiting for one goes to it.
  if (!t.waiting.empty() && queueWorkerRead(t.workers, t.waiting.front().read.from,
                                            t.waiting.front().read.size, t.waiting.front().tag)) {
    t.waiting.pop_front();
  }
  return true;
}

bool stop(void* method) {
  Threads* t = static_cast<Threads*>(method);
  if (t == nullptr) return true;
  stopReadWorkers(t->workers);
  delete t;
  return true;
}

}  // namespace

const IoMethodOps kThreadsMethod = {
    IoMethod::kWorkers, false, true, start, hand, submit, wait, stop};

}  // namespace bookcheck
