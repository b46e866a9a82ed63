// The pool of reader threads, under the fault layer: what each read gives,
// against what readAt's contract and the fault layer's bad byte ranges say,
// threads sharing buffers or not, alone or in batches; each completion
// handed back once; reads
// beyond the threads waiting for one, and a full pool refusing; threads
// that cannot start; the handle that each thread reads through; threads
// that end by themselves once no more reads come; and a stop that makes
// every read and leaves nothing running. The ThreadSanitizer
// build runs these with the threads racing.

#include "book/reader_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "book/format.h"
#include "book/retry.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

constexpr std::int64_t kBufferSize = 64 * 1024;
// The book: its index and this many bytes of records.
constexpr std::int64_t kTail = 300000;
constexpr std::int64_t kSize = kIndexByteSize + kTail;
// Bytes that fail to read, as a bad sector does.
constexpr std::int64_t kBadBegin = kIndexByteSize + 200000;
constexpr std::int64_t kBadEnd = kBadBegin + 512;

// A pool of "threads" threads reading into "buffers" buffers of
// kBufferSize bytes, taking "pending" reads at once.
PoolSize poolOf(int threads, int pending, int buffers) {
  PoolSize size;
  size.threads = threads;
  size.pending = pending;
  size.bufferSize = kBufferSize;
  size.buffers = buffers;
  return size;
}

// A store slow enough that no read ends while a test queues a few: so each
// read queued finds every thread started before it busy.
constexpr StoreSpeed kSlowStore = {50000, 64};

// A read and what readAt's contract says that it gives: all it asks for,
// what the file has up to its end, or the bytes up to a bad range and the
// range's error.
struct ReadCase {
  const char* name;
  std::int64_t offset;
  std::int64_t size;
  ReadResult want;
};

// "r" as text, to compare and show.
std::string text(const ReadResult& r) {
  std::string t = std::to_string(r.bytes);
  t.append(" bytes, error ").append(std::to_string(r.error));
  return t;
}

class ReaderThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::path path = dir_.path / kBookFileName;
    ASSERT_TRUE(writeFile(path, makeBook({}, kTail)));
    file_ = openForReading(path.string().c_str());
    ASSERT_NE(file_, kNoFile);
  }
  void TearDown() override {
    pretendStore({});
    disarmFaults();
    closeFile(file_);
  }

  // Hands back every pending read of "w", checking that each tag comes
  // back once and is one of "queued"; returns the results by tag.
  static std::map<std::uint64_t, ReadResult> drain(ReaderThreads* w,
                                                   const std::set<std::uint64_t>& queued) {
    std::map<std::uint64_t, ReadResult> got;
    std::uint64_t tag = 0;
    ReadResult result;
    for (int pending = threadReadsPending(w); pending > 0; --pending) {
      EXPECT_TRUE(waitThreadRead(w, &tag, &result));
      EXPECT_EQ(queued.count(tag), 1u) << "tag " << tag << " never queued";
      EXPECT_TRUE(got.emplace(tag, result).second) << "tag " << tag << " came back twice";
      EXPECT_EQ(threadReadsPending(w), pending - 1);
    }
    EXPECT_FALSE(waitThreadRead(w, &tag, &result)) << "a completion with no read pending";
    return got;
  }

  ScratchDir dir_;
  FileHandle file_ = kNoFile;
};

TEST_F(ReaderThreadsTest, ReadsAtTheSameTimeGiveWhatReadAtGives) {
  const ReadCase cases[] = {
      {"whole", 100, 4096, {4096, 0}},
      {"a whole buffer", kIndexByteSize, kBufferSize, {kBufferSize, 0}},
      {"cut by the end", kSize - 1000, 4096, {1000, 0}},
      {"at the end", kSize, 10, {0, 0}},
      {"past the end", kSize + 5000, 32, {0, 0}},
      {"starting on a bad byte", kBadBegin + 10, 100, {0, kIoErrorCode}},
      {"running into bad bytes", kBadBegin - 300, 1000, {300, kIoErrorCode}},
      {"ending before bad bytes", kBadBegin - 300, 300, {300, 0}},
      {"after bad bytes", kBadEnd, 4096, {4096, 0}},
  };
  const int n = static_cast<int>(std::size(cases));
  // Twice over, so that every thread reads more than once; the threads
  // share two buffers, which changes nothing of what the reads give.
  armFaults({}, {{kBadBegin, kBadEnd, kIoErrorCode, 0}});
  pretendStore(kSlowStore);
  ReaderThreads* w = startReaderThreads(file_, poolOf(n, n, 2));
  ASSERT_NE(w, nullptr);
  for (int round = 0; round < 2; ++round) {
    std::set<std::uint64_t> queued;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(queueThreadRead(w, cases[i].offset, cases[i].size, 100 + i)) << cases[i].name;
      queued.insert(100 + i);
    }
    EXPECT_EQ(threadReadsPending(w), n);
    std::map<std::uint64_t, ReadResult> got = drain(w, queued);
    ASSERT_EQ(got.size(), queued.size());
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(text(got[100 + i]), text(cases[i].want)) << cases[i].name;
    }
  }
  // And as two batches, each read by one thread, one read after another:
  // each read gives what it gives alone, each batch the last of its own.
  std::vector<BatchRead> batch;
  for (const ReadCase& c : cases) batch.push_back({c.offset, c.size, {-1, -1}});
  const std::size_t half = batch.size() / 2;
  ASSERT_TRUE(queueThreadBatch(w, {batch.data(), half}, 1));
  ASSERT_TRUE(queueThreadBatch(w, {batch.data() + half, batch.size() - half}, 2));
  EXPECT_EQ(threadReadsPending(w), 2);
  std::map<std::uint64_t, ReadResult> got = drain(w, {1, 2});
  EXPECT_EQ(text(got[1]), text(cases[half - 1].want));
  EXPECT_EQ(text(got[2]), text(cases[n - 1].want));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(text(batch[static_cast<std::size_t>(i)].got), text(cases[i].want)) << cases[i].name;
  }
  stopReaderThreads(w);
  FaultStats stats = disarmFaults();
  // A thread for each read queued while all were busy: all but those of
  // the two reads that fail at once, with no wait for the store, may be.
  EXPECT_GE(stats.threadsStarted, n - 2);
  EXPECT_LE(stats.threadsStarted, n);
  EXPECT_EQ(stats.threadsJoined, stats.threadsStarted);
  EXPECT_EQ(stats.rangeFaults, 6) << "the reads that reach the bad bytes, in each round";
}

// A read made to go wrong on a reader thread comes back as readAt makes it:
// an error that cannot pass with it, one that passes retried away, a short
// read continued.
TEST_F(ReaderThreadsTest, AReadFaultedOnAReaderThreadComesBackAsReadAtMakesIt) {
  struct Case {
    Fault fault;
    std::int64_t count;
    ReadResult want;
    std::int64_t pauses;
  };
  const Case cases[] = {
      {{CallKind::kRead, Effect::kFail, EIO}, 1, {0, kIoErrorCode}, 0},
      {{CallKind::kRead, Effect::kFail, EINTR}, 3, {8192, 0}, 3},
      {{CallKind::kRead, Effect::kFail, EAGAIN}, kEveryCall, {0, EAGAIN}, kRetryTries - 1},
      {{CallKind::kRead, Effect::kHalf}, 2, {8192, 0}, 0},
  };
  for (const Case& c : cases) {
    if (!faultApplies(c.fault)) continue;
    SCOPED_TRACE(faultName(c.fault));
    armFaults({{c.fault, 1, c.count}});
    ReaderThreads* w = startReaderThreads(file_, poolOf(2, 2, 2));
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(queueThreadRead(w, kIndexByteSize, 8192, 7));
    std::uint64_t tag = 0;
    ReadResult result;
    ASSERT_TRUE(waitThreadRead(w, &tag, &result));
    EXPECT_EQ(tag, 7u);
    EXPECT_EQ(text(result), text(c.want));
    stopReaderThreads(w);
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.pauses, c.pauses) << "pauses on the reader thread, counted";
    EXPECT_EQ(stats.threadsStarted, 1);
    EXPECT_EQ(stats.threadsJoined, 1);
  }
}

// More reads than threads: the pool takes as many as it may have pending,
// those beyond its threads each waiting for the first thread to end a read,
// then refuses until a completion is handed back; every read comes back
// once, with what it gives, whatever the order.
TEST_F(ReaderThreadsTest, ReadsBeyondTheThreadsWaitAndAFullPoolRefuses) {
  constexpr int kThreads = 4;
  constexpr int kPending = 12;
  constexpr int kReads = 300;
  auto offsetOf = [](std::uint64_t k) { return static_cast<std::int64_t>(k * 997 % kSize); };
  armFaults({});
  {
    SCOPED_TRACE("a slow store");
    pretendStore(kSlowStore);
    ReaderThreads* w = startReaderThreads(file_, poolOf(kThreads, kPending, kThreads));
    ASSERT_NE(w, nullptr);
    std::set<std::uint64_t> queued;
    for (std::uint64_t k = 0; k < kPending; ++k) {
      bool waits = true;
      ASSERT_TRUE(queueThreadRead(w, offsetOf(k), 1000, k, &waits));
      EXPECT_EQ(waits, k >= kThreads) << "read " << k;
      queued.insert(k);
    }
    EXPECT_FALSE(queueThreadRead(w, 0, 1000, kPending)) << "more reads pending than it may have";
    EXPECT_EQ(drain(w, queued).size(), queued.size());
    stopReaderThreads(w);
    pretendStore({});
  }
  ReaderThreads* w = startReaderThreads(file_, poolOf(kThreads, kPending, kThreads));
  ASSERT_NE(w, nullptr);
  std::map<std::uint64_t, ReadResult> got;
  std::uint64_t next = 0;
  int refusals = 0;
  while (next < kReads || threadReadsPending(w) > 0) {
    if (next < kReads && queueThreadRead(w, offsetOf(next), 1000, next)) {
      ++next;
      continue;
    }
    if (next < kReads) {
      ++refusals;
      EXPECT_EQ(threadReadsPending(w), kPending) << "refused with room";
    }
    std::uint64_t tag = 0;
    ReadResult result;
    ASSERT_TRUE(waitThreadRead(w, &tag, &result));
    ASSERT_LT(tag, next) << "a tag never queued";
    EXPECT_TRUE(got.emplace(tag, result).second) << "tag " << tag << " came back twice";
  }
  stopReaderThreads(w);
  FaultStats stats = disarmFaults();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kReads));
  for (const auto& [tag, result] : got) {
    const std::int64_t offset = offsetOf(tag);
    EXPECT_EQ(text(result), text({std::min<std::int64_t>(1000, kSize - offset), 0})) << tag;
  }
  EXPECT_EQ(refusals, kReads - kPending) << "each read after the first few waits for room";
  // The slow store's pool started every thread; this one as many as its
  // reads found busy.
  EXPECT_GE(stats.threadsStarted, kThreads + 1);
  EXPECT_LE(stats.threadsStarted, 2 * kThreads);
  EXPECT_EQ(stats.threadsJoined, stats.threadsStarted);
  EXPECT_EQ(stats.count(CallKind::kThread), stats.threadsStarted);
}

// A thread that cannot start caps the pool at the threads started before
// it, and the pool never asks again: the reads beyond them wait for one.
// With none, it refuses every read. Reads out of range are refused without
// a thread.
TEST_F(ReaderThreadsTest, AThreadThatCannotStartCapsThePool) {
  const Fault refused = {CallKind::kThread, Effect::kFail, EAGAIN};
  if (!faultApplies(refused)) GTEST_SKIP() << "no such fault on this platform";
  struct Case {
    std::int64_t refusedCall;  // 0: none
    int maxThreads;
    int threads;  // the threads that the pool ends with
  };
  const Case cases[] = {{0, 3, 3}, {1, 4, 0}, {3, 5, 2}, {0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("thread " + std::to_string(c.refusedCall) + " refused, at most " +
                 std::to_string(c.maxThreads));
    std::vector<FaultSpec> faults;
    // Only the one call: a pool that asked again would be given a thread.
    if (c.refusedCall != 0) faults.push_back({refused, c.refusedCall, 1});
    armFaults(faults);
    const int reads = c.maxThreads + 2;
    ReaderThreads* w = startReaderThreads(file_, poolOf(c.maxThreads, reads, c.maxThreads));
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(queueThreadRead(w, -1, 10, 0));
    EXPECT_FALSE(queueThreadRead(w, 0, 0, 0));
    EXPECT_FALSE(queueThreadRead(w, 0, kBufferSize + 1, 0));
    std::vector<BatchRead> batch = {{0, 10, {}}, {0, kBufferSize + 1, {}}};
    EXPECT_FALSE(queueThreadBatch(w, {}, 0));
    EXPECT_FALSE(queueThreadBatch(w, batch, 0)) << "a batch with a read out of range";
    EXPECT_EQ(disarmFaults().count(CallKind::kThread), 0) << "a thread for a read refused";
    armFaults(faults);
    for (int round = 0; round < 3; ++round) {
      // The first round finds every thread busy.
      pretendStore(round == 0 ? kSlowStore : StoreSpeed{});
      std::set<std::uint64_t> queued;
      for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(reads); ++k) {
        if (queueThreadRead(w, kIndexByteSize, 100, k)) queued.insert(k);
      }
      EXPECT_EQ(static_cast<int>(queued.size()), c.threads > 0 ? reads : 0);
      std::map<std::uint64_t, ReadResult> got = drain(w, queued);
      EXPECT_EQ(got.size(), queued.size());
      for (const auto& [tag, result] : got) EXPECT_EQ(text(result), text({100, 0})) << tag;
    }
    stopReaderThreads(w);
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.threadsStarted, c.threads);
    EXPECT_EQ(stats.threadsJoined, c.threads);
    EXPECT_EQ(stats.count(CallKind::kThread), c.threads + (c.refusedCall != 0 ? 1 : 0))
        << "a refused pool asked again";
    EXPECT_EQ(stats.count(CallKind::kOpen),
              kReaderThreadsReopen ? stats.count(CallKind::kThread) : 0)
        << "a handle for each thread asked for";
    EXPECT_EQ(stats.descriptorProblems(), "") << "a refused thread's handle kept open";
  }
}

// Each reader thread reads through a handle of its own where the platform
// reopens the book for it (Windows: a synchronous handle's reads wait for
// each other), opened once as the thread starts and closed once as it is
// joined; one whose reopen is refused reads through the book's handle and
// loses nothing. Elsewhere every thread reads through the book's handle and
// nothing is opened.
TEST_F(ReaderThreadsTest, EachReaderThreadReadsThroughAHandleOfItsOwn) {
  const Fault refused = {CallKind::kOpen, Effect::kFail, EACCES};
  ASSERT_TRUE(faultApplies(refused));
  struct Case {
    const char* name;
    int threads;
    std::int64_t refusedOpen;   // the first open refused, from 1; 0: none
    std::int64_t refusedCount;  // how many in a row
    int refusedThreads;         // the threads refused a handle of their own, where reopened
  };
  const Case cases[] = {
      {"none refused", 6, 0, 0, 0},
      {"one thread", 1, 0, 0, 0},
      {"the second refused", 6, 2, 1, 1},
      {"the last two refused", 5, 4, 2, 2},
      {"every one refused", 4, 1, kEveryCall, 4},
  };
  constexpr int kRounds = 2;
  const int book = static_cast<int>(file_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FaultSpec> faults;
    if (c.refusedOpen != 0) faults.push_back({refused, c.refusedOpen, c.refusedCount});
    armFaults(faults);
    pretendStore(kSlowStore);
    ReaderThreads* w = startReaderThreads(file_, poolOf(c.threads, c.threads, 1));
    ASSERT_NE(w, nullptr);
    for (int round = 0; round < kRounds; ++round) {
      // As many reads as threads, all queued while the store is slow: each
      // thread is busy with one of them at the same time as the others.
      std::set<std::uint64_t> queued;
      for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(c.threads); ++k) {
        ASSERT_TRUE(
            queueThreadRead(w, kIndexByteSize + static_cast<std::int64_t>(k) * 10000, 5000, k));
        queued.insert(k);
      }
      std::map<std::uint64_t, ReadResult> got = drain(w, queued);
      ASSERT_EQ(got.size(), queued.size());
      for (const auto& [tag, result] : got) EXPECT_EQ(text(result), text({5000, 0})) << tag;
    }
    stopReaderThreads(w);
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.threadsStarted, c.threads);
    EXPECT_EQ(stats.threadsJoined, c.threads);
    EXPECT_EQ(stats.descriptorProblems(), "") << "a thread's handle not closed exactly once";
    const int own = kReaderThreadsReopen ? c.threads - c.refusedThreads : 0;
    const int shared = c.threads - own;
    EXPECT_EQ(stats.count(CallKind::kOpen), kReaderThreadsReopen ? c.threads : 0)
        << "one open a thread, as it starts";
    EXPECT_EQ(stats.faulted, kReaderThreadsReopen ? c.refusedThreads : 0);
    ASSERT_EQ(static_cast<int>(stats.opened.size()), own);
    // The threads' own handles, each read through by its thread alone, once
    // a round; the book's by those refused one.
    std::map<int, std::int64_t> want;
    for (const auto& [handle, closes] : stats.opened) {
      EXPECT_NE(handle, book) << "a thread's handle is the book's";
      want[handle] = kRounds;
    }
    if (shared > 0) want[book] = std::int64_t{kRounds} * shared;
    EXPECT_EQ(stats.readsAtThrough, want);
    EXPECT_EQ(stats.bytesRead, std::int64_t{kRounds} * c.threads * 5000);
  }
}

// The threads of this process, where the system lists them (Linux); -1
// elsewhere.
int threadsRunning() {
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/self/task", error);
  if (error) return -1;
  return static_cast<int>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Waits, for up to 10 s, for the process to have "count" threads; returns
// whether it does.
bool threadsComeTo(int count) {
  for (int ms = 0; ms < 10000; ++ms) {
    if (threadsRunning() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threadsRunning() == count;
}

// Told that no more reads come, the pool refuses more, still makes every
// read pending (those waiting for a thread too) and hands each back once;
// and each thread ends by itself, before the stop: a busy one after its last
// read, an idle one as it is told.
TEST_F(ReaderThreadsTest, OnceNoMoreReadsComeEachThreadEndsByItself) {
  constexpr int kThreads = 4;
  constexpr int kPending = 12;
  // A thread started and joined first, so that any that the run-time starts
  // with the first (a sanitizer's) is counted before.
  std::thread([] {}).join();
  const int before = threadsRunning();
  for (const bool idle : {false, true}) {
    SCOPED_TRACE(idle ? "the threads idle" : "the threads busy");
    armFaults({});
    pretendStore(kSlowStore);
    ReaderThreads* w = startReaderThreads(file_, poolOf(kThreads, kPending, kThreads));
    ASSERT_NE(w, nullptr);
    // One read fewer than the pool takes: only the end refuses the next.
    std::set<std::uint64_t> queued;
    for (std::uint64_t k = 0; k + 1 < kPending; ++k) {
      ASSERT_TRUE(queueThreadRead(w, static_cast<std::int64_t>(k) * 20000, 5000, k));
      queued.insert(k);
    }
    std::map<std::uint64_t, ReadResult> got;
    if (idle) got = drain(w, queued);
    endThreadReads(w);
    endThreadReads(w);
    EXPECT_FALSE(queueThreadRead(w, 0, 5000, kPending)) << "a read taken after the last";
    if (!idle) got = drain(w, queued);
    EXPECT_EQ(got.size(), queued.size());
    for (const auto& [tag, result] : got) EXPECT_EQ(text(result), text({5000, 0})) << tag;
    if (before >= 0) {
      EXPECT_TRUE(threadsComeTo(before)) << threadsRunning() << " threads run";
    }
    stopReaderThreads(w);
    pretendStore({});
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.threadsStarted, kThreads);
    EXPECT_EQ(stats.threadsJoined, kThreads);
    EXPECT_EQ(stats.count(CallKind::kRead), kPending - 1);
  }
}

// Stopping with reads pending makes them, those waiting for a thread too,
// without a completion handed back, and joins every thread; a pool never
// used starts none.
TEST_F(ReaderThreadsTest, StopWaitsForPendingReadsAndJoinsEveryThread) {
  armFaults({});
  stopReaderThreads(startReaderThreads(file_, poolOf(8, 8, 8)));
  stopReaderThreads(nullptr);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.threadsStarted, 0);

  armFaults({});
  ReaderThreads* w = startReaderThreads(file_, poolOf(2, 8, 2));
  ASSERT_NE(w, nullptr);
  for (std::uint64_t k = 0; k < 8; ++k) {
    ASSERT_TRUE(queueThreadRead(w, static_cast<std::int64_t>(k) * 20000, 5000, k));
  }
  stopReaderThreads(w);
  stats = disarmFaults();
  EXPECT_GE(stats.threadsStarted, 1);
  EXPECT_LE(stats.threadsStarted, 2);
  EXPECT_EQ(stats.threadsJoined, stats.threadsStarted);
  EXPECT_EQ(stats.count(CallKind::kRead), 8);
  EXPECT_EQ(stats.bytesRead, 8 * 5000) << "a read queued was not made whole";
  EXPECT_EQ(stats.descriptorProblems(), "");
}

}  // namespace
}  // namespace bookcheck
