#include "book/read_stream.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "book/io_method.h"
#include "book/look_ahead.h"

namespace bookcheck {

namespace {

// The look-ahead distance a method starts at, and grows from while that
// pays (look_ahead.h). 1 where the system tells what of the file is in
// memory, as local file systems do: a local disk read in file order, which
// the kernel's own read-ahead keeps busy, is best read an extent at a time
// (a cold 64 MiB book through reader threads: 22 ms starting at 1, 24 ms
// at 2, 28 ms at 4, 31 ms with 32 threads from the start, against 20 ms
// for `cat`). A store that cannot tell (FUSE, a network share; and every
// file on Windows and macOS) may be a slow one, where growing from 1 costs
// a few of its reads' times, more than a small book takes: it starts at 8
// (reader threads on FUSE, medians of 7 to 9 runs: at 2 ms a read, 64 at
// once, a 16 MiB book took 75 ms starting at 1, 49 ms at 4, 44 ms at 8,
// 42 ms at 64; at 0.2 ms a read, 12 at once, the full book took 15 ms
// starting at 1, 13 ms at 8, 17 to 20 ms at 64). A method that batches
// (the system's queue) starts at kMostAhead, whatever the store: a read
// outstanding there costs no thread of ours, and its reads found in memory
// complete within the submission (FUSE at 20 ms a read, 64 at once, the
// full book: 68 ms from 64, 89 ms from 8, 76 ms for the floor; the local
// disk, cold: 6.0 ms against 5.9 ms, `cat` 5.6 ms). So do reads each
// advised as it is handed ("advisedAll", see startNext).
int firstDistance(bool storeTells, bool advisedAll, const IoMethodOps& ops) {
  if (ops.batches || advisedAll) return kMostAhead;
  return storeTells ? 1 : 8;
}

// How far past an extent that needs the store the system is advised of the
// extents to come, in a file with holes on a store that tells what is in
// memory (a local file system): one advice of the extents and the holes
// between them has the kernel send the disk all their reads together,
// where a read, or an advice, an extent sends each its own request. On a
// virtual disk each request costs more than its read: the cold 2 GiB
// sparse book, 65,536 extents 32 KiB apart, read by reader threads, took
// 2.1 s advised an extent at a time and 0.85 s advised 2 MiB at a time,
// against 0.77 s for the floor; on a faster machine, medians of 9 runs
// against the floor, 1.27x advised 1 MiB at a time, 1.10x at 2 MiB, 0.98x
// at 4 MiB, 0.92x at 8 MiB but with runs of 4 s, as at 16 and 32 MiB.
// The holes cost no reads, only the zeroed pages the kernel keeps for them;
// a store that cannot tell may read holes as any other bytes, and is
// advised extent by extent.
constexpr std::int64_t kAdviceSpan = std::int64_t{4} << 20;

// Where the store cannot tell what is in memory and the system fetches what
// it is advised of there, the plan's bytes from which reader threads pay
// for their start, where plain reads advised cost the stream's thread the
// system's work of filling the cache, a page at a time (a 256 MiB book on
// FUSE: 94 ms of system time in the one thread). Below it, the threads'
// start costs more than they save. FUSE, io_uring refused, medians of 7
// runs against the floor, plain reads advised or 64 threads: at 0.2 ms a
// read, 12 at once, the full book (2.3 MB) 0.85x or 1.12x, 16 MiB 1.03x or
// 1.13x, 64 MiB 1.22x or 1.04x, 256 MiB 1.32x or 1.07x; at 2 ms, 12 at
// once, both within 1.05x on every book.
constexpr std::int64_t kThreadsPayFrom = std::int64_t{32} << 20;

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

}  // namespace

struct ReadStream {
  FileHandle file = kNoFile;
  // What every read gave, and what probes look up in it.
  SegmentTable table;
  // The method that read what was not in memory (see methodTaken).
  IoMethod readBy = IoMethod::kNone;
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

// The reads handed to methods and not yet given back, by tag: the stream's
// one record of what is outstanding.
struct Tags {
  Tags() {
    for (int k = 0; k < kMostAhead; ++k) free[k] = static_cast<std::uint8_t>(kMostAhead - 1 - k);
  }
  std::array<std::optional<PlannedRead>, kMostAhead> reads;
  std::array<ReadMark, kMostAhead> marks;  // what each was handed with
  // The tags not in use, "kMostAhead - used" of them, the next to take last.
  std::array<std::uint8_t, kMostAhead> free;
  int used = 0;

  // The tag "read" takes; the stream keeps fewer than kMostAhead in use
  // whenever it takes one.
  std::uint64_t take(const PlannedRead& read) {
    assert(used < kMostAhead);
    const std::uint8_t tag = free[static_cast<std::size_t>(kMostAhead - 1 - used++)];
    reads[tag] = read;
    return tag;
  }
  // The read of "tag", if one is outstanding with it; frees the tag.
  std::optional<PlannedRead> give(std::uint64_t tag) {
    if (tag >= reads.size() || !reads[tag].has_value()) return std::nullopt;
    free[static_cast<std::size_t>(kMostAhead - used--)] = static_cast<std::uint8_t>(tag);
    return std::exchange(reads[tag], std::nullopt);
  }
};

// The reads of one plan, while they are made.
struct Reading {
  Reading(ReadStream& stream, std::vector<const IoMethodOps*> methods)
      : s(stream), order(std::move(methods)) {}

  ReadStream& s;
  // The methods to read with, in the order they are tried; plain reads
  // last. "next" is the next to set up.
  std::vector<const IoMethodOps*> order;
  std::size_t next = 0;
  // The method reading, none before the first read that needs the store,
  // and whether it has refused (it takes no more reads).
  const IoMethodOps* ops = nullptr;
  void* method = nullptr;
  bool refused = false;

  std::vector<Extent> extents;    // the plan, in file order
  std::int64_t largestRead = 1;   // the largest of them, in bytes
  std::int64_t planBytes = 0;     // all of them, in bytes
  std::vector<Segment> segments;  // what each read gave, as they completed
  std::size_t ahead = 0;          // the next extent to start
  // Reads that a method left undone, to hand to the next before any extent.
  std::deque<PlannedRead> back;
  LookAhead look;  // how many reads may be outstanding at once
  Tags tags;
  // Whether the file has large holes, and where the advice of the extents
  // ahead in it ends (kAdviceSpan).
  bool holey = false;
  std::int64_t advisedTo = 0;
  // Whether the system can tell what of the file is in memory: unknown until
  // the first extent asks. Where it cannot, every read needs the store.
  enum class Tells { kUnknown, kYes, kNo } tells = Tells::kUnknown;
};

// The time now, in nanoseconds, for the look-ahead.
std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Notes what a read of "asked" bytes at "begin" gave, as readAt gives it:
// fewer bytes than asked, without an error, is the end of the file.
void noteRead(Reading& r, std::int64_t begin, std::int64_t asked, const ReadResult& got) {
  Stop stop = got.error != 0 ? Stop::kError : got.bytes < asked ? Stop::kEnd : Stop::kAsked;
  r.segments.push_back({begin, static_cast<std::int32_t>(got.bytes), stop, got.error});
}

// Notes that "method" read something: the queue or the threads outrank
// plain reads, which outrank none.
void noteReadBy(ReadStream& s, IoMethod method) {
  if (s.readBy == IoMethod::kNone || s.readBy == IoMethod::kPlain) s.readBy = method;
}

// Reads "read" plainly, here, and notes what it gave.
void readPlainly(Reading& r, const PlannedRead& read) {
  noteRead(r, read.from, read.size, readAt(r.s.file, r.s.buffer->bytes, read.size, read.from));
  noteReadBy(r.s, IoMethod::kPlain);
}

// Whether every read that "r" hands is advised as it is handed: where the
// store cannot tell what is in memory, and the system fetches what it is
// advised of there (untoldFilesTakeAdvice).
bool advisedAll(const Reading& r) {
  return r.tells == Reading::Tells::kNo && untoldFilesTakeAdvice();
}

// Sets up the next method of "r.order" as the one reading; returns whether
// it could be had. Where every read is advised, a method that holds
// threads is passed over: the reads handed to the next (plain reads) are
// advised as they are handed, kMostAhead ahead, and the system fetches them
// as many at once as the store allows, with no thread of ours; on FUSE, the
// file is told it is read out of order, or the advice given while its
// queue is full is dropped (adviceDroppedWhenBusy). FUSE, medians of 9
// runs, io_uring refused: a 16 MiB book at 20 ms a read, 64 at once, took
// 96 ms so, 113 ms through 32 reader threads so advised, 232 ms through
// threads growing from 8; io_uring 98 ms, the floor 132 ms. At 2 ms a
// read: 25 ms, 44 ms, 50 ms; io_uring 24 ms. The full book at 0.2 ms a
// read, 12 at once: 10 ms, 20 ms, 14 ms; io_uring 8 ms, `cat` 7 ms. Where
// the store takes 12 at once, told out of order or not (medians of 5 runs,
// against the faster of `cat` and the floor): at 2 ms a read, 0.89x or
// 1.81x on a 16 MiB book, 0.89x or 2.38x on a 64 MiB one.
// In a file with holes the threads are kept, kMostAhead ahead from the
// start, and the file is read in order: advised out of order, each record
// is a request of its own, FUSE takes 12 advised at a time, and the
// threads' reads let the kernel's read-ahead take several records a
// request, holes and all (the 2 GiB sparse book, 65,536 records 32 KiB
// apart, against the floor, medians of 3 runs: at 2 ms a read, 12 at once,
// 1.00x against 2.36x; at 2 ms, 64 at once, 1.07x against 0.96x; at 0.2 ms,
// where the threads cost more than the store's answers, 1.21x to 1.23x
// against 0.90x to 1.01x).
bool startNext(Reading& r) {
  const IoMethodOps* ops = r.order[r.next++];
  if (ops->holdsThreads && advisedAll(r) && !r.holey && r.planBytes < kThreadsPayFrom) {
    return false;
  }
  void* method = ops->start(r.s.file, r.s.buffer->bytes, r.largestRead);
  if (method == nullptr) return false;
  r.s.unstopped.push_back({ops, method});
  r.ops = ops;
  r.method = method;
  r.refused = false;
  if (advisedAll(r) && !ops->batches && !ops->holdsThreads && adviceDroppedWhenBusy(r.s.file)) {
    adviseOutOfOrder(r.s.file, true);
  }
  // Where the store cannot tell what is in memory, the queue's reads go
  // straight to the system's workers, many at once, each a request of the
  // store of its own; told the file is read in order, the kernel's
  // read-ahead joins them two by two. FUSE, the full book (2.3 MB, 18
  // extents), medians of 5 runs against the floor: at 20 ms a read, 12 at
  // once, 0.99x so against 1.41x (9 requests of 256 KiB, against 16 of
  // 128 KiB: two rounds of the store's 12); at 0.2 ms, 12 at once, 0.89x
  // against 0.98x; at 2 and 20 ms, 64 at once, 0.93x and 0.98x against
  // 0.96x and 1.00x. Only a queue set up at the first extent
  // that needs the store knows by then that the store cannot tell: one set
  // up before any extent, for a plan of more than kMostAhead extents (see
  // readPlan), is not told, and its books (16 MiB and more) were timed so.
  if (ops->batches && r.tells == Reading::Tells::kNo) adviseInOrder(r.s.file);
  // Each method is measured anew.
  r.look = startLookAhead(firstDistance(r.tells != Reading::Tells::kNo, advisedAll(r), *ops),
                          kMostAhead, now);
  return true;
}

// Sets up the first method from "r.next" on that can be had; none, where
// not even plain reads can (memory is short): reads are then made at once.
void startAMethod(Reading& r) {
  r.ops = nullptr;
  r.method = nullptr;
  r.refused = false;
  while (r.next < r.order.size() && !startNext(r)) {
  }
}

// Hands "read" to the method reading, or, with none, reads it at once. A
// method that refuses it keeps its tag until the method is left (leaveMethod).
// A read that a thread would take with the distance at 1 (and so none
// outstanding) is made here, timed as the thread's would be: the stream
// would wait for it at once, and the hand to the thread and back cost two
// wake-ups for nothing, and make a longer distance look better than it
// is. The local disk, cold, io_uring refused, against the faster of `cat`
// and the floor, medians of 15 runs: a 16 MiB book 0.96x against 1.13x
// through the threads, 64 MiB 0.96x against 1.04x, 256 MiB 1.02x against
// 1.09x; made here only once the distance had stepped back to 1, 1.06x,
// 1.03x and 1.10x; the cold 2 GiB sparse book 0.65x against 0.93x.
void handRead(Reading& r, const PlannedRead& read, bool advise) {
  if (r.ops == nullptr) return readPlainly(r, read);
  if (r.ops->holdsThreads && r.look.distance == 1) {
    assert(r.tags.used == 0);
    const ReadMark mark = noteReadHanded(r.look, 1);
    const ReadResult got = readAt(r.s.file, r.s.buffer->bytes, read.size, read.from);
    noteReadBack(r.look, mark, std::min(got.bytes, read.size));
    noteRead(r, read.from, read.size, got);
    noteReadBy(r.s, IoMethod::kPlain);
    return;
  }
  const std::uint64_t tag = r.tags.take(read);
  r.tags.marks[tag] = noteReadHanded(r.look, r.tags.used);
  if (!r.ops->hand(r.method, read, tag, advise, r.tells == Reading::Tells::kNo)) r.refused = true;
}

// Notes what a method gave, "done", for a read it was handed.
void complete(Reading& r, const MethodDone& done) {
  const std::optional<PlannedRead> read = r.tags.give(done.tag);
  if (!read) return;  // not a read of this stream's
  const ReadResult& got = done.got;
  noteReadBack(r.look, r.tags.marks[done.tag], std::min(got.bytes, read->size));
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
}

// The method reading has refused: waits for the reads it took, then sets
// up the next method that can be had, to which the reads it never gave back
// go first (readPlan).
void leaveMethod(Reading& r) {
  MethodDone done;
  while (r.ops->wait(r.method, &done)) complete(r, done);
  for (std::uint64_t tag = 0; tag < kMostAhead; ++tag) {
    if (std::optional<PlannedRead> read = r.tags.give(tag)) r.back.push_back(*read);
  }
  startAMethod(r);
}

// Advises the system of extent "k" and those after it that end within
// kAdviceSpan bytes of its start, the holes between them too.
void adviseAhead(Reading& r, std::size_t k) {
  const std::int64_t from = r.extents[k].begin;
  std::int64_t to = r.extents[k].end;
  for (std::size_t j = k + 1; j < r.extents.size() && r.extents[j].end - from <= kAdviceSpan; ++j) {
    to = r.extents[j].end;
  }
  adviseWillRead(r.s.file, from, to - from);
  r.advisedTo = to;
}

// Where every read is advised and reads are plain, advises extent "k" from
// "cached" bytes in, with the extent after it where that follows on, unless
// an advice of extent "k - 1" took it in already; returns whether it is
// advised so (else it is advised as it is handed). FUSE asks the store for
// the two in one request of 256 KiB, where an advice an extent asks for
// each alone: a store that takes 12 requests at once answers a book in
// half as many rounds. FUSE, io_uring refused, medians of 5 runs against
// the floor, a 16 MiB book: at 20 ms a read, 12 at once, 0.58x so against
// 1.06x; at 2 ms, 0.62x against 1.02x; the full book at 20 ms, 12 at once,
// 0.96x against 1.40x; every other point of the two books as quick or
// quicker.
bool advisePair(Reading& r, std::size_t k, std::int64_t cached) {
  const Extent& e = r.extents[k];
  if (e.end <= r.advisedTo) return true;
  std::int64_t to = e.end;
  if (k + 1 < r.extents.size() && r.extents[k + 1].begin == e.end) to = r.extents[k + 1].end;
  if (to == e.end) return false;
  adviseWillRead(r.s.file, e.begin + cached, to - e.begin - cached);
  r.advisedTo = to;
  return true;
}

// Starts extent "k": takes it from memory when it is all there, else hands
// what memory did not hold to the method (setting one up at the first such
// extent).
void startExtent(Reading& r, std::size_t k) {
  const Extent& e = r.extents[k];
  const std::int64_t size = e.end - e.begin;
  // Memory is asked first, but where it cannot tell, and where the method
  // batches: a read found in memory completes within its submission, many a
  // system call, so asking first would only cost a call an extent.
  const bool batches = r.ops != nullptr && r.ops->batches;
  std::int64_t cached = 0;
  if (r.tells == Reading::Tells::kUnknown || (r.tells == Reading::Tells::kYes && !batches)) {
    cached = readAtIfCached(r.s.file, r.s.buffer->bytes, size, e.begin);
    if (r.tells == Reading::Tells::kUnknown) {
      r.tells = cached < 0 ? Reading::Tells::kNo : Reading::Tells::kYes;
    }
  }
  if (cached == size) {
    r.segments.push_back({e.begin, static_cast<std::int32_t>(size), Stop::kAsked, 0});
    return;
  }
  cached = std::max<std::int64_t>(cached, 0);
  // What memory held says nothing of what follows: a read of the rest that
  // gets nothing is no end for a record across the join (see readGives).
  if (cached > 0) {
    r.segments.push_back({e.begin, static_cast<std::int32_t>(cached), Stop::kAsked, 0});
  }
  if (r.ops == nullptr) startAMethod(r);  // the first read that needs the store
  const bool spans =
      r.holey && r.tells == Reading::Tells::kYes && r.ops != nullptr && !r.ops->batches;
  if (spans && e.end > r.advisedTo) adviseAhead(r, k);
  if (advisedAll(r) && r.ops != nullptr && !r.ops->batches && !r.ops->holdsThreads) {
    return handRead(r, {e.begin + cached, size - cached}, !advisePair(r, k, cached));
  }
  // The kernel's own read-ahead covers an extent that follows on from the
  // one before, but only a little way ahead: where every read is advised,
  // so is such an extent.
  const bool follows = k > 0 && r.extents[k - 1].end == e.begin;
  handRead(r, {e.begin + cached, size - cached}, advisedAll(r) || !(follows || spans));
}

// Reads every extent of the plan, as the header says.
void readPlan(Reading& r) {
  // A plan of more extents than a method batching reads holds has them read
  // through it from the first, in memory or not: it is soon worth its
  // setting up (a warm 2 GiB sparse book, 65,536 extents: 117 ms through
  // io_uring, 168 ms asking memory extent by extent, medians of 21 runs).
  if (r.extents.size() > std::size_t{kMostAhead} && r.order.front()->batches) startNext(r);
  for (;;) {
    if (r.refused) {
      leaveMethod(r);
      continue;
    }
    // A method that batches is topped up only once a part of the reads
    // outstanding are done, so that one submission carries several while
    // it stays nearly full: a quarter where the store tells what is in
    // memory, a sixteenth where it cannot, as every read then waits for
    // the store, and each missing from it costs its share of the store's
    // time (the 2 GiB sparse book on FUSE, 65,536 records 32 KiB apart,
    // against the floor, medians of 5 runs: at 2 ms a read, 64 at once,
    // 1.01x against 1.13x; at 0.2 ms, 12 at once, 0.97x against 0.94x, a
    // submission a read 1.02x).
    const bool batches = r.ops != nullptr && r.ops->batches;
    const int part = r.tells == Reading::Tells::kNo ? 16 : 4;
    const bool room = !batches || r.tags.used <= r.look.distance - r.look.distance / part;
    bool handed = false;
    while (room && !r.refused && (!r.back.empty() || r.ahead < r.extents.size()) &&
           r.tags.used < r.look.distance) {
      if (r.back.empty()) {
        startExtent(r, r.ahead++);
      } else {
        handRead(r, r.back.front(), true);
        r.back.pop_front();
      }
      handed = true;
    }
    if (r.refused) continue;
    // A refused submission leaves reads that may never complete; those the
    // system took can only be waited for (leaveMethod).
    if (r.ops != nullptr && handed && !r.ops->submit(r.method)) {
      r.refused = true;
      continue;
    }
    if (r.tags.used == 0) {
      if (r.ahead == r.extents.size() && r.back.empty()) break;
      continue;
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
                            std::int64_t fileSize, bool holey, MethodsAllowed allowed) {
  std::unique_ptr<ReadStream> s(new (std::nothrow) ReadStream);
  if (s == nullptr) return nullptr;
  s->file = file;
  s->buffer.reset(new (std::nothrow) ReadBuffer);
  if (s->buffer == nullptr) return nullptr;
  std::vector<const IoMethodOps*> order;
  if (allowed.queue) order.push_back(&kQueueMethod);
  if (allowed.workers) order.push_back(&kThreadsMethod);
  order.push_back(&kPlainMethod);
  Reading r(*s, std::move(order));
  ReadPlan plan = planReads(offsets, fileSize, holey);
  r.extents = std::move(plan.extents);
  for (const Extent& e : r.extents) {
    r.largestRead = std::max(r.largestRead, e.end - e.begin);
    r.planBytes += e.end - e.begin;
  }
  r.holey = holey;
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

IoMethod methodTaken(const ReadStream* stream) { return stream->readBy; }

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
