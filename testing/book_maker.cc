/*
 * Builds book images byte by byte, puts them on disk, and composes the exact texts a run is
 * expected to print, so tests can compare whole strings. Slot values go through slotBytes into
 * makeBook, whose result writeFile stores. Expected output goes through lines, which applies the
 * platform's line ending. The remaining helpers open a book for a given way of reading, or tell
 * whether that way can be had.
 */
#include "testing/book_maker.h"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "book/async_read.h"
#include "book/file.h"
#include "testing/expected_texts.h"

namespace bookcheck {

// The cast to unsigned keeps the shifts well defined for negative offsets: -2 becomes FE FF FF FF,
// and 262144 becomes 00 00 04 00.
std::string slotBytes(IndexSlot value) {
  auto v = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

std::string makeBook(const std::vector<SlotEntry>& slots, std::int64_t tail) {
  // Filling with 0xFF makes each slot read as -1, the empty value, until it is replaced. If a slot
  // number appears twice, the later entry wins.
  std::string book(kIndexByteSize, '\xFF');
  for (const auto& [number, value] : slots) book.replace(4 * number, 4, slotBytes(value));
  for (std::int64_t i = 0; i < tail; ++i) book += static_cast<char>(i & 0xFF);
  return book;
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write that fails only then still shows in the returned state.
  out.close();
  return static_cast<bool>(out);
}

// Apply this once to a text: where the line ending itself contains "\n", a second pass would
// expand it again.
std::string lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kExpectedLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

const char* wayName(ReadWay way) {
  switch (way) {
    case ReadWay::kAuto:
      return "auto";
    case ReadWay::kQueue:
      return "queue";
    case ReadWay::kThreads:
      return "threads";
    case ReadWay::kPlain:
      return "plain";
    case ReadWay::kOneAtATime:
      return "one at a time";
    case ReadWay::kBySeek:
      return "by seek";
  }
  return "?";
}

std::string whyNot(ReadWay way) {
  // The probe runs once per process, at the first call for whichever way, and its answer is kept.
  static const bool inFlightAvailable = [] {
    // The queue may need a real file to read (Windows does).
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("bookcheck-probe." + std::to_string(std::random_device{}()));
    writeFile(path, "x");
    FileHandle file = openForReading(path.string().c_str());
    AsyncReads* reads = startAsyncReads(file, 1);
    stopAsyncReads(reads);
    closeFile(file);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return reads != nullptr;
  }();
  if (way != ReadWay::kQueue || inFlightAvailable) return "";
  return "reads in flight are not available on this system";
}

void openBookAs(BookFile& book, const std::filesystem::path& path, ReadWay way, BookIndex& index,
                const std::vector<IndexSlot>& offsets) {
  openBook(book, path.string().c_str());
  // The way is set before the index is loaded and the probes are planned, so both run with it in
  // place.
  book.way = way;
  loadIndex(book, index);
  planProbes(book, offsets);
}

std::string describe(const RecordProbe& p) {
  std::string text = "{";
  text += std::to_string(p.bytesRead);
  text += p.hitEnd ? ", end, " : ", no end, ";
  text += std::to_string(p.positionAfter);
  if (p.error != 0) text += ", error " + std::to_string(p.error);
  return text + "}";
}

// Slot 7 has its full 32 bytes from 262144 to 262176; slot 9 starts at 262160, so only 16 remain
// and it alone fails.
std::string exampleBook() { return makeBook({{7, kIndexByteSize}, {9, kIndexByteSize + 16}}, 32); }

std::string report(IndexSlot slot, int read, bool hitEnd, std::int64_t position, int error) {
  // An error takes precedence over the end of the file; with neither, the report starts at "Bad
  // index".
  std::string first = error != 0 ? "Read error: " + expectedErrorText(error) + "\n"
                      : hitEnd   ? "End of file reached.\n"
                                 : "";
  return lines(first + "Bad index: " + std::to_string(slot) + "\nExpected 32 bytes, read " +
               std::to_string(read) + "\nExpected index: " + std::to_string(slot) +
               " File Pointer: " + std::to_string(position) + "\n");
}

// These are built during start-up, so another file's static initializers must not rely on them
// being ready.
const std::string kNoIndex = lines("Error, didn't load index.\n");
const std::string kChecking = lines("Checking indexes...\n");
const std::string kCorrect = lines("Book is built correctly.\n");

std::string found(int errors) {
  return lines("Found " + std::to_string(errors) + " errors in book.\n");
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace bookcheck
