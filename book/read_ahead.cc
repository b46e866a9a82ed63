#include "book/read_ahead.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "book/async_read.h"

namespace bookcheck {

namespace {

// One record fetched ahead: where, and, once its read has completed, what
// came back (bytes, or minus the errno of a failed read).
struct Pending {
  std::int64_t offset = 0;
  bool done = false;
  std::int64_t result = 0;
  std::array<char, kRecordSize> buffer{};
};

}  // namespace

struct ReadAhead {
  FileHandle file = kNoFile;
  std::span<const IndexSlot> plan;
  std::size_t asked = 0;    // the plan entry that the next probe should ask for
  std::size_t fetched = 0;  // the next plan entry to fetch or advise
  bool strayed = false;     // a probe left the plan: no more fetching ahead

  // Reads in flight (null: the advised way). The ring holds the records
  // fetched and not yet asked for, oldest first, from "head" on; each
  // entry's buffer belongs to the system until its read has completed.
  AsyncReads* async = nullptr;
  std::vector<Pending> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  bool queueShut = false;  // a submission was refused or a wait failed
  bool waitShut = false;   // waiting gave nothing: no completion is awaited

  ReadAhead* nextAbandoned = nullptr;
};

namespace {

// Read-aheads whose reads could not all be waited for: kept here, queue,
// buffers and all, for the rest of the program, as the system may still
// fill them.
ReadAhead* abandoned = nullptr;

// Returns the first plan entry from "from" on that can be read (is not
// negative), or the plan's size when there is none.
std::size_t nextReadable(std::span<const IndexSlot> plan, std::size_t from) {
  while (from < plan.size() && plan[from] < 0) ++from;
  return from;
}

// Puts reads in flight for the planned records until the ring is full, in
// batches of half the ring so that each submission carries many reads.
void fillRing(ReadAhead& a) {
  if (a.queueShut || a.count > a.ring.size() / 2) return;
  bool queued = false;
  while (a.count < a.ring.size()) {
    a.fetched = nextReadable(a.plan, a.fetched);
    if (a.fetched >= a.plan.size()) break;
    std::size_t at = (a.head + a.count) % a.ring.size();
    Pending& p = a.ring[at];
    p.offset = a.plan[a.fetched];
    p.done = false;
    if (!queueRead(a.async, p.buffer.data(), kRecordSize, p.offset, at)) {
      a.queueShut = true;
      break;
    }
    ++a.count;
    ++a.fetched;
    queued = true;
  }
  // Reads that a refused submission leaves behind never complete: each is
  // read with readAt when it is asked for (see takeInFlight).
  if (queued && !submitReads(a.async)) a.queueShut = true;
}

// Answers the probe at "offset", the next planned one, from the reads in
// flight.
ReadResult takeInFlight(ReadAhead& a, char* scratch, std::int64_t offset) {
  fillRing(a);
  if (a.count == 0 || a.ring[a.head].offset != offset) {
    return readAt(a.file, scratch, kRecordSize, offset);  // never fetched
  }
  Pending& head = a.ring[a.head];
  while (!head.done && !a.waitShut) {
    std::uint64_t tag = 0;
    std::int64_t res = 0;
    if (!waitRead(a.async, &tag, &res)) {
      // Nothing more in flight, or waiting failed. In the second case reads
      // may still complete, so no buffer of the ring is used again.
      a.waitShut = true;
      a.queueShut = true;
      break;
    }
    if (tag < a.ring.size()) {
      a.ring[tag].done = true;
      a.ring[tag].result = res;
    }
  }
  a.head = (a.head + 1) % a.ring.size();
  --a.count;
  ReadResult got;
  if (!head.done || head.result < 0) {
    // Not completed, or failed: the error of a read in flight may be the
    // queue's own (an operation the kernel lacks, an interrupted read), so
    // a plain read decides.
    got = readAt(a.file, scratch, kRecordSize, offset);
  } else {
    got.bytes = head.result;
    std::memcpy(scratch, head.buffer.data(), static_cast<std::size_t>(got.bytes));
    if (got.bytes > 0 && got.bytes < kRecordSize) {
      // Short, but maybe not at the end: the rest either comes or shows why.
      ReadResult rest =
          readAt(a.file, scratch + got.bytes, kRecordSize - got.bytes, offset + got.bytes);
      got = {got.bytes + rest.bytes, rest.error};
    }
  }
  fillRing(a);  // keep the disk busy while the caller reports
  return got;
}

// Answers the probe at "offset", the next planned one: from memory when the
// record is there, and otherwise after telling the system which records
// come next, so that it fetches them while this one is read.
ReadResult takeAdvised(ReadAhead& a, char* scratch, std::int64_t offset) {
  ReadResult got;
  if (readAtIfCached(a.file, scratch, kRecordSize, offset, &got)) return got;
  std::size_t end = std::min(a.plan.size(), a.asked + kReadAheadDepth);
  for (a.fetched = std::max(a.fetched, a.asked); a.fetched < end; ++a.fetched) {
    if (a.plan[a.fetched] >= 0) adviseWillRead(a.file, a.plan[a.fetched], kRecordSize);
  }
  return readAt(a.file, scratch, kRecordSize, offset);
}

// Waits for the reads in flight and gives up the queue. If some cannot be
// waited for, the queue stays in "async".
void stopInFlight(ReadAhead& a) {
  if (stopAsyncReads(a.async)) a.async = nullptr;
}

}  // namespace

ReadAhead* startReadAhead(FileHandle file, std::span<const IndexSlot> plan, bool inFlight) {
  auto* a = new (std::nothrow) ReadAhead;
  if (a == nullptr) return nullptr;
  a->file = file;
  a->plan = plan;
  if (inFlight) {
    a->async = startAsyncReads(file, kReadAheadDepth);
    if (a->async == nullptr) {
      delete a;
      return nullptr;
    }
    a->ring.resize(kReadAheadDepth);
  }
  return a;
}

ReadResult readRecordAhead(ReadAhead* a, char* scratch, std::int64_t offset) {
  if (!a->strayed) {
    a->asked = nextReadable(a->plan, a->asked);
    if (a->asked < a->plan.size() && a->plan[a->asked] == offset) {
      ++a->asked;
      return a->async != nullptr ? takeInFlight(*a, scratch, offset)
                                 : takeAdvised(*a, scratch, offset);
    }
    a->strayed = true;
    stopInFlight(*a);
  }
  return readAt(a->file, scratch, kRecordSize, offset);
}

void stopReadAhead(ReadAhead* a) {
  if (a == nullptr) return;
  stopInFlight(*a);
  if (a->async != nullptr) {  // reads that may still complete
    a->nextAbandoned = abandoned;
    abandoned = a;
    return;
  }
  delete a;
}

}  // namespace bookcheck
