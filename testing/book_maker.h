// Making books and scratch folders for tests and sample books.

#ifndef BOOKCHECK_TESTING_BOOK_MAKER_H_
#define BOOKCHECK_TESTING_BOOK_MAKER_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "book/book_file.h"
#include "book/format.h"

namespace bookcheck {

// One occupied slot: its number and the offset it holds.
using SlotEntry = std::pair<int, IndexSlot>;

// Returns the bytes of a book: a whole index in which the slots of "slots"
// hold their offsets and every other slot is empty, followed by "tail"
// bytes of records (0x00, 0x01, ... repeating).
std::string makeBook(const std::vector<SlotEntry>& slots, std::int64_t tail);

// The book of the worked example: the index and one record, slot 7 naming
// the record and slot 9 naming its second half.
std::string exampleBook();

// Returns "value" as the 4 little-endian bytes of an index slot.
std::string slotBytes(IndexSlot value);

// Writes "bytes" to "path", replacing the file. Returns false on failure.
bool writeFile(const std::filesystem::path& path, const std::string& bytes);

// Returns "text" with each "\n" written as the platform's line ending, as
// bookcheck writes its lines.
std::string lines(std::string_view text);

// What bookcheck writes, with the platform's line endings: the report on a
// failed slot ("error" as in RecordProbe), and the lines of standard output.
std::string report(IndexSlot slot, int read, bool hitEnd, std::int64_t position, int error = 0);
extern const std::string kNoIndex;
extern const std::string kChecking;
extern const std::string kCorrect;
std::string found(int errors);

// Returns the bytes of the file at "path", or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The ways the reader can fetch a book's records. Every probe must come out
// the same in each.
enum class Reader {
  kWhole,       // the book read through once
  kInFlight,    // many reads in flight (io_uring)
  kAdvised,     // the system told which records come next
  kOneAtATime,  // one positioned read per probe
  kBySeek,      // probeRecordBySeek: seek, read, ask for the position
};
inline constexpr Reader kReaders[] = {Reader::kWhole, Reader::kInFlight, Reader::kAdvised,
                                      Reader::kOneAtATime, Reader::kBySeek};
const char* readerName(Reader r);

// Returns why "r" cannot be used here ("" when it can): reads in flight
// need a system that allows them.
std::string whyNot(Reader r);

// Opens the book at "path" to be read the way "r", loads its index into
// "index" and plans probes of "offsets", which must outlive "book".
void openBookAs(BookFile& book, const std::filesystem::path& path, Reader r, BookIndex& index,
                const std::vector<IndexSlot>& offsets);

// Probes "book", opened by openBookAs with "r", at "offset".
RecordProbe probeAs(BookFile& book, Reader r, IndexSlot offset);

// Returns "p" as text, for messages: "{16, end, 262176}".
std::string describe(const RecordProbe& p);

// A fresh folder under the system's temporary folder, removed with all it
// holds when the object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_BOOK_MAKER_H_
