// The books of the test on a failing file system (read_error_test.cc), run
// in-process with their bad ranges made by the fault layer: wherever the
// suite runs, without FUSE (under qemu-user, under wine), a read error is
// reported as one, every way of reading, and as the model of a run says.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/model.h"
#include "testing/process.h"
#include "testing/read_error_cases.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

// A file that opens as a stream only.
constexpr Fault kStreamOnly = {CallKind::kOpen, Effect::kStreamOnly};

// Returns why the bad ranges of "c" cannot be made here ("" when they can):
// reads are interrupted or would block, and files open as streams only, on
// some platforms.
std::string whyNotHere(const ReadErrorCase& c) {
  if (c.streamOnly && !faultApplies(kStreamOnly)) return "no stream-only file here";
  for (const FailingBytes& b : c.bad) {
    if (b.error != kIoErrorCode && !faultApplies({CallKind::kRead, Effect::kFail, b.error})) {
      return "no such read error here";
    }
  }
  return "";
}

class ReadErrorInProcessTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrorInProcessTest, ReportsReadErrorsAndNothingElseEveryWay) {
  const ReadErrorCase& c = GetParam();
  std::string why = whyNotHere(c);
  if (!why.empty()) GTEST_SKIP() << why;

  std::vector<RangeFault> ranges;
  for (const FailingBytes& b : c.bad) ranges.push_back({b.begin, b.end, b.error, 0});
  ModelBook book{c.bytes, c.streamOnly ? ModelBook::kStreamOnly : ModelBook::kFile};
  book.bytes.resize(static_cast<std::size_t>(c.size), '\0');
  std::vector<FaultSpec> faults;
  if (c.streamOnly) faults.push_back({kStreamOnly, 1, 1});

  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, c.bytes));
  fs::resize_file(path, static_cast<std::uintmax_t>(c.size));

  ModelOutcome model = modelCheck(book, ranges);
  EXPECT_EQ(model.out, c.out + c.verdict);
  EXPECT_EQ(model.err, c.err);
  EXPECT_EQ(model.status, c.status);

  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  for (ReadWay way : kReadWays) {
    SCOPED_TRACE(wayName(way));
    if (!whyNot(way).empty()) continue;
    CheckOutcome got = runCheckWithFaults(way, faults, ranges);
    EXPECT_EQ(got.out, c.out + c.verdict);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.stats.readsAtOffsetOnStream, 0) << "a stream read at an offset";
  }
  fs::current_path(cwd);
}

// The fault layer fails reads with the platform's read error: EIO, or
// ERROR_CRC on Windows.
INSTANTIATE_TEST_SUITE_P(Books, ReadErrorInProcessTest,
                         ::testing::ValuesIn(readErrorCases(kIoErrorCode)),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bookcheck
