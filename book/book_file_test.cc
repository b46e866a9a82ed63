#include "book/book_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "testing/book_maker.h"

namespace bookcheck {
namespace {

// The ways a book can be read; every probe must come out the same in each.
enum class Reader { kScan, kPositioned, kBySeek };
const Reader kReaders[] = {Reader::kScan, Reader::kPositioned, Reader::kBySeek};

const char* readerName(Reader r) {
  return r == Reader::kScan ? "scan" : r == Reader::kPositioned ? "positioned" : "by seek";
}

RecordProbe probe(BookFile& book, Reader r, IndexSlot offset) {
  if (r == Reader::kBySeek) return probeRecordBySeek(book, offset);
  if (r == Reader::kPositioned) book.scanLimit = -1;
  return probeRecord(book, offset);
}

std::string describe(const RecordProbe& p) {
  std::string text = "{";
  text += std::to_string(p.bytesRead);
  text += p.hitEnd ? ", end, " : ", no end, ";
  text += std::to_string(p.positionAfter);
  return text + "}";
}

class BookFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& bytes) {
    std::filesystem::path path = dir_.path / kBookFileName;
    EXPECT_TRUE(writeFile(path, bytes));
    return path;
  }
  ScratchDir dir_;
};

TEST_F(BookFileTest, MissingBookLoadsNothingAndIsNotCreated) {
  std::filesystem::path path = dir_.path / kBookFileName;
  BookFile book;
  openBook(book, path.string().c_str());
  BookIndex index;
  index.fill(0);
  EXPECT_FALSE(book.isOpen);
  EXPECT_EQ(loadIndex(book, index), 0);
  for (IndexSlot slot : index) ASSERT_EQ(slot, kEmptySlot);
  closeBook(book);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(BookFileTest, LoadIndexDecodesLittleEndianAndKeepsFFAboveAShortRead) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int64_t loaded;
    std::vector<SlotEntry> slots;  // every other slot must be empty
  };
  std::string full = makeBook({}, 0);
  full.replace(0, 8, std::string("\x04\x03\x02\x01\x00\x00\x00\x80", 8));
  full.replace(kIndexByteSize - 4, 4, std::string("\xFE\xFF\xFF\xFF", 4));
  const Case cases[] = {
      {"empty", "", 0, {}},
      {"ten bytes",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A",
       10,
       {{0, 0x04030201}, {1, 0x08070605}, {2, static_cast<IndexSlot>(0xFFFF0A09u)}}},
      {"ten bytes ending FF FF", std::string(8, '\0') + "\xFF\xFF", 10, {{0, 0}, {1, 0}}},
      {"whole index",
       full,
       kIndexByteSize,
       {{0, 0x01020304}, {1, INT_MIN}, {kIndexSlotCount - 1, -2}}},
      {"index and more",
       full + "tail",
       kIndexByteSize,
       {{0, 0x01020304}, {1, INT_MIN}, {kIndexSlotCount - 1, -2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookFile book;
    openBook(book, write(c.bytes).string().c_str());
    BookIndex index;
    EXPECT_EQ(loadIndex(book, index), c.loaded);
    BookIndex expected;
    expected.fill(kEmptySlot);
    for (const auto& [number, value] : c.slots) expected[number] = value;
    EXPECT_EQ(index, expected);
  }
}

// Probes follow one another on the same book, since a failed seek leaves the
// position where the previous probe or the index load put it.
TEST_F(BookFileTest, ProbeSequencesGiveTheSameResultsWhicheverWayTheyRead) {
  constexpr std::int64_t kEnd = kIndexByteSize + 32;  // size of the book with one record
  struct Step {
    IndexSlot offset;
    RecordProbe expected;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"index and one record",
       makeBook({}, 32),
       {
           {-2, {0, false, kIndexByteSize}},  // the position the index load left
           {kIndexByteSize, {32, false, kEnd}},
           {kIndexByteSize + 16, {16, true, kEnd}},
           {kEnd - 12, {12, true, kEnd}},
           {kEnd, {0, true, kEnd}},
           {300000, {0, true, 300000}},
           {-2, {0, false, 300000}},
           {INT_MIN, {0, false, 300000}},
           {kIndexByteSize, {32, false, kEnd}},  // whole again after failures
           {0, {32, false, 32}},                 // a record inside the index
           {INT_MAX, {0, true, INT_MAX}},
           {kIndexByteSize - 4, {32, false, kIndexByteSize + 28}},
       }},
      {"index only",
       makeBook({}, 0),
       {
           {kIndexByteSize, {0, true, kIndexByteSize}},
           {kIndexByteSize - 32, {32, false, kIndexByteSize}},
           {kIndexByteSize - 31, {31, true, kIndexByteSize}},
       }},
      {"ten bytes",
       std::string(10, 'x'),
       {
           {-2, {0, false, 10}},
           {0, {10, true, 10}},
           {4, {6, true, 10}},
           {11, {0, true, 11}},
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::path path = write(c.bytes);
    for (Reader r : kReaders) {
      SCOPED_TRACE(std::string(c.name) + ", " + readerName(r));
      BookFile book;
      openBook(book, path.string().c_str());
      BookIndex index;
      loadIndex(book, index);
      for (const Step& step : c.steps) {
        RecordProbe got = probe(book, r, step.offset);
        EXPECT_EQ(got, step.expected) << "offset " << step.offset << ": got " << describe(got)
                                      << ", want " << describe(step.expected);
      }
    }
  }
}

// Random books and random probes, offsets drawn mostly near the places where
// reading changes: the start, the end of the index, the end of the file.
TEST_F(BookFileTest, RandomBooksProbeAlikeInEveryReader) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 40; ++round) {
    std::int64_t size = std::uniform_int_distribution<std::int64_t>(0, kIndexByteSize + 4096)(rng);
    if (round % 4 == 0) size = kIndexByteSize + 32 * (round + 1);
    std::filesystem::path path = write(std::string(static_cast<std::size_t>(size), 'r'));
    std::vector<IndexSlot> offsets;
    for (int i = 0; i < 300; ++i) {
      std::int64_t anchor[] = {0, kIndexByteSize, size, size - kRecordSize, INT_MAX - 100};
      std::int64_t base = anchor[std::uniform_int_distribution<int>(0, 4)(rng)];
      std::int64_t o = base + std::uniform_int_distribution<int>(-40, 40)(rng);
      if (i % 17 == 0) o = -std::uniform_int_distribution<std::int64_t>(1, INT_MAX)(rng);
      offsets.push_back(static_cast<IndexSlot>(o));
    }
    // Scan limits at, just under and well over the size: the scan is made
    // only in the first and the last case.
    const std::int64_t limits[] = {size, size - 1, kBookScanLimit};
    std::vector<RecordProbe> reference;
    {
      BookFile book;
      openBook(book, path.string().c_str());
      BookIndex index;
      loadIndex(book, index);
      for (IndexSlot o : offsets) reference.push_back(probeRecordBySeek(book, o));
    }
    for (std::int64_t limit : limits) {
      SCOPED_TRACE("size " + std::to_string(size) + ", scan limit " + std::to_string(limit));
      BookFile book;
      openBook(book, path.string().c_str());
      book.scanLimit = limit;
      BookIndex index;
      loadIndex(book, index);
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        RecordProbe got = probeRecord(book, offsets[i]);
        ASSERT_EQ(got, reference[i]) << "offset " << offsets[i] << ": got " << describe(got)
                                     << ", by seek " << describe(reference[i]);
      }
      EXPECT_EQ(book.scannedEnd, limit >= size ? size : -1);
    }
  }
}

}  // namespace
}  // namespace bookcheck
