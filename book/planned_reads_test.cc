// The shape of planned reads, counted by the fault layer: records merged
// into extents by the two limits, a dense book read in a few large reads, a
// sparse one a read per record, no byte read twice, many reads in flight,
// and a read that fails splitting its extent into reads of its records.

#include "book/planned_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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

constexpr std::int64_t kI = kIndexByteSize;
constexpr std::int64_t kH = kSparseHoleLimit;
constexpr std::int64_t kL = kExtentSizeLimit;

// The records at "offsets", each named by the plan entry of its place.
std::vector<PlannedRecord> recordsAt(const std::vector<std::int64_t>& offsets) {
  std::vector<PlannedRecord> records;
  for (std::int64_t o : offsets) {
    records.push_back({static_cast<std::int32_t>(o), static_cast<std::uint32_t>(records.size())});
  }
  return records;
}

TEST(SortByOffsetTest, SortsAsAStableSortDoes) {
  std::mt19937 rng(3);
  for (std::size_t n : {0, 1, 2, 1000, 65536}) {
    std::vector<PlannedRecord> records;
    for (std::size_t k = 0; k < n; ++k) {
      // Few distinct offsets in the small rounds, so that many are equal.
      std::uint32_t bound = k % 3 == 0 ? 50 : INT32_MAX;
      std::int32_t o =
          static_cast<std::int32_t>(std::uniform_int_distribution<std::uint32_t>(0, bound)(rng));
      records.push_back({o, static_cast<std::uint32_t>(k)});
    }
    std::vector<PlannedRecord> want = records;
    std::stable_sort(want.begin(), want.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    sortByOffset(records);
    ASSERT_EQ(records.size(), want.size());
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(records[k].offset, want[k].offset) << k;
      ASSERT_EQ(records[k].entry, want[k].entry) << k;
    }
  }
}

TEST(PlanExtentsTest, MergesNeighboursCloserThanTheHoleLimitUpToTheSizeLimit) {
  // Records every 64 bytes: 2,048 fit in one extent (the last one ending
  // 32 bytes short of the limit), the 2,049th starts the next.
  std::vector<std::int64_t> dense;
  for (int k = 0; k < 2049; ++k) dense.push_back(kI + 64 * k);
  // Records side by side: 4,096 fill an extent exactly.
  std::vector<std::int64_t> touching;
  for (int k = 0; k < 4097; ++k) touching.push_back(kI + 32 * k);
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;
    std::int64_t size;
    std::vector<Extent> want;
  };
  const Case cases[] = {
      {"one record", {kI}, 1 << 30, {{kI, kI + 32, 0, 1}}},
      {"a hole one byte short of the limit",
       {kI, kI + 32 + kH - 1},
       1 << 30,
       {{kI, kI + 64 + kH - 1, 0, 2}}},
      {"a hole at the limit",
       {kI, kI + 32 + kH},
       1 << 30,
       {{kI, kI + 32, 0, 1}, {kI + 32 + kH, kI + 64 + kH, 1, 1}}},
      {"overlapping records", {kI, kI + 8, kI + 20}, 1 << 30, {{kI, kI + 52, 0, 3}}},
      {"one record named twice", {kI, kI, kI + 100}, 1 << 30, {{kI, kI + 132, 0, 3}}},
      {"records in the index", {0, 4, 40000}, 1 << 30, {{0, 36, 0, 2}, {40000, 40032, 2, 1}}},
      {"the size limit",
       dense,
       1 << 30,
       {{kI, kI + kL - 32, 0, 2048}, {kI + kL, kI + kL + 32, 2048, 1}}},
      {"records side by side up to the limit",
       touching,
       1 << 30,
       {{kI, kI + kL, 0, 4096}, {kI + kL, kI + kL + 32, 4096, 1}}},
      {"a record across the end and two past it",
       {kI, kI + 16, kI + 100},
       kI + 16,
       {{kI, kI + 32, 0, 1}}},
      {"nothing before the end", {kI + 5, kI + 6}, kI, {}},
      {"no records", {}, kI, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planExtents(recordsAt(c.offsets), c.size, kH), c.want);
  }
  // Where holes are stored bytes, records join as long as their extent
  // stays within the size limit.
  EXPECT_EQ(planExtents(recordsAt({kI, kI + 100000, kI + 200000}), 1 << 30, kStoredHoleLimit),
            (std::vector<Extent>{{kI, kI + 100032, 0, 2}, {kI + 200000, kI + 200032, 2, 1}}));
}

// What the reads of one run of probes did.
struct Probed {
  FaultStats stats;
  std::vector<RecordProbe> probes;
  ReadWay way;
};

// Opens the book at "path" the way "way", plans "plan" and probes each of
// its offsets in order, counting the calls made from the first probe on.
Probed probeAll(const fs::path& path, ReadWay way, const std::vector<IndexSlot>& plan,
                const std::vector<RangeFault>& ranges = {}) {
  BookFile book;
  BookIndex index;
  openBookAs(book, path, way, index, plan);
  armFaults({}, ranges);
  Probed p;
  for (IndexSlot offset : plan) p.probes.push_back(probeRecord(book, offset));
  p.way = book.way;
  closeBook(book);
  p.stats = disarmFaults();
  return p;
}

// "" when no byte was read twice, else the first two reads that overlap.
std::string overlaps(std::vector<std::pair<std::int64_t, std::int64_t>> reads) {
  std::sort(reads.begin(), reads.end());
  for (std::size_t k = 1; k < reads.size(); ++k) {
    if (reads[k - 1].first + reads[k - 1].second > reads[k].first) {
      return std::to_string(reads[k - 1].first) + "+" + std::to_string(reads[k - 1].second) +
             " and " + std::to_string(reads[k].first);
    }
  }
  return "";
}

// Whether the reader sees holes in the file at "path" (a file system or a
// platform may not, and then reads it as any other).
bool seenWithHoles(const fs::path& path) {
  FileHandle file = openForReading(path.string().c_str());
  bool holey = false;
  regularFileSize(file, &holey);
  closeFile(file);
  return holey;
}

class PlannedReadsTest : public ::testing::TestWithParam<ReadWay> {
 protected:
  // A book of "size" bytes: all stored, or with a hole after its first
  // 4 KiB of records.
  fs::path book(std::int64_t size, bool stored = false) {
    fs::path path = dir_.path / kBookFileName;
    EXPECT_TRUE(writeFile(path, makeBook({}, stored ? size - kI : 4096)));
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }
  ScratchDir dir_;
};

// A book whose records lie 64 bytes apart, asked for in shuffled order, is
// read in file order in large reads, each byte once: through, in pieces of
// the size limit, when its bytes are stored; in extents from record to
// record when it has holes. A book whose records lie 1 MiB apart gets one
// read of 32 bytes a record.
TEST_P(PlannedReadsTest, DenseBooksAreReadInLargeReadsAndSparseOnesARecordARead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  std::mt19937 rng(7);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "dense, stored" : "dense, with a hole");
    constexpr int kRecords = 8 * 2048;  // 1 MiB of records: 8 extents
    std::vector<IndexSlot> plan;
    for (int k = 0; k < kRecords; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
    std::shuffle(plan.begin(), plan.end(), rng);
    plan.insert(plan.begin() + 5, {-2, plan[9], INT_MIN});  // skipped; named twice
    fs::path path = book(kI + 64 * kRecords, stored);
    const bool through = !seenWithHoles(path);
    EXPECT_TRUE(through || !stored);
    Probed p = probeAll(path, way, plan);
    EXPECT_EQ(p.way, way);
    EXPECT_EQ(p.stats.readsAt.size(), 8u);
    for (const auto& [at, bytes] : p.stats.readsAt) {
      EXPECT_EQ(bytes, through ? kL : kL - 32) << "at " << at;
    }
    EXPECT_EQ(overlaps(p.stats.readsAt), "");
    for (std::size_t k = 0; k < plan.size(); ++k) {
      RecordProbe want = plan[k] < 0
                             ? RecordProbe{0, false, k == 0 ? kI : p.probes[k - 1].positionAfter}
                             : RecordProbe{32, false, plan[k] + 32};
      ASSERT_EQ(p.probes[k], want) << "probe " << k;
    }
  }
  {
    SCOPED_TRACE("sparse");
    std::vector<IndexSlot> plan;
    for (int k = 0; k < 300; ++k) plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
    std::shuffle(plan.begin(), plan.end(), rng);
    Probed p = probeAll(book(kI + 400 * (1 << 20)), way, plan);
    EXPECT_EQ(p.stats.readsAt.size(), plan.size());
    for (const auto& [at, bytes] : p.stats.readsAt) EXPECT_EQ(bytes, kRecordSize) << "at " << at;
    EXPECT_EQ(overlaps(p.stats.readsAt), "");
    if (way == ReadWay::kInFlight) {
      EXPECT_GT(p.stats.mostInFlight, 1);
      EXPECT_LE(p.stats.mostInFlight, kExtentsInFlight);
      EXPECT_EQ(p.stats.leftInFlight, 0);
    }
  }
}

// Records past the end of the file are told by one read at its end, not
// one read each; a record across the end reads what is there.
TEST_P(PlannedReadsTest, RecordsPastTheEndCostOneRead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  const std::int64_t size = kI + 100;
  std::vector<IndexSlot> plan = {static_cast<IndexSlot>(kI + 80)};
  for (int k = 0; k < 1000; ++k) plan.push_back(static_cast<IndexSlot>(size + 1000 * k));
  Probed p = probeAll(book(size), way, plan);
  EXPECT_EQ(p.probes[0], (RecordProbe{20, true, size}));
  for (std::size_t k = 1; k < plan.size(); ++k) {
    ASSERT_EQ(p.probes[k], (RecordProbe{0, true, plan[k]})) << "probe " << k;
  }
  // The record across the end, a read that finds the end after its 20
  // bytes (and, where the system cannot tell what is in memory, one that
  // asks), and the one read at the end for all the others.
  EXPECT_LE(p.stats.count(CallKind::kRead), 4) << "a read per record past the end";
}

// A read that fails part-way through an extent: the records before the bad
// bytes come from it, the others are read each alone, so that only the
// record on the bad bytes fails, with the bytes before them.
TEST_P(PlannedReadsTest, AFailedReadSplitsItsExtentIntoItsRecords) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 100; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
  // Bytes 8 to 15 of record 50 are bad.
  const std::int64_t bad = kI + 64 * 50 + 8;
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored, read through" : "with a hole, sorted");
    Probed p = probeAll(book(kI + 64 * 100, stored), way, plan, {{bad, bad + 8, kIoErrorCode, 0}});
    for (std::size_t k = 0; k < plan.size(); ++k) {
      RecordProbe want = k == 50 ? RecordProbe{8, false, plan[k] + 8, kIoErrorCode}
                                 : RecordProbe{32, false, plan[k] + 32};
      ASSERT_EQ(p.probes[k], want) << "probe " << k << ": " << describe(p.probes[k]);
    }
    // The extent's read got the bytes up to the bad ones; records 50 to 99
    // were read alone, record 50 failing.
    std::int64_t alone = 0;
    for (const auto& [at, bytes] : p.stats.readsAt) alone += bytes == kRecordSize;
    EXPECT_EQ(alone, 49);
  }
}

// A cold book whose extents are scattered has the system advised of those
// ahead, each at most once; warm, or read through, it is not advised at
// all (the kernel's read-ahead follows a book read in file order).
TEST_F(PlannedReadsTest, ScatteredExtentsOfAColdBookAreAdvised) {
  if (!kAdviceCounted) GTEST_SKIP() << "this platform takes no advice";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 300; ++k) plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
  // Holes read without a disk; the records' own pages must be stored.
  fs::path path = book(kI + 400 * (1 << 20));
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    for (IndexSlot offset : plan) out.seekp(offset).write("0123456789abcdef0123456789abcdef", 32);
    ASSERT_TRUE(out);
  }
  dropFromCache(path);
  Probed cold = probeAll(path, ReadWay::kAdvised, plan);
  EXPECT_GE(cold.stats.advice, 1);
  EXPECT_LE(cold.stats.advice, 299);
  // Warm, where the system can tell what is in memory (not under qemu).
  char byte = 0;
  FileHandle file = openForReading(path.string().c_str());
  const bool tells = readAtIfCached(file, &byte, 1, plan[0]) >= 0;
  closeFile(file);
  if (tells) {
    Probed warm = probeAll(path, ReadWay::kAdvised, plan);
    EXPECT_EQ(warm.stats.advice, 0);
    EXPECT_EQ(warm.stats.readsAt.size(), plan.size());
  }

  std::vector<IndexSlot> dense;
  for (int k = 0; k < 4096; ++k) dense.push_back(static_cast<IndexSlot>(kI + 64 * k));
  path = book(kI + 64 * 4096, true);
  dropFromCache(path);
  Probed through = probeAll(path, ReadWay::kAdvised, dense);
  EXPECT_EQ(through.stats.advice, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, PlannedReadsTest,
                         ::testing::Values(ReadWay::kInFlight, ReadWay::kAdvised),
                         [](const auto& info) {
                           std::string name = wayName(info.param);
                           std::erase(name, ' ');
                           return name;
                         });

// Probes past the end of the plan, or off it, are answered by plain reads,
// right; the plan is never read past its end (the sanitizer build checks).
TEST(PlannedReadsOffThePlanTest, AreAnsweredByPlainReads) {
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, makeBook({}, 20000)));
  std::vector<IndexSlot> offsets;
  for (int k = 0; k < 10; ++k) offsets.push_back(static_cast<IndexSlot>(kI + 1000 * k));
  for (ReadWay way : {ReadWay::kInFlight, ReadWay::kAdvised}) {
    if (!whyNot(way).empty()) continue;
    SCOPED_TRACE(wayName(way));
    auto plan = std::make_unique<IndexSlot[]>(offsets.size());  // no room past its end
    std::copy(offsets.begin(), offsets.end(), plan.get());
    BookFile book;
    BookIndex index;
    openBookAs(book, path, way, index, {});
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

// A 2 GiB sparse book whose 65,536 slots name records scattered over it,
// too far apart to share reads, in shuffled order: every record is read
// once, with many reads in flight, and the queue is gone before the walk.
TEST(PlannedReadsLargeTest, ASparseBookIsReadARecordAReadInFlight) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kInFlight));
  constexpr std::int64_t kSize = std::int64_t{1} << 31;
  std::vector<IndexSlot> plan;
  for (int k = 0; k < kIndexSlotCount; ++k) {
    std::int64_t at = kI + (std::int64_t{k} * 7919 % kIndexSlotCount) * 32000;
    plan.push_back(static_cast<IndexSlot>(at));
  }
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, makeBook({}, 0)));
  fs::resize_file(path, kSize);
  if (!seenWithHoles(path)) GTEST_SKIP() << "no holes seen here: the book would be read through";
  BookFile book;
  BookIndex index;
  openBookAs(book, path, ReadWay::kInFlight, index, plan);
  armFaults({});
  EXPECT_EQ(probeRecord(book, plan[0]), (RecordProbe{32, false, plan[0] + 32}));
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.readsAt.size(), plan.size());
  EXPECT_EQ(overlaps(stats.readsAt), "");
  EXPECT_GT(stats.mostInFlight, 1);
  EXPECT_EQ(stats.queuesSetUp, 1);
  EXPECT_EQ(stats.queuesTornDown, 1);
  closeBook(book);
}

}  // namespace
}  // namespace bookcheck
