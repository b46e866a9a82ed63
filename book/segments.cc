#include "book/segments.h"

#include <algorithm>
#include <utility>

namespace bookcheck {

bool segmentsInOrder(std::span<const Segment> segments) {
  std::int64_t reached = 0;
  for (const Segment& s : segments) {
    if (s.begin < reached || s.bytes < 0) return false;
    reached = s.begin + s.bytes;
  }
  return true;
}

namespace {

// The first of "first" to "last" that begins after "offset".
std::span<const Segment>::iterator firstAfter(std::span<const Segment>::iterator first,
                                              std::span<const Segment>::iterator last,
                                              std::int64_t offset) {
  return std::upper_bound(first, last, offset,
                          [](std::int64_t o, const Segment& s) { return o < s.begin; });
}

// What a read of a record at "offset" gives by "segments", where "it" is
// the last segment that begins at or before "offset" (see readGives).
std::optional<ReadResult> judgeFrom(std::span<const Segment> segments,
                                    std::span<const Segment>::iterator it, std::int64_t offset) {
  std::int64_t reached = it->begin + it->bytes;
  if (offset >= reached) {
    // Past its bytes: the end of the file, if it met it, lay at or before
    // "offset", and a read there got nothing.
    if (it->stop == Stop::kEnd) return ReadResult{0, 0};
    return std::nullopt;
  }
  for (;;) {
    if (reached - offset >= kRecordSize) return ReadResult{kRecordSize, 0};
    if (it->stop == Stop::kEnd) return ReadResult{reached - offset, 0};
    if (it->stop == Stop::kError) return std::nullopt;
    ++it;
    if (it == segments.end() || it->begin != reached || it->bytes == 0) return std::nullopt;
    reached += it->bytes;
  }
}

}  // namespace

std::optional<ReadResult> readGives(std::span<const Segment> segments, std::int64_t offset) {
  auto it = firstAfter(segments.begin(), segments.end(), offset);
  if (it == segments.begin()) return std::nullopt;  // before every read
  return judgeFrom(segments, it - 1, offset);
}

SegmentTable makeSegmentTable(std::vector<Segment> segments) {
  SegmentTable t;
  auto byBegin = [](const Segment& a, const Segment& b) { return a.begin < b.begin; };
  if (!std::is_sorted(segments.begin(), segments.end(), byBegin)) {
    std::sort(segments.begin(), segments.end(), byBegin);
  }
  t.segments = std::move(segments);
  t.ends = runEnds(t.segments);
  if (t.segments.empty()) return t;
  const std::size_t spans = static_cast<std::size_t>(t.segments.back().begin >> kSpanShift) + 1;
  t.before.resize(spans + 1);
  std::size_t k = 0;
  for (std::size_t b = 0; b <= spans; ++b) {
    while (k < t.segments.size() &&
           t.segments[k].begin < (static_cast<std::int64_t>(b) << kSpanShift)) {
      ++k;
    }
    t.before[b] = static_cast<std::uint32_t>(k);
  }
  return t;
}

std::optional<ReadResult> readGives(const SegmentTable& table, std::int64_t offset) {
  const std::span<const Segment> all = table.segments;
  if (all.empty()) return std::nullopt;
  const auto b = static_cast<std::uint64_t>(offset) >> kSpanShift;
  // Past the span of the last begin, every segment begins before "offset".
  auto it = all.end();
  if (b + 1 < table.before.size()) {
    it = firstAfter(all.begin() + table.before[b], all.begin() + table.before[b + 1], offset);
  }
  if (it == all.begin()) return std::nullopt;  // before every read
  return judgeFrom(all, it - 1, offset);
}

std::vector<std::int64_t> runEnds(std::span<const Segment> segments) {
  constexpr std::int64_t kSpan = std::int64_t{1} << kSpanShift;
  std::int64_t furthest = 0;
  for (const Segment& s : segments) furthest = std::max(furthest, s.begin + s.bytes);
  std::vector<std::int64_t> ends(static_cast<std::size_t>((furthest + kSpan - 1) >> kSpanShift));
  std::size_t i = 0;
  while (i < segments.size()) {
    // The run from segment i: joined as readGives joins them.
    const std::int64_t begin = segments[i].begin;
    std::int64_t reached = begin + segments[i].bytes;
    while (segments[i].stop == Stop::kAsked && i + 1 < segments.size() &&
           segments[i + 1].begin == reached && segments[i + 1].bytes > 0) {
      reached += segments[++i].bytes;
    }
    ++i;
    // The spans whose first byte it holds: from the first that begins at
    // or after "begin", to the last that begins before "reached".
    for (std::int64_t k = (begin + kSpan - 1) >> kSpanShift; (k << kSpanShift) < reached; ++k) {
      ends[static_cast<std::size_t>(k)] = reached;
    }
  }
  return ends;
}

}  // namespace bookcheck
