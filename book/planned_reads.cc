#include "book/planned_reads.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <utility>

#include "book/async_read.h"

namespace bookcheck {

namespace {

// A plan entry's outcome: the bytes that a read at its offset gives, 0 to
// kRecordSize, or this when it is to be read alone.
constexpr std::int8_t kReadAlone = -1;

}  // namespace

struct PlannedReads {
  FileHandle file = kNoFile;
  std::span<const IndexSlot> plan;
  std::size_t asked = 0;                   // the plan entry that the next probe should ask for
  std::unique_ptr<std::int8_t[]> outcome;  // per plan entry

  // While the extents are read: the records in file order, and their
  // extents.
  std::vector<PlannedRecord> records;
  std::vector<Extent> extents;

  // Every read lands here, many at once when in flight: the bytes are never
  // examined, so reads that overlap in it harm nothing, and memory stays at
  // one extent's worth however many are in flight.
  std::unique_ptr<char[]> buffer;
  // Reads in flight, while the extents are read; kept after that only when
  // some could not be waited for.
  AsyncReads* async = nullptr;

  PlannedReads* nextAbandoned = nullptr;
};

namespace {

// Plans whose reads could not all be waited for: kept here, queue, buffer
// and all, for the rest of the program, as the system may still fill them.
PlannedReads* abandoned = nullptr;

// Notes what the read of extent "e" gave: "got.bytes" from its start, then
// the end of the file (no error) or an error. Records wholly inside the
// bytes read are whole; past them, the end of the file tells what a read
// gives, while after an error each is read alone when asked for.
void noteExtent(PlannedReads& p, const Extent& e, const ReadResult& got) {
  std::int64_t readTo = e.begin + got.bytes;
  for (std::uint32_t r = e.first; r < e.first + e.count; ++r) {
    std::int64_t have = readTo - p.records[r].offset;
    if (have >= kRecordSize) {
      p.outcome[p.records[r].entry] = kRecordSize;
    } else if (got.error == 0) {
      p.outcome[p.records[r].entry] = static_cast<std::int8_t>(std::max<std::int64_t>(have, 0));
    }  // else it stays kReadAlone
  }
}

// Reads extent "e" with a plain positioned read, but for its first "done"
// bytes, which came already, and notes what it gave.
void readExtentPlainly(PlannedReads& p, const Extent& e, std::int64_t done = 0) {
  ReadResult rest = readAt(p.file, p.buffer.get(), e.end - e.begin - done, e.begin + done);
  noteExtent(p, e, {done + rest.bytes, rest.error});
}

// Reads the extents from "from" on one at a time, each from memory when it
// is there, and otherwise after advising the system of those ahead, so that
// it fetches them while this one is read.
void readOneAtATime(PlannedReads& p, std::size_t from, std::vector<bool>* done) {
  std::size_t advised = from;
  for (std::size_t k = from; k < p.extents.size(); ++k) {
    if (done != nullptr && (*done)[k]) continue;
    const Extent& e = p.extents[k];
    std::int64_t cached = readAtIfCached(p.file, p.buffer.get(), e.end - e.begin, e.begin);
    if (cached == e.end - e.begin) {
      noteExtent(p, e, {cached, 0});
      continue;
    }
    // Not all in memory, or the end of the file: the rest is read plainly,
    // after advice, unless the first bytes came (then the rest is likely
    // the end of the file, or a page or two the kernel is reading ahead).
    if (cached <= 0) {
      std::size_t until = std::min(p.extents.size(), k + kExtentsAdvised);
      for (advised = std::max(advised, k + 1); advised < until; ++advised) {
        const Extent& a = p.extents[advised];
        adviseWillRead(p.file, a.begin, a.end - a.begin);
      }
    }
    readExtentPlainly(p, e, std::max<std::int64_t>(cached, 0));
  }
}

// Reads the extents with up to kExtentsInFlight in flight. Those whose read
// in flight failed or never completed are read plainly afterwards: the
// error of a read in flight may be the queue's own (an operation the kernel
// lacks, an interrupted read), so a plain read decides. If some reads
// could not be waited for, the queue stays in "p.async".
void readInFlight(PlannedReads& p) {
  std::vector<bool> done(p.extents.size());
  std::size_t next = 0;
  bool shut = false;
  for (;;) {
    bool queued = false;
    while (!shut && next < p.extents.size()) {
      const Extent& e = p.extents[next];
      if (!queueRead(p.async, p.buffer.get(), static_cast<int>(e.end - e.begin), e.begin, next)) {
        break;  // full
      }
      ++next;
      queued = true;
    }
    // Reads that a refused submission leaves behind never complete; they
    // are read plainly below.
    if (queued && !submitReads(p.async)) shut = true;
    std::uint64_t tag = 0;
    std::int64_t result = 0;
    if (!waitRead(p.async, &tag, &result)) break;  // nothing in flight, or waiting failed
    if (tag >= p.extents.size() || done[tag]) continue;
    const Extent& e = p.extents[tag];
    if (result < 0) continue;  // read plainly below
    done[tag] = true;
    if (result < e.end - e.begin) {
      // Short, but maybe not at the end: the rest either comes or shows why.
      readExtentPlainly(p, e, result);
    } else {
      noteExtent(p, e, {result, 0});
    }
  }
  if (stopAsyncReads(p.async)) p.async = nullptr;
  readOneAtATime(p, 0, &done);
}

// Reads, at the end of the file as it was planned, whether the records past
// it read anything: one read instead of one per record. If the file has
// grown since, they are read alone when asked for.
void readPastTheEnd(PlannedReads& p, std::int64_t fileSize) {
  std::size_t from = p.extents.empty() ? 0 : p.extents.back().first + p.extents.back().count;
  if (from == p.records.size()) return;
  ReadResult got = readAt(p.file, p.buffer.get(), 1, fileSize);
  if (got.bytes != 0 || got.error != 0) return;
  for (std::size_t r = from; r < p.records.size(); ++r) p.outcome[p.records[r].entry] = 0;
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

std::vector<Extent> planExtents(std::span<const PlannedRecord> records, std::int64_t fileSize) {
  std::vector<Extent> extents;
  for (std::size_t r = 0; r < records.size() && records[r].offset < fileSize; ++r) {
    std::int64_t begin = records[r].offset;
    std::int64_t end = begin + kRecordSize;
    if (!extents.empty()) {
      Extent& last = extents.back();
      if (begin - last.end < kExtentHoleLimit && end - last.begin <= kExtentSizeLimit) {
        last.end = std::max(last.end, end);
        ++last.count;
        continue;
      }
    }
    extents.push_back({begin, end, static_cast<std::uint32_t>(r), 1});
  }
  return extents;
}

PlannedReads* startPlannedReads(FileHandle file, std::span<const IndexSlot> plan,
                                std::int64_t fileSize, bool inFlight) {
  auto* p = new (std::nothrow) PlannedReads;
  if (p == nullptr) return nullptr;
  p->file = file;
  p->plan = plan;
  p->buffer.reset(new (std::nothrow) char[kExtentSizeLimit]);
  p->outcome.reset(new (std::nothrow) std::int8_t[plan.size()]);
  if (p->buffer == nullptr || p->outcome == nullptr) {
    delete p;
    return nullptr;
  }
  if (inFlight) {
    p->async = startAsyncReads(file, kExtentsInFlight);
    if (p->async == nullptr) {
      delete p;
      return nullptr;
    }
  }
  std::fill_n(p->outcome.get(), plan.size(), kReadAlone);
  p->records.reserve(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (plan[i] >= 0) p->records.push_back({plan[i], static_cast<std::uint32_t>(i)});
  }
  sortByOffset(p->records);
  p->extents = planExtents(p->records, fileSize);

  if (p->async != nullptr) {
    readInFlight(*p);
  } else {
    readOneAtATime(*p, 0, nullptr);
  }
  readPastTheEnd(*p, fileSize);
  p->records = {};  // the outcomes are all that is needed now
  p->extents = {};
  return p;
}

ReadResult readPlannedRecord(PlannedReads* p, char* scratch, std::int64_t offset) {
  while (p->asked < p->plan.size() && p->plan[p->asked] < 0) ++p->asked;
  if (p->asked < p->plan.size() && p->plan[p->asked] == offset) {
    std::int8_t bytes = p->outcome[p->asked++];
    if (bytes != kReadAlone) return {bytes, 0};
  }
  return readAt(p->file, scratch, kRecordSize, offset);
}

void stopPlannedReads(PlannedReads* p) {
  if (p == nullptr) return;
  if (p->async != nullptr && stopAsyncReads(p->async)) p->async = nullptr;
  if (p->async != nullptr) {  // reads that may still complete
    p->nextAbandoned = abandoned;
    abandoned = p;
    return;
  }
  delete p;
}

}  // namespace bookcheck
