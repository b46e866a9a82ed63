// The whole check, run in-process with each I/O call made to fail in turn:
// for every book and every kind of fault, once per call that a clean run
// makes. Whatever goes wrong, the run ends, closes what it opened exactly
// once, and prints what the literal seek-and-read way prints under the same
// fault: a transient fault changes nothing, and a read error shows as the
// literal way shows it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "book/book_file.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"
#include "testing/require.h"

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

// Ends the test program, saying which run hung, if a run takes longer than
// this: a hang is a failure, never a wait.
constexpr std::chrono::seconds kRunLimit{60};

struct Watchdog {
  Watchdog(std::string what, CapturedStreams* streams)
      : thread([this, what = std::move(what), streams] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!ended.wait_for(lock, kRunLimit, [this] { return done; })) {
            streams->restore();
            std::fprintf(stderr, "\nhung: %s\n", what.c_str());
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    ended.notify_one();
    thread.join();
  }
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::thread thread;
};

// Runs the check in "dir", the way "way", with "faults" injected, its two
// streams caught in files.
Outcome runWithFaults(const fs::path& dir, const SweepBook& book, ReadWay way,
                      const std::vector<FaultSpec>& faults, const std::string& what) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  FifoServer fifo;
  if (book.fifo) serveFifo(kBookFileName, book.bytes, &fifo);
  int status;
  FaultStats stats;
  {
    CapturedStreams streams(dir / "out", dir / "err");
    Watchdog watchdog(what, &streams);
    armFaults(faults);
    status = runCheck(way);
    stats = disarmFaults();
  }
  stopFifo(&fifo);
  fs::current_path(cwd);
  return {readFile(dir / "out"), readFile(dir / "err"), status, std::move(stats)};
}

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<SweepBook, FaultKind>> {
 protected:
  static void SetUpTestSuite() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader may leave early
#endif
  }
};

TEST_P(FaultSweepTest, EveryCallFailingInTurnPrintsWhatTheLiteralWayPrints) {
  const auto& [book, kind] = GetParam();
  if (!faultApplies(kind.fault)) GTEST_SKIP() << "no such fault on this platform";
  if (book.uses == CallKind::kCompletion) {
    BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kInFlight));
  }
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  if (book.fifo) {
    if (!makeFifo(path)) GTEST_SKIP() << "this platform has no named pipes";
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
    EXPECT_EQ(got.stats.leftInFlight, 0) << "a queue torn down under its reads";
    if (kind.fault != Fault::kReadEio) {
      ASSERT_EQ(got, clean);
    } else {
      // The first read is always the index load's: it must show.
      if (n == 1) {
        EXPECT_EQ(got, allowed[1]);
      }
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
