#include "book/book_file.h"

#include <chrono>
#include <cstring>

namespace bookcheck {

namespace {

// The probe that a read giving "got" makes, leaving the position at
// "position": hit end only when it stopped short without an error.
RecordProbe probeOf(const ReadResult& got, std::int64_t position) {
  return {static_cast<int>(got.bytes), got.bytes < kRecordSize && got.error == 0, position,
          got.error};
}

// Picks the way "book" is read, once, at its first probe (see ReadWay).
void chooseWay(BookFile& book) {
  book.wayChosen = true;
  bool holey = false;
  std::int64_t size = book.isOpen && !book.streamOnly ? regularFileSize(book.file, &holey) : -1;
  if (size < 0 || book.way == ReadWay::kBySeek) {
    book.taken = ReadWay::kBySeek;
    return;
  }
  book.taken = ReadWay::kOneAtATime;
  if (book.way == ReadWay::kOneAtATime || book.plan.empty()) return;
  book.stream = startReadStream(book.file, book.plan, size, holey, book.way, book.indexWaited,
                                book.mechanisms);
  if (book.stream == nullptr) return;
  book.runEnds = streamRunEnds(book.stream);
  book.taken = methodTaken(book.stream);
}

// Reads the record at "offset" (not negative) of a regular file, the way
// chosen for it.
ReadResult readRecord(BookFile& book, std::int64_t offset) {
  if (book.stream != nullptr) return readStreamRecord(book.stream, book.scratch.data(), offset);
  return readAt(book.file, book.scratch.data(), kRecordSize, offset);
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
  const std::int64_t start = monotonicNow();
  std::int64_t got = readHere(book.file, reinterpret_cast<char*>(bytes), kIndexByteSize).bytes;
  const std::int64_t took = monotonicNow() - start;
  book.indexWaited = std::chrono::nanoseconds(took) > kMemoryReadTime ? took : 0;
  book.position = got;
  // Decode in place: each slot's own 4 bytes become its value.
  for (IndexSlot& slot : index) {
    unsigned char raw[4];
    std::memcpy(raw, &slot, sizeof raw);
    slot = decodeSlot(raw);
  }
  return got;
}

void planProbes(BookFile& book, std::span<const IndexSlot> offsets) { book.plan = offsets; }

RecordProbe probeRecordOnItsOwn(BookFile& book, IndexSlot offset) {
  if (!book.wayChosen) chooseWay(book);
  if (book.taken == ReadWay::kBySeek) return probeBySeek(book, offset);
  if (offset < 0) return {0, false, book.position};  // the seek fails; nothing moves
  ReadResult got = readRecord(book, offset);
  book.position = std::int64_t{offset} + got.bytes;
  return probeOf(got, book.position);
}

void closeBook(BookFile& book) {
  stopReadStream(book.stream);  // before the file goes: reads in flight use it
  book.stream = nullptr;
  book.runEnds = {};
  if (book.isOpen) closeFile(book.file);
  book.file = kNoFile;
  book.isOpen = false;
  book.way = ReadWay::kAuto;
  book.taken = ReadWay::kAuto;
  book.wayChosen = false;
  book.streamOnly = false;
  book.indexWaited = 0;
}

}  // namespace bookcheck
