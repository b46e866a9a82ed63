// Reads in flight where the system has no queue of its own for them (no
// io_uring, macOS, other POSIX systems; usable on Windows too): a small pool
// of reader threads, each making one positioned read (readAt) at a time into
// a buffer of its own, as PostgreSQL's "worker" I/O method and libuv's
// thread pool do.
//
// Only the thread that starts the pool queues reads, waits for them and
// stops it; the reader threads only read the open file and hand back what
// readAt gave. No read uses another's buffer, and the bytes read are never
// looked at: a read is made for what it gives (how many bytes, whether the
// end or an error stopped it) and for the system's cache it fills.
//
// Every wait ends: a reader thread waits for a read or for the pool to
// stop, and the caller waits only while a read it queued is pending, which
// ends when readAt does (its retries are bounded, retry.h).
#ifndef BOOKCHECK_BOOK_READ_WORKERS_H_
#define BOOKCHECK_BOOK_READ_WORKERS_H_

#include <cstdint>

#include "book/file.h"

namespace bookcheck {

struct ReadWorkers;

// Sets up a pool of at most "maxThreads" reader threads for "file", each
// with a buffer of its own of "bufferSize" bytes (aligned to 4 KiB; bytes
// never examined). Threads start as reads are queued (a read queued while
// every started thread is busy starts one more, up to maxThreads), and a
// thread's buffer is taken as it starts, so an unused pool costs no thread
// and no buffer. Each thread reads through a handle of its own to "file"
// (openForThread: on Windows, where the reads of one handle wait for each
// other, the file reopened; where that is refused, "file" itself), taken as
// it starts and let go of as it is joined. "file" stays open while the pool
// is. Returns null when memory cannot be had.
ReadWorkers* startReadWorkers(FileHandle file, int maxThreads, std::int64_t bufferSize);

// Hands a read of "size" (1..bufferSize) bytes at "offset" (>= 0) to the
// pool; "tag" comes back with its completion. A thread is busy from the
// read queued to it until its completion is handed back (waitWorkerRead).
// Returns false, queuing nothing, when the pool cannot take it: every
// started thread is busy and no further thread can start (maxThreads
// reached, or the system refused a thread or its buffer: then the pool
// never tries again), or "offset" or "size" is out of range. A pool with no
// thread at all refuses every read.
bool queueWorkerRead(ReadWorkers* workers, std::int64_t offset, std::int64_t size,
                     std::uint64_t tag);

// Reads queued and not yet handed back: the busy threads.
int workerReadsPending(const ReadWorkers* workers);

// Waits for a queued read to complete and gives its tag and what readAt
// gave for it (bytes, error: readAt goes on until it has all, meets the end
// or an error, retrying as retry.h says). Returns false, at once, when no
// read is pending. Completions come in whatever order the reads end, each
// exactly once.
bool waitWorkerRead(ReadWorkers* workers, std::uint64_t* tag, ReadResult* result);

// Waits for every pending read, ends and joins every thread, frees
// "workers" (null allowed). Completions not handed back are dropped.
void stopReadWorkers(ReadWorkers* workers);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READ_WORKERS_H_
