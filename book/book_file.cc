#include "book/book_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "book/async_read.h"

namespace bookcheck {

namespace {

// The probe that a read giving "got" makes, leaving the position at
// "position": hit end only when it stopped short without an error.
RecordProbe probeOf(const ReadResult& got, std::int64_t position) {
  return {static_cast<int>(got.bytes), got.bytes < kRecordSize && got.error == 0, position,
          got.error};
}

// Reads "book" from where the index load stopped to the end of the file, to
// learn where the file ends. The file's size from the file system only
// decides whether to read; where the file ends is what the reads show.
void scanToEnd(BookFile& book) {
  book.scanTried = true;
  std::int64_t size = regularFileSize(book.file);
  if (size < 0 || size > book.scanLimit) return;
  char buffer[64 * 1024];
  std::int64_t offset = book.knownReadable;
  for (;;) {
    ReadResult got = readAt(book.file, buffer, sizeof buffer, offset);
    if (got.error != 0) return;  // leave each probe to its own read
    offset += got.bytes;
    if (got.bytes < static_cast<std::int64_t>(sizeof buffer)) break;
    if (offset > book.scanLimit) return;  // growing as we read: don't chase it
  }
  book.scannedEnd = offset;
}

// Returns the index in the plan of the first offset at or after "from" that
// can be read (is not negative), or the plan's size when there is none.
std::size_t nextReadable(const ReadAheadState& a, std::size_t from) {
  while (from < a.planSize && a.plan[from] < 0) ++from;
  return from;
}

void startReadAhead(BookFile& book) {
  ReadAheadState& a = book.ahead;
  a.started = true;
  if (book.readAhead == ReadAhead::kNone) a.plan = nullptr;
  if (a.plan == nullptr) return;
  if (book.readAhead != ReadAhead::kAdvised) {
    a.async = startAsyncReads(book.file, kReadAheadDepth);
    if (a.async != nullptr) {
      a.ring.resize(kReadAheadDepth);
    } else if (book.readAhead == ReadAhead::kInFlight) {
      a.plan = nullptr;  // refused, and asked for nothing else
    }
  }
}

// Stops fetching ahead; later probes read for themselves.
void dropPlan(ReadAheadState& a) {
  stopAsyncReads(a.async);
  a.async = nullptr;
  a.plan = nullptr;
  a.ring.clear();
  a.ring.shrink_to_fit();
  a.count = 0;
}

// Puts reads in flight for the planned records until the ring is full, in
// batches of half the ring so that each submission carries many reads.
void fillRing(BookFile& book) {
  ReadAheadState& a = book.ahead;
  if (a.count > a.ring.size() / 2) return;
  bool queued = false;
  while (a.count < a.ring.size()) {
    a.planNext = nextReadable(a, a.planNext);
    if (a.planNext >= a.planSize) break;
    std::size_t at = (a.head + a.count) % a.ring.size();
    ReadAheadState::Pending& p = a.ring[at];
    p.offset = a.plan[a.planNext];
    p.done = false;
    if (!queueRead(a.async, p.buffer.data(), kRecordSize, p.offset, at)) break;
    ++a.count;
    ++a.planNext;
    queued = true;
  }
  // A refused submission leaves reads that never complete; they are read
  // when asked for (see takeInFlight).
  if (queued) submitReads(a.async);
}

// Turns what a read in flight gave into what a whole positioned read gives:
// an interrupted read is done again, and a short one is finished with
// another read, which either reaches the end of the file or meets an error.
ReadResult finishRead(BookFile& book, const ReadAheadState::Pending& p) {
  const ReadResult& r = p.result;
  if (r.error == EINTR || r.error == EAGAIN) {
    return readAt(book.file, book.scratch.data(), kRecordSize, p.offset);
  }
  if (r.error != 0 || r.bytes == 0 || r.bytes >= kRecordSize) return r;
  ReadResult rest =
      readAt(book.file, book.scratch.data(), kRecordSize - r.bytes, p.offset + r.bytes);
  return {r.bytes + rest.bytes, rest.error};
}

// Answers the probe at "offset" from the reads in flight, if it is the one
// they planned for.
bool takeInFlight(BookFile& book, std::int64_t offset, ReadResult* result) {
  ReadAheadState& a = book.ahead;
  fillRing(book);
  if (a.count == 0 || a.ring[a.head].offset != offset) return false;
  ReadAheadState::Pending& head = a.ring[a.head];
  while (!head.done) {
    std::uint64_t tag = 0;
    std::int64_t res = 0;
    if (!waitRead(a.async, &tag, &res) || tag >= a.ring.size()) {
      // Never submitted, or no longer waitable: read it here.
      head.result = readAt(book.file, book.scratch.data(), kRecordSize, head.offset);
      head.done = true;
      break;
    }
    ReadAheadState::Pending& p = a.ring[tag];
    p.done = true;
    p.result = res < 0 ? ReadResult{0, static_cast<int>(-res)} : ReadResult{res, 0};
  }
  *result = finishRead(book, head);
  a.head = (a.head + 1) % a.ring.size();
  --a.count;
  fillRing(book);  // keep the disk busy while the caller reports
  return true;
}

// Answers the probe at "offset" when the plan expects it: from memory when
// the record is there, and otherwise after telling the system which records
// come next, so that it fetches them while this one is read.
bool takeAdvised(BookFile& book, std::int64_t offset, ReadResult* result) {
  ReadAheadState& a = book.ahead;
  a.planAsked = nextReadable(a, a.planAsked);
  if (a.planAsked >= a.planSize || a.plan[a.planAsked] != offset) return false;
  ++a.planAsked;
  if (readAtIfCached(book.file, book.scratch.data(), kRecordSize, offset, result)) return true;
  std::size_t end = std::min(a.planSize, a.planAsked + kReadAheadDepth);
  for (a.planNext = std::max(a.planNext, a.planAsked); a.planNext < end; ++a.planNext) {
    if (a.plan[a.planNext] >= 0) adviseWillRead(book.file, a.plan[a.planNext], kRecordSize);
  }
  *result = readAt(book.file, book.scratch.data(), kRecordSize, offset);
  return true;
}

// Reads the record at "offset" (not negative) of a regular file.
ReadResult readRecord(BookFile& book, std::int64_t offset) {
  if (!book.scanTried) scanToEnd(book);
  if (book.scannedEnd >= 0) {
    return {std::clamp<std::int64_t>(book.scannedEnd - offset, 0, kRecordSize), 0};
  }
  ReadAheadState& a = book.ahead;
  if (!a.started) startReadAhead(book);
  if (a.plan != nullptr) {
    ReadResult result;
    if (a.async != nullptr ? takeInFlight(book, offset, &result)
                           : takeAdvised(book, offset, &result)) {
      return result;
    }
    dropPlan(a);  // the probes strayed from the plan
  }
  return readAt(book.file, book.scratch.data(), kRecordSize, offset);
}

}  // namespace

BookFile::~BookFile() { closeBook(*this); }

void openBook(BookFile& book, const char* path) {
  FileHandle file = openForReading(path);
  if (file == kNoFile) return;
  book.file = file;
  book.isOpen = true;
  book.isRegular = regularFileSize(file) >= 0;
  book.position = 0;
}

std::int64_t loadIndex(BookFile& book, BookIndex& index) {
  auto* bytes = reinterpret_cast<unsigned char*>(index.data());
  std::memset(bytes, 0xFF, kIndexByteSize);
  if (!book.isOpen) return 0;
  std::int64_t got = readHere(book.file, reinterpret_cast<char*>(bytes), kIndexByteSize).bytes;
  book.position = got;
  book.knownReadable = got;
  // Decode in place: each slot's own 4 bytes become its value.
  for (IndexSlot& slot : index) {
    unsigned char raw[4];
    std::memcpy(raw, &slot, sizeof raw);
    slot = decodeSlot(raw);
  }
  return got;
}

RecordProbe probeRecord(BookFile& book, IndexSlot offset) {
  if (!book.isOpen || !book.isRegular) return probeRecordBySeek(book, offset);
  if (offset < 0) return {0, false, book.position};  // the seek fails; nothing moves
  ReadResult got = readRecord(book, offset);
  book.position = std::int64_t{offset} + got.bytes;
  return probeOf(got, book.position);
}

void planProbes(BookFile& book, std::span<const IndexSlot> offsets) {
  dropPlan(book.ahead);
  book.ahead = {};
  book.ahead.plan = offsets.data();
  book.ahead.planSize = offsets.size();
}

RecordProbe probeRecordBySeek(BookFile& book, IndexSlot offset) {
  // An unopened book reads as an empty file that has no position.
  if (!book.isOpen) return {0, offset >= 0, -1};
  // A failed seek reads nothing: no bytes, no end, no error.
  if (!seekTo(book.file, offset)) return {0, false, filePosition(book.file)};
  ReadResult got = readHere(book.file, book.scratch.data(), kRecordSize);
  return probeOf(got, filePosition(book.file));
}

void closeBook(BookFile& book) {
  dropPlan(book.ahead);  // before the file goes: reads in flight use it
  if (book.isOpen) closeFile(book.file);
  book.file = kNoFile;
  book.isOpen = false;
  book.scanTried = false;
  book.scannedEnd = -1;
}

}  // namespace bookcheck
