// Reading the records of a book in file order before the probes ask for
// them. The records that the probes will ask for are sorted by offset and
// merged into extents: neighbours less than kExtentHoleLimit bytes apart
// join, up to kExtentSizeLimit bytes an extent. Extents are read in file
// order, many in flight where the system allows it, else one at a time with
// the system advised of those ahead; each record's outcome (the bytes a
// read at its offset gives) goes into a table that then answers the probes
// in whatever order they come.
#ifndef BOOKCHECK_BOOK_PLANNED_READS_H_
#define BOOKCHECK_BOOK_PLANNED_READS_H_

#include <cstdint>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"

namespace bookcheck {

// Two records whose bytes lie closer than this are read in one extent, the
// bytes between them included. Reading 16 KiB more costs less than another
// read where the disk has to seek or the kernel take another call, and on a
// book whose records fill most of its pages (a few KiB apart) it makes the
// reads those of `cat`; records further apart keep a read each, so a huge
// sparse book is never read whole. Measured on books of 16 MiB to 1 GiB
// with 65,536 records (bench/run.sh): 4 KiB left reads of 8 MiB to 256 MiB
// books twice as slow as 16 KiB, and 64 KiB read a 1 GiB book's cold
// pages 1.3x slower than 16 KiB.
inline constexpr std::int64_t kExtentHoleLimit = 16 * 1024;
// The most bytes an extent reads. As large as the reads that the kernel's
// own read-ahead makes of a file read through (128 KiB), so that a dense
// book is read as `cat` reads it, and small enough that its buffer is one.
inline constexpr std::int64_t kExtentSizeLimit = 128 * 1024;
// How many extents are kept in flight together: enough to keep a disk's
// queue full, far more than a 2-core machine's kernel completes at once.
inline constexpr int kExtentsInFlight = 32;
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
// long, into extents as above. Records that start at or past "fileSize" are
// left out: whether they read anything is told by one read at the end of
// the file (see startPlannedReads).
std::vector<Extent> planExtents(std::span<const PlannedRecord> records, std::int64_t fileSize);

// The reads made for one plan. Only planned_reads.cc sees inside.
struct PlannedReads;

// Reads, now, every record that "plan" names (its entries in the order in
// which probes will ask for them; negative ones are skipped), from "file",
// whose size is "fileSize". With "inFlight", up to kExtentsInFlight extents
// are read at once, and null is returned when the system offers or allows
// no such thing; otherwise they are read one at a time. A read that fails
// leaves the records it had not yet read to be read each alone when asked
// for; a read that comes back short has met the end of the file, against
// which the records after its last byte are judged. Memory stays within a
// few MiB whatever the plan. "plan" must outlive the result.
PlannedReads* startPlannedReads(FileHandle file, std::span<const IndexSlot> plan,
                                std::int64_t fileSize, bool inFlight);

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
