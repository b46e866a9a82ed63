// The segments: what a read of a record gives, told from the reads alone,
// and the run ends that tell the probes of records read whole.

#include "book/segments.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace bookcheck {
namespace {

constexpr std::int64_t kL = std::int64_t{1} << kSpanShift;
// A span's first byte, well into the file.
constexpr std::int64_t kO = 12 * kL;

// What a read of a record gives, told from the segments alone: each case is
// a few reads and what a seek, a read of 32 bytes and a question for the
// position would have got at some moment consistent with them.
TEST(ReadGivesTest, TellsWhatTheReadsSawAndNothingMore) {
  using R = std::optional<ReadResult>;
  const R whole = ReadResult{32, 0};
  const R alone = std::nullopt;
  auto upTo = [](std::int64_t bytes) { return R{ReadResult{bytes, 0}}; };
  const Segment a{1000, 100, Stop::kAsked, 0};
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::int64_t offset;
    R want;
  };
  const Case cases[] = {
      {"no reads", {}, 1000, alone},
      {"before every read", {a}, 999, alone},
      {"at the start of a read", {a}, 1000, whole},
      {"ending where the read ends", {a}, 1068, whole},
      {"a byte past what was read", {a}, 1069, alone},
      {"past what was read", {a}, 1200, alone},
      {"across a join", {a, {1100, 100, Stop::kAsked, 0}}, 1090, whole},
      {"ending on the last byte of the next read", {a, {1100, 22, Stop::kAsked, 0}}, 1090, whole},
      {"across a gap", {a, {1101, 100, Stop::kAsked, 0}}, 1090, alone},
      {"the end within the read", {{1000, 100, Stop::kEnd, 0}}, 1090, upTo(10)},
      {"at the end", {{1000, 100, Stop::kEnd, 0}}, 1100, upTo(0)},
      {"past the end", {{1000, 100, Stop::kEnd, 0}}, 5000, upTo(0)},
      {"the end in the next read", {a, {1100, 5, Stop::kEnd, 0}}, 1090, upTo(15)},
      // The file may have been cut below the join before the second read.
      {"a read of nothing at a join, a record across it",
       {a, {1100, 0, Stop::kEnd, 0}},
       1090,
       alone},
      {"a read of nothing at a join, a record at it", {a, {1100, 0, Stop::kEnd, 0}}, 1100, upTo(0)},
      {"a read of nothing at a join, a record past it",
       {a, {1100, 0, Stop::kEnd, 0}},
       1300,
       upTo(0)},
      {"an error, a record before it", {{1000, 100, Stop::kError, 5}}, 1068, whole},
      {"an error, a record across it", {{1000, 100, Stop::kError, 5}}, 1069, alone},
      {"an error, a record past it", {{1000, 100, Stop::kError, 5}}, 1150, alone},
      {"an error in the next read", {a, {1100, 10, Stop::kError, 5}}, 1090, alone},
      {"an error, and a read just after its bytes",
       {{1000, 100, Stop::kError, 5}, {1100, 100, Stop::kAsked, 0}},
       1090,
       alone},
      {"bytes before an error in the next read", {a, {1100, 10, Stop::kError, 5}}, 1078, whole},
      // A book grown before its end was read: a byte there, nothing known
      // after it.
      {"a grown book, across its old end", {a, {1100, 1, Stop::kAsked, 0}}, 1069, whole},
      {"a grown book, across its old end, short", {a, {1100, 1, Stop::kAsked, 0}}, 1075, alone},
      {"a grown book, past its old end", {a, {1100, 1, Stop::kAsked, 0}}, 1150, alone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R got = readGives(c.segments, c.offset);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->bytes, c.want->bytes);
      EXPECT_EQ(got->error, 0);
    }
  }
}

// The order that every stream's segments keep, and each way to break it.
TEST(SegmentsInOrderTest, RejectsEachBreakOfTheOrder) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    bool inOrder;
  };
  const Case cases[] = {
      {"none", {}, true},
      {"joined, then a read of nothing at the join",
       {{0, 10, Stop::kAsked, 0}, {10, 5, Stop::kAsked, 0}, {15, 0, Stop::kEnd, 0}},
       true},
      {"overlapping by a byte", {{0, 10, Stop::kAsked, 0}, {9, 5, Stop::kAsked, 0}}, false},
      {"out of order", {{20, 5, Stop::kAsked, 0}, {0, 5, Stop::kAsked, 0}}, false},
      {"negative bytes", {{0, -1, Stop::kAsked, 0}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segmentsInOrder(c.segments), c.inOrder);
  }
}

// The run ends: for each 128 KiB span, where the bytes read without a break
// through its first byte end.
TEST(RunEndsTest, GiveTheEndOfTheUnbrokenBytesThroughEachSpansFirstByte) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::vector<std::int64_t> want;
  };
  const Case cases[] = {
      {"no reads", {}, {}},
      {"pieces read whole to the end",
       {{0, kL, Stop::kAsked, 0}, {kL, kL, Stop::kAsked, 0}, {2 * kL, 100, Stop::kEnd, 0}},
       {2 * kL + 100, 2 * kL + 100, 2 * kL + 100}},
      {"a span whose first byte no read reached",
       {{10, 100, Stop::kAsked, 0}, {kL + 5, 200, Stop::kAsked, 0}},
       {0, 0}},
      {"a read across a span's first byte", {{kL - 50, 100, Stop::kAsked, 0}}, {0, kL + 50}},
      {"an error ends the run at its bytes",
       {{0, 100, Stop::kError, 5}, {100, 2 * kL, Stop::kAsked, 0}},
       {100, 2 * kL + 100, 2 * kL + 100}},
      {"a gap ends the run",
       {{0, kL - 1, Stop::kAsked, 0}, {kL, 10, Stop::kAsked, 0}},
       {kL - 1, kL + 10}},
      // The file may have been cut below the join before the second read.
      {"a read of nothing at a join ends the run",
       {{0, kL, Stop::kAsked, 0}, {kL, 0, Stop::kEnd, 0}},
       {kL}},
      // Reads that begin at a span's first byte and one byte past it, after
      // a read that stopped just before them: the one at the first byte
      // failed, so the span's run ends at once, and the read one byte in
      // holds no span's first byte.
      {"a failed read at a span's first byte, a read one byte past it",
       {{kO - kL + 32, kL - 32, Stop::kAsked, 0},
        {kO, 0, Stop::kError, 5},
        {kO + 1, 32, Stop::kAsked, 0}},
       std::vector<std::int64_t>(kO / kL + 1, 0)},
      {"a read one byte into a span",
       {{kL + 1, 3 * kL, Stop::kAsked, 0}},
       {0, 0, 4 * kL + 1, 4 * kL + 1, 4 * kL + 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runEnds(c.segments), c.want);
  }
}

// The probes' lookup on the failed read above: the record at the span's
// first byte, whose own read failed, is not whole by the run ends, and the
// segments send it to be read alone, so that its read error is reported.
TEST(RunEndsTest, ARecordWhoseReadFailedIsNotWhole) {
  const std::vector<Segment> segments = {{kO - kL + 32, kL - 32, Stop::kAsked, 0},
                                         {kO, 0, Stop::kError, 5},
                                         {kO + 1, 32, Stop::kAsked, 0}};
  const std::vector<std::int64_t> ends = runEnds(segments);
  for (std::int64_t offset : {kO - 32, kO - 31, kO, kO + 1}) {
    SCOPED_TRACE(offset);
    const std::optional<ReadResult> got = readGives(segments, offset);
    const bool whole = got.has_value() && got->bytes == kRecordSize;
    EXPECT_EQ(whole, offset == kO - 32 || offset == kO + 1);
    if (!whole) {
      EXPECT_FALSE(wholeByRunEnds(ends, static_cast<IndexSlot>(offset)));
    }
  }
}

// Whatever the run ends call whole, the segments give whole, and the
// segments' table gives what the segments give, on random reads of every
// kind; and on reads that overlap, as no stream makes them,
// the table still has an entry for each span up to the furthest byte read,
// and none past it (the sanitizer build checks every write).
TEST(RunEndsTest, CallWholeOnlyWhatTheSegmentsGiveWhole) {
  std::mt19937_64 rng(20261217);
  auto pick = [&rng](std::int64_t n) { return static_cast<std::int64_t>(rng() % n); };
  int claimed = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<Segment> segments;
    const bool overlapping = round % 4 == 3;
    std::int64_t at = pick(2 * kL);
    std::int64_t furthest = 0;
    for (int n = pick(12); n > 0; --n) {
      at += pick(3) == 0 ? pick(3 * kL) : 0;  // mostly joined
      // Reads about a span's first byte: on it, a byte before or after it.
      if (pick(4) == 0) at = (((at >> kSpanShift) + 1) << kSpanShift) + pick(3) - 1;
      const Stop stop = pick(5) == 0 ? Stop::kError : pick(5) == 0 ? Stop::kEnd : Stop::kAsked;
      const auto bytes = static_cast<std::int32_t>(pick(6) == 0 ? pick(40) : pick(kL + 1));
      segments.push_back({at, bytes, stop, stop == Stop::kError ? 5 : 0});
      at += bytes;
      furthest = std::max(furthest, at);
      // Back into the bytes just read, by up to a read's length.
      if (overlapping && pick(2) == 0) at = std::max<std::int64_t>(0, at - 1 - pick(kL));
    }
    if (overlapping) {
      std::stable_sort(segments.begin(), segments.end(),
                       [](const Segment& a, const Segment& b) { return a.begin < b.begin; });
    }
    const std::vector<std::int64_t> ends = runEnds(segments);
    ASSERT_EQ(ends.size(), static_cast<std::size_t>((furthest + kL - 1) / kL)) << "round " << round;
    if (overlapping) continue;  // what they give is not told
    const SegmentTable table = makeSegmentTable(segments);
    for (int probe = 0; probe < 2000; ++probe) {
      const std::int64_t offset = pick(at + 64);
      SCOPED_TRACE("round " + std::to_string(round) + ", offset " + std::to_string(offset));
      const std::optional<ReadResult> got = readGives(segments, offset);
      // The table's narrowed search finds what the whole search finds.
      const std::optional<ReadResult> byTable = readGives(table, offset);
      ASSERT_EQ(byTable.has_value(), got.has_value());
      if (got) {
        ASSERT_EQ(byTable->bytes, got->bytes);
      }
      if (!wholeByRunEnds(ends, static_cast<IndexSlot>(offset))) continue;
      ++claimed;
      ASSERT_TRUE(got.has_value() && got->bytes == kRecordSize);
    }
  }
  EXPECT_GT(claimed, 10000) << "too few records called whole to show anything";
}

}  // namespace
}  // namespace bookcheck
