// The pool of reader threads (read_workers.h). Each thread has a mailbox:
// the caller puts a read in the mailbox of an idle thread and wakes it; the
// thread reads with the pool's lock released, puts the result back, notes
// the mailbox in the ring of completions and wakes the caller. The lock
// guards every field that both sides touch; the buffer, and the handle that
// the thread reads through, are the thread's alone from its start to its
// join.

#include "book/read_workers.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace bookcheck {

namespace {

// The alignment of the reader threads' buffers: a page on most systems.
constexpr std::size_t kBufferAlignment = 4096;

enum class State {
  kIdle,     // no read: free to take one
  kQueued,   // a read waits for the thread
  kRunning,  // the thread is reading
  kDone,     // read; its completion waits to be handed back
};

// One reader thread and its mailbox.
struct Reader {
  ReadWorkers* pool = nullptr;
  std::condition_variable wake;  // a read is queued, or the pool stops
  ThreadHandle thread = 0;
  char* buffer = nullptr;
  // The thread's own handle to the file (openForThread), kNoFile when it
  // was refused; and the handle that it reads through: that one, or the
  // pool's when it was refused.
  FileHandle own = kNoFile;
  FileHandle file = kNoFile;
  // Under the pool's lock:
  State state = State::kIdle;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  ReadResult result;
  // The caller's alone.
  std::uint64_t tag = 0;
};

}  // namespace

struct ReadWorkers {
  FileHandle file = kNoFile;
  std::int64_t bufferSize = 0;
  int maxThreads = 0;
  std::unique_ptr<Reader[]> readers;  // maxThreads of them, the first "started" running
  std::unique_ptr<int[]> ring;        // completions not handed back: mailbox numbers

  // The caller's alone.
  int started = 0;
  bool refused = false;  // a thread or its buffer could not be had
  int pending = 0;

  // Under "lock":
  std::mutex lock;
  std::condition_variable completed;  // a read has completed
  int ringFirst = 0;
  int ringCount = 0;
  bool stopping = false;
};

namespace {

void freeBuffer(char* buffer) {
  ::operator delete (buffer, std::align_val_t{kBufferAlignment}, std::nothrow);
}

// What each reader thread runs: a read at a time, until the pool stops and
// no read waits for it.
void readerMain(void* arg) {
  Reader& r = *static_cast<Reader*>(arg);
  ReadWorkers& w = *r.pool;
  std::unique_lock<std::mutex> held(w.lock);
  for (;;) {
    r.wake.wait(held, [&] { return r.state == State::kQueued || w.stopping; });
    if (r.state != State::kQueued) return;
    r.state = State::kRunning;
    const std::int64_t offset = r.offset;
    const std::int64_t size = r.size;
    held.unlock();
    ReadResult result = readAt(r.file, r.buffer, size, offset);
    held.lock();
    r.result = result;
    r.state = State::kDone;
    w.ring[(w.ringFirst + w.ringCount) % w.maxThreads] = static_cast<int>(&r - w.readers.get());
    ++w.ringCount;
    w.completed.notify_one();
  }
}

// Starts one more reader thread with its buffer and its handle to the file;
// returns its mailbox, or null when the thread or its buffer cannot be had
// (the pool then never tries again). A handle of its own that cannot be had
// costs only speed: the thread reads through the pool's.
Reader* startReader(ReadWorkers& w) {
  Reader& r = w.readers[w.started];
  r.buffer = static_cast<char*>(::operator new (static_cast<std::size_t>(w.bufferSize),
                                                std::align_val_t{kBufferAlignment}, std::nothrow));
  if (r.buffer != nullptr) {
    r.own = openForThread(w.file);
    r.file = r.own != kNoFile ? r.own : w.file;
  }
  if (r.buffer == nullptr || !startThread(readerMain, &r, &r.thread)) {
    closeForThread(r.own);
    r.own = kNoFile;
    freeBuffer(r.buffer);
    r.buffer = nullptr;
    w.refused = true;
    return nullptr;
  }
  ++w.started;
  return &r;
}

}  // namespace

ReadWorkers* startReadWorkers(FileHandle file, int maxThreads, std::int64_t bufferSize) {
  auto* w = new (std::nothrow) ReadWorkers;
  if (w == nullptr) return nullptr;
  w->file = file;
  w->bufferSize = bufferSize;
  w->maxThreads = maxThreads > 0 ? maxThreads : 0;
  if (w->maxThreads > 0) {
    w->readers.reset(new (std::nothrow) Reader[static_cast<std::size_t>(w->maxThreads)]);
    w->ring.reset(new (std::nothrow) int[static_cast<std::size_t>(w->maxThreads)]);
    if (!w->readers || !w->ring) {
      delete w;
      return nullptr;
    }
    for (int i = 0; i < w->maxThreads; ++i) w->readers[i].pool = w;
  }
  return w;
}

bool queueWorkerRead(ReadWorkers* w, std::int64_t offset, std::int64_t size, std::uint64_t tag) {
  if (offset < 0 || size < 1 || size > w->bufferSize) return false;
  Reader* r = nullptr;
  {
    std::lock_guard<std::mutex> held(w->lock);
    for (int i = 0; i < w->started && r == nullptr; ++i) {
      if (w->readers[i].state == State::kIdle) r = &w->readers[i];
    }
    if (r != nullptr) {
      r->state = State::kQueued;
      r->offset = offset;
      r->size = size;
    }
  }
  if (r == nullptr) {
    if (w->refused || w->started == w->maxThreads) return false;
    // A thread not yet started sees its mailbox as it starts.
    Reader& next = w->readers[w->started];
    next.state = State::kQueued;
    next.offset = offset;
    next.size = size;
    r = startReader(*w);
    if (r == nullptr) {
      next.state = State::kIdle;
      return false;
    }
  } else {
    r->wake.notify_one();
  }
  r->tag = tag;
  ++w->pending;
  return true;
}

int workerReadsPending(const ReadWorkers* w) { return w->pending; }

bool waitWorkerRead(ReadWorkers* w, std::uint64_t* tag, ReadResult* result) {
  if (w->pending == 0) return false;
  Reader* r = nullptr;
  {
    std::unique_lock<std::mutex> held(w->lock);
    // A pending read is queued, running or done: this ends when it is done.
    w->completed.wait(held, [w] { return w->ringCount > 0; });
    r = &w->readers[w->ring[w->ringFirst]];
    w->ringFirst = (w->ringFirst + 1) % w->maxThreads;
    --w->ringCount;
    *result = r->result;
    r->state = State::kIdle;
  }
  *tag = r->tag;
  --w->pending;
  return true;
}

void stopReadWorkers(ReadWorkers* w) {
  if (w == nullptr) return;
  {
    std::lock_guard<std::mutex> held(w->lock);
    w->stopping = true;
  }
  // Each thread makes the read queued to it, if any, before it ends.
  for (int i = 0; i < w->started; ++i) w->readers[i].wake.notify_one();
  for (int i = 0; i < w->started; ++i) {
    joinThread(w->readers[i].thread);
    closeForThread(w->readers[i].own);
    freeBuffer(w->readers[i].buffer);
  }
  delete w;
}

}  // namespace bookcheck
