// Reading the records of a book in file order before the probes ask for
// them. A book whose records lie close together all over it is read
// through, piece by piece. The records of any other are sorted by offset
// and merged into extents: neighbours closer than a hole limit join, up to
// kExtentSizeLimit bytes an extent. Extents are read in file order, many in
// flight where the system allows it, else one at a time with the system
// advised of those ahead. What a read at each record's offset gives is then
// known, and answers the probes in whatever order they come.
#ifndef BOOKCHECK_BOOK_PLANNED_READS_H_
#define BOOKCHECK_BOOK_PLANNED_READS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"

namespace bookcheck {

// The most bytes an extent reads, and the size of the pieces a book read
// through is read in: as large as the reads that `cat` makes, and as the
// kernel's own read-ahead of a file read in order. 1 MiB extents in flight
// were slower here in most runs (a cold 1 GiB book: 0.5 to 1 s, against
// 0.3 to 0.6 s).
inline constexpr std::int64_t kExtentSizeLimit = 128 * 1024;
// Two records whose bytes lie closer than the hole limit are read in one
// extent, the bytes between them included. On a file whose bytes are all
// stored, the bytes between records cost only bandwidth, while a read of
// its own costs a trip to the disk: records join whenever their extent
// stays within the size limit (a cold 1 GiB book with 65,536 records
// scattered over it, read in extents in flight: 16 KiB holes took 1.7x the
// time of `cat`, extents bounded only by the size limit 1.1x to 1.5x,
// noisy). A file with holes reads them as zeros the kernel makes, which
// costs more than a read of a record does: there, records join only when
// less than 16 KiB apart (the 2 GiB sparse book, records every 32 KiB,
// took twice as long with its holes read).
inline constexpr std::int64_t kStoredHoleLimit = kExtentSizeLimit;
inline constexpr std::int64_t kSparseHoleLimit = 16 * 1024;
// How many extents are kept in flight together: enough to keep a disk's
// queue full. Reads are handed to the kernel half of these at a time.
inline constexpr int kExtentsInFlight = 64;
// How many extents ahead of the one being read the system is advised of,
// where reads cannot be kept in flight.
inline constexpr int kExtentsAdvised = 64;

// One record that the plan names: its offset, and the plan entry that
// names it (several entries may name one offset).
struct PlannedRecord {
  std::int32_t offset = 0;
  std::uint32_t entry = 0;
};

// Sorts "records" by offset, keeping the order of those at one offset.
void sortByOffset(std::vector<PlannedRecord>& records);

// A run of records read with one read: bytes "begin" to "end" (excluded) of
// the file, holding records "first" to "first + count" (excluded) of the
// plan's records sorted by offset.
struct Extent {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  friend bool operator==(const Extent&, const Extent&) = default;
};

// Merges "records" (not negative, sorted by offset), each kRecordSize bytes
// long, into extents: neighbours less than "holeLimit" bytes apart join, up
// to kExtentSizeLimit bytes an extent. Records that start at or past
// "fileSize" are left out: whether they read anything is told by one read
// at the end of the file (see startPlannedReads).
std::vector<Extent> planExtents(std::span<const PlannedRecord> records, std::int64_t fileSize,
                                std::int64_t holeLimit);

// The reads made for one plan. Only planned_reads.cc sees inside.
struct PlannedReads;

// Reads, now, every record that "plan" names (its entries in the order in
// which probes will ask for them; negative ones are skipped), from "file",
// whose size is "fileSize" and which has large holes when "holey". A book
// whose bytes are all stored and whose records touch nearly every piece of
// kExtentSizeLimit bytes from the first to the last is read through, in
// file order, one piece at a time. Any other is read in extents: with
// "inFlight", up to kExtentsInFlight at once, and then null is returned
// when the system offers or allows no such thing; otherwise one at a time.
// A read that fails leaves the records it had not yet read to be read each
// alone when asked for; a read that comes back short has met the end of
// the file, against which the records after its last byte are judged.
// Memory stays within a few MiB whatever the plan. "plan" must outlive the
// result.
PlannedReads* startPlannedReads(FileHandle file, std::span<const IndexSlot> plan,
                                std::int64_t fileSize, bool holey, bool inFlight);

// Reads kRecordSize bytes at "offset" (not negative) into "scratch" and
// returns what a whole positioned read (readAt) there gives, or gave when
// its extent was read. The answer comes from the table when "offset" is the
// next planned one and its outcome is known; otherwise readAt answers. The
// bytes put in "scratch" are not those of the record when they come from
// the table: they are never examined.
ReadResult readPlannedRecord(PlannedReads* reads, char* scratch, std::int64_t offset);

// Frees "reads" (null is allowed). If a read of it could not be waited for,
// its buffer stays allocated, since the system may still write into it.
void stopPlannedReads(PlannedReads* reads);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_PLANNED_READS_H_
