// The pool of reader threads (reader_threads.h). Each thread has a mailbox.
// The caller puts a read in the mailbox of an idle thread and wakes it; or
// starts one more thread with the read in its mailbox; or, with neither to
// be had, puts the read in the ring of reads that wait, oldest first. A
// thread reads with the pool's lock released, puts the read's tag and what
// it gave in the ring of completions, wakes the caller, and takes the
// oldest read that waits, if any; else it goes on the stack of idle threads
// and waits for its mailbox, or ends once no more reads come. So a thread
// never waits for the caller to take a completion: where more reads are
// pending than there are threads, none stands idle while the caller wakes.
// The lock guards the rings, the stack and the mailboxes; the handle that a
// thread reads through is its own from its start to its join.
#include "book/reader_threads.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#if defined(__SANITIZE_THREAD__)
#define BOOKCHECK_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define BOOKCHECK_UNDER_TSAN 1
#endif
#endif
#ifdef BOOKCHECK_UNDER_TSAN
extern "C" void AnnotateBenignRaceSized(const char* file, int line, const volatile void* mem,
                                        std::size_t size, const char* description);
#endif

namespace bookcheck {

namespace {

// The alignment of the reader threads' buffers.
constexpr std::size_t kBufferAlignment = kPageSize;

// A read queued, "size" bytes at "offset", or a batch of them, "count"
// reads from "batch" on; and a read made.
struct Job {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::uint64_t tag = 0;
  BatchRead* batch = nullptr;
  std::size_t count = 0;
};
struct Done {
  std::uint64_t tag = 0;
  ReadResult result;
};

// A ring of "capacity" entries, "count" of them from "first" in use.
template <typename T>
struct Ring {
  std::unique_ptr<T[]> at;
  int capacity = 0;
  int first = 0;
  int count = 0;

  bool make(int entries) {
    at.reset(new (std::nothrow) T[static_cast<std::size_t>(entries)]);
    capacity = entries;
    return at != nullptr;
  }
  T& slot(int k) { return at[static_cast<std::size_t>((first + k) % capacity)]; }
  void push(const T& t) { slot(count++) = t; }
  T popOldest() {
    const T t = slot(0);
    first = (first + 1) % capacity;
    --count;
    return t;
  }
  T popNewest() { return slot(--count); }
};

// One reader thread and its mailbox.
struct Reader {
  ReaderThreads* pool = nullptr;
  std::condition_variable wake;  // a read is in the mailbox, or no more come
  ThreadHandle thread = 0;
  char* buffer = nullptr;
  // The thread's own handle to the file (openForThread), kNoFile when it
  // was refused; and the handle that it reads through: that one, or the
  // pool's when it was refused.
  FileHandle own = kNoFile;
  FileHandle file = kNoFile;
  // Under the pool's lock: the read in the mailbox, if "full".
  bool full = false;
  Job job;
};

}  // namespace

struct ReaderThreads {
  FileHandle file = kNoFile;
  PoolSize size;
  std::unique_ptr<Reader[]> readers;  // size.threads of them, the first "started" running
  // The size.buffers buffers, one after another in one block, so that the
  // pool's stop frees them in one call; null until the first thread starts.
  char* buffers = nullptr;

  // The caller's alone.
  int started = 0;
  bool refused = false;  // a thread or its buffer could not be had
  int pending = 0;       // queued and not handed back
  bool ended = false;    // endThreadReads was called: no read is taken

  // Under "lock":
  std::mutex lock;
  std::condition_variable completed;  // a read has completed
  Ring<Job> waiting;                  // reads that wait for a thread
  Ring<Done> done;                    // made, not yet handed back
  Ring<int> idle;                     // threads with an empty mailbox, by number
  // Set once no more reads come (endThreadReads), or by the stop: a thread
  // that finds no read to make then ends.
  bool ending = false;
};

namespace {

void freeBuffer(char* buffer) {
  ::operator delete (buffer, std::align_val_t{kBufferAlignment}, std::nothrow);
}

// What each reader thread runs: the read in its mailbox, then those that
// wait, until no more reads come and none is left for it. A thread that
// ends its last read after that ends at once, without a sleep: one that
// sleeps may be slow to wake where processors are virtual.
void readerMain(void* arg) {
  Reader& r = *static_cast<Reader*>(arg);
  ReaderThreads& w = *r.pool;
  const int self = static_cast<int>(&r - w.readers.get());
  std::unique_lock<std::mutex> held(w.lock);
  for (;;) {
    r.wake.wait(held, [&] { return r.full || w.ending; });
    if (!r.full) return;
    for (Job job = r.job;;) {
      held.unlock();
      ReadResult result;
      if (job.batch == nullptr) result = readAt(r.file, r.buffer, job.size, job.offset);
      for (BatchRead& read : std::span<BatchRead>(job.batch, job.count)) {
        read.got = readAt(r.file, r.buffer, read.size, read.offset);
        result = read.got;
      }
      held.lock();
      w.done.push({job.tag, result});
      w.completed.notify_one();
      if (w.waiting.count == 0) break;
      job = w.waiting.popOldest();
    }
    r.full = false;
    w.idle.push(self);
  }
}

// The buffer that thread "k" reads into, the pool's block of buffers taken
// if it was not yet; null when it cannot be had. A buffer that threads
// share is read into by several at once, which ThreadSanitizer, seeing the
// kernel's writes as the threads' own, is told is meant: its bytes are
// never examined.
char* bufferOf(ReaderThreads& w, int k) {
  const auto size = static_cast<std::size_t>(w.size.bufferSize);
  const auto count = static_cast<std::size_t>(w.size.buffers);
  if (w.buffers == nullptr && size <= std::numeric_limits<std::size_t>::max() / count) {
    const std::size_t bytes = count * size;
    w.buffers = static_cast<char*>(
        ::operator new (bytes, std::align_val_t{kBufferAlignment}, std::nothrow));
#ifdef BOOKCHECK_UNDER_TSAN
    if (w.buffers != nullptr && w.size.buffers < w.size.threads) {
      AnnotateBenignRaceSized(__FILE__, __LINE__, w.buffers, bytes,
                              "reader threads' shared buffers, never examined");
    }
#endif
  }
  if (w.buffers == nullptr) return nullptr;
  return w.buffers + static_cast<std::size_t>(k % w.size.buffers) * size;
}

// Starts one more reader thread with "job" in its mailbox, its buffer and
// its handle to the file; returns false when the thread or its buffer
// cannot be had (the pool then never tries again). A handle of its own that
// cannot be had costs only speed: the thread reads through the pool's.
bool startReader(ReaderThreads& w, const Job& job) {
  Reader& r = w.readers[static_cast<std::size_t>(w.started)];
  r.buffer = bufferOf(w, w.started);
  if (r.buffer != nullptr) {
    r.own = openForThread(w.file);
    r.file = r.own != kNoFile ? r.own : w.file;
  }
  r.full = true;  // seen as the thread starts
  r.job = job;
  if (r.buffer == nullptr || !startThread(readerMain, &r, &r.thread)) {
    r.full = false;
    closeForThread(r.own);
    r.own = kNoFile;
    w.refused = true;
    return false;
  }
  ++w.started;
  return true;
}

// Puts "job" in the mailbox of the thread that went idle last, and returns
// that thread; null when none is idle. Under the pool's lock.
Reader* giveIdle(ReaderThreads& w, const Job& job) {
  if (w.idle.count == 0) return nullptr;
  Reader& r = w.readers[static_cast<std::size_t>(w.idle.popNewest())];
  r.full = true;
  r.job = job;
  return &r;
}

}  // namespace

ReaderThreads* startReaderThreads(FileHandle file, PoolSize size) {
  auto* w = new (std::nothrow) ReaderThreads;
  if (w == nullptr) return nullptr;
  w->file = file;
  size.threads = std::max(size.threads, 0);
  size.pending = std::max(size.pending, 1);
  size.buffers = std::clamp(size.buffers, 1, std::max(size.threads, 1));
  w->size = size;
  if (size.threads > 0) {
    w->readers.reset(new (std::nothrow) Reader[static_cast<std::size_t>(size.threads)]);
    if (!w->readers || !w->waiting.make(size.pending) || !w->done.make(size.pending) ||
        !w->idle.make(size.threads)) {
      delete w;
      return nullptr;
    }
    for (int i = 0; i < size.threads; ++i) w->readers[static_cast<std::size_t>(i)].pool = w;
  }
  return w;
}

namespace {

bool inRange(const ReaderThreads& w, std::int64_t offset, std::int64_t size) {
  return offset >= 0 && size >= 1 && size <= w.size.bufferSize;
}

// Queues "job", as queueThreadRead says.
bool queueJob(ReaderThreads* w, const Job& job, bool* waits) {
  if (w->pending == w->size.pending || w->ended) return false;
  const bool canStart = !w->refused && w->started < w->size.threads;
  Reader* r = nullptr;
  bool waited = false;
  {
    std::lock_guard<std::mutex> held(w->lock);
    r = giveIdle(*w, job);
    if (r == nullptr && !canStart && w->started > 0) {
      w->waiting.push(job);
      waited = true;
    }
  }
  if (r == nullptr && !waited) {
    if (!canStart) return false;  // not a thread to read it
    if (!startReader(*w, job)) {
      if (w->started == 0) return false;
      // A thread that came free meanwhile found no read waiting.
      std::lock_guard<std::mutex> held(w->lock);
      r = giveIdle(*w, job);
      if (r == nullptr) {
        w->waiting.push(job);
        waited = true;
      }
    }
  }
  if (r != nullptr) r->wake.notify_one();
  if (waits != nullptr) *waits = waited;
  ++w->pending;
  return true;
}

}  // namespace

bool queueThreadRead(ReaderThreads* w, std::int64_t offset, std::int64_t size, std::uint64_t tag,
                     bool* waits) {
  if (!inRange(*w, offset, size)) return false;
  return queueJob(w, {offset, size, tag, nullptr, 0}, waits);
}

bool queueThreadBatch(ReaderThreads* w, std::span<BatchRead> reads, std::uint64_t tag) {
  if (reads.empty()) return false;
  for (const BatchRead& read : reads) {
    if (!inRange(*w, read.offset, read.size)) return false;
  }
  return queueJob(w, {0, 0, tag, reads.data(), reads.size()}, nullptr);
}

int threadReadsPending(const ReaderThreads* w) { return w->pending; }

bool waitThreadRead(ReaderThreads* w, std::uint64_t* tag, ReadResult* result) {
  if (w->pending == 0) return false;
  Done d;
  {
    std::unique_lock<std::mutex> held(w->lock);
    // A pending read is in a mailbox, waits, is being read or is made: this
    // ends when one is made.
    w->completed.wait(held, [w] { return w->done.count > 0; });
    d = w->done.popOldest();
  }
  *tag = d.tag;
  *result = d.result;
  --w->pending;
  return true;
}

void endThreadReads(ReaderThreads* w) {
  if (w->ended) return;
  w->ended = true;
  // Each idle thread ends as it wakes; the others, as they find no read.
  std::lock_guard<std::mutex> held(w->lock);
  w->ending = true;
  while (w->idle.count > 0) {
    w->readers[static_cast<std::size_t>(w->idle.popNewest())].wake.notify_one();
  }
}

void stopReaderThreads(ReaderThreads* w) {
  if (w == nullptr) return;
  // Each thread makes the read in its mailbox, and those that wait, first.
  endThreadReads(w);
  for (int i = 0; i < w->started; ++i) {
    Reader& r = w->readers[static_cast<std::size_t>(i)];
    joinThread(r.thread);
    closeForThread(r.own);
  }
  freeBuffer(w->buffers);
  delete w;
}

}  // namespace bookcheck
