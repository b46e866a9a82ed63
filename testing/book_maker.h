// Making books and scratch folders for tests and sample books.

#ifndef BOOKCHECK_TESTING_BOOK_MAKER_H_
#define BOOKCHECK_TESTING_BOOK_MAKER_H_

#include <cstdint>
#include <filesystem>
#include <ostream>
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

// Returns "text" with each "\n" written as the line ending that
// doc/platforms.md promises on this platform (kExpectedLineEnd).
std::string lines(std::string_view text);

// What README.md says bookcheck writes, with the platform's line endings:
// the report on a failed slot ("error" as in RecordProbe, its text from
// expected_texts.h), and the lines of standard output.
std::string report(IndexSlot slot, int read, bool hitEnd, std::int64_t position, int error = 0);
extern const std::string kNoIndex;
extern const std::string kChecking;
extern const std::string kCorrect;
std::string found(int errors);

// Returns the bytes of the file at "path", or "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Every way of reading, for tests that hold each to the same results.
inline constexpr ReadWay kReadWays[] = {ReadWay::kQueue, ReadWay::kThreads, ReadWay::kPlain,
                                        ReadWay::kOneAtATime, ReadWay::kBySeek};
const char* wayName(ReadWay way);
inline void PrintTo(ReadWay way, std::ostream* os) { *os << wayName(way); }  // for GoogleTest

// Returns why "way" cannot be had here ("" when it can): reads in flight
// need a system that allows them.
std::string whyNot(ReadWay way);

// Opens the book at "path" to be read the way "way", loads its index into
// "index" and plans probes of "offsets", which must outlive "book".
void openBookAs(BookFile& book, const std::filesystem::path& path, ReadWay way, BookIndex& index,
                const std::vector<IndexSlot>& offsets);

// Returns "p" as text, for messages: "{16, end, 262176}".
std::string describe(const RecordProbe& p);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_BOOK_MAKER_H_
