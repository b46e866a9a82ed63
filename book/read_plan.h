// The plan of a read stream: the records that an index names, as extents
// of the file to read in file order, each byte at most once.
//
// A book with no holes whose records touch nearly every piece of
// kExtentSizeLimit bytes is planned as those pieces, with no sort
// (planPieces). Any other has its records sorted by offset and merged into
// extents (planExtents). Records at or past the end of the file are left
// out of the extents: one read of a byte at the end tells what they read.
#ifndef BOOKCHECK_BOOK_READ_PLAN_H_
#define BOOKCHECK_BOOK_READ_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "book/format.h"

namespace bookcheck {

// The most bytes an extent reads, and the size of the pieces a dense book
// is planned in: as large as the reads that `cat` makes, and as the kernel's
// own read-ahead of a file read in order (larger extents in flight were
// slower; doc/speed.md).
inline constexpr std::int64_t kExtentSizeLimit = 128 * 1024;
// Two records whose bytes lie closer than the hole limit are read in one
// extent, the bytes between them included. In a file with no holes, read
// from the store, the bytes between records cost only bandwidth, while a
// read of its own costs a trip to the disk: records join whenever their
// extent stays within the size limit (extentsForStore). Read from memory,
// a read of its own costs only a call, and the bytes between a copy:
// there, records join only when less than kMemoryGapLimit apart. A file
// with holes reads them as zeros the kernel makes, which costs more than a
// read of a record does: there, records join only when less than
// kSparseHoleLimit apart, whatever reads them.
inline constexpr std::int64_t kStoredHoleLimit = kExtentSizeLimit;
inline constexpr std::int64_t kMemoryGapLimit = 16 * 1024;
inline constexpr std::int64_t kSparseHoleLimit = 16 * 1024;
// The most bytes one read from a store that answers slowly takes, as the
// stream joins extents that follow on with no gap for it (read_stream.h):
// twice the size limit.
inline constexpr std::int64_t kStoreReadLimit = 2 * kExtentSizeLimit;

// Bytes "begin" to "end" (excluded) of the file, read with one read.
//
// The extents of a plan are in file order and never overlap: each holds 1
// to kExtentSizeLimit bytes, begins at or after the end of the one before,
// and ends at or before the file's size (see extentsInOrder). Every table
// the stream keeps of what was read relies on this.
struct Extent {
  std::int64_t begin = 0;
  std::int64_t end = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

// Whether "extents" keep the order above, in a file of "fileSize" bytes.
bool extentsInOrder(std::span<const Extent> extents, std::int64_t fileSize);

// What to read for one index: the extents, and whether a record reaches
// the end of the file, so that one read of a byte at the end is needed.
struct ReadPlan {
  std::vector<Extent> extents;
  bool reachesEnd = false;
};

// Sorts record offsets (not negative) in increasing order.
void sortByOffset(std::vector<std::int32_t>& offsets);

// Merges the records at "offsets" (not negative, sorted), each kRecordSize
// bytes long, into extents: neighbours less than "holeLimit" bytes apart
// join, up to kExtentSizeLimit bytes an extent. Records that start at or
// past "fileSize" are left out, and no extent reaches past "fileSize". A
// record that overlaps an extent it cannot join has the rest of its bytes
// read by an extent of its own from where that one ends, so that no byte
// is read twice.
std::vector<Extent> planExtents(std::span<const std::int32_t> offsets, std::int64_t fileSize,
                                std::int64_t holeLimit);

// The fewest of the pieces from the first that holds record bytes to the
// last, in eighths of them, that must hold record bytes for a book to be
// planned in pieces: reading the others costs more than it saves.
inline constexpr std::int64_t kPiecesHeldEighths = 7;

// The fewest records a piece, on average, of a book planned in pieces: the
// extents of records spread farther apart leave an eighth or more of each
// piece unread, which the pieces would read for nothing.
inline constexpr std::int64_t kPieceRecords = 8;

// Plans the records at "offsets" (empty slots are skipped) as the pieces of
// kExtentSizeLimit bytes from the first piece that holds record bytes to the
// last, with no sort, into "plan". Returns false, planning nothing, when fewer
// than kPiecesHeldEighths in 8 of those pieces hold record bytes, or when the
// records are fewer than kPieceRecords a piece. A book whose records lie a few
// KiB apart, or closer, is planned so.
bool planPieces(std::span<const IndexSlot> offsets, std::int64_t fileSize, ReadPlan& plan);

// The plan for the records at "offsets" (empty slots are skipped) in a file
// of "fileSize" bytes that has large holes when "holey": in pieces where
// "pieces" is set, planPieces allows it and the file has no holes (its
// holes would read as zeros the kernel makes, which costs more than
// reading the records alone), else sorted and merged by planExtents: with
// kSparseHoleLimit in a file with holes, else kMemoryGapLimit, as read
// from memory (extentsForStore joins them for the store).
ReadPlan planReads(std::span<const IndexSlot> offsets, std::int64_t fileSize, bool holey,
                   bool pieces = true);

// How many of "extents" (a plan's, in order), from the one at "first"
// (which exists) on, one read from the store takes in a file with no
// holes: those less than kStoredHoleLimit apart while their bytes from the
// first to the last stay within kExtentSizeLimit, and past that those that
// follow on with no gap while they stay within "limit" (kExtentSizeLimit
// to kStoreReadLimit): a larger read saves trips, and takes no more bytes
// between records than reads of the size limit would. 1 at least.
std::size_t extentsForStore(std::span<const Extent> extents, std::size_t first, std::int64_t limit);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READ_PLAN_H_
