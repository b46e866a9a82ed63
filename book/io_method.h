// The ways a read stream (read_stream.h) reads what is not in memory,
// behind one table of functions, as PostgreSQL's I/O methods are: the
// stream hands a method reads, each with a tag, and waits for them to come
// back; it never asks which method it has. Each method lives in a file of
// its own: the system's queue of reads in flight (method_queue.cc) and
// reader threads (method_threads.cc). Plain reads need no method: the
// stream makes them itself.
#ifndef BOOKCHECK_BOOK_IO_METHOD_H_
#define BOOKCHECK_BOOK_IO_METHOD_H_

#include <cstdint>
#include <limits>

#include "book/file.h"

namespace bookcheck {

// How probes read a book: the first four by a read stream (read_stream.h),
// the last two without one. Every way gives the same probes of a book that
// does not change while it is read.
enum class ReadWay {
  kAuto,        // a stream, reading what is not in memory through the
                // system's queue where it can be had, else reader threads,
                // else plain reads
  kQueue,       // a stream, through the queue or plain reads only
  kThreads,     // a stream, through reader threads or plain reads only
  kPlain,       // a stream, through plain reads in its own thread only
  kOneAtATime,  // one positioned read per probe
  kBySeek,      // seek, read, ask the file for its position: anything but
                // a regular file (a pipe, a device, no file)
};

// The most reads a stream keeps out at once: the depth of its queue and
// the most reader threads. Enough to fill a disk's queue, or the requests
// a network file system takes at once (FUSE takes 12 to 64).
inline constexpr int kMostInFlight = 64;

// Tags name the reads out, 0 to kMostInFlight - 1, and are kept in bytes.
static_assert(kMostInFlight - 1 <= std::numeric_limits<std::uint8_t>::max());

// A read of "size" bytes (1 to kStoreReadLimit) of the file from "from".
struct PlannedRead {
  std::int64_t from = 0;
  std::int64_t size = 0;
};

// What a method gave for the read handed to it with "tag": what readAt
// gives, when "whole"; else what one read of the system gave, which may
// stop short of the end of the file, or fail with an error of the method's
// own, so that the stream reads the rest, or all of it, plainly.
struct MethodDone {
  std::uint64_t tag = 0;
  ReadResult got;
  bool whole = true;
};

// One method. A method that refuses (a hand, a submission or a wait that
// returns false) takes no more reads: the stream waits for the reads it
// took until "wait" returns false, and hands the rest to the next method.
struct IoMethodOps {
  ReadWay kind;  // kQueue or kThreads
  // Sets up the method on "file", reading into "buffer" (kStoreReadLimit
  // bytes, never examined, shared by all its reads) where it needs one;
  // no read it is handed asks for more than "largestRead" bytes (1 to
  // kStoreReadLimit). Returns null where the method is not to be had.
  void* (*start)(FileHandle file, char* buffer, std::int64_t largestRead);
  // Hands "read" with "tag" (not in use) to the method; "needsStore": the
  // system cannot tell what is in memory, so the read is taken to need the
  // store. Returns false when the method takes no more reads. The stream
  // hands none after handedAll.
  bool (*hand)(void* method, PlannedRead read, std::uint64_t tag, bool needsStore);
  // Hands the reads handed so far to the system; false when it refused
  // them, some or all.
  bool (*submit)(void* method);
  // Tells the method that the stream hands it no more reads: threads kept
  // for them may end as they end their last. Told again, does nothing.
  void (*handedAll)(void* method);
  // Waits for a read handed to complete, and gives it in "done". Returns
  // false when none will any more: none is left, or the wait failed.
  bool (*wait)(void* method, MethodDone* done);
  // Waits for every read handed, then frees the method (null allowed) and
  // returns true; returns false, freeing nothing, when a read could not be
  // waited for: the system may still write into the method's memory and
  // "buffer", which must then stay allocated.
  bool (*stop)(void* method);
};

extern const IoMethodOps kQueueMethod;
extern const IoMethodOps kThreadsMethod;

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_IO_METHOD_H_
