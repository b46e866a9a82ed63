// Runs the built bookcheck on small books in scratch folders and compares its
// standard output, standard error and exit status byte for byte.

#include "check/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

const fs::path kProgram = BOOKCHECK_BINARY;

// What must not change when bookcheck reads a file: its bytes, or for a big
// (sparse) file its size and modification time.
std::string fingerprint(const fs::path& path) {
  std::error_code ec;
  if (fs::file_size(path, ec) <= (1 << 20)) return readFile(path);
  return std::to_string(fs::file_size(path, ec)) + " bytes, modified " +
         std::to_string(
             static_cast<long long>(fs::last_write_time(path, ec).time_since_epoch().count()));
}

constexpr std::int64_t kOneRecordEnd = kIndexByteSize + 32;

const std::string kExampleReport = report(kIndexByteSize + 16, 16, true, kOneRecordEnd);

// Makes "book.bin" in the given folder. Returns "" when it did, or why the
// book cannot exist on this platform.
using MakeBook = std::function<std::string(const fs::path&)>;

struct Case {
  const char* name;
  MakeBook make;    // null leaves the folder empty
  std::string out;  // standard output before the verdict
  std::string err;
  std::string verdict;
  int status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

MakeBook book(std::string bytes) {
  return [bytes = std::move(bytes)](const fs::path& dir) {
    return writeFile(dir / kBookFileName, bytes) ? "" : "cannot write the book";
  };
}

// Returns a book whose first "count" slots fail, adding their reports to
// "reports".
std::string firstSlotsFail(int count, std::string* reports) {
  std::vector<SlotEntry> slots;
  for (int k = 0; k < count; ++k) {
    IndexSlot offset = kIndexByteSize + 8 * k;
    slots.push_back({k, offset});
    *reports += report(offset, k < 3 ? 24 - 8 * k : 0, true, k < 3 ? kIndexByteSize + 24 : offset);
  }
  return makeBook(slots, 24);
}

std::vector<Case> cases() {
  std::string manyReports;
  std::string many = firstSlotsFail(kIndexSlotCount, &manyReports);
  return {
      {"WorkedExample", book(exampleBook()), kChecking, kExampleReport, found(1), kExitBadSlots},
      {"WholeIndexEverySlotEmpty", book(makeBook({}, 0)), kChecking, "", kCorrect,
       kExitBuiltCorrectly},
      {"EveryRecordWholeSomeSharedOrInsideTheIndex",
       book(makeBook({{0, 0}, {1, kIndexByteSize}, {2, kIndexByteSize}, {3, 5}}, 32)), kChecking,
       "", kCorrect, kExitBuiltCorrectly},
      {"MissingBook", nullptr, kNoIndex + kChecking, "", kCorrect, kExitIndexShort},
      {"EmptyBook", book(""), kNoIndex + kChecking, "", kCorrect, kExitIndexShort},
      {"ThirtySixBytesSlotZeroNamingAWholeRecord", book(slotBytes(4) + std::string(32, '\xFF')),
       kNoIndex + kChecking, "", kCorrect, kExitIndexShort},
      {"TenBytesSlotZeroPastTheEnd", book(slotBytes(1 << 20) + std::string(6, '\xFF')),
       kNoIndex + kChecking, report(1 << 20, 0, true, 1 << 20), found(1), kExitIndexShort},
      {"NegativeOffsetsKeepThePositionOfTheLoadOrTheLastProbe",
       book(makeBook({{0, -2}, {1, INT_MIN}, {3, kIndexByteSize + 8}, {4, -2}}, 32)), kChecking,
       report(-2, 0, false, kIndexByteSize) + report(INT_MIN, 0, false, kIndexByteSize) +
           report(kIndexByteSize + 8, 24, true, kOneRecordEnd) +
           report(-2, 0, false, kOneRecordEnd),
       found(4), kExitBadSlots},
      {"EverySlotFailing", book(many), kChecking, manyReports, found(65536), kExitBadSlots},
      {"PastTwoGiBARecordCutShortShowsItsTruePosition",
       [](const fs::path& dir) -> std::string {
         fs::path path = dir / kBookFileName;
         if (!writeFile(path, makeBook({{0, INT_MAX - 31}, {1, INT_MAX}}, 0))) return "no book";
         std::error_code ec;
         fs::resize_file(path, (std::uintmax_t{1} << 31) + 16, ec);  // sparse
         return ec ? "cannot make a 2 GiB file here: " + ec.message() : "";
       },
       kChecking, report(INT_MAX, 17, true, (std::int64_t{1} << 31) + 16), found(1), kExitBadSlots},
      {"AFolderNamedBookBin",
       [](const fs::path& dir) -> std::string {
         fs::create_directory(dir / kBookFileName);
         return "";
       },
       kNoIndex + kChecking, "", kCorrect, kExitIndexShort},
      {"AFifoWithNoWriter",
       [](const fs::path& dir) -> std::string {
         return makeFifo(dir / kBookFileName) ? "" : "this platform has no named pipes";
       },
       kNoIndex + kChecking, "", kCorrect, kExitIndexShort},
  };
}

class BookRunTest : public ::testing::TestWithParam<Case> {};

TEST_P(BookRunTest, GivesItsOutputAndStatus) {
  const Case& c = GetParam();
  ScratchDir dir;
  if (c.make) {
    std::string why = c.make(dir.path);
    if (!why.empty()) GTEST_SKIP() << why;
  }
  std::optional<std::string> before;
  if (fs::is_regular_file(dir.path / kBookFileName)) before = fingerprint(dir.path / kBookFileName);

  RunResult separate = runProgram(kProgram, dir.path, Streams::kSeparate);
  EXPECT_EQ(separate.out, c.out + c.verdict);
  EXPECT_EQ(separate.err, c.err);
  EXPECT_EQ(separate.status, c.status);

  RunResult merged = runProgram(kProgram, dir.path, Streams::kMerged);
  EXPECT_EQ(merged.out, c.out + c.err + c.verdict);
  EXPECT_EQ(merged.status, c.status);

  // Streams handed over non-blocking (as a libuv program hands them) into a
  // pipe read slowly: a full pipe is waited for, and no byte is lost.
  if (canArrange(Streams::kMergedSlowPipe)) {
    RunResult slow = runProgram(kProgram, dir.path, Streams::kMergedSlowPipe);
    EXPECT_EQ(slow.out.size(), (c.out + c.err + c.verdict).size());
    EXPECT_TRUE(slow.out == c.out + c.err + c.verdict);
    EXPECT_EQ(slow.status, c.status);
  }

  // The book is only ever read, and a missing one is not created.
  if (before) {
    EXPECT_EQ(fingerprint(dir.path / kBookFileName), *before);
  } else if (!c.make) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / kBookFileName)));
  }
}

INSTANTIATE_TEST_SUITE_P(Books, BookRunTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunCheckTest, AFailingStreamLeavesTheOtherWholeAndTheStatusAlone) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir.path / kBookFileName, exampleBook()));
  const std::string out = kChecking + found(1);
  struct Case {
    Streams streams;
    const char* name;
    std::string out, err;
  };
  const Case cases[] = {
      {Streams::kOutClosed, "stdout closed", "", kExampleReport},
      {Streams::kOutNoReader, "stdout without reader", "", kExampleReport},
      {Streams::kOutDeviceFull, "stdout on a full device", "", kExampleReport},
      {Streams::kErrClosed, "stderr closed", out, ""},
      {Streams::kErrNoReader, "stderr without reader", out, ""},
      // The book then opens on descriptor 0, and is checked all the same.
      {Streams::kInClosed, "stdin closed", out, kExampleReport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!canArrange(c.streams)) {
      std::cout << "[ SKIPPED  ] " << c.name << ": cannot be arranged on this platform\n";
      continue;
    }
    RunResult run = runProgram(kProgram, dir.path, c.streams);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, kExitBadSlots);
  }
}

// Streams handed over non-blocking into a pipe (PIPE_NOWAIT on Windows)
// whose reader reads nothing for seconds while thousands of reports are
// written, far more than the pipe holds, then reads all: the full pipe is
// waited for as long as its reader stays, and every byte arrives, in order.
TEST(RunCheckTest, AReaderThatStallsForSecondsGetsEveryByte) {
  if (!canArrange(Streams::kMergedStalledPipe)) GTEST_SKIP() << "no non-blocking pipes here";
  constexpr int kFailing = 4000;
  ScratchDir dir;
  std::string reports;
  ASSERT_TRUE(writeFile(dir.path / kBookFileName, firstSlotsFail(kFailing, &reports)));
  const std::string expected = kChecking + reports + found(kFailing);
  auto started = std::chrono::steady_clock::now();
  RunResult run = runProgram(kProgram, dir.path, Streams::kMergedStalledPipe);
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, kPipeStall);  // the reader did stall
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.out.size(), expected.size());
  EXPECT_TRUE(run.out == expected);
  EXPECT_EQ(run.status, kExitBadSlots);
}

TEST(RunCheckTest, ADanglingLinkIsAMissingBookAndStaysDangling) {
  ScratchDir dir;
  std::error_code ec;
  fs::create_symlink(dir.path / "nowhere.bin", dir.path / kBookFileName, ec);
  if (ec) GTEST_SKIP() << "cannot make a symbolic link here: " << ec.message();
  RunResult run = runProgram(kProgram, dir.path, Streams::kSeparate);
  EXPECT_EQ(run.out, kNoIndex + kChecking + kCorrect);
  EXPECT_EQ(run.status, kExitIndexShort);
  EXPECT_FALSE(fs::exists(dir.path / "nowhere.bin"));
}

// A FIFO whose writer is slower than the reader: the index must still load
// whole. Seeks on a pipe fail, so the occupied slot reads nothing at no
// position.
TEST(RunCheckTest, AFifoIsReadWholeWhenItsWriterIsSlow) {
  ScratchDir dir;
  fs::path fifo = dir.path / kBookFileName;
  if (!makeFifo(fifo)) GTEST_SKIP() << "this platform has no named pipes";
  FifoServer writer;
  ASSERT_TRUE(serveFifo(fifo, makeBook({{3, kIndexByteSize}}, 0), &writer, 40000,
                        std::chrono::milliseconds(20)));
  RunResult run = runProgram(kProgram, dir.path, Streams::kSeparate);
  stopFifo(&writer);
  EXPECT_EQ(run.out, kChecking + found(1));
  EXPECT_EQ(run.err, report(kIndexByteSize, 0, false, -1));
  EXPECT_EQ(run.status, kExitBadSlots);
}

}  // namespace
}  // namespace bookcheck
