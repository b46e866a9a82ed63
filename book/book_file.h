// Reading a book: open it, load its index, plan and probe records, close it.

#ifndef BOOKCHECK_BOOK_BOOK_FILE_H_
#define BOOKCHECK_BOOK_BOOK_FILE_H_

#include <array>
#include <cstdint>
#include <span>

#include "book/file.h"
#include "book/format.h"
#include "book/read_stream.h"

namespace bookcheck {

// The outcome of trying to read one record.
struct RecordProbe {
  // Record bytes obtained, 0 to kRecordSize.
  int bytesRead = 0;
  // Set when a read was attempted and stopped short of kRecordSize bytes at
  // the end of the file.
  bool hitEnd = false;
  // The book's read position after the attempt: the offset of the byte that
  // the next read would return, or -1 when the file has no position.
  std::int64_t positionAfter = -1;
  // When the read stopped on an error rather than at the end of the file,
  // the system's code for it (see ReadResult); hit end is then not set.
  int error = 0;

  friend bool operator==(const RecordProbe&, const RecordProbe&) = default;
};

// An open book. Only the functions below touch its fields, but for "way",
// which tests may set before the first probe.
struct BookFile {
  BookFile() = default;
  BookFile(const BookFile&) = delete;
  BookFile& operator=(const BookFile&) = delete;
  ~BookFile();  // closes the book if closeBook has not

  FileHandle file = kNoFile;
  bool isOpen = false;
  // Decided at open: the file cannot seek (a pipe, a file opened as a
  // stream only), so every probe is made by seeking, which fails, and the
  // file is never read at an offset.
  bool streamOnly = false;

  // The way asked for, and the stream's mechanisms; tests and the bench may
  // set them before the first probe.
  ReadWay way = ReadWay::kAuto;
  ReadMechanisms mechanisms;
  // The way taken, set at the first probe: kBySeek for a file that is not
  // regular (or when asked), kOneAtATime when asked or when there is no
  // plan or no memory for a stream, else the method the stream read what
  // was not in memory with (methodTaken).
  ReadWay taken = ReadWay::kAuto;
  bool wayChosen = false;

  // The positioned ways keep the read position here rather than ask the
  // file: every move of it is known in advance, so the two never differ.
  std::int64_t position = 0;

  std::span<const IndexSlot> plan;
  // How long the read of the index (loadIndex) waited for the store, in
  // nanoseconds (0: it came from memory): the stream starts as after a
  // read of its own that waited.
  std::int64_t indexWaited = 0;
  ReadStream* stream = nullptr;
  // The stream's runEnds (see segments.h), for probes of the records it
  // read whole; empty without a stream.
  std::span<const std::int64_t> runEnds;

  // Probes read into this; its bytes are never examined.
  std::array<char, kRecordSize> scratch{};
};

// Opens the file at "path" (in the run, kBookFileName) for reading only,
// without creating it and taking no lock; a FIFO without a writer opens
// without waiting for one. Reports nothing: if the file cannot be opened,
// "book" stays closed and reads as an empty file. "book" must not be open.
void openBook(BookFile& book, const char* path);

// Sets every slot of "index" to kEmptySlot, then reads up to kIndexByteSize
// bytes from the start of "book" in one request that stops short only at the
// end of the file (or on a read error). Slot k takes file bytes 4k to 4k+3,
// least significant first; a slot covered only in part keeps 0xFF in its
// high-order bytes. Returns the number of bytes read, 0 to kIndexByteSize.
// Notes whether the read waited for the store (took longer than
// kMemoryReadTime).
std::int64_t loadIndex(BookFile& book, BookIndex& index);

// Says that the probes to come will ask for the offsets of "offsets", in
// that order, skipping empty slots; the run passes the whole index. Call it
// before the first probe: a regular file then has those records read in
// file order at the first probe (see read_stream.h), and each is judged
// as the file was when its extent was read. "offsets" must outlive the
// book's use. Probes that stray from the plan are still answered right,
// each by a read of its own.
void planProbes(BookFile& book, std::span<const IndexSlot> offsets);

// probeRecord for the probes that the run ends of the book's stream do not
// answer, a book's first probe among them.
RecordProbe probeRecordOnItsOwn(BookFile& book, IndexSlot offset);

// Tries to read the kRecordSize-byte record at "offset" in "book", as a seek
// to "offset" followed by one read and a question for the read position
// would. A negative offset fails the seek: nothing is read, hit end is not
// set and the position stays where it was. Otherwise the probe reads what
// lies at "offset", sets hit end if that is less than a whole record (and no
// error stopped it), and leaves the position just past the bytes read. A
// book that failed to open reads nothing and has no position. Each probe is
// judged on its own; only the read position carries over to the next. The
// first probe picks the book's way of reading (see ReadWay).
//
// A record that the book's stream read whole, as nearly every record of
// most books is, is told here, inline, by one look at its span's run end:
// a call into the reader per probe would cost a warm dense book as much as
// its reads.
// probeRecordOnItsOwn does the rest.
inline RecordProbe probeRecord(BookFile& book, IndexSlot offset) {
  if (wholeByRunEnds(book.runEnds, offset)) {
    book.position = std::int64_t{offset} + kRecordSize;
    return {kRecordSize, false, book.position, 0};
  }
  return probeRecordOnItsOwn(book, offset);
}

// Closes "book", first waiting for any read still in flight. Failures are
// ignored.
void closeBook(BookFile& book);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_BOOK_FILE_H_
