// Reader threads (reader_threads.h) as a stream's method: each read handed
// goes to a free thread, or, while every thread is busy, waits for one. A
// pool that could start no thread at all takes no reads.

#include <algorithm>
#include <new>

#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/reader_threads.h"

namespace bookcheck {

namespace {

// The reader threads' buffers, in all: each as large as the largest read
// of the stream (rounded up to a page), so that threads share them where
// there are more threads than these bytes hold (their bytes are never
// examined).
constexpr std::int64_t kThreadBuffers = std::int64_t{4} << 20;

struct Threads {
  ReaderThreads* pool = nullptr;
};

void* start(FileHandle file, char*, std::int64_t largestRead) {
  Threads* t = new (std::nothrow) Threads;
  if (t == nullptr) return nullptr;
  PoolSize size;
  size.threads = kMostInFlight;
  size.pending = kMostInFlight;
  size.bufferSize =
      std::clamp((largestRead + kPageSize - 1) / kPageSize * kPageSize, kPageSize, kStoreReadLimit);
  size.buffers =
      static_cast<int>(std::min<std::int64_t>(kMostInFlight, kThreadBuffers / size.bufferSize));
  t->pool = startReaderThreads(file, size);
  if (t->pool == nullptr) {
    delete t;
    return nullptr;
  }
  return t;
}

bool hand(void* method, PlannedRead read, std::uint64_t tag, bool) {
  Threads& t = *static_cast<Threads*>(method);
  return queueThreadRead(t.pool, read.from, read.size, tag);
}

bool submit(void*) { return true; }

void handedAll(void* method) { endThreadReads(static_cast<Threads*>(method)->pool); }

bool wait(void* method, MethodDone* done) {
  Threads& t = *static_cast<Threads*>(method);
  done->whole = true;  // as readAt gave it
  return waitThreadRead(t.pool, &done->tag, &done->got);
}

bool stop(void* method) {
  Threads* t = static_cast<Threads*>(method);
  if (t == nullptr) return true;
  stopReaderThreads(t->pool);
  delete t;
  return true;
}

}  // namespace

const IoMethodOps kThreadsMethod = {ReadWay::kThreads, start, hand, submit, handedAll, wait, stop};

}  // namespace bookcheck
