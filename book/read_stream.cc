#include "book/read_stream.h"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <new>
#include <utility>

#include "book/async_read.h"
#include "book/read_workers.h"

namespace bookcheck {

namespace {

// The buffer that reads through the system's queue, and plain reads, land
// in, on a page of its own: the kernel copies a cached page into a
// page-aligned buffer several times quicker than into one 16 bytes off, as
// malloc's large blocks are (a warm 256 MiB book: 36 ms against 120 to
// 220 ms, here). Its bytes are never examined, so reads in flight that
// share it harm nothing, and memory stays at one extent's worth however many
// are in flight. Reader threads each have their own.
struct alignas(4096) ReadBuffer {
  char bytes[kExtentSizeLimit];
};

// A read handed to the method and not yet done: "size" bytes from "from".
struct Outstanding {
  std::int64_t from = 0;
  std::int64_t size = 0;
};

}  // namespace

struct ReadStream {
  FileHandle file = kNoFile;
  // What every read gave, sorted by begin once all are done.
  std::vector<Segment> segments;
  // For each span of 2^kSpanShift bytes of the file from its start, the
  // number of segments that begin before it: a probe's search is among the
  // few that begin in its own span (a segment begins there at most every
  // 32 bytes, and mostly once or twice), not among all.
  std::vector<std::uint32_t> before;
  // runEnds(segments): most probes need only this.
  std::vector<std::int64_t> ends;
  IoMethod method = IoMethod::kNone;
  std::unique_ptr<ReadBuffer> buffer;
  // Kept past the reads only when some could not be waited for.
  AsyncReads* queue = nullptr;
  ReadStream* nextAbandoned = nullptr;
};

namespace {

// Streams whose reads could not all be waited for: kept here, queue, buffer
// and all, for the rest of the program, as the system may still fill them.
ReadStream* abandoned = nullptr;

// The reads of one plan, while they are made.
struct Reading {
  Reading(ReadStream& stream, MethodsAllowed methods) : s(stream), allowed(methods) {}

  ReadStream& s;
  MethodsAllowed allowed;
  std::vector<Extent> extents;  // the plan, in file order
  std::size_t ahead = 0;        // the next extent to start
  int distance = 1;             // how many reads may be outstanding at once
  int outstanding = 0;          // reads started and not yet done

  // Reads handed to the queue or the threads, by tag, and which tags are in
  // use; reads still to be made plainly here, oldest first.
  std::array<Outstanding, kMostAhead> handed{};
  std::array<bool, kMostAhead> inUse{};
  std::deque<Outstanding> plain;
  bool methodDead = false;    // the queue or the threads take no more reads
  bool queueRefused = false;  // the system gave no queue when asked
  // Reads for reader threads, waiting for one to be free, oldest first.
  std::deque<Outstanding> waiting;
  // Whether the system can tell what of the file is in memory: unknown until
  // the first extent asks. Where it cannot, every read needs the store.
  enum class Tells { kUnknown, kYes, kNo } tells = Tells::kUnknown;
  ReadWorkers* workers = nullptr;
};

// Notes what a read of "asked" bytes at "begin" gave, as readAt gives it:
// fewer bytes than asked, without an error, is the end of the file.
void noteRead(ReadStream& s, std::int64_t begin, std::int64_t asked, const ReadResult& got) {
  Stop stop = got.error != 0 ? Stop::kError : got.bytes < asked ? Stop::kEnd : Stop::kAsked;
  s.segments.push_back({begin, static_cast<std::int32_t>(got.bytes), stop, got.error});
}

// Reads "o" plainly, here, and notes what it gave.
void readPlainly(Reading& r, const Outstanding& o) {
  noteRead(r.s, o.from, o.size, readAt(r.s.file, r.s.buffer->bytes, o.size, o.from));
}

// Sets up the system's queue as the method, where it is allowed and has
// not been refused already; returns whether it is now the method.
bool startQueue(Reading& r) {
  if (!r.allowed.queue || r.queueRefused) return false;
  r.s.queue = startAsyncReads(r.s.file, kMostAhead);
  r.queueRefused = r.s.queue == nullptr;
  if (r.s.queue != nullptr) r.s.method = IoMethod::kQueue;
  return r.s.queue != nullptr;
}

// Chooses, once, the method for the reads that need the store: the queue,
// else reader threads, else plain reads, as allowed.
void chooseMethod(Reading& r) {
  if (startQueue(r)) return;
  if (r.allowed.workers) {
    r.workers = startReadWorkers(r.s.file, kReaderThreads, kExtentSizeLimit);
    if (r.workers != nullptr) {
      r.s.method = IoMethod::kWorkers;
      return;
    }
  }
  r.s.method = IoMethod::kPlain;
}

// Hands "o" to the queue or a reader thread now; returns false when it
// takes no more at the moment.
bool handNow(Reading& r, const Outstanding& o) {
  int tag = 0;
  while (tag < kMostAhead && r.inUse[tag]) ++tag;  // fewer than kMostAhead are outstanding
  if (tag == kMostAhead) return false;
  // A read of a file that cannot tell what is in memory goes straight to
  // the queue's workers: it is taken to need the store.
  bool taken = r.s.method == IoMethod::kQueue
                   ? queueRead(r.s.queue, r.s.buffer->bytes, static_cast<int>(o.size), o.from,
                               static_cast<std::uint64_t>(tag), r.tells == Reading::Tells::kNo)
                   : queueWorkerRead(r.workers, o.from, o.size, static_cast<std::uint64_t>(tag));
  if (!taken) return false;
  r.handed[tag] = o;
  r.inUse[tag] = true;
  return true;
}

// Hands "o", which starts extent "k", to the queue or a reader thread.
// Where every thread is busy it waits for one, the system advised of it
// meanwhile (see startExtent). Returns false when the method takes no
// reads at all: a refused submission or wait, or a pool that could start
// no thread.
bool handOver(Reading& r, const Outstanding& o, bool follows) {
  if (r.methodDead || r.s.method == IoMethod::kPlain) return false;
  if (r.waiting.empty() && handNow(r, o)) return true;
  if (r.s.method == IoMethod::kQueue) return false;
  if (workerReadsPending(r.workers) == 0) {
    r.methodDead = true;  // not a thread could start
    return false;
  }
  if (!follows) adviseWillRead(r.s.file, o.from, o.size);
  r.waiting.push_back(o);
  return true;
}

// Starts extent "k": takes it from memory when it is all there, else hands
// what memory did not hold to the method, or, failing that, queues it to
// be read plainly (advising the system of it when it does not follow on
// from the extent before, which the kernel's read-ahead would cover).
// Returns whether a read was handed to the system's queue.
bool startExtent(Reading& r, std::size_t k) {
  const Extent& e = r.extents[k];
  const std::int64_t size = e.end - e.begin;
  // Memory is asked first, but where it cannot tell, and once there is a
  // queue: a read found in memory completes within the submission, many a
  // system call, so asking first would only cost a call an extent.
  const bool queue = r.s.method == IoMethod::kQueue && !r.methodDead;
  std::int64_t cached = 0;
  if (r.tells == Reading::Tells::kUnknown || (r.tells == Reading::Tells::kYes && !queue)) {
    cached = readAtIfCached(r.s.file, r.s.buffer->bytes, size, e.begin);
    if (r.tells == Reading::Tells::kUnknown) {
      r.tells = cached < 0 ? Reading::Tells::kNo : Reading::Tells::kYes;
    }
  }
  if (cached == size) {
    r.s.segments.push_back({e.begin, static_cast<std::int32_t>(size), Stop::kAsked, 0});
    r.distance = std::max(1, r.distance - 1);
    return false;
  }
  cached = std::max<std::int64_t>(cached, 0);
  // What memory held says nothing of what follows: a read of the rest that
  // gets nothing is no end for a record across the join (see readGives).
  if (cached > 0)
    r.s.segments.push_back({e.begin, static_cast<std::int32_t>(cached), Stop::kAsked, 0});
  r.distance = std::min(kMostAhead, r.distance * 2);
  if (r.s.method == IoMethod::kNone) chooseMethod(r);
  const Outstanding rest{e.begin + cached, size - cached};
  ++r.outstanding;
  const bool follows = k > 0 && r.extents[k - 1].end == e.begin;
  if (handOver(r, rest, follows)) return r.s.method == IoMethod::kQueue;
  if (!r.plain.empty() && !follows) adviseWillRead(r.s.file, rest.from, rest.size);
  r.plain.push_back(rest);
  return false;
}

// The reads handed to the method that will never complete (it failed, or a
// wait did) go to be read plainly.
void takeBackHanded(Reading& r) {
  r.methodDead = true;
  for (int tag = 0; tag < kMostAhead; ++tag) {
    if (!r.inUse[tag]) continue;
    r.inUse[tag] = false;
    r.plain.push_back(r.handed[tag]);
  }
  r.plain.insert(r.plain.end(), r.waiting.begin(), r.waiting.end());
  r.waiting.clear();
}

// Finishes one outstanding read: the oldest plain one, else the next read
// of the queue or the threads to complete.
void finishOne(Reading& r) {
  if (!r.plain.empty()) {
    Outstanding o = r.plain.front();
    r.plain.pop_front();
    readPlainly(r, o);
    --r.outstanding;
    return;
  }
  std::uint64_t tag = 0;
  if (r.s.method == IoMethod::kWorkers) {
    ReadResult got;
    if (!waitWorkerRead(r.workers, &tag, &got)) return takeBackHanded(r);
    if (tag >= kMostAhead || !r.inUse[tag]) return;
    r.inUse[tag] = false;
    --r.outstanding;
    noteRead(r.s, r.handed[tag].from, r.handed[tag].size, got);  // as readAt gave it
    // The thread is free: the oldest read waiting for one goes to it.
    if (!r.waiting.empty() && handNow(r, r.waiting.front())) r.waiting.pop_front();
    return;
  }
  std::int64_t result = 0;
  if (!waitRead(r.s.queue, &tag, &result)) return takeBackHanded(r);
  if (tag >= kMostAhead || !r.inUse[tag]) return;
  r.inUse[tag] = false;
  --r.outstanding;
  const Outstanding o = r.handed[tag];
  if (result < 0) {
    // The error may be the queue's own (an operation the kernel lacks, an
    // interrupted read): a plain read decides.
    readPlainly(r, o);
  } else if (result == 0) {
    r.s.segments.push_back({o.from, 0, Stop::kEnd, 0});  // a read of nothing: the end
  } else {
    r.s.segments.push_back({o.from, static_cast<std::int32_t>(result), Stop::kAsked, 0});
    // Short, but maybe not at the end: the rest either comes or shows why.
    if (result < o.size) readPlainly(r, {o.from + result, o.size - result});
  }
}

// Reads every extent of the plan, as the header says.
void readPlan(Reading& r) {
  // A plan of more extents than the queue holds has them read through the
  // queue from the first, in memory or not: the queue is soon worth its
  // setting up (a warm 2 GiB sparse book, 65,536 extents: 117 ms through
  // io_uring, 168 ms asking memory extent by extent, medians of 21 runs).
  if (r.extents.size() > std::size_t{kMostAhead} && startQueue(r)) r.distance = kMostAhead;
  for (;;) {
    // Reads in the system's queue are topped up only once a quarter of
    // those outstanding are done, so that one submission carries many
    // reads while the queue stays nearly full.
    bool queued = false;
    const bool queue = r.s.method == IoMethod::kQueue && !r.methodDead;
    const bool room = !queue || r.outstanding <= r.distance - r.distance / 4;
    while (room && r.ahead < r.extents.size() && r.outstanding < r.distance) {
      queued = startExtent(r, r.ahead++) || queued;
    }
    // A refused submission leaves reads that may never complete; those the
    // system took can only be waited for.
    if (queued && !submitReads(r.s.queue)) r.methodDead = true;
    if (r.outstanding == 0) {
      if (r.ahead == r.extents.size()) break;
      continue;
    }
    finishOne(r);
  }
  if (r.workers != nullptr) stopReadWorkers(r.workers);
  if (r.s.queue != nullptr && stopAsyncReads(r.s.queue)) r.s.queue = nullptr;
}

// Plans "plan" as the pieces of kExtentSizeLimit bytes from the first that
// holds record bytes to the last, with no need to sort the records, and
// notes in "*reachesEnd" whether a record reaches the end of the file.
// Returns false, planning nothing, when fewer than 7 in 8 of those pieces
// hold record bytes: reading the others would cost more than it saves. A
// book whose records lie a few KiB apart, or closer, is planned so.
bool planPieces(std::span<const IndexSlot> plan, std::int64_t fileSize,
                std::vector<Extent>& extents, bool* reachesEnd) {
  // The pieces that hold record bytes. Records start below 2 GiB, so the
  // bitmap holds 16 Ki pieces at most.
  constexpr std::int64_t kLastRecordEnd = (std::int64_t{1} << 31) + kRecordSize;
  const std::int64_t bytes = std::min(fileSize, kLastRecordEnd);
  const std::int64_t pieceCount = (bytes + kExtentSizeLimit - 1) / kExtentSizeLimit;
  std::vector<std::uint8_t> held(static_cast<std::size_t>(pieceCount));
  // The loop is kept to a few instructions a slot: a warm book of 65,536
  // records spends as long here as in its reads otherwise.
  std::int64_t most = -1;  // the largest offset
  for (IndexSlot offset : plan) {
    if (offset < 0) continue;
    most = std::max<std::int64_t>(most, offset);
    if (offset >= fileSize) continue;
    const std::int64_t end = std::min<std::int64_t>(std::int64_t{offset} + kRecordSize, fileSize);
    held[static_cast<std::size_t>(offset >> kSpanShift)] = 1;
    held[static_cast<std::size_t>((end - 1) >> kSpanShift)] = 1;
  }
  *reachesEnd = most >= 0 && most + kRecordSize > fileSize;
  const auto firstHeld = std::find(held.begin(), held.end(), 1);
  if (firstHeld == held.end()) return false;
  const std::int64_t first = firstHeld - held.begin();
  const std::int64_t last =
      pieceCount - 1 - (std::find(held.rbegin(), held.rend(), 1) - held.rbegin());
  std::int64_t count = std::count(held.begin(), held.end(), 1);
  if (count * 8 < (last - first + 1) * 7) return false;
  for (std::int64_t k = first; k <= last; ++k) {
    extents.push_back({k * kExtentSizeLimit, std::min((k + 1) * kExtentSizeLimit, fileSize), 0, 0});
  }
  return true;
}

// Plans "plan" as extents of records sorted by offset, merged as
// planExtents says, and notes in "*reachesEnd" whether a record reaches the
// end of the file.
void planSorted(std::span<const IndexSlot> plan, std::int64_t fileSize, bool holey,
                std::vector<Extent>& extents, bool* reachesEnd) {
  std::vector<PlannedRecord> records;
  records.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i] >= 0) records.push_back({plan[i], static_cast<std::uint32_t>(i)});
  }
  sortByOffset(records);
  extents = planExtents(records, fileSize, holey ? kSparseHoleLimit : kStoredHoleLimit);
  *reachesEnd = !records.empty() && std::int64_t{records.back().offset} + kRecordSize > fileSize;
}

}  // namespace

void sortByOffset(std::vector<PlannedRecord>& records) {
  // A radix sort, three passes of 11 bits over the 31 of an offset that is
  // not negative: some ten times quicker than a comparison sort on the
  // index's 65,536 slots, which would cost a warm small book as much as
  // reading it. Each pass keeps the order of equal digits.
  constexpr int kBits = 11;
  std::vector<PlannedRecord> other(records.size());
  std::array<std::uint32_t, 1 << kBits> counts;
  for (int shift = 0; shift < 31; shift += kBits) {
    counts.fill(0);
    auto digit = [shift](const PlannedRecord& r) {
      return (static_cast<std::uint32_t>(r.offset) >> shift) & ((1u << kBits) - 1);
    };
    for (const PlannedRecord& r : records) ++counts[digit(r)];
    std::uint32_t at = 0;
    for (std::uint32_t& c : counts) at += std::exchange(c, at);
    for (const PlannedRecord& r : records) other[counts[digit(r)]++] = r;
    records.swap(other);
  }
}

std::vector<Extent> planExtents(std::span<const PlannedRecord> records, std::int64_t fileSize,
                                std::int64_t holeLimit) {
  std::vector<Extent> extents;
  for (std::size_t r = 0; r < records.size() && records[r].offset < fileSize; ++r) {
    std::int64_t begin = records[r].offset;
    std::int64_t end = std::min(begin + kRecordSize, fileSize);
    if (!extents.empty()) {
      Extent& last = extents.back();
      if (begin - last.end < holeLimit && end - last.begin <= kExtentSizeLimit) {
        last.end = std::max(last.end, end);
        ++last.count;
        continue;
      }
    }
    extents.push_back({begin, end, static_cast<std::uint32_t>(r), 1});
  }
  return extents;
}

namespace {

// What a read of a record at "offset" gives by "segments", where "it" is
// the last segment that begins at or before "offset" (see readGives).
std::optional<ReadResult> judgeFrom(std::span<const Segment> segments,
                                    std::span<const Segment>::iterator it, std::int64_t offset) {
  std::int64_t reached = it->begin + it->bytes;
  if (offset >= reached) {
    // Past its bytes: the end of the file, if it met it, lay at or before
    // "offset", and a read there got nothing.
    if (it->stop == Stop::kEnd) return ReadResult{0, 0};
    return std::nullopt;
  }
  for (;;) {
    if (reached - offset >= kRecordSize) return ReadResult{kRecordSize, 0};
    if (it->stop == Stop::kEnd) return ReadResult{reached - offset, 0};
    if (it->stop == Stop::kError) return std::nullopt;
    ++it;
    if (it == segments.end() || it->begin != reached || it->bytes == 0) return std::nullopt;
    reached += it->bytes;
  }
}

// Fills in "s.before" from "s.segments", sorted.
void makeDirectory(ReadStream& s) {
  if (s.segments.empty()) return;
  const std::size_t spans = static_cast<std::size_t>(s.segments.back().begin >> kSpanShift) + 2;
  s.before.assign(spans, 0);
  std::size_t k = 0;
  for (std::size_t b = 0; b < spans; ++b) {
    const std::int64_t start = static_cast<std::int64_t>(b) << kSpanShift;
    while (k < s.segments.size() && s.segments[k].begin < start) ++k;
    s.before[b] = static_cast<std::uint32_t>(k);
  }
}

}  // namespace

std::optional<ReadResult> readGives(std::span<const Segment> segments, std::int64_t offset) {
  auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                             [](std::int64_t o, const Segment& s) { return o < s.begin; });
  if (it == segments.begin()) return std::nullopt;  // before every read
  return judgeFrom(segments, it - 1, offset);       // the last that began at or before it
}

ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> plan, std::int64_t fileSize,
                            bool holey, MethodsAllowed allowed) {
  std::unique_ptr<ReadStream> s(new (std::nothrow) ReadStream);
  if (s == nullptr) return nullptr;
  s->file = file;
  s->buffer.reset(new (std::nothrow) ReadBuffer);
  if (s->buffer == nullptr) return nullptr;
  Reading r(*s, allowed);
  // A file with holes is never planned in pieces: its holes read as zeros
  // the kernel makes, which costs more than reading the records alone.
  bool reachesEnd = false;
  if (holey || !planPieces(plan, fileSize, r.extents, &reachesEnd)) {
    r.extents.clear();
    reachesEnd = false;
    planSorted(plan, fileSize, holey, r.extents, &reachesEnd);
  }
  s->segments.reserve(r.extents.size() + 8);
  readPlan(r);
  r.extents = {};
  // What lies at and past the end of the file is told by one plain read of
  // a byte there, however many records it holds.
  if (reachesEnd) readPlainly(r, {fileSize, 1});
  // Reads through the queue or the threads complete in any order.
  auto byBegin = [](const Segment& a, const Segment& b) { return a.begin < b.begin; };
  if (!std::is_sorted(s->segments.begin(), s->segments.end(), byBegin)) {
    std::sort(s->segments.begin(), s->segments.end(), byBegin);
  }
  makeDirectory(*s);
  s->ends = runEnds(s->segments);
  return s.release();
}

std::vector<std::int64_t> runEnds(std::span<const Segment> segments) {
  std::vector<std::int64_t> ends;
  if (segments.empty()) return ends;
  const std::int64_t last = segments.back().begin + segments.back().bytes;
  ends.assign(static_cast<std::size_t>(last >> kSpanShift) + 1, 0);
  std::size_t i = 0;
  while (i < segments.size()) {
    // The run from segment i: joined as judgeFrom joins them.
    const std::int64_t begin = segments[i].begin;
    std::int64_t reached = begin + segments[i].bytes;
    while (segments[i].stop == Stop::kAsked && i + 1 < segments.size() &&
           segments[i + 1].begin == reached && segments[i + 1].bytes > 0) {
      reached += segments[++i].bytes;
    }
    ++i;
    // The spans whose first byte it holds.
    for (std::int64_t k = (begin + (std::int64_t{1} << kSpanShift) - 1) >> kSpanShift;
         (k << kSpanShift) < reached; ++k) {
      ends[static_cast<std::size_t>(k)] = reached;
    }
  }
  return ends;
}

IoMethod methodTaken(const ReadStream* stream) { return stream->method; }

std::span<const std::int64_t> streamRunEnds(const ReadStream* stream) { return stream->ends; }

ReadResult readStreamRecord(ReadStream* stream, char* scratch, std::int64_t offset) {
  // The same search as readGives, among the segments that begin in the
  // span of "offset" (those past it begin in the next one): mostly one or
  // two, so a scan back from its end.
  const std::vector<Segment>& all = stream->segments;
  const std::vector<std::uint32_t>& before = stream->before;
  const auto b = static_cast<std::size_t>(offset >> kSpanShift);
  std::size_t k = b + 1 < before.size() ? before[b + 1] : all.size();
  while (k > 0 && all[k - 1].begin > offset) --k;
  if (k > 0) {
    const Segment& at = all[k - 1];
    if (offset + kRecordSize <= at.begin + at.bytes) return {kRecordSize, 0};  // the usual case
    std::span<const Segment> segments = all;
    if (std::optional<ReadResult> got = judgeFrom(segments, segments.begin() + (k - 1), offset)) {
      return *got;
    }
  }
  return readAt(stream->file, scratch, kRecordSize, offset);
}

void stopReadStream(ReadStream* stream) {
  if (stream == nullptr) return;
  if (stream->queue != nullptr && stopAsyncReads(stream->queue)) stream->queue = nullptr;
  if (stream->queue != nullptr) {  // reads that may still complete
    stream->nextAbandoned = abandoned;
    abandoned = stream;
    return;
  }
  delete stream;
}

}  // namespace bookcheck
