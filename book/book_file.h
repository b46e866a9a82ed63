// Reading a book: open it, load its index, probe records.

#ifndef BOOKCHECK_BOOK_BOOK_FILE_H_
#define BOOKCHECK_BOOK_BOOK_FILE_H_

#include <array>
#include <cstdint>
#include <memory>

#include "book/format.h"

namespace bookcheck {

// The outcome of trying to read one record.
struct RecordProbe {
  // Record bytes obtained, 0 to kRecordSize.
  int bytesRead = 0;
  // Set when a read was attempted and stopped short of kRecordSize bytes.
  bool hitEnd = false;
  // The book's read position after the attempt: the offset of the byte that
  // the next read would return, or -1 when the file has no position.
  std::int64_t positionAfter = -1;

  friend bool operator==(const RecordProbe&, const RecordProbe&) = default;
};

// Books no larger than this are read into memory once; see probeRecord.
inline constexpr std::int64_t kBookCopyLimit = std::int64_t{4} << 20;

// An open book. Only the functions below touch its fields; tests may lower
// copyLimit before the first probe to exercise the other ways of reading.
struct BookFile {
  BookFile() = default;
  BookFile(const BookFile&) = delete;
  BookFile& operator=(const BookFile&) = delete;
  ~BookFile();  // closes the book if closeBook has not

  int fd = -1;
  bool isOpen = false;
  // A regular file is read with positioned reads, and its read position is
  // kept here rather than asked of the file: every move of a regular file's
  // position is known in advance, so the two never differ.
  bool isRegular = false;
  std::int64_t position = 0;

  // The first copySize bytes of the book, read at the first probe when the
  // book is a regular file of at most copyLimit bytes. copyReachesEnd is set
  // when the reads that made the copy stopped at the end of the file.
  std::int64_t copyLimit = kBookCopyLimit;
  bool copyTried = false;
  bool copyReachesEnd = false;
  std::int64_t copySize = 0;
  std::unique_ptr<char[]> copy;

  // Probes that go to the file read into this; its bytes are never examined.
  std::array<char, kRecordSize> scratch{};
};

// Opens the file at "path" (in the run, kBookFileName) for reading only,
// without creating it, taking no lock and never blocking on a pipe or a
// terminal. Reports nothing: if the file cannot be opened, "book" stays
// closed and reads as an empty file. "book" must not be open already.
void openBook(BookFile& book, const char* path);

// Sets every slot of "index" to kEmptySlot, then reads up to kIndexByteSize
// bytes from the start of "book" in one request that stops short only at the
// end of the file (or on a read error). Slot k takes file bytes 4k to 4k+3,
// least significant first; a slot covered only in part keeps 0xFF in its
// high-order bytes. Returns the number of bytes read, 0 to kIndexByteSize.
std::int64_t loadIndex(BookFile& book, BookIndex& index);

// Tries to read the kRecordSize-byte record at "offset" in "book", as a seek
// to "offset" followed by one read and a question for the read position
// would. A negative offset fails the seek: nothing is read, hit end is not
// set and the position stays where it was. Otherwise the probe reads what
// lies at "offset", sets hit end if that is less than a whole record, and
// leaves the position just past the bytes read. Each probe is judged on its
// own; only the read position carries over from one to the next.
//
// A regular file of at most book.copyLimit bytes (by its size at the first
// probe) is read once, to the end that the reads show, and probes on it are
// answered from that copy. Any other regular file gets one positioned read
// per probe. Anything else (a device, a pipe) is probed with
// probeRecordBySeek. The results are the same either way.
RecordProbe probeRecord(BookFile& book, IndexSlot offset);

// The same probe done literally: seek, read into book.scratch, then ask the
// file for its position. Works on any file.
RecordProbe probeRecordBySeek(BookFile& book, IndexSlot offset);

// Closes "book" and drops its copy. Failures are ignored.
void closeBook(BookFile& book);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_BOOK_FILE_H_
