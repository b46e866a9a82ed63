// The whole check, run in-process with each I/O call made to fail in turn:
// for every book and every kind of fault, once per call that a clean run
// makes. Whatever goes wrong, the run ends, closes what it opened exactly
// once, and prints what the literal seek-and-read way prints under the same
// fault: a transient fault changes nothing, and a read error shows as the
// literal way shows it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "book/book_file.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr IndexSlot kI = kIndexByteSize;
constexpr std::int64_t kLargeSize = kBookScanLimit + (1 << 20);  // past the read-through limit

struct SweepBook {
  const char* name;
  std::string bytes;  // the book, or its start when "size" is larger (zeros follow)
  std::int64_t size;
  bool fifo;      // served through a FIFO by a writer thread
  ReadWay way;    // the way the run reads it
  CallKind uses;  // a clean run must make calls of this kind
};

std::vector<SweepBook> sweepBooks() {
  // A small book: whole records, records cut short, past the end, negative,
  // inside the index.
  std::vector<SlotEntry> small;
  for (int k = 0; k < 24; ++k) {
    IndexSlot offsets[] = {kI + 32 * (k % 3), kI + 80, kI + 100, -2, 64 * k, kI + 200 + k};
    small.push_back({k * 7, offsets[k % 6]});
  }
  // A large sparse book, its records scattered over it.
  std::vector<SlotEntry> large;
  for (int k = 0; k < 30; ++k) {
    large.push_back({k * 11, static_cast<IndexSlot>((std::int64_t{k} * 296011) % kLargeSize)});
  }
  large.push_back({400, static_cast<IndexSlot>(kLargeSize - 10)});
  large.push_back({401, static_cast<IndexSlot>(kLargeSize + 10)});
  large.push_back({402, INT_MIN});
  large.push_back({403, kI});
  std::string fifo = makeBook({{0, kI}, {5, 8}, {9, -2}, {kIndexSlotCount - 1, 16}}, 0);
  std::string smallBytes = makeBook(small, 96);
  std::string largeBytes = makeBook(large, 0);
  auto size = [](const std::string& b) { return static_cast<std::int64_t>(b.size()); };
  return {
      {"SmallReadThrough", smallBytes, size(smallBytes), false, ReadWay::kAuto, CallKind::kRead},
      {"LargeInFlight", largeBytes, kLargeSize, false, ReadWay::kAuto, CallKind::kCompletion},
      {"LargeAdvised", largeBytes, kLargeSize, false, ReadWay::kAdvised, CallKind::kRead},
      {"LargeOneAtATime", largeBytes, kLargeSize, false, ReadWay::kOneAtATime, CallKind::kRead},
      {"StreamBySeek", fifo, size(fifo), true, ReadWay::kAuto, CallKind::kRead},
  };
}

void PrintTo(const SweepBook& book, std::ostream* os) { *os << book.name; }

struct FaultKind {
  Fault fault;
  bool persistent;
};

void PrintTo(const FaultKind& kind, std::ostream* os) {
  *os << faultName(kind.fault) << (kind.persistent ? ", persistent" : "");
}

// Every kind but a read error is transient: the output must not change.
const FaultKind kFaultKinds[] = {
    {Fault::kReadEio, false},          {Fault::kReadEio, true},
    {Fault::kReadEintr, false},        {Fault::kReadEagain, false},
    {Fault::kReadShort, false},        {Fault::kReadShort, true},
    {Fault::kOpenWouldBlock, false},   {Fault::kCloseEio, false},
    {Fault::kWriteEagain, false},      {Fault::kWritePartial, false},
    {Fault::kWritePartial, true},      {Fault::kSetupEnosys, false},
    {Fault::kSetupEperm, false},       {Fault::kSubmitRefused, false},
    {Fault::kSubmitRefused, true},     {Fault::kWaitFails, false},
    {Fault::kWaitFails, true},         {Fault::kCompletionEintr, false},
    {Fault::kCompletionEagain, false}, {Fault::kCompletionEio, false},
    {Fault::kCompletionEio, true},     {Fault::kCompletionEinval, true},
    {Fault::kCompletionReorder, true},
};

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;
  FaultStats stats;

  bool operator==(const Outcome& o) const {
    return out == o.out && err == o.err && status == o.status;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "status " << o.status << ", stdout:\n" << o.out << "stderr:\n" << o.err;
}

// The watchdog: a run that has not ended after this long is a hang, and the
// test program says so and ends.
constexpr unsigned kRunSeconds = 60;
char watchdogText[256] = "";
int watchdogFd = 2;

extern "C" void onWatchdog(int) {
  ::syscall(SYS_write, watchdogFd, watchdogText, std::strlen(watchdogText));
  ::_exit(3);
}

// Serves "bytes" through the FIFO open as "fd" until all is written or
// "stop" is set. The FIFO is open for reading too, so that neither side
// waits for the other and the reader sees the end only once all is written.
void serveFifo(int fd, const std::string& bytes, const std::atomic<bool>* stop) {
  std::size_t at = 0;
  while (at < bytes.size() && !*stop) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 10);
    }
  }
  // Keep the read side open until the reader has what was written.
  while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::close(fd);
}

// Runs the check in "dir", the way "way", with "faults" injected, its two
// streams caught in files.
Outcome runWithFaults(const fs::path& dir, const SweepBook& book, ReadWay way,
                      const std::vector<FaultSpec>& faults, const std::string& what) {
  std::snprintf(watchdogText, sizeof watchdogText, "\nhung: %s\n", what.c_str());
  fs::path outPath = dir / "out";
  fs::path errPath = dir / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int savedOut = ::dup(STDOUT_FILENO);
  int savedErr = ::dup(STDERR_FILENO);
  watchdogFd = savedErr;
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  ::close(out);
  ::close(err);
  fs::path cwd = fs::current_path();
  fs::current_path(dir);

  std::atomic<bool> stop = false;
  std::thread writer;
  if (book.fifo) {
    int fd = ::open(kBookFileName, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) writer = std::thread(serveFifo, fd, book.bytes, &stop);
  }
  ::alarm(kRunSeconds);
  armFaults(faults);
  int status = runCheck(way);
  FaultStats stats = disarmFaults();
  ::alarm(0);
  stop = true;
  if (writer.joinable()) writer.join();

  fs::current_path(cwd);
  ::dup2(savedOut, STDOUT_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedOut);
  ::close(savedErr);
  return {readFile(outPath), readFile(errPath), status, std::move(stats)};
}

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<SweepBook, FaultKind>> {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGALRM, onWatchdog);
  }
};

TEST_P(FaultSweepTest, EveryCallFailingInTurnPrintsWhatTheLiteralWayPrints) {
  const auto& [book, kind] = GetParam();
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  if (book.fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  } else {
    ASSERT_TRUE(writeFile(path, book.bytes));
    fs::resize_file(path, static_cast<std::uintmax_t>(book.size));
  }
  const std::string name = std::string(book.name) + ", " + faultName(kind.fault) +
                           (kind.persistent ? " from call " : " at call ");

  Outcome clean = runWithFaults(dir.path, book, book.way, {}, name + "0");
  Outcome literal = runWithFaults(dir.path, book, ReadWay::kBySeek, {}, "literal, clean");
  ASSERT_EQ(clean, literal) << "a clean run differs from the literal way's";
  ASSERT_GT(clean.stats.count(book.uses), 0) << "the run did not read the way it should";
  EXPECT_EQ(clean.stats.descriptorProblems(), "");

  // A read error may show: then the output is the literal way's when the
  // same fault meets one of its reads, or none.
  std::vector<Outcome> allowed = {clean};
  if (kind.fault == Fault::kReadEio) {
    std::int64_t reads = literal.stats.count(CallKind::kRead);
    for (std::int64_t m = 1; m <= reads; ++m) {
      allowed.push_back(runWithFaults(dir.path, book, ReadWay::kBySeek,
                                      {{kind.fault, m, kind.persistent}}, "literal"));
    }
  }

  const std::int64_t calls = clean.stats.count(callKindOf(kind.fault));
  for (std::int64_t n = 1; n <= calls; ++n) {
    Outcome got = runWithFaults(dir.path, book, book.way, {{kind.fault, n, kind.persistent}},
                                name + std::to_string(n));
    SCOPED_TRACE(name + std::to_string(n));
    EXPECT_EQ(got.stats.descriptorProblems(), "");
    if (kind.fault != Fault::kReadEio) {
      ASSERT_EQ(got, clean);
    } else {
      ASSERT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
          << "not what the literal way prints under this fault:\n"
          << got;
    }
  }
}

std::string sweepName(const ::testing::TestParamInfo<std::tuple<SweepBook, FaultKind>>& info) {
  const auto& [book, kind] = info.param;
  std::string name =
      std::string(book.name) + "_" + faultName(kind.fault) + (kind.persistent ? "_persistent" : "");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Books, FaultSweepTest,
                         ::testing::Combine(::testing::ValuesIn(sweepBooks()),
                                            ::testing::ValuesIn(kFaultKinds)),
                         sweepName);

}  // namespace
}  // namespace bookcheck
