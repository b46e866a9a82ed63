// Reading the records of a book in file order before the probes ask for
// them, as one stream of reads.
//
// The plan: the records the index names, merged into extents in file order.
// A book whose bytes are all stored and whose records touch nearly every
// piece of kExtentSizeLimit bytes is planned as those pieces, with no sort;
// any other has its records sorted by offset and merged as planExtents says.
// Records at or past the end of the file add one read of a byte at the end.
//
// The stream: each extent is first taken from memory where it is all there
// (a read that cannot wait for a disk). One that is not needs the store:
// its read is handed to the I/O method, and the look-ahead distance (how
// many such reads may be outstanding at once) doubles; an extent found in
// memory shrinks it by one. A warm book thus makes no read wait and sets up
// nothing, while a cold one soon has up to kMostAhead reads outstanding,
// which is what a slow store (a network share, FUSE, a busy disk) needs to
// be kept busy. The method is chosen once, at the first extent that needs
// the store (or at the start, for a plan of more than kMostAhead extents,
// where the system's queue soon pays for itself):
//   - the system's queue of reads in flight (io_uring, overlapped ReadFile).
//     Once it is there, extents go to it without asking memory first: a
//     read found in memory completes within the submission. Where the
//     system cannot tell what of the file is in memory (FUSE), each read
//     goes straight to the queue's workers;
//   - else kReaderThreads reader threads doing positioned reads; reads
//     beyond what they can take wait for a free thread, the system advised
//     of them meanwhile;
//   - else plain reads, one at a time, with the system advised of the
//     outstanding extents that do not follow on from the one before (the
//     kernel's own read-ahead follows those).
// On a FUSE store that answers each read after 2 ms, this keeps 25 to 50
// requests waiting, and books of 2.3 MB to 2 GiB check in 0.8x to 1.1x the
// time of the faster of `cat` and reading the record extents 64 in flight.
//
// The outcome: every completed read is a Segment, bytes read from a begin
// and how the read stopped. What a read of a record at any offset gives is
// answered from the segments alone (readGives), in whatever order the
// probes come.
#ifndef BOOKCHECK_BOOK_READ_STREAM_H_
#define BOOKCHECK_BOOK_READ_STREAM_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "book/file.h"
#include "book/format.h"

namespace bookcheck {

// The most bytes an extent reads, and the size of the pieces a dense book
// is planned in: as large as the reads that `cat` makes, and as the kernel's
// own read-ahead of a file read in order. 1 MiB extents in flight were
// slower here in most runs (a cold 1 GiB book: 0.5 to 1 s, against 0.3 to
// 0.6 s).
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
// The most reads outstanding at once: enough to keep a disk's queue, or a
// network file system's requests (FUSE allows 12 to 64 in the background),
// full. Through the system's queue, 64 extents of 128 KiB share one buffer.
inline constexpr int kMostAhead = 64;
// Reader threads, where they are the method: each reads into a buffer of
// its own of kExtentSizeLimit bytes, 4 MiB in all. On a FUSE store that
// answers each read after 2 ms, a 256 MiB book read in 128 KiB pieces took
// 0.38 s with 16 threads (13 requests waiting at once) and 0.26 s with 32
// (22), against 0.23 s for 64 reads in flight through io_uring.
inline constexpr int kReaderThreads = 32;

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
// "fileSize" are left out, and no extent reaches past "fileSize": whether
// what lies there reads anything is told by one read at the end of the
// file.
std::vector<Extent> planExtents(std::span<const PlannedRecord> records, std::int64_t fileSize,
                                std::int64_t holeLimit);

// How a read stopped.
enum class Stop : std::uint8_t {
  kAsked,  // it got every byte it asked for; nothing is known past them
  kEnd,    // it met the end of the file, which then lay just past its bytes
  kError,  // an error stopped it after its bytes (see "error")
};

// What one completed read of the file gave: "bytes" bytes from "begin" on,
// then "stop".
struct Segment {
  std::int64_t begin = 0;
  std::int32_t bytes = 0;
  Stop stop = Stop::kAsked;
  int error = 0;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// What a read of kRecordSize bytes at "offset" (not negative) gives, by the
// segments "segments" (sorted by begin, none overlapping), each judged as
// the file was when its read ran: the record's bytes up to kRecordSize, or
// fewer and the end of the file where a read met the end within (or before)
// them. Bytes may run from one segment into the next when that one begins
// just where the other's bytes end and got some bytes of its own. Nothing
// (std::nullopt) when the segments cannot tell, and the record is to be
// read alone: bytes that no read reached, an error among the bytes, or a
// read at a join that got nothing (the file may have been cut below the
// join since the read before it, so the join is no end for a record that
// crosses it).
std::optional<ReadResult> readGives(std::span<const Segment> segments, std::int64_t offset);

// The size of the spans that runEnds divides a file into: 2^kSpanShift
// bytes, as large as an extent.
inline constexpr int kSpanShift = 17;
static_assert(std::int64_t{1} << kSpanShift == kExtentSizeLimit);

// For each span of 2^kSpanShift bytes of the file from its start: where
// the bytes that "segments" (as readGives takes them) read without a break
// through the span's first byte end, or 0 where no read reached that byte.
// A record at an offset in span k is then whole by the segments when it
// ends at or before entry k; readGives tells the rest. Spans past the end
// of the last segment have no entry.
std::vector<std::int64_t> runEnds(std::span<const Segment> segments);

// The ways a stream may read the extents that are not in memory.
enum class IoMethod {
  kNone,     // none was needed: every extent came from memory
  kQueue,    // the system's queue of reads in flight
  kWorkers,  // reader threads
  kPlain,    // plain reads, one at a time, advised ahead
};

// Which methods a stream may choose from, in this order.
struct MethodsAllowed {
  bool queue = true;
  bool workers = true;
};

// The reads made for one plan. Only read_stream.cc sees inside.
struct ReadStream;

// Reads, now, every record that "plan" names (negative entries are
// skipped) from "file", whose size is "fileSize" and which has large holes
// when "holey", as the stream described above, choosing its method among
// "allowed" and plain reads. Returns null when memory for it cannot be had.
// A read that fails leaves the records it had not reached to be read each
// alone when asked for. Memory stays within a few MiB whatever the plan.
ReadStream* startReadStream(FileHandle file, std::span<const IndexSlot> plan, std::int64_t fileSize,
                            bool holey, MethodsAllowed allowed);

// The method the stream's reads that were not in memory were made with.
IoMethod methodTaken(const ReadStream* stream);

// The runEnds of the stream's segments, valid until the stream is stopped.
std::span<const std::int64_t> streamRunEnds(const ReadStream* stream);

// Reads kRecordSize bytes at "offset" (not negative) into "scratch" and
// returns what a whole positioned read (readAt) there gives, or gave when
// the stream read it: from the segments where they tell (see readGives),
// else by a read now. The bytes put in "scratch" are not those of the
// record when they come from the segments: they are never examined.
ReadResult readStreamRecord(ReadStream* stream, char* scratch, std::int64_t offset);

// Frees "stream" (null is allowed). If a read of it could not be waited
// for, its buffer stays allocated, since the system may still write into it.
void stopReadStream(ReadStream* stream);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READ_STREAM_H_
