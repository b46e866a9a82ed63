// bookcheck against a file system whose reads fail on purpose, on every way
// the reader fetches bytes: the index load, reads in flight and their
// fallback, one read at a time, on a small book and on a large one.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "book/book_file.h"
#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/faulty_fs.h"
#include "testing/process.h"
#include "testing/read_error_cases.h"
#include "testing/require.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLarge = 64 * kMiB;  // a large, sparse book
constexpr IndexSlot kI = kIndexByteSize;

class FaultyBookTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(FaultyBookTest, ReportsReadErrorsAndNothingElse) {
  const ReadErrorCase& c = GetParam();
  std::vector<BadRange> bad;
  for (const FailingBytes& b : c.bad) bad.push_back({b.begin, b.end, b.error});
  std::string why;
  std::unique_ptr<FaultyFs> fs = mountFaultyFs(c.bytes, c.size, bad, &why, c.streamOnly);
  BOOKCHECK_SKIP_IF("fuse", fs ? "" : why);

  struct Way {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
  };
  std::vector<Way> ways = {{"as it is", BOOKCHECK_BINARY, {}}};
  // Where there is no no_uring wrapper, bookcheck reads without io_uring
  // anyway.
  if (!std::string(NO_URING_BINARY).empty()) {
    ways.push_back({"with io_uring refused", NO_URING_BINARY, {BOOKCHECK_BINARY}});
  }
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    RunResult run = runProgram(way.program, fs->mountPoint.path, Streams::kSeparate, way.args);
    EXPECT_EQ(run.out, c.out + c.verdict);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
    RunResult merged = runProgram(way.program, fs->mountPoint.path, Streams::kMerged, way.args);
    EXPECT_EQ(merged.out, c.out + c.err + c.verdict);
  }
}

// FUSE serves Linux alone, where a failing read is EIO.
INSTANTIATE_TEST_SUITE_P(Books, FaultyBookTest, ::testing::ValuesIn(readErrorCases(EIO)),
                         [](const auto& info) { return std::string(info.param.name); });

// A file that opens as a stream only is probed as a FIFO is, whichever way
// it would otherwise be read: every seek fails, nothing is read at an
// offset, and the position is unknown.
TEST(StreamOnlyBookTest, IsProbedAsAStreamEveryWay) {
  std::string bytes = makeBook({{0, kI}, {3, 8}, {9, -2}, {70, kI + 40}}, 64);
  struct Book {
    const char* name;
    std::int64_t size;
  };
  for (Book book :
       {Book{"small", static_cast<std::int64_t>(bytes.size())}, Book{"large", kLarge}}) {
    SCOPED_TRACE(book.name);
    std::string why;
    std::unique_ptr<FaultyFs> fs = mountFaultyFs(bytes, book.size, {}, &why, true);
    BOOKCHECK_SKIP_IF("fuse", fs ? "" : why);
    std::string err;
    for (IndexSlot slot : {kI, 8, -2, kI + 40}) err += report(slot, 0, false, -1);
    RunResult run = runProgram(BOOKCHECK_BINARY, fs->mountPoint.path, Streams::kSeparate);
    EXPECT_EQ(run.out, kChecking + found(4));
    EXPECT_EQ(run.err, err);
  }
}

// Every way of reading gives the literal seek-and-read's probes on a large
// book with bad ranges.
TEST(FaultyBookReaderTest, EveryReaderGivesTheProbesOfTheLiteralWay) {
  std::string bytes = makeBook({}, 4096);
  std::vector<BadRange> bad = {{kI + 100, kI + 110},
                               {kI + 150, kI + 151, EINTR},
                               {20 * kMiB, 20 * kMiB + 32},
                               {30 * kMiB + 16, 30 * kMiB + 100}};
  std::string why;
  std::unique_ptr<FaultyFs> fs = mountFaultyFs(bytes, kLarge, bad, &why);
  BOOKCHECK_SKIP_IF("fuse", fs ? "" : why);
  fs::path path = fs->mountPoint.path / kBookFileName;
  const std::vector<IndexSlot> offsets = {
      kI,        kI + 80,        kI + 100,  -2,          20 * kMiB - 8, 20 * kMiB, 20 * kMiB + 31,
      30 * kMiB, 30 * kMiB + 4,  10 * kMiB, kLarge - 16, kLarge,        0,         kI + 104,
      kI + 140,  30 * kMiB + 200};
  std::vector<RecordProbe> reference;
  {
    BookFile book;
    BookIndex index;
    openBookAs(book, path, ReadWay::kBySeek, index, offsets);
    for (IndexSlot o : offsets) reference.push_back(probeRecord(book, o));
  }
  EXPECT_EQ(reference[2], (RecordProbe{0, false, kI + 100, EIO}));
  EXPECT_EQ(reference[6], (RecordProbe{0, false, 20 * kMiB + 31, EIO}));
  EXPECT_EQ(reference[8], (RecordProbe{12, false, 30 * kMiB + 16, EIO}));
  EXPECT_EQ(reference[14], (RecordProbe{10, false, kI + 150, EINTR}));
  for (ReadWay way : kReadWays) {
    SCOPED_TRACE(wayName(way));
    if (!whyNot(way).empty()) continue;  // the other ways still run
    BookFile book;
    BookIndex index;
    openBookAs(book, path, way, index, offsets);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
      RecordProbe got = probeRecord(book, offsets[i]);
      EXPECT_EQ(got, reference[i]) << "offset " << offsets[i] << ": got " << describe(got)
                                   << ", by seek " << describe(reference[i]);
    }
  }
}

}  // namespace
}  // namespace bookcheck
