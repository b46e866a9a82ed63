// The speed each way of reading promises, counted by the fault layer: a
// large book has each planned record read exactly once, with many reads in
// flight together or with each record advised once; a small book is read
// through once.

#include "book/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "book/book_file.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"
#include "testing/require.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLargeSize = kBookScanLimit + (1 << 20);

struct Probed {
  FaultStats stats;
  ReadWay way;
};

// Probes every offset of "plan" in order on the book at "path", read the
// way "way", counting the calls.
Probed probeAll(const fs::path& path, ReadWay way, const std::vector<IndexSlot>& plan) {
  BookFile book;
  BookIndex index;
  openBookAs(book, path, way, index, plan);
  armFaults({});
  for (IndexSlot offset : plan) probeRecord(book, offset);
  ReadWay taken = book.way;
  closeBook(book);
  return {disarmFaults(), taken};
}

class ReadAheadTest : public ::testing::Test {
 protected:
  // A fresh book, none of it in memory, with "records" records
  // scattered over it, every one whole; returns their offsets, a negative
  // one and a repeated one among them.
  std::vector<IndexSlot> makeLargeBook(int records) {
    std::vector<IndexSlot> plan;
    for (int k = 0; k < records; ++k) {
      plan.push_back(static_cast<IndexSlot>(kIndexByteSize + std::int64_t{k} * 200003));
    }
    plan.insert(plan.begin() + 3, INT_MIN);
    plan.push_back(plan[5]);
    fs::path path = dir_.path / kBookFileName;
    EXPECT_TRUE(writeFile(path, makeBook({}, kLargeSize - kIndexByteSize)));
    // Out of memory, so that reads must wait for the disk.
    dropFromCache(path);
    return plan;
  }
  // How often each planned offset must be read: once per probe of it.
  static std::map<std::int64_t, int> oncePerProbe(const std::vector<IndexSlot>& plan) {
    std::map<std::int64_t, int> reads;
    for (IndexSlot offset : plan) {
      if (offset >= 0) ++reads[offset];
    }
    return reads;
  }
  ScratchDir dir_;
};

TEST_F(ReadAheadTest, InFlightReadsEachPlannedRecordOnceWithManyReadsOutstanding) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kInFlight));
  std::vector<IndexSlot> plan = makeLargeBook(40);
  plan.push_back(static_cast<IndexSlot>(kLargeSize + 100));  // past the end: reads nothing
  Probed p = probeAll(dir_.path / kBookFileName, ReadWay::kInFlight, plan);
  EXPECT_EQ(p.way, ReadWay::kInFlight);
  EXPECT_EQ(p.stats.readsAt, oncePerProbe({plan.begin(), plan.end() - 1}));
  EXPECT_EQ(p.stats.count(CallKind::kRead), p.stats.count(CallKind::kCompletion))
      << "plain reads besides the reads in flight";
  EXPECT_GT(p.stats.mostInFlight, 1);
  if (kSubmissionsCarryManyReads) {
    EXPECT_LE(p.stats.count(CallKind::kSubmit), 1) << "41 reads fit in one submission";
  }

  // A plan of one record: its one read in flight answers it.
  Probed one = probeAll(dir_.path / kBookFileName, ReadWay::kInFlight, {plan[0]});
  EXPECT_EQ(one.stats.readsAt, oncePerProbe({plan[0]}));
  EXPECT_EQ(one.stats.count(CallKind::kCompletion), 1);
  EXPECT_EQ(one.stats.count(CallKind::kRead), 1) << "a plain read besides the read in flight";
}

// A 1 GiB sparse book whose 65,536 slots name records scattered over it,
// in shuffled order: every record is read once, with many reads in flight.
TEST_F(ReadAheadTest, AGigabyteSparseBookIsReadWithManyReadsInFlight) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kInFlight));
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  std::vector<IndexSlot> plan;
  for (int k = 0; k < kIndexSlotCount; ++k) {
    std::int64_t at = kIndexByteSize + (std::int64_t{k} * 7919 % kIndexSlotCount) * 16000;
    plan.push_back(static_cast<IndexSlot>(at));
  }
  fs::path path = dir_.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, makeBook({}, 0)));
  fs::resize_file(path, kSize);
  Probed p = probeAll(path, ReadWay::kInFlight, plan);
  EXPECT_EQ(p.way, ReadWay::kInFlight);
  EXPECT_EQ(p.stats.readsAt, oncePerProbe(plan));
  EXPECT_GT(p.stats.mostInFlight, 1);
  EXPECT_EQ(p.stats.leftInFlight, 0);
}

// Probes past the end of the plan, or off it, are answered by plain reads,
// right; the plan is never read past its end (the sanitizer build checks).
TEST_F(ReadAheadTest, ProbesOffThePlanAreAnsweredByPlainReads) {
  std::vector<IndexSlot> offsets = makeLargeBook(10);
  for (ReadWay way : {ReadWay::kInFlight, ReadWay::kAdvised}) {
    if (!whyNot(way).empty()) continue;
    SCOPED_TRACE(wayName(way));
    auto plan = std::make_unique<IndexSlot[]>(offsets.size());  // no room past its end
    std::copy(offsets.begin(), offsets.end(), plan.get());
    BookFile book;
    BookIndex index;
    openBookAs(book, dir_.path / kBookFileName, way, index, {});
    planProbes(book, {plan.get(), offsets.size()});
    for (IndexSlot offset : offsets) probeRecord(book, offset);
    armFaults({});
    for (IndexSlot extra : {kIndexByteSize + 7, kIndexByteSize + 1000}) {
      EXPECT_EQ(probeRecord(book, extra), (RecordProbe{32, false, extra + 32}));
    }
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.count(CallKind::kRead), 2);
    EXPECT_EQ(book.way, way);
  }
}

// A probe that strays from the plan while reads for it are in flight ends
// reading ahead, but the queue goes only once they have all completed.
TEST_F(ReadAheadTest, StrayingWaitsForTheReadsInFlight) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kInFlight));
  std::vector<IndexSlot> plan = makeLargeBook(40);
  BookFile book;
  BookIndex index;
  openBookAs(book, dir_.path / kBookFileName, ReadWay::kInFlight, index, plan);
  armFaults({});
  for (int k = 0; k < 2; ++k) probeRecord(book, plan[k]);
  IndexSlot stray = kIndexByteSize + 5;
  EXPECT_EQ(probeRecord(book, stray), (RecordProbe{32, false, stray + 32}));
  EXPECT_EQ(probeRecord(book, plan[2]), (RecordProbe{32, false, plan[2] + 32}));
  closeBook(book);
  FaultStats stats = disarmFaults();
  EXPECT_GT(stats.mostInFlight, 2);
  EXPECT_EQ(stats.leftInFlight, 0);
}

TEST_F(ReadAheadTest, AdvisedReadsEachPlannedRecordOnceAndAdvisesEachOnce) {
  std::vector<IndexSlot> plan = makeLargeBook(40);
  Probed p = probeAll(dir_.path / kBookFileName, ReadWay::kAdvised, plan);
  EXPECT_EQ(p.way, ReadWay::kAdvised);
  EXPECT_EQ(p.stats.readsAt, oncePerProbe(plan));
  // Nothing of the book is in memory at first, so the first probe advises
  // every record after it (all fit within the depth), and no record twice.
  std::int64_t readable = 0;
  for (IndexSlot offset : plan) readable += offset >= 0;
  if (kAdviceCounted) {
    EXPECT_GE(p.stats.advice, 1);
    EXPECT_LE(p.stats.advice, readable - 1);
  }

  // Now that every record is in memory, each comes from memory in one read
  // with no advice, where the system can tell (Linux).
  ReadResult cached;
  char buffer[kRecordSize];
  {
    BookFile book;
    openBook(book, (dir_.path / kBookFileName).string().c_str());
    if (!readAtIfCached(book.file, buffer, kRecordSize, plan[0], &cached)) {
      GTEST_SKIP() << "this system cannot read only what is in memory";
    }
  }
  // A record past the end is known at once to read nothing: no advice, no
  // second read.
  std::vector<IndexSlot> andPastTheEnd = plan;
  andPastTheEnd.push_back(static_cast<IndexSlot>(kLargeSize + 8));
  Probed again = probeAll(dir_.path / kBookFileName, ReadWay::kAdvised, andPastTheEnd);
  EXPECT_EQ(again.stats.readsAt, oncePerProbe(plan));
  EXPECT_EQ(again.stats.advice, 0);
  EXPECT_EQ(again.stats.count(CallKind::kRead), static_cast<std::int64_t>(readable) + 1);
}

TEST_F(ReadAheadTest, ASmallBookIsReadThroughOnce) {
  std::string bytes = makeBook({{0, kIndexByteSize}}, 300000);
  fs::path path = dir_.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, bytes));
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 100; ++k) plan.push_back(kIndexByteSize + 3000 * k);
  BookFile book;
  BookIndex index;
  armFaults({});
  openBookAs(book, path, ReadWay::kAuto, index, plan);
  for (IndexSlot offset : plan) probeRecord(book, offset);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(book.way, ReadWay::kThrough);
  EXPECT_EQ(stats.bytesRead, static_cast<std::int64_t>(bytes.size()));
  // The index in one read, the rest in 64 KiB pieces, the last one short,
  // and one more read that finds the end.
  EXPECT_EQ(stats.count(CallKind::kRead), 1 + 300000 / 65536 + 2);
}

}  // namespace
}  // namespace bookcheck
