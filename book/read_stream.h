// Reading the records of a book in file order before the probes ask for
// them, as one stream of reads.
//
// The plan (read_plan.h): the records the index names, as extents in file
// order that never overlap, and one read of a byte at the end of the file
// where records reach it.
//
// The rule in short (each part at length below):
//   - Each extent's read either came from memory or waited for the store.
//   - In memory: the stream's own thread reads one extent after another; a
//     long rest is read in shares by reader threads, sqrt(its time /
//     kThreadTime) of them, at most one a processor.
//   - The store, through a queue: a read that waited sets the distance
//     (the reads out at once) to the queue's depth, one from memory takes
//     one off; at 1 the stream reads in memory again.
//   - The store, through reader threads: the distance is what the
//     look-ahead measures to pay; an index read slow enough to pay for it
//     starts a try at once.
//   - A read from the store takes the neighbouring extents up to
//     kExtentSizeLimit bytes; after such an index read, those that follow
//     on with no gap up to kStoreReadLimit.
//   chooseReads makes every choice, from these facts.
//
// The stream reads the extents in file order. Each extent is judged by one
// fact: whether its read waits for the store, or comes from memory. Where the
// system can tell what of the file is in memory, the stream's own thread asks
// memory first, before it reads an extent or hands it to the reader threads
// (but not the extents of a share, below, taken to be in memory), by a read
// that may not wait: an extent it gives whole came from memory, any
// other waits. Where the system cannot tell, and through the queue (where a
// read found in memory completes within its submission, so memory is not asked
// first), an extent whose read came back within kMemoryReadTime came from
// memory; but not a read through the queue where the system cannot tell (see
// below). A stream behaves in one of three ways, each with one rule, and moves
// between them as it judges:
//   - In memory: the reads do not wait. Look ahead by one: the stream's
//     own thread reads each extent as it comes, first with a read that may
//     not wait where the system can tell what of the file is in memory.
//     No method is set up. Each extent is read as planned, records farther
//     apart than kMemoryGapLimit alone (read_plan.h). Reads from memory
//     are the processors' work, and they read side by side: where no read
//     has waited, the index's neither, once kMemoryReadsTimed reads came
//     from memory, the rest of the plan is read in n shares of about as
//     many extents, each a batch of reads, an extent a read, made by a
//     reader thread of its own, where n = sqrt(the rest's time at their
//     pace / kThreadTime) is 2 or more (n threads read it in 1/n of that
//     time and cost n kThreadTime, which together are least there), at
//     most one a processor and kMostShares.
//   - The store, read through a queue (io_uring, overlapped ReadFile): a
//     read that waited sets the distance to the queue's whole depth,
//     kMostInFlight, since a read queued costs no thread and one found in
//     memory completes within its submission; a read that did not wait
//     takes one off, down to 1, where the stream reads in memory again.
//     Where the system cannot tell what is in memory, the queue's reads
//     go to its workers, and one found in memory still waits behind the
//     reads out before it: there the stream makes the kOwnReadEvery-th
//     read that the queue would take itself, and then the one
//     kOwnReadGrowth times as many reads on as before each time its own
//     read waited. Its own read that did not wait sets the distance to 1,
//     unless the queue's reads since the last of its own brought their
//     bytes kPaysBy times as fast as the stream's own reads from memory:
//     the queue's workers then copy from memory in parallel, and it takes
//     one off, as for a read of the queue's from memory.
//   - The store, read by reader threads, where no queue can be had: the
//     distance is what the look-ahead (look_ahead.h) measures to pay, from
//     the rate at which the reads come back, since each read out holds a
//     thread, and on a local disk, kept busy by the kernel's own
//     read-ahead, threads only compete for it. At 1 the stream's own
//     thread reads; once a read has waited, it tells the look-ahead of
//     every extent it reads or finds in memory, so that the look-ahead
//     sees how far the kernel's read-ahead keeps ahead of it. A read of
//     the index that waited long enough to pay for a try starts one at
//     once (tryAfterWait): a store that answers slowly has its first
//     extents out together.
// Where the stream reads from the store (the read judged last waited, or
// more than one read may be out), in a file with no holes, one read takes the
// extents that the store reads together (extentsForStore): up to
// kExtentSizeLimit bytes, and where the index's read waited long enough to
// pay for a try at once (waitPaysForTry), those that follow on with no gap
// up to kStoreReadLimit: where each read costs that long a trip, fewer
// trips pay, but a store may be slow for want of bandwidth, where bytes
// between records that reads of kExtentSizeLimit would not take cost.
// So a warm book sets up no method (a long one starts reader threads for
// its shares only), and a slow store that serves many reads at once (a
// network share, FUSE) is kept as full as its reads take.
// chooseReads is the one rule, from the facts to the choice. A method that
// refuses part way (a submission, a wait, a thread that cannot start) is left
// once the reads it took are done: the reads it never gave back, and the rest
// of the book, go to the next method allowed.
//
// The outcome (segments.h): every completed read is a Segment, bytes read
// from a begin and how the read stopped. What a read of a record at any
// offset gives is answered from the segments alone, in whatever order the
// probes come.
#ifndef BOOKCHECK_BOOK_READ_STREAM_H_
#define BOOKCHECK_BOOK_READ_STREAM_H_

#include <chrono>
#include <cstdint>
#include <span>

#include "book/file.h"
#include "book/format.h"
#include "book/io_method.h"
#include "book/read_plan.h"
#include "book/segments.h"

namespace bookcheck {

// A read that comes back within this long came from memory: a cached page
// is copied in microseconds, while a disk or a network store answers in
// tens of microseconds at the least.
inline constexpr std::chrono::microseconds kMemoryReadTime{50};

// Which of the reads through the queue, where the system cannot tell what
// is in memory, the stream makes itself first (see above): eight times
// the queue's depth, so that its wait, while the queue's reads are out,
// costs the queue at most about one round of its reads in eight.
inline constexpr std::int64_t kOwnReadEvery = 8 * std::int64_t{kMostInFlight};
// How many times as many reads through the queue as before come before the
// stream's next read of its own, after one that waited: few of them, so
// that a slow store pays for few, in a book of any size.
inline constexpr std::int64_t kOwnReadGrowth = 4;

// The reads from memory that are timed before the rest of the plan may be
// read in shares (see the header): a few, so that one read that the
// machine slowed weighs little on their pace.
inline constexpr int kMemoryReadsTimed = 4;
// The most shares the rest of a plan in memory is read in, so that the
// threads' buffers stay within a few MiB.
inline constexpr int kMostShares = 16;

// The stream's mechanisms, each of which may be turned off to measure what
// it buys (bench/ablated.cc); the program uses them all.
struct ReadMechanisms {
  bool memoryFirst = true;   // ask memory first, where the system can tell
  bool pieces = true;        // plan a dense book as whole pieces (read_plan.h)
  bool adviceAhead = true;   // advise the extents ahead in a file with holes
  bool distanceRule = true;  // else every read is handed, kMostInFlight out
  bool ownThread = true;     // at distance 1 the stream reads; else a method
  bool batches = true;       // the queue is topped up a quarter at a time
  bool memoryGaps = true;    // else extents are joined for the store in memory too
  bool ownReads = true;      // else the queue's reads are timed where the system cannot tell
  bool indexTry = true;      // an index read that waited starts a try of reader threads
  bool shares = true;        // a long rest in memory is read by reader threads in shares
  bool largeReads = true;    // a store slow to answer is read kStoreReadLimit a read
  bool ownWork = true;       // a wait that was the thread's own work makes a short cycle
};

// How the read just made went: none was (a method was found not to be
// had), it came from memory, or it waited for the store.
enum class ReadJudged { kNone, kFromMemory, kWaited };

// What chooseReads is told: the distance so far, the read just judged,
// which methods can still be had, and the distance that the look-ahead
// measures to pay for reader threads.
struct StreamFacts {
  int distance = 1;  // 1 to kMostInFlight
  ReadJudged read = ReadJudged::kNone;
  bool queue = false;
  bool threads = false;
  int measured = 1;  // 1 to kMostInFlight
  bool own = false;  // the read judged was the stream's own, not its method's
  // Through the queue, its reads since the stream's last read of its own
  // brought their bytes kPaysBy times as fast as the stream's own reads
  // from memory.
  bool queuePays = false;
  // Whether a read has waited for the store, the index's too; how long, in
  // nanoseconds, the rest of the plan would take the stream's reads at the
  // pace of its reads from memory (0: not timed, as before kMemoryReadsTimed
  // of them); and how many processors the process may run on.
  bool waitedOnce = false;
  double restTime = 0;
  int processors = 1;
  // Whether the index's read waited long enough to pay for a try at once
  // (waitPaysForTry).
  bool slowIndex = false;
};

// What the stream does next: how many reads may be out at once, how the
// next read that needs the store is made (kPlain: by the stream), where 2
// or more, how many shares the rest of the plan is read in, and the most
// bytes a read from the store takes (see the header).
struct StreamChoice {
  int distance = 1;
  ReadWay method = ReadWay::kPlain;
  int shares = 0;
  std::int64_t readLimit = kExtentSizeLimit;

  friend bool operator==(const StreamChoice&, const StreamChoice&) = default;
};

// The rule of the header above, with "mechanisms" turned on or off.
StreamChoice chooseReads(const StreamFacts& facts, const ReadMechanisms& mechanisms = {});

// The reads made for one plan. Only read_stream.cc sees inside.
struct ReadStream;

// Reads, now, every record that "plan" names (negative entries are
// skipped) from "file", whose size is "fileSize" and which has large holes
// when "holey", as the stream described above, with the methods that "way"
// allows (kAuto, kQueue, kThreads or kPlain); "waited": how long a read of
// the file made before (its index) waited for the store, in nanoseconds (0:
// it came from memory), and the stream starts as after one of its own that
// waited. Returns null when memory for it cannot be had. A read that fails
// leaves the records it had not reached to be read each alone when asked
// for. Memory stays within a few MiB whatever the plan.
ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> plan, std::int64_t fileSize,
                            bool holey, ReadWay way, std::int64_t waited = 0,
                            const ReadMechanisms& mechanisms = {});

// The method that read what was not in memory: kQueue or kThreads if any
// read of theirs completed, else kPlain. A method that was set up but read
// nothing (a queue whose first submission was refused, threads of which
// none could start) is not named.
ReadWay methodTaken(const ReadStream* stream);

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
