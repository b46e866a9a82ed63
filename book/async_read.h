// Positioned reads kept in flight together, where the system offers a way
// to do that. Each way has its own source file (async_read_uring.cc for
// Linux's io_uring, async_read_windows.cc for overlapped reads on Windows,
// async_read_none.cc where there is none); the build picks one.
#ifndef BOOKCHECK_BOOK_ASYNC_READ_H_
#define BOOKCHECK_BOOK_ASYNC_READ_H_

#include <cstdint>

#include "book/file.h"

namespace bookcheck {

// A queue of reads on one file.
struct AsyncReads;

// Starts a queue for up to "depth" reads in flight on "file". Returns null
// when the system offers no such queue, refuses one (an old kernel, one that
// has it turned off, a sandbox that blocks it) or offers one without plain
// positioned reads (Linux 5.1 to 5.5).
AsyncReads* startAsyncReads(FileHandle file, int depth);

// Queues a read of up to "size" bytes at "offset" into "buf", which must
// stay put until the read completes; "tag" comes back with its completion.
// With "willWait", the read is known to need the store: it goes straight
// to the system's workers, with no attempt first to make it without
// waiting (io_uring's IOSQE_ASYNC; on some file systems, FUSE among them,
// that attempt and the poll after it spin in the caller's thread). Returns
// false when "depth" reads are queued or in flight already.
bool queueRead(AsyncReads* reads, char* buf, int size, std::int64_t offset, std::uint64_t tag,
               bool willWait = false);

// Hands the queued reads to the system. Where they go to it together
// (io_uring), returns false if it refused them, all or some: the queue
// then takes no more reads, and those that the system took can only be
// waited for. Where each read goes to it on its own (Windows), returns true
// always: a read that the system refuses as it is issued has ended, and
// waitRead gives it with its error like any other.
bool submitReads(AsyncReads* reads);

// Waits for a read in flight to complete and gives its "tag" and "result":
// the bytes read (0 at the end of the file, maybe fewer than asked without
// being at the end), or minus the system's code for its error (an errno, a
// Windows error code). Where no read has completed, the reads queued are
// handed to the system first, as submitReads does (at every wait, where
// each read goes to the system on its own): a wait never blocks with reads
// left queued, and those queued while completions were ready go to the
// system together. Returns false when nothing is in flight or
// waiting failed; after a failed wait, reads in flight may still complete,
// and write into their buffers, later.
bool waitRead(AsyncReads* reads, std::uint64_t* tag, std::int64_t* result);

// Drops the reads queued and not yet handed to the system, waits for every read
// in flight, then frees "reads" (null is allowed) and returns true. Returns
// false, leaving the queue set up, when a read in flight cannot be waited for:
// the system may still write into its buffer, which must then stay allocated
// too.
bool stopAsyncReads(AsyncReads* reads);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_ASYNC_READ_H_
