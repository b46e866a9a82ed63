// Reader threads (read_workers.h) as a stream's method: each read handed
// goes to a free thread, or, while every thread is busy, waits for one, the
// system advised of it meanwhile where the stream asks for that. A pool
// that could start no thread at all takes no reads.

#include <algorithm>
#include <new>

#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/read_workers.h"

namespace bookcheck {

namespace {

// The reader threads' buffers, in all: each as large as the largest read
// of the stream (rounded up to a page). A stream of reads up to 64 KiB has
// a buffer for each of its threads, one of 128 KiB reads 32, shared by its
// 64 threads two by two (their bytes are never examined). Reads of a page
// hold a thread each while the store takes more at once: the 2 GiB sparse
// book, 65,536 records 32 KiB apart, on FUSE at 2 ms a read, 64 at once,
// took 1.06x the floor through 64 threads, 1.08x to 1.18x through 32 (the
// reads waiting for one advised), medians of 3 runs, io_uring refused. So
// do reads of 128 KiB where the store takes 12 at once and answers in
// 0.2 ms: 32 threads leave 32 reads waiting, and the stream blocks in
// advising them while FUSE's queue is full (a 256 MiB book, medians of 7
// runs against the floor: 1.06x through 64 threads sharing 32 buffers,
// 1.20x through 32 threads).
constexpr std::int64_t kThreadBuffers = std::int64_t{4} << 20;
constexpr std::int64_t kPage = 4096;

struct Threads {
  FileHandle file = kNoFile;
  ReadWorkers* workers = nullptr;
};

void* start(FileHandle file, char*, std::int64_t largestRead) {
  Threads* t = new (std::nothrow) Threads;
  if (t == nullptr) return nullptr;
  t->file = file;
  PoolSize size;
  size.threads = kMostAhead;
  size.pending = kMostAhead;
  size.bufferSize = std::clamp((largestRead + kPage - 1) / kPage * kPage, kPage, kExtentSizeLimit);
  size.buffers =
      static_cast<int>(std::min<std::int64_t>(kMostAhead, kThreadBuffers / size.bufferSize));
  t->workers = startReadWorkers(file, size);
  if (t->workers == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

bool hand(void* method, PlannedRead read, std::uint64_t tag, bool advise, bool) {
  Threads& t = *static_cast<Threads*>(method);
  bool waits = false;
  if (!queueWorkerRead(t.workers, read.from, read.size, tag, &waits)) return false;
  if (waits && advise) adviseWillRead(t.file, read.from, read.size);
  return true;
}

bool submit(void*) { return true; }

bool wait(void* method, MethodDone* done) {
  Threads& t = *static_cast<Threads*>(method);
  done->whole = true;  // as readAt gave it
  return waitWorkerRead(t.workers, &done->tag, &done->got);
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
