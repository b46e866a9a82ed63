// The plan: records sorted, merged into extents by the two limits, and
// dense books planned in pieces by the 7-in-8 rule; extents never overlap.

#include "book/read_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace bookcheck {
namespace {

constexpr std::int64_t kI = kIndexByteSize;
constexpr std::int64_t kH = kSparseHoleLimit;
constexpr std::int64_t kL = kExtentSizeLimit;

std::vector<std::int32_t> offsetsAt(const std::vector<std::int64_t>& offsets) {
  std::vector<std::int32_t> out;
  for (std::int64_t o : offsets) out.push_back(static_cast<std::int32_t>(o));
  return out;
}

TEST(SortByOffsetTest, SortsAsStdSortDoes) {
  std::mt19937 rng(3);
  for (std::size_t n : {0, 1, 2, 1000, 65536}) {
    std::vector<std::int32_t> offsets;
    for (std::size_t k = 0; k < n; ++k) {
      // Few distinct offsets in a third of the draws, so that many are equal.
      std::uint32_t bound = k % 3 == 0 ? 50 : INT32_MAX;
      offsets.push_back(
          static_cast<std::int32_t>(std::uniform_int_distribution<std::uint32_t>(0, bound)(rng)));
    }
    std::vector<std::int32_t> want = offsets;
    std::sort(want.begin(), want.end());
    sortByOffset(offsets);
    EXPECT_EQ(offsets, want) << n;
  }
}

// The order that every plan keeps, and each way to break it.
TEST(ExtentsInOrderTest, RejectsEachBreakOfTheOrder) {
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    bool inOrder;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"side by side, the last at the end of the file", {{0, kL}, {kL, 2 * kL}}, true},
      {"a gap", {{0, 10}, {20, 30}}, true},
      {"overlapping by a byte", {{0, 10}, {9, 20}}, false},
      {"out of order", {{20, 30}, {0, 10}}, false},
      {"empty", {{0, 0}}, false},
      {"a byte over the size limit", {{0, kL + 1}}, false},
      {"past the end of the file", {{2 * kL - 5, 2 * kL + 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extentsInOrder(c.extents, 2 * kL), c.inOrder);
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
  // A record that overlaps a full extent, one byte past its end.
  const std::int64_t a = 1310748;
  struct Case {
    const char* name;
    std::vector<std::int64_t> offsets;
    std::int64_t size;
    std::int64_t holeLimit;
    std::vector<Extent> want;
  };
  const Case cases[] = {
      {"one record", {kI}, 1 << 30, kH, {{kI, kI + 32}}},
      {"a hole one byte short of the limit",
       {kI, kI + 32 + kH - 1},
       1 << 30,
       kH,
       {{kI, kI + 64 + kH - 1}}},
      {"a hole at the limit",
       {kI, kI + 32 + kH},
       1 << 30,
       kH,
       {{kI, kI + 32}, {kI + 32 + kH, kI + 64 + kH}}},
      {"overlapping records", {kI, kI + 8, kI + 20}, 1 << 30, kH, {{kI, kI + 52}}},
      {"one record named twice", {kI, kI, kI + 100}, 1 << 30, kH, {{kI, kI + 132}}},
      {"records in the index", {0, 4, 40000}, 1 << 30, kH, {{0, 36}, {40000, 40032}}},
      {"the size limit", dense, 1 << 30, kH, {{kI, kI + kL - 32}, {kI + kL, kI + kL + 32}}},
      {"records side by side up to the limit",
       touching,
       1 << 30,
       kH,
       {{kI, kI + kL}, {kI + kL, kI + kL + 32}}},
      {"an extent one byte short of the limit, then a record that would pass it",
       {kI, kI + kL - 33, kI + kL - 31},
       1 << 30,
       kStoredHoleLimit,
       {{kI, kI + kL - 1}, {kI + kL - 1, kI + kL + 1}}},
      {"a record across an extent it cannot join reads only the bytes past it",
       {a, a + kL - 32, a + kL - 31},
       2 << 20,
       kStoredHoleLimit,
       {{a, a + kL}, {a + kL, a + kL + 1}}},
      {"a record across the end and two past it",
       {kI, kI + 16, kI + 100},
       kI + 16,
       kH,
       {{kI, kI + 16}}},
      {"nothing before the end", {kI + 5, kI + 6}, kI, kH, {}},
      {"no records", {}, kI, kH, {}},
      {"stored holes join while the extent stays within the size limit",
       {kI, kI + 100000, kI + 200000},
       1 << 30,
       kStoredHoleLimit,
       {{kI, kI + 100032}, {kI + 200000, kI + 200032}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planExtents(offsetsAt(c.offsets), c.size, c.holeLimit), c.want);
  }
}

// On random records crowded around both limits and the end of the file:
// extents in file order that never overlap, within the size limit and the
// file, and every byte of every record within the file in some extent.
TEST(PlanExtentsTest, NeverOverlapAndCoverEveryRecord) {
  std::mt19937_64 rng(20261217);
  auto pick = [&rng](std::int64_t n) { return static_cast<std::int64_t>(rng() % n); };
  for (int round = 0; round < 3000; ++round) {
    const std::int64_t holeLimit = pick(2) == 0 ? kSparseHoleLimit : kStoredHoleLimit;
    std::vector<std::int32_t> offsets;
    std::int64_t at = pick(3) == 0 ? 0 : pick(4 * kL);
    for (int n = 1 + static_cast<int>(pick(60)); n > 0; --n) {
      offsets.push_back(static_cast<std::int32_t>(at));
      // Steps that land a record just inside, on, or just past a limit.
      const std::int64_t steps[] = {
          0,       1,       31,      32, 33,          holeLimit - 1, holeLimit, holeLimit + 1,
          kL - 33, kL - 32, kL - 31, kL, pick(3 * kL)};
      at += steps[pick(std::size(steps))] + (pick(4) == 0 ? pick(3) - 1 : 0);
      at = std::max<std::int64_t>(at, 0);
    }
    sortByOffset(offsets);
    const std::int64_t size = offsets.back() + pick(80) - 40 + (pick(4) == 0 ? pick(kL) : 0);
    if (size <= 0) continue;
    const std::vector<Extent> extents = planExtents(offsets, size, holeLimit);
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(extentsInOrder(extents, size));
    // The reads of the store, each taking the extents that extentsForStore
    // joins, keep the order too, and no two in a row could be one.
    std::vector<Extent> joined;
    for (std::size_t k = 0; k < extents.size();) {
      const std::size_t n = extentsForStore(extents, k, kL);
      ASSERT_GE(n, 1u);
      joined.push_back({extents[k].begin, extents[k + n - 1].end});
      k += n;
      if (k < extents.size()) {
        ASSERT_TRUE(extents[k].begin - extents[k - 1].end >= kStoredHoleLimit ||
                    extents[k].end - joined.back().begin > kL);
      }
    }
    ASSERT_TRUE(extentsInOrder(joined, size));
    for (std::int32_t o : offsets) {
      const std::int64_t end = std::min<std::int64_t>(std::int64_t{o} + kRecordSize, size);
      for (std::int64_t byte = o; byte < end;) {
        // The last extent that begins at or before "byte" must hold it.
        auto it = std::upper_bound(extents.begin(), extents.end(), byte,
                                   [](std::int64_t b, const Extent& e) { return b < e.begin; });
        ASSERT_TRUE(it != extents.begin() && byte < (it - 1)->end)
            << "byte " << byte << " of the record at " << o << " is in no extent";
        byte = (it - 1)->end;
      }
    }
  }
}

// One read of the store takes the extents less than kStoredHoleLimit apart
// while they stay within kExtentSizeLimit, and past it those with no gap
// while they stay within the limit asked for, from the one asked for on.
TEST(ExtentsForStoreTest, JoinsWhatOneReadOfTheStoreTakes) {
  constexpr std::int64_t kS = kStoredHoleLimit;
  constexpr std::int64_t kR = kStoreReadLimit;
  struct Case {
    const char* name;
    std::vector<Extent> extents;
    std::size_t first;
    std::int64_t limit;
    std::size_t want;
  };
  const Case cases[] = {
      {"the last extent", {{0, 32}, {100, 132}}, 1, kL, 1},
      {"one alone", {{0, 32}}, 0, kL, 1},
      {"side by side", {{0, 32}, {32, 64}, {64, 96}}, 0, kL, 3},
      {"from the one asked for", {{0, 32}, {kH, kH + 32}, {2 * kH, 2 * kH + 32}}, 1, kL, 2},
      {"up to the size limit exactly", {{0, 32}, {kL - 32, kL}}, 0, kL, 2},
      {"a byte past the size limit", {{0, 32}, {kL - 31, kL + 1}, {kL + 1, kL + 2}}, 0, kL, 1},
      {"a gap as large as the hole limit", {{0, 32}, {32 + kS, 64 + kS}}, 0, kL, 1},
      {"records a hole limit's worth of memory gaps apart",
       {{0, 32}, {kMemoryGapLimit + 32, kMemoryGapLimit + 64}},
       0,
       kL,
       2},
      {"whole pieces, two to the store's limit",
       {{0, kL}, {kL, 2 * kL}, {2 * kL, 3 * kL}},
       0,
       kR,
       2},
      {"up to the store's limit exactly, with no gap", {{0, 32}, {32, kL}, {kL, kR}}, 0, kR, 3},
      {"a byte past the store's limit", {{0, kL}, {kL, kR - 1}, {kR - 1, kR + 1}}, 0, kR, 2},
      {"a gap within the size limit, at the store's limit", {{0, 32}, {kL - 32, kL}}, 0, kR, 2},
      {"a gap past the size limit", {{0, 32}, {kL - 32, kL + 1}}, 0, kR, 1},
      {"a gap after the size limit", {{0, kL}, {kL, kL + 32}, {kL + 33, kL + 64}}, 0, kR, 2},
      {"a gap, then no gap past the size limit", {{0, 32}, {64, kL}, {kL, kR}}, 0, kR, 3},
      {"a gap as large as the hole limit, at the store's limit",
       {{0, 32}, {32 + kS, 64 + kS}},
       0,
       kR,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extentsForStore(c.extents, c.first, c.limit), c.want);
  }
}

// Records farther apart than kMemoryGapLimit in a book with no holes are
// planned as extents of their own, for reads from memory; the store's reads
// join them.
TEST(PlanReadsTest, PlansABookWithNoHolesForReadsFromMemory) {
  std::vector<IndexSlot> slots(kIndexSlotCount, kEmptySlot);
  for (int k = 0; k < 4; ++k) {
    slots[static_cast<std::size_t>(k)] = static_cast<IndexSlot>(kI + k * (kMemoryGapLimit + 32));
  }
  slots[4] = static_cast<IndexSlot>(kI + 3 * (kMemoryGapLimit + 32) + kMemoryGapLimit - 1 + 32);
  const ReadPlan plan = planReads(slots, 1 << 30, false);
  const std::int64_t g = kMemoryGapLimit + 32;
  EXPECT_EQ(plan.extents, (std::vector<Extent>{{kI, kI + 32},
                                               {kI + g, kI + g + 32},
                                               {kI + 2 * g, kI + 2 * g + 32},
                                               {kI + 3 * g, kI + 4 * g + 31}}));
  EXPECT_EQ(extentsForStore(plan.extents, 0, kL), 4u);
}

// A book with no holes is planned in pieces when at least kPiecesHeldEighths in
// 8 of the pieces from its first record's to its last's hold record bytes, and
// its records number kPieceRecords a piece or more; it is sorted otherwise; a
// book with holes never is.
TEST(PlanReadsTest, PlansInPiecesWhereNearlyEveryPieceHoldsRecords) {
  // 16 pieces from piece 2 to piece 17, of which "held" hold records,
  // "perPiece" each but the last; the file ends 100 bytes into piece 17,
  // so that its one record crosses the end.
  const std::int64_t size = 17 * kL + 100;
  auto index = [](int held, int perPiece) {
    std::vector<IndexSlot> slots(kIndexSlotCount, kEmptySlot);
    slots[0] = static_cast<IndexSlot>(17 * kL + 80);
    int slot = 1;
    for (int k = 0; k < held - 1; ++k) {
      for (int j = 0; j < perPiece; ++j) {
        slots[static_cast<std::size_t>(slot++)] = static_cast<IndexSlot>((2 + k) * kL + 5 + 64 * j);
      }
    }
    return slots;
  };
  std::vector<Extent> pieces;
  for (std::int64_t k = 2; k <= 17; ++k) pieces.push_back({k * kL, std::min((k + 1) * kL, size)});
  // The fewest of the 16 pieces that may hold records.
  constexpr int kFewestHeld = static_cast<int>(16 * kPiecesHeldEighths / 8);
  static_assert(16 * kPiecesHeldEighths % 8 == 0 && kFewestHeld < 16);
  constexpr int kEnough = 10;  // 15 pieces of 10 and one: more than 16 of 8
  static_assert(15 * kEnough + 1 >= 16 * kPieceRecords &&
                (kFewestHeld - 1) * kEnough + 1 >= 16 * kPieceRecords);
  static_assert(15 * (kPieceRecords - 1) + 1 < 16 * kPieceRecords);
  struct Case {
    const char* name;
    int held;
    int perPiece;
    bool holey;
    bool inPieces;
  };
  const Case cases[] = {
      {"every piece", 16, kEnough, false, true},
      {"the fewest of 16", kFewestHeld, kEnough, false, true},
      {"one fewer", kFewestHeld - 1, kEnough, false, false},
      {"every piece, too few records a piece", 16, kPieceRecords - 1, false, false},
      {"every piece, with holes", 16, kEnough, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<IndexSlot> slots = index(c.held, c.perPiece);
    const ReadPlan plan = planReads(slots, size, c.holey);
    EXPECT_TRUE(plan.reachesEnd);
    if (c.inPieces) {
      EXPECT_EQ(plan.extents, pieces);
    } else {
      EXPECT_NE(plan.extents, pieces);
      EXPECT_TRUE(extentsInOrder(plan.extents, size));
    }
  }
  // A record across two pieces holds both; one at the very start of the
  // file is planned from byte 0; nothing reaches the end. Two pieces take
  // twice kPieceRecords records, and one fewer is sorted.
  std::vector<IndexSlot> slots(kIndexSlotCount, kEmptySlot);
  slots[5] = static_cast<IndexSlot>(kL - 16);
  for (int k = 0; k < 2 * kPieceRecords - 1; ++k) slots[10 + k] = static_cast<IndexSlot>(64 * k);
  const ReadPlan across = planReads(slots, 10 * kL, false);
  EXPECT_EQ(across.extents, (std::vector<Extent>{{0, kL}, {kL, 2 * kL}}));
  EXPECT_FALSE(across.reachesEnd);
  slots[10] = kEmptySlot;
  EXPECT_NE(planReads(slots, 10 * kL, false).extents, across.extents);
  // Records only past the end: nothing to read but the byte at the end.
  slots.assign(kIndexSlotCount, kEmptySlot);
  slots[9] = static_cast<IndexSlot>(5 * kL);
  const ReadPlan past = planReads(slots, 5 * kL, false);
  EXPECT_TRUE(past.extents.empty());
  EXPECT_TRUE(past.reachesEnd);
}

}  // namespace
}  // namespace bookcheck
