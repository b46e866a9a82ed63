// Reader threads (read_workers.h) as a stream's method: each read handed
// goes to a free thread, or, while every thread is busy, waits for one, the
// system advised of it meanwhile where the stream asks for that. A pool
// that could start no thread at all takes no reads.

#include <algorithm>
#include <deque>
#include <new>

#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/read_workers.h"

namespace bookcheck {

namespace {

// The reader threads' buffers, in all: each thread has one as large as
// the largest read of the stream (rounded up to a page), so that a stream
// of small reads may run more threads, up to one for each read outstanding
// (kMostAhead), and one of 128 KiB reads 32. On a FUSE store that answers
// each read after 2 ms, a 256 MiB book read in 128 KiB pieces took 0.38 s
// with 16 threads (13 requests waiting at once) and 0.26 s with 32 (22),
// against 0.23 s for 64 reads in flight through io_uring. Reads of a page
// hold a thread each while the store takes more at once: the 2 GiB sparse
// book, 65,536 records 32 KiB apart, on FUSE at 2 ms a read, 64 at once,
// took 1.06x the floor through 64 threads, 1.08x to 1.18x through 32 (the
// reads waiting for one advised); at 0.2 ms, 12 at once, 1.20x against
// 1.34x (medians of 3 runs, io_uring refused).
constexpr std::int64_t kThreadBuffers = std::int64_t{4} << 20;
constexpr std::int64_t kPage = 4096;

struct Threads {
  FileHandle file = kNoFile;
  ReadWorkers* workers = nullptr;
  std::deque<HandedRead> waiting;  // for a free thread, oldest first
};

void* start(FileHandle file, char*, std::int64_t largestRead) {
  Threads* t = new (std::nothrow) Threads;
  if (t == nullptr) return nullptr;
  t->file = file;
  const std::int64_t bufferSize =
      std::clamp((largestRead + kPage - 1) / kPage * kPage, kPage, kExtentSizeLimit);
  const int threads =
      static_cast<int>(std::min<std::int64_t>(kMostAhead, kThreadBuffers / bufferSize));
  t->workers = startReadWorkers(file, threads, bufferSize);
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
