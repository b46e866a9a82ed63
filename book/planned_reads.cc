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

// The buffer that reads land in, on a page of its own: the kernel copies a
// cached page into a page-aligned buffer several times quicker than into
// one 16 bytes off, as malloc's large blocks are (a warm 256 MiB book:
// 36 ms against 120 to 220 ms, here).
struct alignas(4096) ReadBuffer {
  char bytes[kExtentSizeLimit];
};

}  // namespace

struct PlannedReads {
  FileHandle file = kNoFile;
  std::span<const IndexSlot> plan;
  std::int64_t fileSize = 0;
  std::size_t asked = 0;  // the plan entry that the next probe should ask for

  // What each plan entry's read gives (no table where there was no memory
  // for it: every record is then read alone), or, for a book read through
  // whole up to where it ends, that end: "readTo" bytes of the file are known, and,
  // with "endMet", the file ended there. Records past "fileSize" read
  // nothing when "endsThere" (the file had not grown).
  std::unique_ptr<std::int8_t[]> outcome;
  bool judgedByEnd = false;
  std::int64_t readTo = 0;
  bool endMet = false;
  bool pastTheEnd = false;  // some record starts at or past "fileSize"
  bool endsThere = false;

  // While the extents are read: the extents, and either the records in
  // file order, or, when the book is read through, what each extent (a
  // piece of kExtentSizeLimit bytes from "throughFrom" on) gave.
  std::vector<Extent> extents;
  std::vector<PlannedRecord> records;
  bool through = false;
  std::int64_t throughFrom = 0;
  std::vector<ReadResult> pieces;

  // Every read lands here, many at once when in flight: the bytes are never
  // examined, so reads that overlap in it harm nothing, and memory stays at
  // one extent's worth however many are in flight.
  std::unique_ptr<ReadBuffer> buffer;
  // Reads in flight, while the extents are read; kept after that only when
  // some could not be waited for.
  AsyncReads* async = nullptr;

  PlannedReads* nextAbandoned = nullptr;
};

namespace {

// Plans whose reads could not all be waited for: kept here, queue, buffer
// and all, for the rest of the program, as the system may still fill them.
PlannedReads* abandoned = nullptr;

// Notes what the read of extent "k" gave: "got.bytes" from its start, then
// the end of the file (no error) or an error. Records wholly inside the
// bytes read are whole; past them, the end of the file tells what a read
// gives, while after an error each is read alone when asked for.
void noteExtent(PlannedReads& p, std::size_t k, const ReadResult& got) {
  if (p.through) {
    p.pieces[k] = got;  // judged once all are read: records cross pieces
    return;
  }
  const Extent& e = p.extents[k];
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

// Sets up the table of what each plan entry's read gives, every entry to
// be read alone until a read says otherwise. Returns false when memory for
// it cannot be had.
bool makeTable(PlannedReads& p) {
  p.outcome.reset(new (std::nothrow) std::int8_t[p.plan.size()]);
  if (p.outcome == nullptr) return false;
  std::fill_n(p.outcome.get(), p.plan.size(), kReadAlone);
  return true;
}

// Reads extent "k" with a plain positioned read, but for its first "done"
// bytes, which came already, and notes what it gave.
void readExtentPlainly(PlannedReads& p, std::size_t k, std::int64_t done) {
  const Extent& e = p.extents[k];
  ReadResult rest = readAt(p.file, p.buffer->bytes, e.end - e.begin - done, e.begin + done);
  noteExtent(p, k, {done + rest.bytes, rest.error});
}

// Reads the extents one at a time (skipping those "done"),
// each from memory when it is all there. Extents scattered over the file
// are read after the first that is not in memory with the system kept
// advised of the kExtentsAdvised extents ahead of the one being read, so
// that the disk fetches them while the walk waits for this one; a warm
// book costs no advice. A book read through is not advised: the kernel's
// own read-ahead follows reads in file order, and advice on top of it made
// cold books of 64 MiB to 1 GiB read two to three times slower here.
void readOneAtATime(PlannedReads& p, const std::vector<bool>* done) {
  std::size_t advised = 0;  // extents before this one have been advised
  bool cold = false;
  for (std::size_t k = 0; k < p.extents.size(); ++k) {
    if (done != nullptr && (*done)[k]) continue;
    const Extent& e = p.extents[k];
    std::int64_t cached = readAtIfCached(p.file, p.buffer->bytes, e.end - e.begin, e.begin);
    cold = cold || cached < e.end - e.begin;
    if (cold && !p.through) {
      std::size_t until = std::min(p.extents.size(), k + 1 + kExtentsAdvised);
      for (advised = std::max(advised, k + 1); advised < until; ++advised) {
        adviseWillRead(p.file, p.extents[advised].begin,
                       p.extents[advised].end - p.extents[advised].begin);
      }
    }
    if (cached == e.end - e.begin) {
      noteExtent(p, k, {cached, 0});
    } else {
      // The rest is read plainly: it comes, shows why not, or finds the end.
      readExtentPlainly(p, k, std::max<std::int64_t>(cached, 0));
    }
  }
}

// Reads the extents with up to kExtentsInFlight in flight. Those whose read
// in flight failed or never completed are read plainly afterwards: the
// error of a read in flight may be the queue's own (an operation the kernel
// lacks, an interrupted read), so a plain read decides. If some reads could
// not be waited for, the queue stays in "p.async".
void readInFlight(PlannedReads& p) {
  std::vector<bool> done(p.extents.size());
  std::size_t next = 0;
  std::size_t taken = 0;  // completions taken
  bool shut = false;
  for (;;) {
    // Topped up only once half are done, so that each submission carries
    // many reads: one system call for many, not one each.
    bool queued = false;
    if (!shut && next - taken <= kExtentsInFlight / 2) {
      while (next < p.extents.size() && next - taken < kExtentsInFlight) {
        const Extent& e = p.extents[next];
        if (!queueRead(p.async, p.buffer->bytes, static_cast<int>(e.end - e.begin), e.begin,
                       next)) {
          break;  // full
        }
        ++next;
        queued = true;
      }
    }
    // Reads that a refused submission leaves behind never complete; they
    // are read plainly below.
    if (queued && !submitReads(p.async)) shut = true;
    std::uint64_t tag = 0;
    std::int64_t result = 0;
    if (!waitRead(p.async, &tag, &result)) break;  // nothing in flight, or waiting failed
    ++taken;
    if (tag >= p.extents.size() || done[tag]) continue;
    const Extent& e = p.extents[tag];
    if (result < 0) continue;  // read plainly below
    done[tag] = true;
    if (result > 0 && result < e.end - e.begin) {
      // Short, but maybe not at the end: the rest either comes or shows why.
      readExtentPlainly(p, tag, result);
    } else {
      noteExtent(p, tag, {result, 0});  // whole, or nothing at all: the end of the file
    }
  }
  if (stopAsyncReads(p.async)) p.async = nullptr;
  readOneAtATime(p, &done);
}

// Reads, at the end of the file as it was planned, whether the records past
// it read anything: one read instead of one per record. Returns false when
// the file has grown since (or the read failed): they are then read alone
// when asked for.
bool endsWhereItDid(PlannedReads& p, std::int64_t fileSize) {
  ReadResult got = readAt(p.file, p.buffer->bytes, 1, fileSize);
  return got.bytes == 0 && got.error == 0;
}

// What a read at "offset", inside the pieces read through, gives: the bytes
// the pieces hold from there on, up to the end of the file one of them met
// (a piece that came back short without an error). A record that meets a
// piece whose read failed, or runs past the last piece, is read alone.
std::int8_t readThrough(const PlannedReads& p, std::int64_t offset) {
  for (auto k = static_cast<std::size_t>((offset - p.throughFrom) / kExtentSizeLimit);
       k < p.pieces.size(); ++k) {
    const ReadResult& got = p.pieces[k];
    std::int64_t have = p.extents[k].begin + got.bytes - offset;
    if (have >= kRecordSize) return kRecordSize;
    if (got.error != 0) return kReadAlone;
    if (got.bytes < kExtentSizeLimit) {
      return static_cast<std::int8_t>(std::max<std::int64_t>(have, 0));  // the end of the file
    }
    // A whole piece, and the record goes on in the next one.
  }
  return kReadAlone;
}

// Plans to read "p.plan" through: the pieces of kExtentSizeLimit bytes from
// the first that holds record bytes to the last, in file order, with no
// need to sort the records. Returns false, planning nothing, when fewer
// than 7 in 8 of those pieces hold record bytes: reading the others would
// cost more than it saves. A book whose records lie a few KiB apart, or
// closer, is read through so.
bool planThrough(PlannedReads& p, std::int64_t fileSize) {
  // The pieces that hold record bytes. Records start below 2 GiB, so the
  // bitmap holds 16 Ki pieces at most.
  constexpr std::int64_t kLastRecordEnd = (std::int64_t{1} << 31) + kRecordSize;
  const std::int64_t bytes = std::min(fileSize, kLastRecordEnd);
  const std::int64_t pieceCount = (bytes + kExtentSizeLimit - 1) / kExtentSizeLimit;
  std::vector<std::uint8_t> held(static_cast<std::size_t>(pieceCount));
  std::int64_t first = pieceCount;
  std::int64_t last = -1;
  for (IndexSlot offset : p.plan) {
    if (offset < 0) continue;
    if (offset >= fileSize) {
      p.pastTheEnd = true;
      continue;
    }
    std::int64_t a = offset / kExtentSizeLimit;
    std::int64_t b = std::min<std::int64_t>(offset + kRecordSize, fileSize) - 1;
    b /= kExtentSizeLimit;
    held[a] = 1;
    held[b] = 1;
    first = std::min(first, a);
    last = std::max(last, b);
  }
  std::int64_t count = std::count(held.begin(), held.end(), 1);
  if (count * 8 < (last - first + 1) * 7) {
    p.pastTheEnd = false;
    return false;
  }
  p.through = true;
  p.throughFrom = first * kExtentSizeLimit;
  for (std::int64_t k = first; k <= last; ++k) {
    p.extents.push_back({k * kExtentSizeLimit, (k + 1) * kExtentSizeLimit, 0, 0});
  }
  p.pieces.resize(p.extents.size());
  return true;
}

// Plans to read "p.plan" as extents of records sorted by offset, merged as
// planExtents says.
void planSorted(PlannedReads& p, std::int64_t fileSize, bool holey) {
  p.records.reserve(p.plan.size());
  for (std::size_t i = 0; i < p.plan.size(); ++i) {
    if (p.plan[i] >= 0) p.records.push_back({p.plan[i], static_cast<std::uint32_t>(i)});
  }
  sortByOffset(p.records);
  p.extents = planExtents(p.records, fileSize, holey ? kSparseHoleLimit : kStoredHoleLimit);
  p.pastTheEnd = !p.records.empty() && p.records.back().offset >= fileSize;
}

// Fills in what each plan entry's read gives, once the pieces of a book
// read through are read. Where they read whole up to one that met the end
// of the file, and none after it read anything, or all read whole, every
// record is judged by the bytes they read from the first on, as it is
// asked for; otherwise each by the pieces that hold it, now.
void judgeThrough(PlannedReads& p) {
  std::size_t k = 0;
  while (k < p.pieces.size() && p.pieces[k].bytes == kExtentSizeLimit) ++k;
  p.endMet = k < p.pieces.size();
  bool even = !p.endMet || p.pieces[k].error == 0;
  for (std::size_t after = k + 1; even && after < p.pieces.size(); ++after) {
    even = p.pieces[after].bytes == 0 && p.pieces[after].error == 0;
  }
  p.readTo = p.endMet ? p.extents[k].begin + p.pieces[k].bytes : k > 0 ? p.extents[k - 1].end : 0;
  if (even) {
    p.judgedByEnd = true;
    return;
  }
  if (!makeTable(p)) return;  // then every record is read alone
  for (std::size_t i = 0; i < p.plan.size(); ++i) {
    if (p.plan[i] >= 0 && p.plan[i] < p.fileSize) p.outcome[i] = readThrough(p, p.plan[i]);
  }
}

// What a read at "offset" (not negative) gives in a book judged by the end
// that reading it through found.
std::int8_t judgeByEnd(const PlannedReads& p, std::int64_t offset) {
  if (offset >= p.fileSize) return p.endsThere ? 0 : kReadAlone;
  std::int64_t have = p.readTo - offset;
  if (have >= kRecordSize) return kRecordSize;
  return p.endMet ? static_cast<std::int8_t>(std::max<std::int64_t>(have, 0)) : kReadAlone;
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
    std::int64_t end = begin + kRecordSize;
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

PlannedReads* startPlannedReads(FileHandle file, std::span<const IndexSlot> plan,
                                std::int64_t fileSize, bool holey, bool inFlight) {
  auto* p = new (std::nothrow) PlannedReads;
  if (p == nullptr) return nullptr;
  p->file = file;
  p->plan = plan;
  p->fileSize = fileSize;
  p->buffer.reset(new (std::nothrow) ReadBuffer);
  if (p->buffer == nullptr) {
    delete p;
    return nullptr;
  }
  // A file with holes is never read through: its holes read as zeros the
  // kernel makes, which costs more than reading the records alone. A book
  // read through is read in file order one piece at a time, as `cat` reads
  // it: the kernel's read-ahead keeps the disk busy, and reads in flight
  // were no quicker here, cold or warm, and slower on small books, which
  // pay for setting up the queue. It needs no table when it reads evenly
  // (see judgeThrough). Any other book's queue is asked for before its
  // records are sorted, so that a refused one costs no sort.
  if (holey || !planThrough(*p, fileSize)) {
    if (inFlight) p->async = startAsyncReads(file, kExtentsInFlight);
    if ((inFlight && p->async == nullptr) || !makeTable(*p)) {
      stopAsyncReads(p->async);
      delete p;
      return nullptr;
    }
    planSorted(*p, fileSize, holey);
  }

  if (p->async != nullptr) {
    readInFlight(*p);
  } else {
    readOneAtATime(*p, nullptr);
  }

  p->endsThere = p->pastTheEnd && endsWhereItDid(*p, fileSize);
  if (p->through) {
    judgeThrough(*p);
    if (!p->judgedByEnd && p->outcome != nullptr && p->endsThere) {
      for (std::size_t i = 0; i < plan.size(); ++i) {
        if (plan[i] >= fileSize) p->outcome[i] = 0;
      }
    }
  } else if (p->endsThere) {
    std::size_t from = p->extents.empty() ? 0 : p->extents.back().first + p->extents.back().count;
    for (std::size_t r = from; r < p->records.size(); ++r) p->outcome[p->records[r].entry] = 0;
  }
  p->records = {};  // the outcomes are all that is needed now
  p->extents = {};
  p->pieces = {};
  return p;
}

ReadResult readPlannedRecord(PlannedReads* p, char* scratch, std::int64_t offset) {
  while (p->asked < p->plan.size() && p->plan[p->asked] < 0) ++p->asked;
  if (p->asked < p->plan.size() && p->plan[p->asked] == offset) {
    std::int8_t bytes = p->judgedByEnd          ? judgeByEnd(*p, offset)
                        : p->outcome != nullptr ? p->outcome[p->asked]
                                                : kReadAlone;
    ++p->asked;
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
