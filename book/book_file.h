// Reading a book: open it, load its index, probe records.

#ifndef BOOKCHECK_BOOK_BOOK_FILE_H_
#define BOOKCHECK_BOOK_BOOK_FILE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"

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

// A regular file no larger than this is read through once to find its end;
// see probeRecord.
inline constexpr std::int64_t kBookScanLimit = std::int64_t{8} << 20;

// How many record reads a larger book keeps in flight ahead of the probes.
inline constexpr int kReadAheadDepth = 256;

// How the records of a book too large to read through are fetched ahead of
// the probes that ask for them, once planProbes has said which will come.
enum class ReadAhead {
  kAuto,      // kInFlight where the system allows it, else kAdvised
  kInFlight,  // many reads in flight at once (io_uring); none if refused
  kAdvised,   // the system is told which records come next, then each is read
  kNone,      // one read per probe when it comes
};

// The records planned ahead of the probes, in the order they will be asked
// for, and the reads made ahead for them. Only book_file.cc touches it.
struct ReadAheadState {
  struct Pending {
    std::int64_t offset = 0;
    bool done = false;
    ReadResult result;
    std::array<char, kRecordSize> buffer{};
  };
  // The planned offsets; negative ones are never read and are skipped.
  const IndexSlot* plan = nullptr;
  std::size_t planSize = 0;
  std::size_t planNext = 0;  // the next planned offset to fetch
  // kInFlight: the reads fetched and not yet asked for, oldest first, in a
  // ring of kReadAheadDepth.
  struct AsyncReads* async = nullptr;
  std::vector<Pending> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  // kAdvised: the planned offset the next probe should ask for.
  std::size_t planAsked = 0;
  bool started = false;
};

// An open book. Only the functions below touch its fields; tests may lower
// scanLimit and set readAhead before the first probe to exercise each way of
// reading.
struct BookFile {
  BookFile() = default;
  BookFile(const BookFile&) = delete;
  BookFile& operator=(const BookFile&) = delete;
  ~BookFile();  // closes the book if closeBook has not

  FileHandle file = kNoFile;
  bool isOpen = false;
  // A regular file is read with positioned reads, and its read position is
  // kept here rather than asked of the file: every move of a regular file's
  // position is known in advance, so the two never differ.
  bool isRegular = false;
  std::int64_t position = 0;
  // Bytes from the start of the file that reads have already returned.
  std::int64_t knownReadable = 0;

  // Where the file ends, as one pass of reads over it found at the first
  // probe, or -1 when that is not known: no pass was made (not a regular
  // file, or larger than scanLimit) or the pass met a read error.
  std::int64_t scanLimit = kBookScanLimit;
  bool scanTried = false;
  std::int64_t scannedEnd = -1;

  ReadAhead readAhead = ReadAhead::kAuto;
  ReadAheadState ahead;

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
// How it reads: a regular file of at most book.scanLimit bytes (by its size
// at the first probe) is read through once, and every probe on it is
// answered from the end that those reads found: a record reads whole when it
// ends before that point, in part when it straddles it, not at all past it.
// Any other regular file gets one positioned read per record, fetched ahead
// of the probe as book.readAhead says when planProbes has given the plan;
// a read that comes back short is finished with another. Anything else
// (a device, a pipe) is probed with probeRecordBySeek. The results are the
// same whichever way a book is read.
RecordProbe probeRecord(BookFile& book, IndexSlot offset);

// Says that the probes to come will ask for the offsets of "offsets", in
// that order, skipping empty slots; the run passes the whole index. A book
// too large to read through then fetches those records ahead, many at once.
// "offsets" must outlive the book's use. Probes that stray from the plan
// are still answered right, only without the head start.
void planProbes(BookFile& book, std::span<const IndexSlot> offsets);

// The same probe done literally: seek, read into book.scratch, then ask the
// file for its position. Works on any file.
RecordProbe probeRecordBySeek(BookFile& book, IndexSlot offset);

// Closes "book". Failures are ignored.
void closeBook(BookFile& book);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_BOOK_FILE_H_
