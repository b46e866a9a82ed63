#include "book/segments.h"

#include <algorithm>

namespace bookcheck {

bool segmentsInOrder(std::span<const Segment> segments) {
  std::int64_t reached = 0;
  for (const Segment& s : segments) {
    if (s.begin < reached || s.bytes < 0) return false;
    reached = s.begin + s.bytes;
  }
  return true;
}

std::optional<ReadResult> readGives(std::span<const Segment> segments, std::int64_t offset) {
  // The last segment that began at or before "offset".
  auto it = std::upper_bound(segments.begin(), segments.end(), offset,
                             [](std::int64_t o, const Segment& s) { return o < s.begin; });
  if (it == segments.begin()) return std::nullopt;  // before every read
  --it;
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
