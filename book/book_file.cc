#include "book/book_file.h"

#include <algorithm>
#include <cstring>

namespace bookcheck {

namespace {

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

// Reads the record at "offset" (not negative) of a regular file.
ReadResult readRecord(BookFile& book, std::int64_t offset) {
  if (!book.scanTried) scanToEnd(book);
  if (book.scannedEnd < 0) return readAt(book.file, book.scratch.data(), kRecordSize, offset);
  return {std::clamp<std::int64_t>(book.scannedEnd - offset, 0, kRecordSize), 0};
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
  return {static_cast<int>(got.bytes), got.bytes < kRecordSize && got.error == 0, book.position,
          got.error};
}

RecordProbe probeRecordBySeek(BookFile& book, IndexSlot offset) {
  RecordProbe probe;
  if (!book.isOpen) {
    // An unopened book reads as an empty file that has no position.
    probe.hitEnd = offset >= 0;
    return probe;
  }
  if (seekTo(book.file, offset)) {
    ReadResult got = readHere(book.file, book.scratch.data(), kRecordSize);
    probe.bytesRead = static_cast<int>(got.bytes);
    probe.error = got.error;
    probe.hitEnd = got.bytes < kRecordSize && got.error == 0;
  }
  probe.positionAfter = filePosition(book.file);
  return probe;
}

void closeBook(BookFile& book) {
  if (book.isOpen) closeFile(book.file);
  book.file = kNoFile;
  book.isOpen = false;
  book.scanTried = false;
  book.scannedEnd = -1;
}

}  // namespace bookcheck
