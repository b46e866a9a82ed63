#include "book/book_file.h"

#include <algorithm>
#include <cstring>

namespace bookcheck {

namespace {

// The probe that a read giving "got" makes, leaving the position at
// "position": hit end only when it stopped short without an error.
RecordProbe probeOf(const ReadResult& got, std::int64_t position) {
  return {static_cast<int>(got.bytes), got.bytes < kRecordSize && got.error == 0, position,
          got.error};
}

// Reads "book" from where the index load stopped to the end of the file, to
// learn where the file ends, giving up past "limit" bytes (a file growing as
// it is read) or on a read error. Returns whether it found the end. The
// file's size from the file system only decides whether to read; where the
// file ends is what the reads show.
bool scanToEnd(BookFile& book, std::int64_t limit) {
  char buffer[64 * 1024];
  std::int64_t offset = book.knownReadable;
  for (;;) {
    ReadResult got = readAt(book.file, buffer, sizeof buffer, offset);
    if (got.error != 0) return false;  // leave each probe to its own read
    offset += got.bytes;
    if (got.bytes < static_cast<std::int64_t>(sizeof buffer)) break;
    if (offset > limit) return false;
  }
  // A file that changed size while it was read may have ended, at no one
  // moment, where the reads found its end: each probe then reads for
  // itself.
  if (regularFileSize(book.file) != offset) return false;
  book.scannedEnd = offset;
  return true;
}

// Picks the way "book" is read, once, at its first probe (see ReadWay).
void chooseWay(BookFile& book) {
  book.wayChosen = true;
  std::int64_t size = book.isOpen && !book.streamOnly ? regularFileSize(book.file) : -1;
  if (size < 0 || book.way == ReadWay::kBySeek) {
    book.way = ReadWay::kBySeek;
    return;
  }
  if (book.way == ReadWay::kAuto || book.way == ReadWay::kThrough) {
    std::int64_t limit =
        book.way == ReadWay::kThrough ? std::max(size, book.scanLimit) : book.scanLimit;
    if (size <= limit && scanToEnd(book, limit)) {
      book.way = ReadWay::kThrough;
      return;
    }
    if (book.way == ReadWay::kThrough) book.way = ReadWay::kOneAtATime;
  }
  if (book.way == ReadWay::kOneAtATime || book.plan.empty()) {
    book.way = ReadWay::kOneAtATime;
    return;
  }
  if (book.way != ReadWay::kAdvised) {
    book.ahead = startReadAhead(book.file, book.plan, true);
    if (book.ahead != nullptr) {
      book.way = ReadWay::kInFlight;
      return;
    }
    if (book.way == ReadWay::kInFlight) {
      book.way = ReadWay::kOneAtATime;  // refused, and asked for nothing else
      return;
    }
  }
  book.ahead = startReadAhead(book.file, book.plan, false);
  book.way = book.ahead != nullptr ? ReadWay::kAdvised : ReadWay::kOneAtATime;
}

// Reads the record at "offset" (not negative) of a regular file, the way
// chosen for it.
ReadResult readRecord(BookFile& book, std::int64_t offset) {
  switch (book.way) {
    case ReadWay::kThrough:
      return {std::clamp<std::int64_t>(book.scannedEnd - offset, 0, kRecordSize), 0};
    case ReadWay::kInFlight:
    case ReadWay::kAdvised:
      return readRecordAhead(book.ahead, book.scratch.data(), offset);
    default:
      return readAt(book.file, book.scratch.data(), kRecordSize, offset);
  }
}

// The probe done literally: seek, read, then ask the file for its position.
RecordProbe probeBySeek(BookFile& book, IndexSlot offset) {
  // A book that failed to open reads as an empty file that has no position.
  if (!book.isOpen) return {0, offset >= 0, -1};
  // A failed seek reads nothing: no bytes, no end, no error.
  if (!seekTo(book.file, offset)) return {0, false, filePosition(book.file)};
  ReadResult got = readHere(book.file, book.scratch.data(), kRecordSize);
  return probeOf(got, filePosition(book.file));
}

}  // namespace

BookFile::~BookFile() { closeBook(*this); }

void openBook(BookFile& book, const char* path) {
  FileHandle file = openForReading(path);
  if (file == kNoFile) return;
  book.file = file;
  book.isOpen = true;
  book.streamOnly = filePosition(file) == -1;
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

void planProbes(BookFile& book, std::span<const IndexSlot> offsets) { book.plan = offsets; }

RecordProbe probeRecord(BookFile& book, IndexSlot offset) {
  if (!book.wayChosen) chooseWay(book);
  if (book.way == ReadWay::kBySeek) return probeBySeek(book, offset);
  if (offset < 0) return {0, false, book.position};  // the seek fails; nothing moves
  ReadResult got = readRecord(book, offset);
  book.position = std::int64_t{offset} + got.bytes;
  return probeOf(got, book.position);
}

void closeBook(BookFile& book) {
  stopReadAhead(book.ahead);  // before the file goes: reads in flight use it
  book.ahead = nullptr;
  if (book.isOpen) closeFile(book.file);
  book.file = kNoFile;
  book.isOpen = false;
  book.way = ReadWay::kAuto;
  book.wayChosen = false;
  book.scannedEnd = -1;
  book.streamOnly = false;
}

}  // namespace bookcheck
