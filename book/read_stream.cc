#include "book/read_stream.h"

#include <algorithm>
#include <array>
#include <cassert>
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
  // What every read gave, and what probes look up in it.
  SegmentTable table;
  // The method that read what was not in memory (see methodTaken).
  IoMethod readBy = IoMethod::kNone;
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
  std::vector<Extent> extents;        // the plan, in file order
  std::vector<Segment> segments;      // what each read gave, as they completed
  IoMethod method = IoMethod::kNone;  // chosen at the first read that needs the store
  std::size_t ahead = 0;              // the next extent to start
  int distance = 1;                   // how many reads may be outstanding at once
  int outstanding = 0;                // reads started and not yet done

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
void noteRead(Reading& r, std::int64_t begin, std::int64_t asked, const ReadResult& got) {
  Stop stop = got.error != 0 ? Stop::kError : got.bytes < asked ? Stop::kEnd : Stop::kAsked;
  r.segments.push_back({begin, static_cast<std::int32_t>(got.bytes), stop, got.error});
}

// Notes that "method" read something: the queue or the threads outrank
// plain reads, which outrank none.
void noteReadBy(ReadStream& s, IoMethod method) {
  if (s.readBy == IoMethod::kNone || s.readBy == IoMethod::kPlain) s.readBy = method;
}

// Reads "o" plainly, here, and notes what it gave.
void readPlainly(Reading& r, const Outstanding& o) {
  noteRead(r, o.from, o.size, readAt(r.s.file, r.s.buffer->bytes, o.size, o.from));
  if (r.s.readBy == IoMethod::kNone) r.s.readBy = IoMethod::kPlain;
}

// Sets up the system's queue as the method, where it is allowed and has
// not been refused already; returns whether it is now the method.
bool startQueue(Reading& r) {
  if (!r.allowed.queue || r.queueRefused) return false;
  r.s.queue = startAsyncReads(r.s.file, kMostAhead);
  r.queueRefused = r.s.queue == nullptr;
  if (r.s.queue != nullptr) r.method = IoMethod::kQueue;
  return r.s.queue != nullptr;
}

// Sets up reader threads as the method, where they are allowed; returns
// whether they are now the method.
bool startWorkers(Reading& r) {
  if (!r.allowed.workers) return false;
  r.workers = startReadWorkers(r.s.file, kReaderThreads, kExtentSizeLimit);
  if (r.workers != nullptr) r.method = IoMethod::kWorkers;
  return r.workers != nullptr;
}

// Chooses, once, the method for the reads that need the store: the queue,
// else reader threads, else plain reads, as allowed.
void chooseMethod(Reading& r) {
  if (!startQueue(r) && !startWorkers(r)) r.method = IoMethod::kPlain;
}

// Hands "o" to the queue or a reader thread now; returns false when it
// takes no more at the moment.
bool handNow(Reading& r, const Outstanding& o) {
  int tag = 0;
  while (tag < kMostAhead && r.inUse[tag]) ++tag;  // fewer than kMostAhead are outstanding
  if (tag == kMostAhead) return false;
  // A read of a file that cannot tell what is in memory goes straight to
  // the queue's workers: it is taken to need the store.
  bool taken = r.method == IoMethod::kQueue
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
  if (r.methodDead || r.method == IoMethod::kPlain) return false;
  if (r.waiting.empty() && handNow(r, o)) return true;
  if (r.method == IoMethod::kQueue) return false;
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
  const bool queue = r.method == IoMethod::kQueue && !r.methodDead;
  std::int64_t cached = 0;
  if (r.tells == Reading::Tells::kUnknown || (r.tells == Reading::Tells::kYes && !queue)) {
    cached = readAtIfCached(r.s.file, r.s.buffer->bytes, size, e.begin);
    if (r.tells == Reading::Tells::kUnknown) {
      r.tells = cached < 0 ? Reading::Tells::kNo : Reading::Tells::kYes;
    }
  }
  if (cached == size) {
    r.segments.push_back({e.begin, static_cast<std::int32_t>(size), Stop::kAsked, 0});
    r.distance = std::max(1, r.distance - 1);
    return false;
  }
  cached = std::max<std::int64_t>(cached, 0);
  // What memory held says nothing of what follows: a read of the rest that
  // gets nothing is no end for a record across the join (see readGives).
  if (cached > 0)
    r.segments.push_back({e.begin, static_cast<std::int32_t>(cached), Stop::kAsked, 0});
  r.distance = std::min(kMostAhead, r.distance * 2);
  if (r.method == IoMethod::kNone) chooseMethod(r);
  const Outstanding rest{e.begin + cached, size - cached};
  ++r.outstanding;
  const bool follows = k > 0 && r.extents[k - 1].end == e.begin;
  if (handOver(r, rest, follows)) return r.method == IoMethod::kQueue;
  if (!r.plain.empty() && !follows) adviseWillRead(r.s.file, rest.from, rest.size);
  r.plain.push_back(rest);
  return false;
}

// The reads handed to the method that will never complete (it failed, or a
// wait did), and those waiting for a thread, go to reader threads when the
// method was the queue and threads are allowed (a queue refused part way:
// the rest of the book is read as where there is no queue at all), else to
// be read plainly.
void takeBackHanded(Reading& r) {
  std::deque<Outstanding> back;
  for (int tag = 0; tag < kMostAhead; ++tag) {
    if (!r.inUse[tag]) continue;
    r.inUse[tag] = false;
    back.push_back(r.handed[tag]);
  }
  back.insert(back.end(), r.waiting.begin(), r.waiting.end());
  r.waiting.clear();
  if (r.method == IoMethod::kQueue && startWorkers(r)) {
    r.methodDead = false;
    for (const Outstanding& o : back) {
      if (!handOver(r, o, false)) r.plain.push_back(o);
    }
    return;
  }
  r.methodDead = true;
  r.plain.insert(r.plain.end(), back.begin(), back.end());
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
  if (r.method == IoMethod::kWorkers) {
    ReadResult got;
    if (!waitWorkerRead(r.workers, &tag, &got)) return takeBackHanded(r);
    if (tag >= kMostAhead || !r.inUse[tag]) return;
    r.inUse[tag] = false;
    --r.outstanding;
    noteRead(r, r.handed[tag].from, r.handed[tag].size, got);  // as readAt gave it
    noteReadBy(r.s, IoMethod::kWorkers);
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
    r.segments.push_back({o.from, 0, Stop::kEnd, 0});  // a read of nothing: the end
    noteReadBy(r.s, IoMethod::kQueue);
  } else {
    noteReadBy(r.s, IoMethod::kQueue);
    result = std::min(result, o.size);  // no read gives more than it asks
    r.segments.push_back({o.from, static_cast<std::int32_t>(result), Stop::kAsked, 0});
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
    const bool queue = r.method == IoMethod::kQueue && !r.methodDead;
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

}  // namespace

ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> offsets,
                            std::int64_t fileSize, bool holey, MethodsAllowed allowed) {
  std::unique_ptr<ReadStream> s(new (std::nothrow) ReadStream);
  if (s == nullptr) return nullptr;
  s->file = file;
  s->buffer.reset(new (std::nothrow) ReadBuffer);
  if (s->buffer == nullptr) return nullptr;
  Reading r(*s, allowed);
  ReadPlan plan = planReads(offsets, fileSize, holey);
  r.extents = std::move(plan.extents);
  r.segments.reserve(r.extents.size() + 8);
  readPlan(r);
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
  if (stream->queue != nullptr && stopAsyncReads(stream->queue)) stream->queue = nullptr;
  if (stream->queue != nullptr) {  // reads that may still complete
    stream->nextAbandoned = abandoned;
    abandoned = stream;
    return;
  }
  delete stream;
}

}  // namespace bookcheck
