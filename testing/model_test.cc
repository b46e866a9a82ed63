// The model of a run against outcomes worked out by hand from README.md and
// doc/design.md, and against the program itself, run in-process on the same
// books.

#include "testing/model.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/expected_texts.h"
#include "testing/fault_io.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr IndexSlot kI = kIndexByteSize;  // 262,144: the first byte past the index

struct ModelCase {
  const char* name;
  ModelBook book;
  std::vector<RangeFault> ranges;
  std::string out;  // with "\n" for the line ending
  std::string err;
  int status;
};

void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// The books of the cases: a regular file, a file opened as a stream only,
// no file.
ModelBook file(std::string bytes) { return {std::move(bytes), ModelBook::kFile}; }
ModelBook streamOnly(std::string bytes) { return {std::move(bytes), ModelBook::kStreamOnly}; }
ModelBook missing() { return {"", ModelBook::kMissing}; }
// A regular file of "size" bytes: "bytes", then zeros.
ModelBook sized(std::string bytes, std::int64_t size) {
  return {std::move(bytes), ModelBook::kFile, size};
}

// The outcomes, worked out by hand. Offsets past the index are 262,144 plus
// the tail offset: 262160 is kI + 16, 262176 is kI + 32, and so on.
std::vector<ModelCase> modelCases() {
  const int io = kIoErrorCode;
  const std::string ioText = "Read error: " + expectedErrorText(io) + "\n";
  const std::string intrText = "Read error: " + expectedErrorText(EINTR) + "\n";
  const std::string oneRecord = makeBook({{0, kI + 32}}, 64);
  return {
      {"TheWorkedExample",
       file(exampleBook()),
       {},
       "Checking indexes...\nFound 1 errors in book.\n",
       "End of file reached.\nBad index: 262160\nExpected 32 bytes, read 16\n"
       "Expected index: 262160 File Pointer: 262176\n",
       1},
      // Slots 3, 20 and, covered in half, 05 00 FF FF = -65531.
      {"ATenByteBook",
       file(std::string("\x03\x00\x00\x00\x14\x00\x00\x00\x05\x00", 10)),
       {},
       "Error, didn't load index.\nChecking indexes...\nFound 3 errors in book.\n",
       "End of file reached.\nBad index: 3\nExpected 32 bytes, read 7\n"
       "Expected index: 3 File Pointer: 10\n"
       "End of file reached.\nBad index: 20\nExpected 32 bytes, read 0\n"
       "Expected index: 20 File Pointer: 20\n"
       "Bad index: -65531\nExpected 32 bytes, read 0\n"
       "Expected index: -65531 File Pointer: 20\n",
       2},
      {"ABookExactlyTheIndexSize",
       file(makeBook({{0, 0}, {1, kI - 31}, {2, kI}}, 0)),
       {},
       "Checking indexes...\nFound 2 errors in book.\n",
       "End of file reached.\nBad index: 262113\nExpected 32 bytes, read 31\n"
       "Expected index: 262113 File Pointer: 262144\n"
       "End of file reached.\nBad index: 262144\nExpected 32 bytes, read 0\n"
       "Expected index: 262144 File Pointer: 262144\n",
       1},
      // A negative slot shows the position that the last read left: first the
      // index load's, then the record's.
      {"NegativeSlotsBeforeAndAfterARecord",
       file(makeBook({{5, -7}, {6, kI}, {7, INT32_MIN}}, 32)),
       {},
       "Checking indexes...\nFound 2 errors in book.\n",
       "Bad index: -7\nExpected 32 bytes, read 0\nExpected index: -7 File Pointer: 262144\n"
       "Bad index: -2147483648\nExpected 32 bytes, read 0\n"
       "Expected index: -2147483648 File Pointer: 262176\n",
       1},
      {"ARecordCutByTheEnd",
       file(makeBook({{0, kI + 20}}, 40)),
       {},
       "Checking indexes...\nFound 1 errors in book.\n",
       "End of file reached.\nBad index: 262164\nExpected 32 bytes, read 20\n"
       "Expected index: 262164 File Pointer: 262184\n",
       1},
      {"AWholeBook",
       file(makeBook({{0, kI}, {1, 0}, {65535, kI + 8}}, 40)),
       {},
       "Checking indexes...\nBook is built correctly.\n",
       "",
       0},
      // The load stops after 2 bytes: slot 0 keeps 00 00 of 00 00 04 00, and
      // reads FF FF above them: -65536. Slot 1 is not loaded.
      {"ABadRangeInTheIndexStopsTheLoadMidSlot",
       file(makeBook({{0, kI}, {1, kI}}, 32)),
       {{2, 100, io, 0}},
       "Error, didn't load index.\nChecking indexes...\nFound 1 errors in book.\n",
       "Bad index: -65536\nExpected 32 bytes, read 0\nExpected index: -65536 File Pointer: 2\n",
       2},
      {"ABadRangeInsideARecord",
       file(makeBook({{0, kI}, {1, kI + 32}}, 64)),
       {{kI + 40, kI + 44, io, 0}},
       "Checking indexes...\nFound 1 errors in book.\n",
       ioText + "Bad index: 262176\nExpected 32 bytes, read 8\n"
                "Expected index: 262176 File Pointer: 262184\n",
       1},
      {"ABadRangeJustBeforeARecord",
       file(oneRecord),
       {{kI, kI + 32, io, 0}},
       "Checking indexes...\nBook is built correctly.\n",
       "",
       0},
      {"ABadRangeAcrossTheStartOfARecord",
       file(oneRecord),
       {{kI + 30, kI + 34, io, 0}},
       "Checking indexes...\nFound 1 errors in book.\n",
       ioText + "Bad index: 262176\nExpected 32 bytes, read 0\n"
                "Expected index: 262176 File Pointer: 262176\n",
       1},
      {"OverlappingRangesTheFirstListedThatHoldsTheByteWins",
       file(oneRecord),
       {{kI + 36, kI + 60, io, 0}, {kI + 36, kI + 50, EINTR, 0}},
       "Checking indexes...\nFound 1 errors in book.\n",
       ioText + "Bad index: 262176\nExpected 32 bytes, read 4\n"
                "Expected index: 262176 File Pointer: 262180\n",
       1},
      {"OverlappingRangesTheFirstBadByteWins",
       file(oneRecord),
       {{kI + 45, kI + 60, io, 0}, {kI + 40, kI + 50, EINTR, 0}},
       "Checking indexes...\nFound 1 errors in book.\n",
       intrText + "Bad index: 262176\nExpected 32 bytes, read 8\n"
                  "Expected index: 262176 File Pointer: 262184\n",
       1},
      {"TransientRangesChangeNothing",
       file(oneRecord),
       {{0, 10, EINTR, 3}, {kI + 40, kI + 44, EAGAIN, 2}},
       "Checking indexes...\nBook is built correctly.\n",
       "",
       0},
      // The range runs past the end: the bytes the file lacks read as its end.
      {"BadBytesPastTheEndAreNotRead",
       file(makeBook({{0, kI + 48}, {1, kI + 64}}, 64)),
       {{kI + 60, kI + 100, io, 0}},
       "Checking indexes...\nFound 2 errors in book.\n",
       ioText + "Bad index: 262192\nExpected 32 bytes, read 12\n"
                "Expected index: 262192 File Pointer: 262204\n"
                "End of file reached.\nBad index: 262208\nExpected 32 bytes, read 0\n"
                "Expected index: 262208 File Pointer: 262208\n",
       1},
      // No record of a stream-only book is read: bad bytes among them
      // change nothing.
      {"AStreamOnlyBook",
       streamOnly(makeBook({{0, kI}, {3, 8}, {9, -2}}, 64)),
       {{kI, kI + 64, io, 0}},
       "Checking indexes...\nFound 3 errors in book.\n",
       "Bad index: 262144\nExpected 32 bytes, read 0\nExpected index: 262144 File Pointer: -1\n"
       "Bad index: 8\nExpected 32 bytes, read 0\nExpected index: 8 File Pointer: -1\n"
       "Bad index: -2\nExpected 32 bytes, read 0\nExpected index: -2 File Pointer: -1\n",
       1},
      // Its index is read as any file's: a bad byte stops the load. It
      // stops after 14 bytes: slot 3 keeps 08 00 of 08 00 00 00 and reads
      // FF FF above them, -65528; slot 9 is not loaded.
      {"AStreamOnlyBookWithABadIndex",
       streamOnly(makeBook({{0, kI}, {3, 8}, {9, -2}}, 64)),
       {{14, 30, io, 0}},
       "Error, didn't load index.\nChecking indexes...\nFound 2 errors in book.\n",
       "Bad index: 262144\nExpected 32 bytes, read 0\nExpected index: 262144 File Pointer: -1\n"
       "Bad index: -65528\nExpected 32 bytes, read 0\nExpected index: -65528 File Pointer: -1\n",
       2},
      {"AShortStreamOnlyBook",
       streamOnly(std::string("\x05\x00\x00\x00", 4)),
       {},
       "Error, didn't load index.\nChecking indexes...\nFound 1 errors in book.\n",
       "Bad index: 5\nExpected 32 bytes, read 0\nExpected index: 5 File Pointer: -1\n",
       2},
      {"AMissingBook",
       missing(),
       {},
       "Error, didn't load index.\nChecking indexes...\nBook is built correctly.\n",
       "",
       2},
      {"AnEmptyBook",
       file(""),
       {},
       "Error, didn't load index.\nChecking indexes...\nBook is built correctly.\n",
       "",
       2},
      // 3 MiB, of which only the index is held: zeros follow.
      {"ABookLargerThanItsBytes",
       sized(makeBook({{0, kI + 100}, {1, 3145718}, {2, 3145728}}, 0), 3145728),
       {},
       "Checking indexes...\nFound 2 errors in book.\n",
       "End of file reached.\nBad index: 3145718\nExpected 32 bytes, read 10\n"
       "Expected index: 3145718 File Pointer: 3145728\n"
       "End of file reached.\nBad index: 3145728\nExpected 32 bytes, read 0\n"
       "Expected index: 3145728 File Pointer: 3145728\n",
       1},
      // Slot 0 holds 16, slot 1 is empty, and the zeros past the 8 bytes
      // held make every other slot name the record at 0.
      {"AnIndexOfZerosPastTheBytesHeld",
       sized(std::string("\x10\x00\x00\x00\xFF\xFF\xFF\xFF", 8), kI + 64),
       {},
       "Checking indexes...\nBook is built correctly.\n",
       "",
       0},
  };
}

class ModelTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelTest, GivesTheOutcomeWorkedOutByHand) {
  const ModelCase& c = GetParam();
  ModelOutcome got = modelCheck(c.book, c.ranges);
  EXPECT_EQ(got.out, lines(c.out));
  EXPECT_EQ(got.err, lines(c.err));
  EXPECT_EQ(got.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(Books, ModelTest, ::testing::ValuesIn(modelCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The judge of a run on a book that changed size while it was read: each
// record may read what one of the sizes held of it, each on its own, and
// the reports, positions, verdict and status must follow from those reads.
// The book: slots 0 and 1 name the same record, 40 bytes past the index;
// slot 2 is negative, so its report shows the position the record's read
// left; slot 3 names the first record, whole at every size.
TEST(ModelJudgeTest, TakesWhatSomeSizeGivesEachRecord) {
  const std::string bytes = makeBook({{0, kI + 40}, {1, kI + 40}, {2, -5}, {3, kI}}, 0);
  const std::vector<std::int64_t> sizes = {kI + 72, kI + 50};  // whole, then 10 bytes
  auto run = [](const std::string& err, int errors, int status = 1) {
    CheckOutcome got;
    got.out = kChecking + (errors == 0 ? kCorrect : found(errors));
    got.err = err;
    got.status = status;
    return got;
  };
  const std::string short0 = report(kI + 40, 10, true, kI + 50);
  const std::string negAfterShort = report(-5, 0, false, kI + 50);
  const std::string negAfterWhole = report(-5, 0, false, kI + 72);
  struct {
    const char* name;
    CheckOutcome got;
    bool fits;
  } cases[] = {
      {"both whole", run(negAfterWhole, 1), true},
      {"the first short", run(short0 + negAfterWhole, 2), true},
      {"the second short", run(short0 + negAfterShort, 2), true},
      {"both short", run(short0 + short0 + negAfterShort, 3), true},
      {"both whole, the position of a short one", run(negAfterShort, 1), false},
      {"a read no size gives", run(report(kI + 40, 11, true, kI + 51) + negAfterShort, 2), false},
      {"a read error", run(report(kI + 40, 10, false, kI + 50, kIoErrorCode) + negAfterShort, 2),
       false},
      {"an error too few in the verdict", run(short0 + negAfterShort, 1), false},
      {"the status of a correct book", run(short0 + negAfterShort, 2, 0), false},
      {"a line too many", run(negAfterWhole + lines("\n"), 1), false},
      {"the negative slot left out", run(short0, 1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem = modelJudgeSizes({bytes, ModelBook::kFile}, sizes, c.got);
    EXPECT_EQ(problem.empty(), c.fits) << problem;
  }
  // At one size, only what the model says fits.
  const ModelBook atOpen{bytes, ModelBook::kFile, kI + 50};
  ModelOutcome want = modelCheck(atOpen, {});
  EXPECT_EQ(modelJudgeSizes(atOpen, {kI + 50}, {want.out, want.err, want.status, {}}), "");
  EXPECT_NE(modelJudgeSizes(atOpen, {kI + 72}, {want.out, want.err, want.status, {}}), "");
}

// A read that meets the book being cut may stop at the start of a page
// within its record, where that lies between two of the sizes; nowhere
// else that no size gives. The record crosses the start of a page, 12
// bytes before it.
TEST(ModelJudgeTest, AReadMeetingTheCutMayStopAtAPage) {
  constexpr std::int64_t kPageStart = kI + 4096;
  const std::string bytes = makeBook({{0, static_cast<int>(kPageStart - 12)}}, 0);
  auto run = [](std::int64_t read) {
    CheckOutcome got;
    got.out = kChecking + found(1);
    got.err = report(kPageStart - 12, read, true, kPageStart - 12 + read);
    got.status = 1;
    return got;
  };
  struct {
    const char* name;
    std::vector<std::int64_t> sizes;
    std::int64_t read;
    bool fits;
  } cases[] = {
      {"cut past the page, stopped at it", {kPageStart + 4096, kI}, 12, true},
      {"cut past the page, a byte further", {kPageStart + 4096, kI}, 13, false},
      {"cut past the page, a byte short", {kPageStart + 4096, kI}, 11, false},
      {"cut after the page start, stopped there", {kPageStart + 4096, kPageStart + 10}, 12, false},
      {"what the smaller size gives", {kPageStart + 4096, kPageStart + 10}, 22, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem = modelJudgeSizes({bytes, ModelBook::kFile}, c.sizes, run(c.read));
    EXPECT_EQ(problem.empty(), c.fits) << problem;
  }
}

// A short index is judged as modelCheck loads it: its verdict follows the
// load error, with status 2.
TEST(ModelJudgeTest, AShortIndexIsLoadedAsTheModelLoadsIt) {
  const ModelBook book{std::string("\x03\x00\x00\x00\x14\x00\x00\x00", 8), ModelBook::kFile};
  ModelOutcome want = modelCheck(book, {});
  ASSERT_EQ(want.status, 2);
  EXPECT_EQ(modelJudgeSizes(book, {8}, {want.out, want.err, want.status, {}}), "");
  EXPECT_NE(modelJudgeSizes(book, {8}, {want.out, want.err, 1, {}}), "");
  // Grown to 64 bytes after the load, both records may read whole: then
  // the verdict must say so.
  CheckOutcome grown{kNoIndex + kChecking + kCorrect, "", 2, {}};
  EXPECT_EQ(modelJudgeSizes(book, {8, 64}, grown), "");
  EXPECT_NE(modelJudgeSizes(book, {8, 64}, {want.out, "", 2, {}}), "");
}

// The two overlapping-range cases tell the errors apart only by their texts.
TEST(ModelTest, TheTwoErrorsOfTheOverlappingRangesReadDifferently) {
  EXPECT_NE(expectedErrorText(kIoErrorCode), expectedErrorText(EINTR));
}

// Whether the platform fails reads with the errors of "ranges": EINTR and
// EAGAIN exist only where reads can be interrupted or would block.
bool rangesApply(const std::vector<RangeFault>& ranges) {
  for (const RangeFault& r : ranges) {
    if (r.error != kIoErrorCode && !faultApplies({CallKind::kRead, Effect::kFail, r.error})) {
      return false;
    }
  }
  return true;
}

// Runs the check in "dir" the way "way" with "faults" and "ranges" armed.
CheckOutcome runIn(const fs::path& dir, ReadWay way, const std::vector<FaultSpec>& faults,
                   const std::vector<RangeFault>& ranges) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  CheckOutcome got = runCheckWithFaults(way, faults, ranges);
  fs::current_path(cwd);
  return got;
}

// The program, run in-process, prints what the model says on each book of
// the table and on a few more, every way of reading. A stream-only book is
// a file opened as a stream only, with its bad ranges.
TEST(ModelCrossCheckTest, TheProgramPrintsWhatTheModelSaysEveryWay) {
  constexpr std::int64_t kMiB = 1 << 20;
  struct Book {
    std::string name;
    ModelBook book;
    std::vector<RangeFault> ranges;
  };
  std::vector<Book> books;
  for (const ModelCase& c : modelCases()) books.push_back({c.name, c.book, c.ranges});
  // Too large to read through: records near and past its end, at the
  // largest offset, inside the index, and one slot that a bad range keeps
  // out of the index.
  std::string large = makeBook({{0, 9 * kMiB - 16},
                                {1, 4 * kMiB},
                                {2, 8 * kMiB + 4},
                                {3, -3},
                                {4, 9 * kMiB},
                                {5, kI + 8},
                                {6, INT32_MAX},
                                {7, 100},
                                {300, 5 * kMiB}},
                               0);
  large.resize(9 * kMiB, '\x5A');
  const int io = kIoErrorCode;
  books.push_back({"ALargeBook", file(large), {{8 * kMiB + 8, 8 * kMiB + 12, io, 0}}});
  books.push_back({"ALargeBookWithABadIndexAndOverlappingRanges",
                   file(large),
                   {{1100, 1110, io, 0},
                    {8 * kMiB + 10, 8 * kMiB + 40, EINTR, 0},
                    {8 * kMiB + 6, 8 * kMiB + 20, EAGAIN, 0},
                    {9 * kMiB - 4, 9 * kMiB + 100, io, 0}}});
  books.push_back({"AnIndexInterruptedEveryTime",
                   file(makeBook({{0, kI}, {200, kI + 8}}, 32)),
                   {{500, 600, EINTR, 0}}});
  for (const Book& c : books) {
    SCOPED_TRACE(c.name);
    if (!rangesApply(c.ranges)) continue;
    std::vector<FaultSpec> faults;
    std::vector<RangeFault> ranges = c.ranges;
    if (c.book.kind == ModelBook::kStreamOnly) {
      const Fault streamOnly = {CallKind::kOpen, Effect::kStreamOnly};
      if (!faultApplies(streamOnly)) continue;
      faults.push_back({streamOnly, 1, 1});
    }
    ModelOutcome want = modelCheck(c.book, ranges);
    ScratchDir dir;
    if (c.book.kind != ModelBook::kMissing) {
      ASSERT_TRUE(writeFile(dir.path / kBookFileName, c.book.bytes));
      if (c.book.size >= 0) fs::resize_file(dir.path / kBookFileName, c.book.size);
    }
    for (ReadWay way : kReadWays) {
      SCOPED_TRACE(wayName(way));
      if (!whyNot(way).empty()) continue;
      CheckOutcome got = runIn(dir.path, way, faults, ranges);
      EXPECT_EQ(got.out, want.out);
      EXPECT_EQ(got.err, want.err);
      EXPECT_EQ(got.status, want.status);
    }
  }
}

// A run given an index to load into, as the fuzzer gives every run the
// same one, prints what the model says and what a run with an index of its
// own prints, whatever the run before it left there: books whose slots all
// over the index fail, then books that load less of the index or none of
// it, or one cut short by a bad byte, each right after one of them.
TEST(ModelCrossCheckTest, ARunIntoAReusedIndexIsJudgedAsIfRunAlone) {
  std::vector<SlotEntry> spread;
  for (int k = 0; k < kIndexSlotCount; k += 1009) spread.push_back({k, kI + 40});
  const ModelBook manySlots = file(makeBook(spread, 64));
  struct Run {
    const char* name;
    ModelBook book;
    std::vector<RangeFault> ranges;
    int firstSlot;  // what slot 0 of the index holds after the run
  };
  const Run runs[] = {
      {"ManySlots", manySlots, {}, kI + 40},
      {"ATenByteBook", file(std::string("\x03\x00\x00\x00\x14\x00\x00\x00\x05\x00", 10)), {}, 3},
      {"ManySlotsAgain", manySlots, {}, kI + 40},
      {"AMissingBook", missing(), {}, kEmptySlot},
      {"ManySlotsOnceMore", manySlots, {}, kI + 40},
      {"AStreamOnlyBookWithABadIndex",
       streamOnly(makeBook({{0, kI}, {3, 8}, {9, -2}}, 64)),
       {{14, 30, kIoErrorCode, 0}},
       kI},
      {"ManySlotsWithABadIndex", manySlots, {{4 * 9000, 4 * 9000 + 2, kIoErrorCode, 0}}, kI + 40},
      {"TheWorkedExample", file(exampleBook()), {}, kEmptySlot},
  };
  const Fault streamOnlyOpen = {CallKind::kOpen, Effect::kStreamOnly};
  auto index = std::make_unique<BookIndex>();
  for (ReadWay way : kReadWays) {
    SCOPED_TRACE(wayName(way));
    if (!whyNot(way).empty()) continue;
    for (const Run& r : runs) {
      SCOPED_TRACE(r.name);
      std::vector<FaultSpec> faults;
      if (r.book.kind == ModelBook::kStreamOnly) {
        if (!faultApplies(streamOnlyOpen)) continue;
        faults.push_back({streamOnlyOpen, 1, 1});
      }
      ScratchDir dir;
      if (r.book.kind != ModelBook::kMissing) {
        ASSERT_TRUE(writeFile(dir.path / kBookFileName, r.book.bytes));
      }
      fs::path cwd = fs::current_path();
      fs::current_path(dir.path);
      CheckOutcome reused = runCheckWithFaults(way, faults, r.ranges, index.get());
      CheckOutcome alone = runCheckWithFaults(way, faults, r.ranges);
      fs::current_path(cwd);
      ModelOutcome want = modelCheck(r.book, r.ranges);
      EXPECT_EQ(reused.out, want.out);
      EXPECT_EQ(reused.err, want.err);
      EXPECT_EQ(reused.status, want.status);
      EXPECT_EQ(reused, alone);
      EXPECT_EQ((*index)[0], r.firstSlot) << "the run did not load into the index given";
    }
  }
}

}  // namespace
}  // namespace bookcheck
