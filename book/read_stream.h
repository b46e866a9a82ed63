// Reading the records of a book in file order before the probes ask for
// them, as one stream of reads.
//
// The plan (read_plan.h): the records the index names, as extents in file
// order that never overlap, and one read of a byte at the end of the file
// where records reach it.
//
// The stream: each extent is first taken from memory where it is all there
// (a read that cannot wait for a disk). One that is not needs the store:
// its read is handed to an I/O method (io_method.h), as long as fewer than
// the look-ahead distance are outstanding. The distance is set by the rate
// at which the reads come back (look_ahead.h), from 1 (8 where the system
// cannot tell what is in memory): a local disk, kept busy by the kernel's
// own read-ahead, stays at one or two, as `cat` does; a slow store (a
// network share, FUSE) that serves many reads at once gets as many as it
// takes, up to kMostAhead. A method that batches, and plain reads where
// the store cannot tell, keep kMostAhead outstanding from the start, as a
// read outstanding there costs no thread. A
// warm book makes no read wait and sets up nothing. The method is set up at
// the first extent that needs the store (or at the start, for a plan of
// more than kMostAhead extents, where a method that batches soon pays for
// itself), and measured anew when the stream moves to another:
//   - the system's queue of reads in flight (io_uring, overlapped ReadFile).
//     It batches: extents go to it without asking memory first, as a read
//     found in memory completes within the submission. Where the system
//     cannot tell what of the file is in memory (FUSE), each read goes
//     straight to the queue's workers, and, where the queue is set up at
//     the first extent that needs the store, the file is told it is read
//     in order, so that the kernel's read-ahead joins them into fewer
//     requests of the store;
//   - else reader threads doing positioned reads; reads beyond what they
//     can take wait for a free thread, the system advised of them
//     meanwhile. Passed over where the store cannot tell what is in memory
//     and the system fetches what it is advised of there
//     (untoldFilesTakeAdvice), but in a file with holes or for a plan of
//     32 MiB or more;
//   - else plain reads, one at a time, with the system advised of the
//     outstanding extents that do not follow on from the one before (the
//     kernel's own read-ahead follows those), or of every one, kMostAhead
//     ahead, where the store cannot tell: the system then fetches them as
//     many at once as the store allows, with no thread of ours, an extent
//     advised with the next where that follows on. On FUSE, which would
//     drop some of that advice, the file is then read out of order
//     (adviceDroppedWhenBusy).
// In a file with holes on a store that tells what is in memory, neither of
// the last two advises an extent: the stream advises the extents ahead
// together, 4 MiB of the file at a time, holes and all, so that the disk
// gets their reads at once.
// A method that refuses part way (a submission, a wait, a thread that
// cannot start) is left once the reads it took are done: the reads it never
// gave back, and the rest of the book, go to the next method allowed.
// On a FUSE store that answers each read after 0.2 to 20 ms, 12 or 64 at
// once, books of 2.3 MB to 256 MiB and the 2 GiB sparse book check in
// 0.77x to 1.03x the time of the faster of `cat` and reading the record
// extents 64 in flight through io_uring, and in 0.54x to 1.10x with
// io_uring refused (doc/speed.md).
//
// The outcome (segments.h): every completed read is a Segment, bytes read
// from a begin and how the read stopped. What a read of a record at any
// offset gives is answered from the segments alone, in whatever order the
// probes come.
#ifndef BOOKCHECK_BOOK_READ_STREAM_H_
#define BOOKCHECK_BOOK_READ_STREAM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"
#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/segments.h"

namespace bookcheck {

// Which methods a stream may choose from, in this order.
struct MethodsAllowed {
  bool queue = true;
  bool workers = true;
};

// The reads made for one plan. Only read_stream.cc sees inside.
struct ReadStream;

// Reads, now, every record that "plan" names (negative entries are
// skipped) from "file", whose size is "fileSize" and which has large holes
// when "holey", as the stream described above, choosing its method among
// "allowed" and plain reads. Returns null when memory for it cannot be had.
// A read that fails leaves the records it had not reached to be read each
// alone when asked for. Memory stays within a few MiB whatever the plan.
ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> plan, std::int64_t fileSize,
                            bool holey, MethodsAllowed allowed);

// The method that read what was not in memory: the queue or the threads
// if any read of theirs completed, else plain reads if any was made, else
// kNone. A method that was set up but read nothing (a queue whose first
// submission was refused, threads of which none could start) is not named.
IoMethod methodTaken(const ReadStream* stream);

// The runEnds of the stream's segments, valid until the stream is stopped.
std::span<const std::int64_t> streamRunEnds(const ReadStream* stream);

// Reads kRecordSize bytes at "offset" (not negative) into "scratch" and
// returns what a whole positioned read (readAt) there gives, or gave when
// the stream read it: from the segments where they tell (see readGives),
// else by a read now. The bytes put in "scratch" are not those of the
// record when they come from the segments: they are never examined.
ReadResult readStreamRecord(ReadStream* stream, char* scratch, std::int64_t offset);

// Frees "stream" (null is allowed). If a read of it could not be waited
// for, its buffer stays allocated, since the system may still write into it.
void stopReadStream(ReadStream* stream);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READ_STREAM_H_
