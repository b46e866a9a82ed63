// Reads in flight where the system has no queue of its own for them (no
// io_uring, macOS, other POSIX systems; usable on Windows too): a small pool
// of reader threads, each making one positioned read (readAt) at a time, as
// PostgreSQL's "worker" I/O method and libuv's thread pool do.
//
// Only the thread that starts the pool queues reads, waits for them and
// stops it; the reader threads only read the open file and hand back what
// readAt gave. A thread that ends a read takes the oldest read waiting for
// a thread at once: it does not wait for the caller to take the completion.
// The bytes read are never looked at: a read is made for what it gives (how
// many bytes, whether the end or an error stopped it) and for the system's
// cache it fills; so threads may share a buffer, and read into it at once.
//
// Every wait ends: a reader thread waits for a read or for the word that
// no more come (endThreadReads, or the stop), and the caller waits only
// while a read it queued is pending, which ends when readAt does (its
// retries are bounded, retry.h).
#ifndef BOOKCHECK_BOOK_READER_THREADS_H_
#define BOOKCHECK_BOOK_READER_THREADS_H_

#include <cstdint>
#include <span>

#include "book/file.h"

namespace bookcheck {

struct ReaderThreads;

// How large a pool is.
struct PoolSize {
  int threads = 1;  // the most reader threads (0: a pool that takes no read)
  int pending = 1;  // the most reads pending at once (at least 1)
  // The buffers the threads read into, "buffers" (1 to "threads") of
  // "bufferSize" bytes each: thread k reads into buffer k % buffers.
  std::int64_t bufferSize = 4096;
  int buffers = 1;
};

// Sets up a pool of reader threads for "file" as "size" says. Threads start
// as reads are queued (a read queued while every started thread is busy
// starts one more, up to size.threads), and the buffers are taken, in one
// block, as the first thread starts, so an unused pool costs no thread and
// no buffer. Buffers are aligned to 4 KiB and their bytes never examined.
// Each thread reads through a handle of its own to "file" (openForThread:
// on Windows, where the reads of one handle wait for each other, the file
// reopened; where that is refused, "file" itself), taken as it starts and
// let go of as it is joined. "file" stays open while the pool is. Returns
// null when memory cannot be had.
ReaderThreads* startReaderThreads(FileHandle file, PoolSize size);

// Hands a read of "size" (1..bufferSize) bytes at "offset" (>= 0) to the
// pool; "tag" comes back with its completion. The read goes to an idle
// thread, or to one more thread started for it, or, while neither can be
// had, waits for the first thread to end its read; "waits", where not
// null, tells which. A read is pending from its queuing until its
// completion is handed back (waitThreadRead). Returns false, queuing
// nothing, when the pool cannot take it: size.pending reads are pending, or
// not a thread has started and none can (size.threads is 0, or the system
// refused a thread or its buffer: then the pool never tries again), or
// "offset" or "size" is out of range, or no more reads were to come
// (endThreadReads).
bool queueThreadRead(ReaderThreads* pool, std::int64_t offset, std::int64_t size, std::uint64_t tag,
                     bool* waits = nullptr);

// One read of a batch (queueThreadBatch): "size" bytes at "offset", and
// what readAt gave for it, once the batch is handed back.
struct BatchRead {
  std::int64_t offset = 0;
  std::int64_t size = 0;
  ReadResult got;
};

// Hands "reads" to the pool as one read pending: a batch that one thread
// makes one read after another, each as queueThreadRead would (1 to
// bufferSize bytes at an offset >= 0), putting what readAt gave for each in
// its "got". Its completion, with "tag", gives what the last of them gave;
// "reads" stays the caller's, and is not looked at until then. Returns
// false, queuing nothing, as queueThreadRead does, or where "reads" is
// empty or one of them is out of range.
bool queueThreadBatch(ReaderThreads* pool, std::span<BatchRead> reads, std::uint64_t tag);

// Reads queued and not yet handed back.
int threadReadsPending(const ReaderThreads* pool);

// Waits for a queued read to complete and gives its tag and what readAt
// gave for it (bytes, error: readAt goes on until it has all, meets the end
// or an error, retrying as retry.h says). Returns false, at once, when no
// read is pending. Completions come in whatever order the reads end, each
// exactly once.
bool waitThreadRead(ReaderThreads* pool, std::uint64_t* tag, ReadResult* result);

// Tells "pool" that no more reads will be queued: from now on queueThreadRead
// and queueThreadBatch refuse, and each thread ends once no pending read is
// left for it, as it ends its last (one that sleeps may be slow to wake),
// while the caller still waits for the reads' completions. Called again,
// does nothing.
void endThreadReads(ReaderThreads* pool);

// Waits for every pending read (those waiting for a thread are made too),
// ends and joins every thread, frees "pool" (null allowed). Completions
// not handed back are dropped.
void stopReaderThreads(ReaderThreads* pool);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READER_THREADS_H_
