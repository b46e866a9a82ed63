// Runs the built bookcheck on small books in scratch folders and compares its
// standard output, standard error and exit status byte for byte.

#include "check/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "book/format.h"
#include "testing/book_maker.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

// Where the child's standard output and standard error go.
enum class Streams {
  kSeparate,       // one file each
  kMerged,         // both into one file, as with 2>&1
  kOutClosed,      // standard output closed
  kErrClosed,      // standard error closed
  kOutNoReader,    // standard output is a pipe whose reader has gone
  kErrNoReader,    // standard error is a pipe whose reader has gone
  kOutDeviceFull,  // standard output is /dev/full
};

struct RunResult {
  std::string out;  // what reached standard output (or both, when merged)
  std::string err;
  int status = -1;  // exit status, or 128 + signal
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs bookcheck in "dir", with a few arguments that it must ignore.
RunResult runBookcheck(const fs::path& dir, Streams streams) {
  ScratchDir capture;
  fs::path outPath = capture.path / "out";
  fs::path errPath = capture.path / "err";
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int noReader[2];
  if (::pipe2(noReader, O_CLOEXEC) != 0) return {};
  ::close(noReader[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = outFd;
    int err = errFd;
    if (streams == Streams::kMerged) err = outFd;
    if (streams == Streams::kOutNoReader) out = noReader[1];
    if (streams == Streams::kErrNoReader) err = noReader[1];
    if (streams == Streams::kOutDeviceFull) out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (streams == Streams::kOutClosed) ::close(STDOUT_FILENO);
    if (streams == Streams::kErrClosed) ::close(STDERR_FILENO);
    if (::chdir(dir.c_str()) == 0) {
      ::execl(BOOKCHECK_BINARY, "bookcheck", "--help", "book.bin", static_cast<char*>(nullptr));
    }
    ::_exit(127);
  }
  ::close(noReader[1]);
  ::close(outFd);
  ::close(errFd);
  RunResult run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

// What must not change when bookcheck reads a file: its bytes, or for a big
// (sparse) file its size and modification time.
std::string fingerprint(const fs::path& path) {
  if (fs::file_size(path) <= (1 << 20)) return readFile(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "no file";
  return std::to_string(st.st_size) + " bytes, modified " + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

std::string report(IndexSlot slot, int read, bool hitEnd, std::int64_t position) {
  return std::string(hitEnd ? "End of file reached.\n" : "") +
         "Bad index: " + std::to_string(slot) + "\nExpected 32 bytes, read " +
         std::to_string(read) + "\nExpected index: " + std::to_string(slot) +
         " File Pointer: " + std::to_string(position) + "\n";
}

constexpr char kNoIndex[] = "Error, didn't load index.\n";
constexpr char kChecking[] = "Checking indexes...\n";
constexpr char kCorrect[] = "Book is built correctly.\n";
constexpr std::int64_t kOneRecordEnd = kIndexByteSize + 32;

// The book of the worked example: the index and one record, slot 7 naming
// the record and slot 9 naming its second half.
std::string exampleBook() { return makeBook({{7, kIndexByteSize}, {9, kIndexByteSize + 16}}, 32); }
const std::string kExampleReport = report(kIndexByteSize + 16, 16, true, kOneRecordEnd);

struct Case {
  const char* name;
  // Makes "book.bin" in the given folder; null leaves the folder empty.
  std::function<void(const fs::path&)> make;
  std::string out;  // standard output before the verdict
  std::string err;
  std::string verdict;
  int status;
};

std::function<void(const fs::path&)> book(std::string bytes) {
  return [bytes = std::move(bytes)](const fs::path& dir) {
    ASSERT_TRUE(writeFile(dir / kBookFileName, bytes));
  };
}

std::string allSlotsFail(std::string* reports) {
  std::vector<SlotEntry> slots;
  for (int k = 0; k < kIndexSlotCount; ++k) {
    IndexSlot offset = kIndexByteSize + 8 * k;
    slots.push_back({k, offset});
    *reports += report(offset, k < 3 ? 24 - 8 * k : 0, true, k < 3 ? kIndexByteSize + 24 : offset);
  }
  return makeBook(slots, 24);
}

TEST(RunCheckTest, BooksGiveTheirOutputAndStatus) {
  std::string manyReports;
  std::string many = allSlotsFail(&manyReports);
  const Case cases[] = {
      {"worked example", book(exampleBook()), kChecking, kExampleReport,
       "Found 1 errors in book.\n", kExitBadSlots},
      {"whole index, every slot empty", book(makeBook({}, 0)), kChecking, "", kCorrect,
       kExitBuiltCorrectly},
      {"every record whole, some shared or inside the index",
       book(makeBook({{0, 0}, {1, kIndexByteSize}, {2, kIndexByteSize}, {3, 5}}, 32)), kChecking,
       "", kCorrect, kExitBuiltCorrectly},
      {"missing book", nullptr, std::string(kNoIndex) + kChecking, "", kCorrect, kExitIndexShort},
      {"empty book", book(""), std::string(kNoIndex) + kChecking, "", kCorrect, kExitIndexShort},
      {"36 bytes, slot 0 naming a whole record", book(slotBytes(4) + std::string(32, '\xFF')),
       std::string(kNoIndex) + kChecking, "", kCorrect, kExitIndexShort},
      {"10 bytes, slot 0 past the end", book(slotBytes(1 << 20) + std::string(6, '\xFF')),
       std::string(kNoIndex) + kChecking, report(1 << 20, 0, true, 1 << 20),
       "Found 1 errors in book.\n", kExitIndexShort},
      {"negative offsets keep the position of the load or the last probe",
       book(makeBook({{0, -2}, {1, INT_MIN}, {3, kIndexByteSize + 8}, {4, -2}}, 32)), kChecking,
       report(-2, 0, false, kIndexByteSize) + report(INT_MIN, 0, false, kIndexByteSize) +
           report(kIndexByteSize + 8, 24, true, kOneRecordEnd) +
           report(-2, 0, false, kOneRecordEnd),
       "Found 4 errors in book.\n", kExitBadSlots},
      {"every slot failing", book(many), kChecking, manyReports, "Found 65536 errors in book.\n",
       kExitBadSlots},
      {"past 2 GiB: a record cut short there shows its true position",
       [](const fs::path& dir) {
         fs::path path = dir / kBookFileName;
         ASSERT_TRUE(writeFile(path, makeBook({{0, INT_MAX - 31}, {1, INT_MAX}}, 0)));
         fs::resize_file(path, (std::uintmax_t{1} << 31) + 16);  // sparse
       },
       kChecking, report(INT_MAX, 17, true, (std::int64_t{1} << 31) + 16),
       "Found 1 errors in book.\n", kExitBadSlots},
      {"a folder named book.bin",
       [](const fs::path& dir) { fs::create_directory(dir / kBookFileName); },
       std::string(kNoIndex) + kChecking, "", kCorrect, kExitIndexShort},
      {"a FIFO with no writer",
       [](const fs::path& dir) { ASSERT_EQ(::mkfifo((dir / kBookFileName).c_str(), 0600), 0); },
       std::string(kNoIndex) + kChecking, "", kCorrect, kExitIndexShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (c.make) c.make(dir.path);
    std::optional<std::string> before;
    if (fs::is_regular_file(dir.path / kBookFileName))
      before = fingerprint(dir.path / kBookFileName);

    RunResult separate = runBookcheck(dir.path, Streams::kSeparate);
    EXPECT_EQ(separate.out, c.out + c.verdict);
    EXPECT_EQ(separate.err, c.err);
    EXPECT_EQ(separate.status, c.status);

    RunResult merged = runBookcheck(dir.path, Streams::kMerged);
    EXPECT_EQ(merged.out, c.out + c.err + c.verdict);
    EXPECT_EQ(merged.status, c.status);

    // The book is only ever read, and a missing one is not created.
    if (before) {
      EXPECT_EQ(fingerprint(dir.path / kBookFileName), *before);
    } else if (!c.make) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / kBookFileName)));
    }
  }
}

TEST(RunCheckTest, AFailingStreamLeavesTheOtherWholeAndTheStatusAlone) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir.path / kBookFileName, exampleBook()));
  const std::string out = std::string(kChecking) + "Found 1 errors in book.\n";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run = runBookcheck(dir.path, c.streams);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, kExitBadSlots);
  }
}

TEST(RunCheckTest, ADanglingLinkIsAMissingBookAndStaysDangling) {
  ScratchDir dir;
  fs::create_symlink(dir.path / "nowhere.bin", dir.path / kBookFileName);
  RunResult run = runBookcheck(dir.path, Streams::kSeparate);
  EXPECT_EQ(run.out, std::string(kNoIndex) + kChecking + kCorrect);
  EXPECT_EQ(run.status, kExitIndexShort);
  EXPECT_FALSE(fs::exists(dir.path / "nowhere.bin"));
}

}  // namespace
}  // namespace bookcheck
