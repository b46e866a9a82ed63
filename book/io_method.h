// The ways a read stream (read_stream.h) reads what is not in memory,
// behind one table of functions, as PostgreSQL's I/O methods are: the
// stream hands a method reads, each with a tag, and waits for them to come
// back; it never asks which method it has. Each method lives in a file of
// its own: the system's queue of reads in flight (method_queue.cc), reader
// threads (method_threads.cc), plain reads one at a time (method_plain.cc).
#ifndef BOOKCHECK_BOOK_IO_METHOD_H_
#define BOOKCHECK_BOOK_IO_METHOD_H_

#include <cstdint>

#include "book/file.h"

namespace bookcheck {

// The ways a stream may read the extents that are not in memory.
enum class IoMethod {
  kNone,     // none was needed: every extent came from memory
  kQueue,    // the system's queue of reads in flight
  kWorkers,  // reader threads
  kPlain,    // plain reads, one at a time, advised ahead
};

// The most reads a method is handed at once, and so the tags: 0 to
// kMostAhead - 1. Enough to keep a disk's queue, or a network file
// system's requests (FUSE allows 12 to 64 in the background), full.
inline constexpr int kMostAhead = 64;

// A read of "size" bytes (1 to kExtentSizeLimit) of the file from "from".
struct PlannedRead {
  std::int64_t from = 0;
  std::int64_t size = 0;
};

// A read handed to a method with its tag, as a method that holds reads
// before the system takes them keeps it.
struct HandedRead {
  PlannedRead read;
  std::uint64_t tag = 0;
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
  IoMethod kind;
  // Reads handed go to the system together, at "submit", and a read found
  // in memory completes within it: the stream tops the method up in
  // batches and does not ask memory first.
  bool batches;
  // Each read outstanding holds a thread of the method's own.
  bool holdsThreads;
  // Sets up the method on "file", reading into "buffer" (kExtentSizeLimit
  // bytes, never examined, shared by all its reads) where it needs one;
  // no read it is handed asks for more than "largestRead" bytes (1 to
  // kExtentSizeLimit). Returns null where the method is not allowed, or
  // not to be had.
  void* (*start)(FileHandle file, char* buffer, std::int64_t largestRead);
  // Hands "read" with "tag" (not in use) to the method. "advise": the
  // system is to be advised of it where the method does not read it at
  // once (not when the kernel's own read-ahead covers it, or the stream
  // advised it already); "needsStore": it is known not to be in memory.
  // Returns false when the method takes no more reads.
  bool (*hand)(void* method, PlannedRead read, std::uint64_t tag, bool advise, bool needsStore);
  // Hands the reads handed so far to the system; false when it refused
  // them, some or all.
  bool (*submit)(void* method);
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
extern const IoMethodOps kPlainMethod;

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_IO_METHOD_H_
