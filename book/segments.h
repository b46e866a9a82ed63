// What the reads of a stream gave, and what a read of a record gives by
// them.
//
// Every completed read is a Segment: bytes read from a begin, and how the
// read stopped. readGives answers, from the segments alone, what a read of
// a record at any offset gives. runEnds condenses them into one number per
// span of the file, so that a probe of a record the reads gave whole, as
// nearly every record of most books is, costs one look (wholeByRunEnds);
// whatever it calls whole, readGives gives whole.
#ifndef BOOKCHECK_BOOK_SEGMENTS_H_
#define BOOKCHECK_BOOK_SEGMENTS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"

namespace bookcheck {

// How a read stopped.
enum class Stop : std::uint8_t {
  kAsked,  // it got every byte it asked for; nothing is known past them
  kEnd,    // it met the end of the file, which then lay just past its bytes
  kError,  // an error stopped it after its bytes (see "error")
};

// What one completed read of the file gave: "bytes" bytes from "begin" on,
// then "stop".
//
// The segments of a stream are sorted by begin and never overlap: each
// begins at or after the end of the bytes of the one before (see
// segmentsInOrder), as the extents they read never overlap.
struct Segment {
  std::int64_t begin = 0;
  std::int32_t bytes = 0;
  Stop stop = Stop::kAsked;
  int error = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// Whether "segments" keep the order above.
bool segmentsInOrder(std::span<const Segment> segments);

// What a read of kRecordSize bytes at "offset" (not negative) gives, by the
// segments "segments" (in order, as above), each judged as the file was
// when its read ran: the record's bytes up to kRecordSize, or fewer and the
// end of the file where a read met the end within (or before) them. Bytes
// may run from one segment into the next when that one begins just where
// the other's bytes end and got some bytes of its own. Nothing
// (std::nullopt) when the segments cannot tell, and the record is to be
// read alone: bytes that no read reached, an error among the bytes, or a
// read at a join that got nothing (the file may have been cut below the
// join since the read before it, so the join is no end for a record that
// crosses it).
std::optional<ReadResult> readGives(std::span<const Segment> segments, std::int64_t offset);

// The size of the spans that runEnds divides a file into: 2^kSpanShift
// bytes.
inline constexpr int kSpanShift = 17;

// For each span of 2^kSpanShift bytes of the file from its start: where
// the bytes that "segments" (as readGives joins them) read without a break
// through the span's first byte end, or 0 where no read reached that byte.
// A run that begins inside a span says nothing of that span: it holds the
// first byte of the spans after it only. The table has an entry for each
// span up to the furthest byte any segment read, and no more, whatever the
// segments (overlapping ones included: the later run wins a span).
std::vector<std::int64_t> runEnds(std::span<const Segment> segments);

// The segments of a stream, sorted, with what the probes look up in them.
// Only makeSegmentTable fills one.
struct SegmentTable {
  std::vector<Segment> segments;  // in order (segmentsInOrder)
  // For each span b up to that of the last segment's begin, and one past
  // it: how many segments begin before span b. The segments that begin in
  // span b are then "before[b]" to "before[b + 1]" (excluded).
  std::vector<std::uint32_t> before;
  std::vector<std::int64_t> ends;  // runEnds(segments)
};

// Sorts "segments" by begin (reads complete in any order) and makes their
// table.
SegmentTable makeSegmentTable(std::vector<Segment> segments);

// readGives(table.segments, offset), with the search narrowed to the
// segments that begin in the span of "offset", so that a probe costs the
// same however many segments the stream made.
std::optional<ReadResult> readGives(const SegmentTable& table, std::int64_t offset);

// Whether the record at "offset" is whole by the run ends "ends": it lies
// in a span whose run reaches past its last byte. Then readGives gives it
// whole too.
inline bool wholeByRunEnds(std::span<const std::int64_t> ends, IndexSlot offset) {
  const std::uint64_t span = static_cast<std::uint32_t>(offset) >> kSpanShift;
  return offset >= 0 && span < ends.size() && std::int64_t{offset} + kRecordSize <= ends[span];
}

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_SEGMENTS_H_
