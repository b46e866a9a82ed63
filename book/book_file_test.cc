#include "book/book_file.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testing/book_maker.h"
#include "testing/process.h"
#include "testing/require.h"

namespace bookcheck {
namespace {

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
  // It reads as an empty file with no position, whatever way is asked for.
  for (ReadWay way : kReadWays) {
    SCOPED_TRACE(wayName(way));
    book.way = way;
    book.wayChosen = false;
    EXPECT_EQ(probeRecord(book, 0), (RecordProbe{0, true, -1}));
    EXPECT_EQ(probeRecord(book, -2), (RecordProbe{0, false, -1}));
    EXPECT_EQ(book.taken, ReadWay::kBySeek);
  }
  closeBook(book);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Closing a book, again or through its destructor, must not close the file
// that another book opened since, which may have the same handle.
TEST_F(BookFileTest, ABookIsClosedOnceAndLeavesOtherFilesOpen) {
  std::filesystem::path path = write(makeBook({{0, kIndexByteSize}}, 32));
  auto first = std::make_unique<BookFile>();
  openBook(*first, path.string().c_str());
  ASSERT_TRUE(first->isOpen);
  closeBook(*first);
  EXPECT_FALSE(first->isOpen);
  BookFile second;
  openBook(second, path.string().c_str());
  closeBook(*first);
  first.reset();
  BookIndex index;
  EXPECT_EQ(loadIndex(second, index), kIndexByteSize);
  EXPECT_EQ(probeRecord(second, kIndexByteSize), (RecordProbe{32, false, kIndexByteSize + 32}));
}

// The description of an error goes on one report line: UTF-8, no line
// break inside, no trailing period.
TEST(ErrorTextTest, IsOneLineOfUtf8WithoutTrailingPeriod) {
  for (int error = 1; error < 120; ++error) {
    std::string text = errorText(error);
    SCOPED_TRACE(std::to_string(error) + ": " + text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), '.');
    EXPECT_NE(text.back(), ' ');
    for (std::size_t i = 0; i < text.size();) {  // well-formed UTF-8
      auto c = static_cast<unsigned char>(text[i]);
      std::size_t more = c < 0x80 ? 0 : c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 ? 1 : 9;
      ASSERT_LE(i + 1 + more, text.size());
      for (std::size_t k = 1; k <= more; ++k) {
        ASSERT_EQ(static_cast<unsigned char>(text[i + k]) & 0xC0, 0x80);
      }
      i += 1 + more;
    }
  }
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

class ProbeWayTest : public BookFileTest, public ::testing::WithParamInterface<ReadWay> {};

// Probes follow one another on the same book, since a failed seek leaves the
// position where the previous probe or the index load put it.
TEST_P(ProbeWayTest, ProbeSequencesGiveTheSameResultsWhicheverWayTheyRead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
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
    SCOPED_TRACE(c.name);
    std::filesystem::path path = write(c.bytes);
    std::vector<IndexSlot> plan;
    for (const Step& step : c.steps) plan.push_back(step.offset);
    BookFile book;
    BookIndex index;
    openBookAs(book, path, way, index, plan);
    for (const Step& step : c.steps) {
      RecordProbe got = probeRecord(book, step.offset);
      EXPECT_EQ(got, step.expected) << "offset " << step.offset << ": got " << describe(got)
                                    << ", want " << describe(step.expected);
    }
    EXPECT_EQ(book.way, way) << "read " << wayName(book.way) << " instead";
  }
}

// Random books and random probes, offsets drawn mostly near the places where
// reading changes: the start, the end of the index, the end of the file.
TEST_P(ProbeWayTest, RandomBooksProbeAsTheLiteralWayDoes) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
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
    std::vector<RecordProbe> reference;
    {
      BookFile book;
      BookIndex index;
      openBookAs(book, path, ReadWay::kBySeek, index, offsets);
      for (IndexSlot o : offsets) reference.push_back(probeRecord(book, o));
    }
    // A plan that the probes stray from halfway: the reads made ahead for
    // it must not answer the probes that come instead.
    std::vector<IndexSlot> stray = offsets;
    for (std::size_t i = stray.size() / 2; i < stray.size(); ++i) stray[i] ^= 64;
    for (const std::vector<IndexSlot>* plan : {&offsets, &stray}) {
      SCOPED_TRACE("size " + std::to_string(size) + (plan == &stray ? ", stray plan" : ""));
      BookFile book;
      BookIndex index;
      openBookAs(book, path, way, index, *plan);
      for (std::size_t i = 0; i < offsets.size(); ++i) {
        RecordProbe got = probeRecord(book, offsets[i]);
        ASSERT_EQ(got, reference[i]) << "offset " << offsets[i] << ": got " << describe(got)
                                     << ", by seek " << describe(reference[i]);
      }
      EXPECT_EQ(book.way, way);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ProbeWayTest, ::testing::ValuesIn(kReadWays), [](const auto& info) {
  std::string name = wayName(info.param);
  std::erase(name, ' ');
  return name;
});

}  // namespace
}  // namespace bookcheck

namespace bookcheck {
namespace {

// A book that another program cuts short, then lengthens, while it is
// checked: each way judges a record against the file as that way read it.
// Planned reads, all made at the first probe, see the file as it was then
// (a record past its end then reads nothing, whatever comes later); the
// others read it at each probe.
TEST_F(BookFileTest, ABookThatChangesBetweenProbesIsJudgedAsEachWayReadIt) {
  const IndexSlot kI = kIndexByteSize;
  struct Case {
    ReadWay way;
    RecordProbe afterCut;   // the record at kI + 32, once the file ends at kI + 40
    RecordProbe afterGrow;  // the record at kI + 150, once it ends at kI + 200
  };
  const RecordProbe cut{8, true, kI + 40};
  const RecordProbe whole{32, false, kI + 64};
  const Case cases[] = {
      {ReadWay::kQueue, whole, {0, true, kI + 150}},
      {ReadWay::kThreads, whole, {0, true, kI + 150}},
      {ReadWay::kPlain, whole, {0, true, kI + 150}},
      {ReadWay::kOneAtATime, cut, {32, false, kI + 182}},
      {ReadWay::kBySeek, cut, {32, false, kI + 182}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wayName(c.way));
    if (!whyNot(c.way).empty()) continue;  // the other ways still run
    std::filesystem::path path = write(makeBook({}, 96));
    std::vector<IndexSlot> plan = {kI, kI + 32, kI + 150};
    BookFile book;
    BookIndex index;
    openBookAs(book, path, c.way, index, plan);
    EXPECT_EQ(probeRecord(book, kI), (RecordProbe{32, false, kI + 32}));
    std::filesystem::resize_file(path, kI + 40);
    EXPECT_EQ(probeRecord(book, kI + 32), c.afterCut);
    std::filesystem::resize_file(path, kI + 200);
    EXPECT_EQ(probeRecord(book, kI + 150), c.afterGrow);
  }
}

}  // namespace
}  // namespace bookcheck
