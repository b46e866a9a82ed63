#include "book/read_stream.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "book/look_ahead.h"
#include "book/read_plan.h"
#include "book/reader_threads.h"

namespace bookcheck {

namespace {

// In a file with holes, once a read has waited, how far ahead of the
// extent read the extents are advised (see startExtent): the disk then
// gets the reads of many together, where a read of each, as the stream
// comes to it, sends one at a time (the kernel's own read-ahead reads the
// holes, not the extents after them). Each extent is advised alone: an
// advice over the holes between them has the kernel make and zero a page
// for every page of hole, which costs more than the reads.
constexpr std::int64_t kAdviceSpan = std::int64_t{4} << 20;

// The reads handed to the queue are submitted once this share of its
// distance is handed, so that one submission carries several; the queue's
// wait submits them before it would block (async_read.h), so that a store
// that answers slowly is kept as full as the distance says.
constexpr int kTopUpShare = 4;

// The buffer that the queue's reads and the stream's own land in, on a
// page of its own (kPageSize). Its bytes are never examined, so reads in
// flight that share it harm nothing.
struct alignas(kPageSize) ReadBuffer {
  char bytes[kStoreReadLimit];
};

// kMemoryReadTime in the clock's nanoseconds.
constexpr std::int64_t kMemoryReadNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kMemoryReadTime).count();

}  // namespace

StreamChoice chooseReads(const StreamFacts& facts, const ReadMechanisms& m) {
  int distance = facts.distance;
  if (!m.distanceRule) {
    distance = kMostInFlight;
  } else if (!facts.queue) {
    distance = facts.measured;
  } else if (facts.read == ReadJudged::kWaited) {
    distance = kMostInFlight;
  } else if (facts.read == ReadJudged::kFromMemory) {
    distance = facts.own && !facts.queuePays ? 1 : std::max(distance - 1, 1);
  }
  ReadWay method = facts.queue     ? ReadWay::kQueue
                   : facts.threads ? ReadWay::kThreads
                                   : ReadWay::kPlain;
  if (distance == 1 && m.ownThread) method = ReadWay::kPlain;
  if (method == ReadWay::kPlain) distance = 1;
  int shares = 0;
  if (m.shares && facts.threads && method == ReadWay::kPlain && !facts.waitedOnce &&
      facts.restTime > 0) {
    // n threads read the rest in 1/n of its time, and cost n kThreadTime:
    // the two together are least at n = sqrt(rest time / kThreadTime).
    constexpr auto kThreadNs = static_cast<double>(std::chrono::nanoseconds(kThreadTime).count());
    const double n = std::min({std::sqrt(facts.restTime / kThreadNs), double{kMostShares},
                               static_cast<double>(facts.processors)});
    if (n >= 2) shares = static_cast<int>(n);
  }
  const std::int64_t readLimit =
      m.largeReads && facts.slowIndex ? kStoreReadLimit : kExtentSizeLimit;
  return {distance, method, shares, readLimit};
}

struct ReadStream {
  FileHandle file = kNoFile;
  // What every read gave, and what probes look up in it.
  SegmentTable table;
  // The method that read what was not in memory (see methodTaken).
  ReadWay readBy = ReadWay::kPlain;
  std::unique_ptr<ReadBuffer> buffer;
  // The methods set up for the reads, and those of them not yet stopped:
  // one whose reads could not be waited for is kept, with the buffer, for
  // the rest of the program, as the system may still write into them.
  struct Used {
    const IoMethodOps* ops;
    void* method;
  };
  std::vector<Used> unstopped;
  ReadStream* nextAbandoned = nullptr;
};

namespace {

// Streams whose reads could not all be waited for (see ReadStream).
ReadStream* abandoned = nullptr;

// The reads handed to a method and not yet given back, by tag.
struct Tags {
  Tags() {
    for (int k = 0; k < kMostInFlight; ++k) free[k] = static_cast<std::uint8_t>(k);
  }
  std::array<std::optional<PlannedRead>, kMostInFlight> reads;
  std::array<std::int64_t, kMostInFlight> handedAt;  // monotonicNow()
  std::array<ReadMark, kMostInFlight> marks;         // as the look-ahead handed each
  // The tags not in use: free[used] on.
  std::array<std::uint8_t, kMostInFlight> free;
  int used = 0;

  // The tag "read" takes; fewer than kMostInFlight are in use.
  std::uint64_t take(const PlannedRead& read) {
    assert(used < kMostInFlight);
    const std::uint8_t tag = free[static_cast<std::size_t>(used++)];
    reads[tag] = read;
    handedAt[tag] = monotonicNow();
    return tag;
  }
  // The read of "tag", if one is out with it; frees the tag.
  std::optional<PlannedRead> give(std::uint64_t tag) {
    if (tag >= reads.size() || !reads[tag].has_value()) return std::nullopt;
    free[static_cast<std::size_t>(--used)] = static_cast<std::uint8_t>(tag);
    return std::exchange(reads[tag], std::nullopt);
  }
};

// The reads of one plan, while they are made.
struct Reading {
  Reading(ReadStream& stream, ReadWay way, const ReadMechanisms& m)
      : s(stream),
        mech(m),
        queue(way == ReadWay::kAuto || way == ReadWay::kQueue),
        threads(way == ReadWay::kAuto || way == ReadWay::kThreads) {}

  ReadStream& s;
  const ReadMechanisms& mech;
  // The methods that may still be had, and the one set up, if any, with
  // whether it has refused (it takes no more reads).
  bool queue;
  bool threads;
  const IoMethodOps* ops = nullptr;
  void* method = nullptr;
  bool refused = false;
  StreamChoice choice;
  bool waited = false;  // whether a read has waited for the store
  // Whether the read judged last waited for the store.
  bool fromStore = false;
  // Where the system cannot tell what is in memory: the reads through the
  // queue since the stream last made one of its own, and how many make
  // the next one (see the header).
  std::int64_t sinceOwnRead = 0;
  std::int64_t ownReadAfter = kOwnReadEvery;
  // Since "queueSince", the stream's last read of its own, the bytes that
  // the queue's reads brought; and whether, at the last of them, the queue
  // read kPaysBy times as fast as the stream's own reads from memory.
  std::int64_t queueSince = 0;
  std::int64_t queueBytes = 0;
  bool queuePays = false;
  // The bytes that the stream's own reads from memory brought, and the
  // time they took.
  std::int64_t memoryBytes = 0;
  std::int64_t memoryTime = 0;
  int memoryReads = 0;     // how many they were
  int processors = 1;      // processorCount(), at the start
  bool slowIndex = false;  // waitPaysForTry(the index's wait)
  int unsubmitted = 0;     // reads handed to the method since it last submitted
  // The stream's thread's processor clock (threadCpuNow) after its last
  // read that waited, or at the start, and when that was (monotonicNow);
  // -1: the system does not tell.
  std::int64_t cpuAt = -1;
  std::int64_t cpuSince = 0;

  std::vector<Extent> extents;    // the plan, in file order
  std::int64_t largestRead = 1;   // the largest of them, in bytes
  std::vector<Segment> segments;  // what each read gave, as they completed
  std::size_t ahead = 0;          // the next extent to start
  // Reads that a method left undone, to hand again before any extent.
  std::deque<PlannedRead> back;
  Tags tags;
  LookAhead look;  // how many reader threads' reads out pay
  // Whether the file has large holes, and the first extent not advised.
  bool holey = false;
  std::size_t advised = 0;
  // Whether the system can tell what of the file is in memory: unknown until
  // the first extent asks.
  enum class Tells { kUnknown, kYes, kNo } tells = Tells::kUnknown;
};

// Chooses anew after "read", which the stream made itself when "own".
void choose(Reading& r, ReadJudged read, bool own = false) {
  r.waited = r.waited || read == ReadJudged::kWaited;
  // The rest read as the stream reads from memory, an extent a read, each
  // as long as those timed.
  const bool timedRest = r.back.empty() && r.ahead < r.extents.size() &&
                         r.memoryReads >= kMemoryReadsTimed && r.memoryTime > 0;
  const double restTime = timedRest ? static_cast<double>(r.extents.size() - r.ahead) *
                                          static_cast<double>(r.memoryTime) / r.memoryReads
                                    : 0;
  r.choice = chooseReads({r.choice.distance, read, r.queue, r.threads, r.look.distance, own,
                          r.queuePays, r.waited, restTime, r.processors, r.slowIndex},
                         r.mech);
  if (read != ReadJudged::kNone) r.fromStore = read == ReadJudged::kWaited;
}

// How many extents, from r.ahead on, the next read takes: in a file with
// no holes, those that the store reads together where the stream reads
// from it (see the header), else one.
std::size_t extentsOfNextRead(const Reading& r) {
  const bool store = r.fromStore || r.choice.distance > 1 || !r.mech.memoryGaps;
  return !r.holey && store ? extentsForStore(r.extents, r.ahead, r.choice.readLimit) : 1;
}

ReadJudged judged(bool waited) { return waited ? ReadJudged::kWaited : ReadJudged::kFromMemory; }

// Whether the reads made by "method" are judged by how long they take:
// where the system cannot say what of the file is in memory, and through
// the queue, where a read found in memory completes within its submission
// and memory is not asked first. Elsewhere each extent is judged as memory
// is asked for it.
bool timed(const Reading& r, ReadWay method) {
  return r.tells != Reading::Tells::kYes || method == ReadWay::kQueue;
}

// Whether a read that "method" gave back is judged by its time: not one
// through the queue where the system cannot tell what is in memory, which
// waits behind the reads out before it even when found in memory (the
// stream's own reads are judged there instead, see the header).
bool timedWhenBack(const Reading& r, ReadWay method) {
  return timed(r, method) &&
         (method != ReadWay::kQueue || r.tells != Reading::Tells::kNo || !r.mech.ownReads);
}

// Notes what a read of "asked" bytes at "begin" gave, as readAt gives it:
// fewer bytes than asked, without an error, is the end of the file.
void noteRead(Reading& r, std::int64_t begin, std::int64_t asked, const ReadResult& got) {
  Stop stop = got.error != 0 ? Stop::kError : got.bytes < asked ? Stop::kEnd : Stop::kAsked;
  r.segments.push_back({begin, static_cast<std::int32_t>(got.bytes), stop, got.error});
}

// Notes that "method" read something: the queue or the threads outrank
// plain reads.
void noteReadBy(ReadStream& s, ReadWay method) {
  if (s.readBy == ReadWay::kPlain) s.readBy = method;
}

// How long the stream's thread worked in its read from "start" to "end",
// which waited: what its processor clock ran since its last such read,
// less the time between the two, all of it work (reads from memory, the
// stream's own steps); 0 where the system does not tell. A thread that
// the system held off its processor meanwhile is taken to have worked
// less.
std::int64_t workedIn(Reading& r, std::int64_t start, std::int64_t end) {
  const std::int64_t cpu = threadCpuNow();
  std::int64_t worked = 0;
  if (cpu >= 0 && r.cpuAt >= 0) {
    worked = std::clamp<std::int64_t>(cpu - r.cpuAt - (start - r.cpuSince), 0, end - start);
  }
  r.cpuAt = cpu;
  r.cpuSince = end;
  return worked;
}

// Reads "read" here, and notes what it gave; returns how long it took.
// Once a read has waited, the look-ahead times each.
std::int64_t readPlainly(Reading& r, const PlannedRead& read) {
  const std::int64_t start = monotonicNow();
  const ReadResult got = readAt(r.s.file, r.s.buffer->bytes, read.size, read.from);
  noteRead(r, read.from, read.size, got);
  const std::int64_t end = monotonicNow();
  const bool waited = end - start > kMemoryReadNs;
  const std::int64_t worked = waited && r.mech.ownWork ? workedIn(r, start, end) : 0;
  if (waited || r.waited) {
    noteOwnRead(r.look, start, std::min(got.bytes, read.size), waited, worked);
  }
  return end - start;
}

// Sets up the method that "r.choice" names; returns whether it could be had.
// One that cannot is not tried again.
bool setUp(Reading& r) {
  const bool queue = r.choice.method == ReadWay::kQueue;
  const IoMethodOps* ops = queue ? &kQueueMethod : &kThreadsMethod;
  void* method = ops->start(r.s.file, r.s.buffer->bytes, r.largestRead);
  if (method == nullptr) {
    (queue ? r.queue : r.threads) = false;
    choose(r, ReadJudged::kNone);
    return false;
  }
  r.s.unstopped.push_back({ops, method});
  r.ops = ops;
  r.method = method;
  r.refused = false;
  return true;
}

// Hands the method the reads handed to it since it last submitted; returns
// false, leaving "r.refused" set, when it refused them.
bool submitHanded(Reading& r) {
  r.unsubmitted = 0;
  if (r.ops->submit(r.method)) return true;
  r.refused = true;
  return false;
}

// Whether the stream makes the read that the queue would take itself,
// where the system cannot tell what is in memory (see the header); counts
// the read.
bool ownReadDue(Reading& r) {
  if (r.choice.method != ReadWay::kQueue || r.tells != Reading::Tells::kNo || !r.mech.ownReads) {
    return false;
  }
  if (++r.sinceOwnRead < r.ownReadAfter) return false;
  r.sinceOwnRead = 0;
  return true;
}

// Makes "read", which needs the store, the way "r.choice" says: here, or
// handed to the method (set up at the first read handed). A method that
// refuses it keeps its tag until the method is left (leaveMethod). Returns
// whether it was handed.
bool issue(Reading& r, const PlannedRead& read) {
  // Each method that cannot be had is dropped from the choice: this ends at
  // plain reads at the latest.
  while (r.choice.method != ReadWay::kPlain && r.ops == nullptr && !setUp(r)) {
  }
  const bool ownRead = ownReadDue(r);
  // The reads handed go to the store before the stream's own read waits.
  if (ownRead && r.unsubmitted > 0) submitHanded(r);
  if (r.choice.method == ReadWay::kPlain || ownRead) {
    const std::int64_t took = readPlainly(r, read);
    const bool waited = took > kMemoryReadNs;
    if (!waited) {
      r.memoryBytes += read.size;
      r.memoryTime += took;
      ++r.memoryReads;
    }
    r.queuePays = false;
    if (ownRead || waited) {  // the queue's reads are timed from here
      // The queue's bytes a nanosecond since the stream's last read of its
      // own, against those of the stream's own reads from memory.
      const std::int64_t now = monotonicNow();
      const double queueRate = static_cast<double>(r.queueBytes) /
                               static_cast<double>(std::max<std::int64_t>(now - r.queueSince, 1));
      const double ownRate = static_cast<double>(r.memoryBytes) /
                             static_cast<double>(std::max<std::int64_t>(r.memoryTime, 1));
      r.queuePays = ownRead && queueRate >= kPaysBy * ownRate;
      if (ownRead) r.ownReadAfter = waited ? kOwnReadGrowth * r.ownReadAfter : kOwnReadEvery;
      r.queueSince = now;
      r.queueBytes = 0;
    }
    if (timed(r, ReadWay::kPlain)) choose(r, judged(waited), true);
    return false;
  }
  const std::uint64_t tag = r.tags.take(read);
  r.tags.marks[tag] = noteReadHanded(r.look, r.tags.used);
  if (!r.ops->hand(r.method, read, tag, r.tells == Reading::Tells::kNo)) r.refused = true;
  noteHandDone(r.look);
  // A try's wave may end as it is handed (look_ahead.h).
  if (r.choice.method == ReadWay::kThreads && r.look.distance != r.choice.distance) {
    choose(r, ReadJudged::kNone);
  }
  return true;
}

// Notes what a method gave, "done", for a read it was handed.
void complete(Reading& r, const MethodDone& done) {
  const std::optional<PlannedRead> read = r.tags.give(done.tag);
  if (!read) return;  // not a read of this stream's
  const bool waited = monotonicNow() - r.tags.handedAt[done.tag] > kMemoryReadNs;
  const ReadResult& got = done.got;
  noteReadBack(r.look, r.tags.marks[done.tag], std::min(got.bytes, read->size));
  r.queueBytes += std::clamp<std::int64_t>(got.bytes, 0, read->size);
  if (done.whole) {
    noteRead(r, read->from, read->size, got);
    noteReadBy(r.s, r.ops->kind);
  } else if (got.error != 0) {
    readPlainly(r, *read);  // the error may be the method's own: a plain read decides
  } else if (got.bytes == 0) {
    r.segments.push_back({read->from, 0, Stop::kEnd, 0});  // a read of nothing: the end
    noteReadBy(r.s, r.ops->kind);
  } else {
    noteReadBy(r.s, r.ops->kind);
    const std::int64_t bytes = std::min(got.bytes, read->size);  // none gives more than asked
    r.segments.push_back({read->from, static_cast<std::int32_t>(bytes), Stop::kAsked, 0});
    // Short, but maybe not at the end: the rest either comes or shows why.
    if (bytes < read->size) readPlainly(r, {read->from + bytes, read->size - bytes});
  }
  if (timedWhenBack(r, r.ops->kind)) choose(r, judged(waited));
}

// The method set up has refused: waits for the reads it took, and leaves
// it; the reads it never gave back are handed again first (readPlan).
void leaveMethod(Reading& r) {
  MethodDone done;
  while (r.ops->wait(r.method, &done)) complete(r, done);
  for (std::uint64_t tag = 0; tag < kMostInFlight; ++tag) {
    if (std::optional<PlannedRead> read = r.tags.give(tag)) r.back.push_back(*read);
  }
  (r.ops->kind == ReadWay::kQueue ? r.queue : r.threads) = false;
  // The next method is measured anew: the reads handed back were timed.
  r.look = startLookAhead(1, kMostInFlight, monotonicNow);
  r.look.readAheadKeeps = !r.holey;
  r.ops = nullptr;
  r.method = nullptr;
  r.refused = false;
  r.unsubmitted = 0;
  choose(r, ReadJudged::kNone);
}

// Where the extents advised so far end (0: none is).
std::int64_t advisedTo(const Reading& r) {
  return r.advised == 0 ? 0 : r.extents[r.advised - 1].end;
}

// Advises the system of each extent not yet advised that ends within twice
// kAdviceSpan of the start of extent "k": the advice then runs at least a
// span ahead of the extent read, so that its reads are under way before
// the stream reaches them.
void adviseAhead(Reading& r, std::size_t k) {
  const std::int64_t limit = r.extents[k].begin + 2 * kAdviceSpan;
  for (r.advised = std::max(r.advised, k);
       r.advised < r.extents.size() && r.extents[r.advised].end <= limit; ++r.advised) {
    const Extent& e = r.extents[r.advised];
    adviseWillRead(r.s.file, e.begin, e.end - e.begin);
  }
}

// Starts the "count" extents from "k" on, as one read: takes them from
// memory where they are all there (memory is asked where the system can
// tell, but not through the queue, once it is known whether the system
// can), else makes the read of what memory did not hold. Returns whether a
// read was handed to the method.
bool startExtents(Reading& r, std::size_t k, std::size_t count) {
  const Extent e{r.extents[k].begin, r.extents[k + count - 1].end};
  const std::int64_t size = e.end - e.begin;
  std::int64_t cached = 0;
  if (r.mech.memoryFirst &&
      (r.tells == Reading::Tells::kUnknown ||
       (r.tells == Reading::Tells::kYes && r.choice.method != ReadWay::kQueue))) {
    const std::int64_t start = monotonicNow();
    cached = readAtIfCached(r.s.file, r.s.buffer->bytes, size, e.begin);
    if (cached == size) {
      r.memoryBytes += size;
      r.memoryTime += monotonicNow() - start;
      ++r.memoryReads;
    }
    if (r.tells == Reading::Tells::kUnknown) {
      r.tells = cached < 0 ? Reading::Tells::kNo : Reading::Tells::kYes;
    }
  }
  if (cached == size) {
    r.segments.push_back({e.begin, static_cast<std::int32_t>(size), Stop::kAsked, 0});
    if (r.waited) noteOwnRead(r.look, 0, size, false);
    choose(r, ReadJudged::kFromMemory);
    return false;
  }
  if (!timed(r, r.choice.method)) choose(r, ReadJudged::kWaited);
  cached = std::max<std::int64_t>(cached, 0);
  // What memory held says nothing of what follows: a read of the rest that
  // gets nothing is no end for a record across the join (see readGives).
  if (cached > 0) {
    r.segments.push_back({e.begin, static_cast<std::int32_t>(cached), Stop::kAsked, 0});
  }
  // Once a read has waited, the extents ahead are advised: whatever reads
  // them where the system can tell what is in memory; where it cannot, only
  // while the stream reads by itself. Advice that brings the extents in
  // time keeps the stream at that, its reads from memory; where they still
  // wait, the look-ahead sends reads out, and the advice stops while they
  // are out: its reads may then hold back the reads out (FUSE makes them
  // background requests, a few at once). Only the extents are advised,
  // whose pages the stream reads: an advised read that fails, or ends
  // short, leaves the stream's own read of the same pages to say what they
  // give.
  if (r.holey && r.mech.adviceAhead && r.waited &&
      (r.tells == Reading::Tells::kYes || r.choice.method == ReadWay::kPlain) &&
      e.end > advisedTo(r) - kAdviceSpan) {
    adviseAhead(r, k);
  }
  return issue(r, {e.begin + cached, size - cached});
}

// Reads the rest of the plan in "count" shares of about as many extents,
// each a batch of reads, an extent a read, made by a reader thread of its
// own; notes what each read gave as though the stream had made it. The
// extents of a share that could not be handed are left to the stream.
// Where none could be, or memory for the shares cannot be had, reader
// threads cannot be had.
void readShares(Reading& r, int count) {
  const std::size_t rest = r.extents.size() - r.ahead;
  std::unique_ptr<BatchRead[]> reads(new (std::nothrow) BatchRead[rest]);
  std::int64_t largest = 1;
  for (std::size_t k = 0; reads != nullptr && k < rest; ++k) {
    const Extent& e = r.extents[r.ahead + k];
    reads[k].offset = e.begin;
    reads[k].size = e.end - e.begin;
    largest = std::max(largest, reads[k].size);
  }
  PoolSize size;
  size.threads = count;
  size.pending = count;
  size.bufferSize = (largest + kPageSize - 1) / kPageSize * kPageSize;
  size.buffers = count;
  ReaderThreads* pool = reads != nullptr ? startReaderThreads(r.s.file, size) : nullptr;
  std::size_t handed = 0;
  for (int k = 0; pool != nullptr && k < count; ++k) {
    const std::size_t end =
        rest * static_cast<std::size_t>(k + 1) / static_cast<std::size_t>(count);
    if (!queueThreadBatch(pool, {&reads[handed], end - handed}, 0)) break;
    handed = end;
  }
  if (pool != nullptr) endThreadReads(pool);
  std::uint64_t tag = 0;
  ReadResult last;
  while (pool != nullptr && waitThreadRead(pool, &tag, &last)) {
  }
  stopReaderThreads(pool);
  for (std::size_t k = 0; k < handed; ++k) {
    noteRead(r, reads[k].offset, reads[k].size, reads[k].got);
  }
  r.ahead += handed;
  if (handed == 0) r.threads = false;
  choose(r, ReadJudged::kNone);
}

// Reads every extent of the plan, as the header says.
void readPlan(Reading& r) {
  for (;;) {
    if (r.refused) {
      leaveMethod(r);
      continue;
    }
    while (!r.refused && (!r.back.empty() || r.ahead < r.extents.size()) &&
           r.tags.used < r.choice.distance) {
      if (r.choice.shares > 1) {
        readShares(r, r.choice.shares);
        continue;
      }
      if (r.back.empty()) {
        const std::size_t count = extentsOfNextRead(r);
        r.ahead += count;
        r.unsubmitted += startExtents(r, r.ahead - count, count) ? 1 : 0;
      } else {
        r.unsubmitted += issue(r, r.back.front()) ? 1 : 0;
        r.back.pop_front();
      }
    }
    if (r.refused) continue;
    if (r.ops != nullptr && r.back.empty() && r.ahead == r.extents.size()) {
      r.ops->handedAll(r.method);
    }
    const bool queued = r.ops != nullptr && r.ops->kind == ReadWay::kQueue;
    const bool batch =
        queued && r.mech.batches && r.unsubmitted < std::max(1, r.choice.distance / kTopUpShare);
    // A refused submission leaves reads that may never complete; those the
    // system took can only be waited for (leaveMethod).
    if (r.unsubmitted > 0 && !batch && !submitHanded(r)) continue;
    // With nothing out, the loop above ended for want of reads: all are made.
    if (r.tags.used == 0) {
      assert(r.ahead == r.extents.size() && r.back.empty());
      break;
    }
    MethodDone done;
    if (r.ops->wait(r.method, &done)) {
      complete(r, done);
    } else {
      r.refused = true;
    }
  }
}

// Stops the methods of "s" not yet stopped; returns whether all are.
bool stopMethods(ReadStream& s) {
  std::erase_if(s.unstopped, [](const ReadStream::Used& u) { return u.ops->stop(u.method); });
  return s.unstopped.empty();
}

}  // namespace

ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> offsets,
                            std::int64_t fileSize, bool holey, ReadWay way, std::int64_t waited,
                            const ReadMechanisms& mechanisms) {
  std::unique_ptr<ReadStream> s(new (std::nothrow) ReadStream);
  if (s == nullptr) return nullptr;
  s->file = file;
  s->buffer.reset(new (std::nothrow) ReadBuffer);
  if (s->buffer == nullptr) return nullptr;
  // The pages that reads from memory land in (an extent at the most) are
  // taken now, not by the first read into them, whose time then tells how
  // quickly memory gives the file's bytes.
  std::memset(s->buffer->bytes, 0, kExtentSizeLimit);
  Reading r(*s, way, mechanisms);
  ReadPlan plan = planReads(offsets, fileSize, holey, mechanisms.pieces);
  r.extents = std::move(plan.extents);
  r.holey = holey;
  r.look = startLookAhead(1, kMostInFlight, monotonicNow);
  r.look.readAheadKeeps = !holey;
  r.queueSince = monotonicNow();
  r.processors = processorCount();
  r.cpuAt = mechanisms.ownWork ? threadCpuNow() : -1;
  r.cpuSince = monotonicNow();
  r.slowIndex = waitPaysForTry(waited);
  if (waited > 0 && mechanisms.indexTry) tryAfterWait(r.look, waited);
  choose(r, waited > 0 ? ReadJudged::kWaited : ReadJudged::kNone);
  // The largest read that the stream may make: one from any extent, as
  // from the store.
  for (std::size_t k = 0; k < r.extents.size(); ++k) {
    const std::size_t count = holey ? 1 : extentsForStore(r.extents, k, r.choice.readLimit);
    r.largestRead = std::max(r.largestRead, r.extents[k + count - 1].end - r.extents[k].begin);
  }
  r.segments.reserve(r.extents.size() + 8);
  readPlan(r);
  stopMethods(*s);
  r.extents = {};
  // What lies at and past the end of the file is told by one plain read of
  // a byte there, however many records it holds.
  if (plan.reachesEnd) readPlainly(r, {fileSize, 1});
  // Reads through the queue or the threads complete in any order.
  s->table = makeSegmentTable(std::move(r.segments));
  assert(segmentsInOrder(s->table.segments));
  return s.release();
}

ReadWay methodTaken(const ReadStream* stream) { return stream->readBy; }

std::span<const std::int64_t> streamRunEnds(const ReadStream* stream) { return stream->table.ends; }

ReadResult readStreamRecord(ReadStream* stream, char* scratch, std::int64_t offset) {
  if (std::optional<ReadResult> got = readGives(stream->table, offset)) return *got;
  return readAt(stream->file, scratch, kRecordSize, offset);
}

void stopReadStream(ReadStream* stream) {
  if (stream == nullptr) return;
  if (!stopMethods(*stream)) {  // reads that may still complete
    stream->nextAbandoned = abandoned;
    abandoned = stream;
    return;
  }
  delete stream;
}

}  // namespace bookcheck
