// The whole check, run in-process with its I/O calls made to fail: for every
// book and every kind of fault that applies to it, once per call of that
// kind that a clean run makes; then many random schedules of faults at once.
// Whatever goes wrong, the run ends, closes what it opened exactly once,
// and prints what the literal seek-and-read way prints under the same
// fault: a transient fault changes nothing, a read error shows as the
// literal way shows it, and a book that changes size is judged, record by
// record, against a size that it had. Clean runs, and runs under bad byte
// ranges, print what the model of a run (testing/model.h) says.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "book/book_file.h"
#include "book/read_plan.h"
#include "book/retry.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/model.h"
#include "testing/process.h"
#include "testing/require.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr IndexSlot kI = kIndexByteSize;
constexpr std::int64_t kLargeSize = 9 << 20;  // records over it, too far apart to share reads

// The books, as bits, so that each fault can name those it applies to.
enum BookBit : int {
  kSmall = 1,         // planned, its records sharing reads
  kQueueBook = 2,     // large, the queue
  kPlainBook = 4,     // large, plain reads
  kOneAtATime = 8,    // large, one read per probe
  kFifo = 16,         // a stream, by seek
  kThreadsBook = 32,  // large, reader threads
  kLarge = kQueueBook | kPlainBook | kOneAtATime | kThreadsBook,
  kFiles = kSmall | kLarge,
  kBooks = kFiles | kFifo,
};

struct SweepBook {
  const char* name;
  BookBit bit;
  std::vector<SlotEntry> slots;
  std::int64_t tail;  // record bytes after the index (zeros follow up to "size")
  std::int64_t size;
  bool fifo;  // served through a FIFO by a writer thread
  ReadWay way;
  // What the stream finds in memory: a large book's records are found
  // nowhere, or half of each extent, so that the stream reads them through
  // its method.
  InMemory memory = InMemory::kAsIs;
  // How slow the store is: slow enough, for the books read through the
  // queue or by reader threads, that their reads wait for it (where the
  // system cannot tell what is in memory, that is how a read is judged),
  // and the look-ahead starts threads.
  StoreSpeed store = {};
};

void PrintTo(const SweepBook& book, std::ostream* os) { *os << book.name; }

std::string bytesOf(const SweepBook& book) { return makeBook(book.slots, book.tail); }

// The book as the model sees it: a regular file of "size" bytes, zeros past
// its records, or a stream of its bytes, which opens as a stream only.
ModelBook modelBookOf(const SweepBook& book) {
  std::string bytes = bytesOf(book);
  if (book.fifo) return {std::move(bytes), ModelBook::kStreamOnly};
  bytes.resize(static_cast<std::size_t>(book.size), '\0');
  return {std::move(bytes), ModelBook::kFile};
}

// Whether "got" is what the model says, "want".
testing::AssertionResult asModelSays(const CheckOutcome& got, const ModelOutcome& want) {
  if (got.out == want.out && got.err == want.err && got.status == want.status) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "the model says status " << want.status << ", stdout:\n"
                                     << want.out << "stderr:\n"
                                     << want.err << "but the run printed " << got;
}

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
  std::vector<SlotEntry> fifo = {{0, kI}, {5, 8}, {9, -2}, {kIndexSlotCount - 1, 16}};
  const std::int64_t smallSize = kIndexByteSize + 96;
  return {
      {"SmallPlanned", kSmall, small, 96, smallSize, false, ReadWay::kAuto},
      {"LargeQueue",
       kQueueBook,
       large,
       0,
       kLargeSize,
       false,
       ReadWay::kAuto,
       InMemory::kNothing,
       {1000, 64}},
      {"LargeThreads",
       kThreadsBook,
       large,
       0,
       kLargeSize,
       false,
       ReadWay::kThreads,
       InMemory::kNothing,
       {1000, 64}},
      {"LargePlain", kPlainBook, large, 0, kLargeSize, false, ReadWay::kPlain, InMemory::kHalf},
      {"LargeOneAtATime", kOneAtATime, large, 0, kLargeSize, false, ReadWay::kOneAtATime},
      {"StreamBySeek", kFifo, fifo, 0, kIndexByteSize, true, ReadWay::kAuto},
  };
}

// What a fault may do to the output.
enum class Expect {
  kNoChange,   // transient: exactly the clean output
  kAsLiteral,  // an error: what the literal way prints under the same fault
  kSomeFail,   // a read error: each record as in the clean run, or failing
               // with the error and no bytes; a stream as kAsLiteral
  kSomeSize,   // the book changes size: each record judged against a size it had
};

struct SweepFault {
  Fault fault;
  bool persistent;
  int books;  // BookBits
  Expect expect;
};

void PrintTo(const SweepFault& f, std::ostream* os) {
  *os << faultName(f.fault) << (f.persistent ? ", persistent" : "");
}

// A fault on reads in flight only.
constexpr Fault inFlight(Effect effect, int error = 0) {
  return {CallKind::kRead, effect, error, Reads::kInFlight};
}

// Each fault with the books whose run makes the call that it is made on.
// Faults on reads in flight only are each read again plainly: whatever
// they do, the output is the clean one.
const SweepFault kSweepFaults[] = {
    {{CallKind::kRead, Effect::kFail, EIO}, false, kBooks, Expect::kSomeFail},
    {{CallKind::kRead, Effect::kFail, EIO}, true, kBooks, Expect::kSomeFail},
    {{CallKind::kRead, Effect::kFail, EINTR}, false, kBooks, Expect::kNoChange},
    {{CallKind::kRead, Effect::kFail, EINTR}, true, kBooks, Expect::kSomeFail},
    {{CallKind::kRead, Effect::kFail, EAGAIN}, false, kBooks, Expect::kNoChange},
    {{CallKind::kRead, Effect::kFail, EAGAIN}, true, kBooks, Expect::kSomeFail},
    {{CallKind::kRead, Effect::kHalf}, false, kBooks, Expect::kNoChange},
    {{CallKind::kRead, Effect::kHalf}, true, kBooks, Expect::kNoChange},
    {{CallKind::kRead, Effect::kGrow}, false, kFiles, Expect::kSomeSize},
    {{CallKind::kRead, Effect::kGrow}, true, kFiles, Expect::kSomeSize},
    {{CallKind::kRead, Effect::kShrink}, false, kFiles, Expect::kSomeSize},
    {{CallKind::kRead, Effect::kShrink}, true, kFiles, Expect::kSomeSize},
    {{CallKind::kOpen, Effect::kRefuseNonBlocking}, false, kBooks, Expect::kNoChange},
    {{CallKind::kOpen, Effect::kFail, EINTR}, false, kBooks, Expect::kNoChange},
    {{CallKind::kOpen, Effect::kFail, EINTR}, true, kBooks, Expect::kAsLiteral},
    {{CallKind::kOpen, Effect::kStreamOnly}, false, kFiles, Expect::kAsLiteral},
    {{CallKind::kSeek, Effect::kFail, EINTR}, false, kBooks, Expect::kNoChange},
    {{CallKind::kSeek, Effect::kFail, EINTR}, true, kBooks, Expect::kAsLiteral},
    {{CallKind::kStat, Effect::kFail, EINTR}, false, kFiles, Expect::kNoChange},
    {{CallKind::kStat, Effect::kFail, EINTR}, true, kFiles, Expect::kAsLiteral},
    {{CallKind::kClose, Effect::kFail, EIO}, false, kBooks, Expect::kNoChange},
    {{CallKind::kClose, Effect::kFail, EINTR}, false, kBooks, Expect::kNoChange},
    {{CallKind::kWrite, Effect::kFail, EINTR}, false, kBooks, Expect::kNoChange},
    {{CallKind::kWrite, Effect::kFail, EAGAIN}, false, kBooks, Expect::kNoChange},
    {{CallKind::kWrite, Effect::kHalf}, false, kBooks, Expect::kNoChange},
    {{CallKind::kWrite, Effect::kHalf}, true, kBooks, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, ENOSYS}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, EPERM}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, EINTR}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, EINTR}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, EAGAIN}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSetup, Effect::kFail, EAGAIN}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EPERM}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EPERM}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EINTR}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EINTR}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EAGAIN}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kSubmit, Effect::kFail, EAGAIN}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kWait, Effect::kFail, EINVAL}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kWait, Effect::kFail, EINVAL}, true, kQueueBook, Expect::kNoChange},
    {{CallKind::kWait, Effect::kFail, EINTR}, false, kQueueBook, Expect::kNoChange},
    {{CallKind::kWait, Effect::kFail, EINTR}, true, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EINTR), false, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EINTR), true, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EAGAIN), false, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EIO), false, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EIO), true, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kFail, EINVAL), true, kQueueBook, Expect::kNoChange},
    {inFlight(Effect::kOutOfOrder), true, kQueueBook, Expect::kNoChange},
    {{CallKind::kThread, Effect::kFail, EAGAIN}, false, kThreadsBook, Expect::kNoChange},
    {{CallKind::kThread, Effect::kFail, EAGAIN}, true, kThreadsBook, Expect::kNoChange},
};

// Ends the test program, saying which run hung, if a run takes longer than
// this: a hang is a failure, never a wait.
constexpr std::chrono::seconds kRunLimit{60};

struct Watchdog {
  explicit Watchdog(std::string what)
      : thread([this, what = std::move(what)] {
          std::unique_lock<std::mutex> lock(mutex);
          if (!ended.wait_for(lock, kRunLimit, [this] { return done; })) {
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

// A folder holding one of the books as book.bin, made afresh for each run
// when runs may change it.
class BookDir {
 public:
  explicit BookDir(const SweepBook& book) : book_(book), bytes_(bytesOf(book)) {}

  // Whether book.bin could be made; a FIFO needs a platform that has them.
  bool make() {
    fs::path path = dir_.path / kBookFileName;
    if (book_.fifo) return makeFifo(path);
    if (!writeFile(path, bytes_)) return false;
    fs::resize_file(path, static_cast<std::uintmax_t>(book_.size));
    return true;
  }

  // Runs the check on the book the way "way" with "faults" and "ranges".
  CheckOutcome run(ReadWay way, const std::vector<FaultSpec>& faults,
                   const std::vector<RangeFault>& ranges, const std::string& what) {
    if (!book_.fifo && fs::file_size(dir_.path / kBookFileName) != std::uintmax_t(book_.size)) {
      make();  // a run before this one changed its size
    }
    fs::path cwd = fs::current_path();
    fs::current_path(dir_.path);
    FifoServer fifo;
    if (book_.fifo) serveFifo(kBookFileName, bytes_, &fifo);
    CheckOutcome got;
    {
      Watchdog watchdog(what);
      pretendInMemory(book_.memory);
      pretendStore(book_.store);
      got = runCheckWithFaults(way, faults, ranges);
      pretendStore({});
      pretendInMemory(InMemory::kAsIs);
    }
    stopFifo(&fifo);
    fs::current_path(cwd);
    return got;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  const SweepBook& book_;
  std::string bytes_;
  ScratchDir dir_;
};

// Whether "problem", what the model's judge (modelJudge) found wrong, is
// nothing.
testing::AssertionResult fits(const std::string& problem) {
  if (problem.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << problem;
}

// Whether "got" judges each record of the book "bytes" against one of
// "sizes" (the first its size when its index was loaded), zeros past its
// bytes.
testing::AssertionResult judgedAgainstSizes(const CheckOutcome& got, const std::string& bytes,
                                            const std::vector<std::int64_t>& sizes) {
  return fits(modelJudgeSizes({bytes, ModelBook::kFile}, sizes, got));
}

// Whether "got" shows each record of the book "bytes", "size" bytes long,
// as it is, or failing with "error" after some of the bytes it has (a read
// may stop on an error after any of its calls).
testing::AssertionResult judgedWholeOrFailing(const CheckOutcome& got, const std::string& bytes,
                                              std::int64_t size, int error) {
  const ModelBook book{bytes, ModelBook::kFile, size};
  return fits(modelJudge(
      book,
      [&](IndexSlot slot) {
        std::int64_t has = std::clamp<std::int64_t>(size - slot, 0, kRecordSize);
        std::vector<ModelRead> allowed = {{has, 0}};
        for (std::int64_t read = 0; read <= has; ++read) allowed.push_back({read, error});
        return allowed;
      },
      got));
}

class FaultSweepTest : public ::testing::TestWithParam<std::tuple<SweepBook, SweepFault>> {
 protected:
  static void SetUpTestSuite() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);  // the FIFO's reader may leave early
#endif
  }
};

TEST_P(FaultSweepTest, EveryCallFailingInTurnPrintsWhatTheLiteralWayPrints) {
  const auto& [book, kind] = GetParam();
  if (book.bit == kQueueBook) BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  BookDir dir(book);
  if (!dir.make()) GTEST_SKIP() << "this platform has no named pipes";
  const std::string name = std::string(book.name) + ", " + faultName(kind.fault) +
                           (kind.persistent ? " from call " : " at call ");
  const std::int64_t count = kind.persistent ? kEveryCall : 1;
  const CallKind calls = kind.fault.kind;
  const bool inFlightOnly =
      kind.fault.reads == Reads::kInFlight || kind.fault.effect == Effect::kOutOfOrder;

  CheckOutcome clean = dir.run(book.way, {}, {}, name + "0");
  CheckOutcome literal = dir.run(ReadWay::kBySeek, {}, {}, "literal, clean");
  ASSERT_TRUE(asModelSays(clean, modelCheck(modelBookOf(book), {})));
  ASSERT_EQ(clean, literal) << "a clean run differs from the literal way's";
  ASSERT_GT(clean.stats.count(calls), 0) << "the run does not make the call faulted";
  if (inFlightOnly) {
    ASSERT_FALSE(clean.stats.readsInFlight.empty()) << "the run reads nothing in flight";
  }
  EXPECT_EQ(clean.stats.descriptorProblems(), "");

  // An error shows as the literal way shows it when the same fault meets
  // one of its calls, or not at all.
  const Expect expect =
      kind.expect == Expect::kSomeFail && book.fifo ? Expect::kAsLiteral : kind.expect;
  std::vector<CheckOutcome> allowed = {clean};
  if (expect == Expect::kAsLiteral || expect == Expect::kSomeFail) {
    // The first read is always the index load's: an error there shows.
    const std::int64_t last = expect == Expect::kAsLiteral ? literal.stats.count(calls) : 1;
    for (std::int64_t m = 1; m <= last; ++m) {
      allowed.push_back(
          dir.run(ReadWay::kBySeek, {{kind.fault, m, count}}, {}, "literal, faulted"));
    }
  }
  const int error = kind.fault.error == EIO ? kIoErrorCode : kind.fault.error;
  // The calls to fault: each of the kind, but the index's load before the
  // book may change size; or each read that was in flight.
  std::vector<std::int64_t> numbers = clean.stats.readsInFlight;
  if (!inFlightOnly) {
    numbers.clear();
    const std::int64_t first = kind.expect == Expect::kSomeSize ? 2 : 1;
    for (std::int64_t n = first; n <= clean.stats.count(calls); ++n) numbers.push_back(n);
  }
  for (std::int64_t n : numbers) {
    SCOPED_TRACE(name + std::to_string(n));
    CheckOutcome got = dir.run(book.way, {{kind.fault, n, count}}, {}, name + std::to_string(n));
    // How many reader threads start, and how many submissions and waits
    // carry the reads in flight, depends on how quickly the reads come back
    // (the look-ahead, and a thread free again taking the next read): a run
    // may make fewer than the clean one did. So may the opens and closes of
    // the threads' own handles, where each has one.
    const bool threadHandles =
        kReaderThreadsReopen && (calls == CallKind::kOpen || calls == CallKind::kClose);
    const bool timed = calls == CallKind::kThread || calls == CallKind::kSubmit ||
                       calls == CallKind::kWait || threadHandles;
    EXPECT_TRUE(got.stats.faulted >= 1 || (timed && got.stats.count(calls) < n))
        << "no call was faulted";
    EXPECT_EQ(got.stats.descriptorProblems(), "");
    EXPECT_EQ(got.stats.threadsJoined, got.stats.threadsStarted) << "a reader thread left running";
    EXPECT_EQ(got.stats.leftInFlight, 0) << "a queue torn down under its reads";
    // A queue whose reads can never be waited for is left as it is.
    if (!(calls == CallKind::kWait && kind.persistent)) {
      EXPECT_EQ(got.stats.queuesSetUp, got.stats.queuesTornDown) << "a queue left set up";
    }
    EXPECT_EQ(got.stats.readsAtOffsetOnStream, 0) << "a stream read at an offset";
    if (kind.fault.error == EIO) {
      EXPECT_EQ(got.stats.pauses, 0) << "an error that cannot pass was tried again";
    }
    if (n == 1 && calls == CallKind::kRead && allowed.size() > 1) {
      EXPECT_EQ(got, allowed[1]);
      continue;
    }
    switch (expect) {
      case Expect::kNoChange:
        ASSERT_EQ(got, clean);
        break;
      case Expect::kAsLiteral:
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
            << "not what the literal way prints under this fault:\n"
            << got;
        break;
      case Expect::kSomeFail:
        ASSERT_TRUE(judgedWholeOrFailing(got, dir.bytes(), book.size, error)) << got;
        break;
      case Expect::kSomeSize:
        ASSERT_TRUE(judgedAgainstSizes(got, dir.bytes(), got.stats.sizes)) << got;
        break;
    }
  }
}

std::vector<std::tuple<SweepBook, SweepFault>> sweepCases() {
  std::vector<std::tuple<SweepBook, SweepFault>> cases;
  for (const SweepBook& book : sweepBooks()) {
    for (const SweepFault& fault : kSweepFaults) {
      if ((fault.books & book.bit) != 0 && faultApplies(fault.fault)) {
        cases.emplace_back(book, fault);
      }
    }
  }
  return cases;
}

std::string sweepName(const ::testing::TestParamInfo<std::tuple<SweepBook, SweepFault>>& info) {
  const auto& [book, kind] = info.param;
  std::string name =
      std::string(book.name) + "_" + faultName(kind.fault) + (kind.persistent ? "_persistent" : "");
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Books, FaultSweepTest, ::testing::ValuesIn(sweepCases()), sweepName);

// A book that grows with every read is read only as far as its records
// ask: at most an extent for each record, and each record once more alone.
TEST(ChangingBookTest, ABookThatGrowsWithEveryReadIsReadOnlyUpToABound) {
  const Fault grow = {CallKind::kRead, Effect::kGrow};
  if (!faultApplies(grow)) GTEST_SKIP() << "no such fault on this platform";
  const SweepBook book = sweepBooks()[0];
  BookDir dir(book);
  ASSERT_TRUE(dir.make());
  CheckOutcome got = dir.run(book.way, {{grow, 2, kEveryCall}}, {}, "growing book");
  EXPECT_TRUE(judgedAgainstSizes(got, dir.bytes(), got.stats.sizes)) << got;
  EXPECT_LE(got.stats.bytesRead, kIndexByteSize + static_cast<std::int64_t>(book.slots.size()) *
                                                      (kExtentSizeLimit + 2 * kRecordSize));
}

// Random schedules: several faults of mixed kinds in one run, at random
// calls, and bad byte ranges where the book's records lie, on each book and
// way. The model, given the book and the ranges, is the oracle (transient
// faults change nothing), and the literal way under the same schedule must
// agree. BOOKCHECK_FAULT_SEED=N replays schedule N alone.
struct Schedule {
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
};

// Draws schedule "seed" for "book", whose clean run makes "calls" calls of
// each kind.
Schedule drawSchedule(std::uint64_t seed, const SweepBook& book, const FaultStats& calls) {
  std::mt19937_64 rng(seed);
  auto below = [&rng](std::int64_t n) {
    return std::uniform_int_distribution<std::int64_t>(0, std::max<std::int64_t>(n, 1) - 1)(rng);
  };
  Schedule s;
  // At most one fault in each slot, so that no call fails more times in a
  // row than a transient fault may.
  bool used[kScheduleSlots] = {};
  for (std::int64_t n = 1 + below(4); n > 0; --n) {
    const TransientFault& t =
        kTransientFaults[static_cast<std::size_t>(below(std::ssize(kTransientFaults)))];
    if (!faultApplies(t.fault)) continue;
    const int slot = scheduleSlotOf(t.fault);
    if (used[slot]) continue;
    used[slot] = true;
    std::int64_t count = t.most == kEveryCall && below(2) == 0
                             ? kEveryCall
                             : 1 + below(std::min<std::int64_t>(t.most, 3));
    const std::int64_t made = calls.count(t.fault.kind);
    s.faults.push_back({t.fault, 1 + below(made + 1), count});
  }
  // The records past the index that have bytes in the file; those inside
  // the index are met by ranges in the index.
  std::vector<std::int64_t> records;
  for (const auto& [slot, offset] : book.slots) {
    if (offset >= kIndexByteSize && offset < book.size) records.push_back(offset);
  }
  // Up to two bad ranges (none in a quarter of the schedules): lasting read
  // errors, or interruptions that last or pass within a few tries. Most lie
  // on a record: over its bytes, across its start or across its end; the
  // others in the index, where they cut the load short.
  for (std::int64_t n = below(4) == 0 ? 0 : 1 + below(2); n > 0; --n) {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    if (records.empty() || below(5) == 0) {
      begin = below(std::min<std::int64_t>(book.size, kIndexByteSize));
      end = begin + 1 + below(100);
    } else {
      const std::int64_t at = records[static_cast<std::size_t>(below(std::ssize(records)))];
      switch (below(3)) {
        case 0:  // over its bytes
          begin = at + below(kRecordSize);
          end = begin + 1 + below(at + kRecordSize - begin);
          break;
        case 1:  // across its start
          begin = at - 1 - below(64);
          end = at + 1 + below(kRecordSize);
          break;
        default:  // across its end
          begin = at + below(kRecordSize);
          end = at + kRecordSize + 1 + below(64);
          break;
      }
    }
    RangeFault r{begin, end, kIoErrorCode, 0};
    if (faultApplies({CallKind::kRead, Effect::kFail, EINTR}) && below(3) > 0) {
      r.error = below(2) == 0 ? EINTR : EAGAIN;
      r.tries = below(2) == 0 ? 0 : 1 + static_cast<int>(below(3));
    }
    s.ranges.push_back(r);
  }
  return s;
}

// Whether "fault" makes a call that the program tries again after a pause
// fail: an interruption or a shortage. A read in flight that completes so
// is read once more plainly, without a pause.
bool failsAWayThatMayPass(const Fault& fault) {
  return fault.effect == Effect::kFail && (fault.error == EINTR || fault.error == EAGAIN) &&
         fault.reads == Reads::kAll;
}

// Whether some call of schedule "s", or some read of its ranges, may be
// tried again after a pause.
bool mayPause(const Schedule& s) {
  for (const FaultSpec& f : s.faults) {
    if (failsAWayThatMayPass(f.fault)) return true;
  }
  for (const RangeFault& r : s.ranges) {
    if (r.error != kIoErrorCode) return true;
  }
  return false;
}

// Whether schedule "s" may fail two waits for reads in flight in a row:
// the queue whose reads cannot be waited for is then left set up.
bool mayLeaveAQueue(const Schedule& s) {
  for (const FaultSpec& f : s.faults) {
    if (f.fault.kind == CallKind::kWait && f.fault.effect == Effect::kFail && f.count >= 2) {
      return true;
    }
  }
  return false;
}

// The failures that the running test has met so far.
int failuresSoFar() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

TEST(RandomFaultScheduleTest, EveryScheduleEndsAndPrintsWhatTheModelSays) {
  std::uint64_t from = 1;
  std::uint64_t to = 400;
  if (const char* seed = std::getenv("BOOKCHECK_FAULT_SEED")) from = to = std::stoull(seed);
  std::vector<SweepBook> books = sweepBooks();
  books.pop_back();  // the FIFO: it stores no bytes, so has none bad
  std::vector<std::unique_ptr<BookDir>> dirs;
  std::vector<FaultStats> cleanCalls;
  std::vector<ModelBook> models;
  std::vector<ModelOutcome> cleanModels;
  for (const SweepBook& book : books) {
    dirs.push_back(std::make_unique<BookDir>(book));
    ASSERT_TRUE(dirs.back()->make());
    cleanCalls.push_back(dirs.back()->run(book.way, {}, {}, "clean").stats);
    models.push_back(modelBookOf(book));
    cleanModels.push_back(modelCheck(models.back(), {}));
  }
  int failures = 0;
  int readErrors = 0;    // schedules whose run prints a read error
  int faultNothing = 0;  // ... and whose run faults no call
  for (std::uint64_t seed = from; seed <= to && failures < 5; ++seed) {
    std::size_t b = seed % books.size();
    Schedule s = drawSchedule(seed, books[b], cleanCalls[b]);
    std::string what = "seed " + std::to_string(seed) + ": " + books[b].name + ", " +
                       describeSchedule(s.faults, s.ranges);
    SCOPED_TRACE(what + "\n(replay: BOOKCHECK_FAULT_SEED=" + std::to_string(seed) + ")");
    CheckOutcome got = dirs[b]->run(books[b].way, s.faults, s.ranges, what);
    CheckOutcome literal = dirs[b]->run(ReadWay::kBySeek, s.faults, s.ranges, what);
    ModelOutcome want = modelCheck(models[b], s.ranges);
    // A read that the model stops on a bad byte changes what it prints: a
    // read error, or a short index.
    const ModelOutcome& clean = cleanModels[b];
    const bool rangeHit =
        want.out != clean.out || want.err != clean.err || want.status != clean.status;
    const int before = failuresSoFar();
    EXPECT_TRUE(asModelSays(got, want));
    EXPECT_EQ(got, literal) << "the literal way:\n" << literal;
    for (const CheckOutcome* run : {&got, &literal}) {
      const FaultStats& stats = run->stats;
      EXPECT_EQ(stats.descriptorProblems(), "");
      EXPECT_EQ(stats.leftInFlight, 0) << "a queue torn down under its reads";
      if (mayLeaveAQueue(s)) {
        EXPECT_LE(stats.queuesTornDown, stats.queuesSetUp);
        EXPECT_LE(stats.queuesSetUp, stats.queuesTornDown + 1) << "more than one queue left";
      } else {
        EXPECT_EQ(stats.queuesSetUp, stats.queuesTornDown) << "a queue left set up";
      }
      if (rangeHit) {
        EXPECT_GT(stats.rangeFaults, 0) << "no read met the bad bytes";
      }
      if (!mayPause(s)) {
        EXPECT_EQ(stats.pauses, 0) << "an error that cannot pass was tried again";
      }
    }
    readErrors += got.err.find("Read error: ") != std::string::npos;
    faultNothing += got.stats.faulted == 0;
    failures += failuresSoFar() > before;
  }
  std::printf("%d of %d schedules print a read error; %d fault nothing\n", readErrors,
              static_cast<int>(to - from + 1), faultNothing);
  // Most ranges lie on records: a good share of the runs must show one.
  if (to - from + 1 >= 100) {
    EXPECT_GE(readErrors * 4, static_cast<int>(to - from + 1));
  }
}

}  // namespace
}  // namespace bookcheck

namespace bookcheck {
namespace {

// A read failing with "error", which may pass.
constexpr Fault interrupted(int error) { return {CallKind::kRead, Effect::kFail, error}; }

// A book with one record's worth of bytes after the index, open for
// reading, to retry reads of.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!faultApplies(interrupted(EINTR))) GTEST_SKIP() << "no such fault on this platform";
    std::filesystem::path path = dir_.path / kBookFileName;
    ASSERT_TRUE(writeFile(path, makeBook({}, 64)));
    openBook(book_, path.string().c_str());
  }
  void TearDown() override { closeBook(book_); }

  ReadResult readRecord() { return readAt(book_.file, buffer_, kRecordSize, kIndexByteSize); }

 private:
  ScratchDir dir_;
  BookFile book_;
  char buffer_[kRecordSize] = {};
};

// A call that keeps failing with EINTR or EAGAIN is tried kRetryTries times
// with doubling pauses between, about a second in all, then fails.
TEST_F(RetryTest, APersistentInterruptionIsTriedAFewTimesOverAboutASecond) {
  for (int error : {EINTR, EAGAIN}) {
    const Fault fault = interrupted(error);
    SCOPED_TRACE(faultName(fault));
    armFaults({{fault, 1, kEveryCall}});
    ReadResult got = readRecord();
    FaultStats stats = disarmFaults();
    EXPECT_EQ(got.bytes, 0);
    EXPECT_EQ(got.error, error);
    EXPECT_EQ(stats.count(CallKind::kRead), kRetryTries);
    EXPECT_EQ(stats.pauses, kRetryTries - 1);
    EXPECT_GE(stats.pausedMs, 900);
    EXPECT_LE(stats.pausedMs, 1100);
    // Failures that stop short of the limit cost only their pauses.
    armFaults({{fault, 1, kRetryTries - 1}});
    got = readRecord();
    stats = disarmFaults();
    EXPECT_EQ(got.bytes, kRecordSize);
    EXPECT_EQ(got.error, 0);
  }
}

// The record's bytes fail for good with one error; three tries meet the
// other one instead, as a signal or a shortage may come at any time. They
// are counted apart: the lasting error still gets its tries, and is the one
// reported.
TEST_F(RetryTest, InterruptionsAndShortagesAreCountedApart) {
  struct {
    int lasting;
    Fault lastTries;
  } cases[] = {{EAGAIN, interrupted(EINTR)}, {EINTR, interrupted(EAGAIN)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(faultName(c.lastTries));
    armFaults({{c.lastTries, kRetryTries - 2, 3}},
              {{kIndexByteSize, kIndexByteSize + kRecordSize, c.lasting, 0}});
    ReadResult got = readRecord();
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.count(CallKind::kRead), kRetryTries + 3);
    EXPECT_EQ(got.bytes, 0);
    EXPECT_EQ(got.error, c.lasting);
  }
}

}  // namespace
}  // namespace bookcheck
