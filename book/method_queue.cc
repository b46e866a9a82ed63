// The system's queue of reads in flight (async_read.h: io_uring, overlapped
// reads on Windows) as a stream's method. Every read lands in the stream's
// one buffer: its bytes are never examined, so reads in flight that share
// it harm nothing. A read's result is what one read of the system gave: it
// may stop short of the end of the file, and its error may be the queue's
// own (an operation the kernel lacks, an interrupted read).

#include <new>

#include "book/async_read.h"
#include "book/io_method.h"

namespace bookcheck {

namespace {

struct Queue {
  AsyncReads* reads = nullptr;
  char* buffer = nullptr;
};

void* start(FileHandle file, char* buffer, std::int64_t) {
  Queue* q = new (std::nothrow) Queue;
  if (q == nullptr) return nullptr;
  q->reads = startAsyncReads(file, kMostInFlight);
  q->buffer = buffer;
  if (q->reads == nullptr) {
    delete q;
    return nullptr;
  }
  return q;
}

// A read taken to need the store goes straight to the queue's workers:
// where the system cannot tell what is in memory, the attempt without
// waiting, and the poll after it, may spin in the caller's thread.
bool hand(void* method, PlannedRead read, std::uint64_t tag, bool needsStore) {
  Queue& q = *static_cast<Queue*>(method);
  return queueRead(q.reads, q.buffer, static_cast<int>(read.size), read.from, tag, needsStore);
}

bool submit(void* method) { return submitReads(static_cast<Queue*>(method)->reads); }

// The queue holds no thread of its own for the reads to come.
void handedAll(void*) {}

bool wait(void* method, MethodDone* done) {
  Queue& q = *static_cast<Queue*>(method);
  std::int64_t result = 0;
  if (!waitRead(q.reads, &done->tag, &result)) return false;
  done->got = result < 0 ? ReadResult{0, static_cast<int>(-result)} : ReadResult{result, 0};
  done->whole = false;
  return true;
}

bool stop(void* method) {
  Queue* q = static_cast<Queue*>(method);
  if (q == nullptr) return true;
  if (!stopAsyncReads(q->reads)) return false;
  delete q;
  return true;
}

}  // namespace

const IoMethodOps kQueueMethod = {ReadWay::kQueue, start, hand, submit, handedAll, wait, stop};

}  // namespace bookcheck
