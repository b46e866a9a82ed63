// A libFuzzer target for the whole check. Its input decodes into a book (its
// size, how much of it is stored and how much is holes, and runs of slots
// whose records lie around each limit of the reader's plan), a fault
// schedule (byte ranges whose reads fail, transient faults at call numbers,
// and the book cut or grown to chosen sizes before chosen reads) and the
// two ways of reading to run: one that reads a stream of planned extents
// (in flight, by reader threads, plainly, or whichever the system allows)
// with memory holding all of the book, none, half of each extent, or unable
// to tell, and one that reads each record alone (one at a time, or by
// seek). The check runs in-process each of the two ways under the whole
// schedule. On a book that keeps its size, each must print the bytes and
// return the status that the model of a run (testing/model.h) gives for the
// book and its bad byte ranges, which transient faults do not change, and
// so the same as the other way. On a book that changes size, each must
// print what the model allows for reads that each see one of the sizes the
// book had (modelJudgeSizes). Each must close what it opened once, leave no
// read in flight, join every reader thread and tear down every queue of
// reads it set up, unless waits for them failed twice in a row. The plan of
// the index that the runs loaded is checked on its own as well: extents in
// file order that never overlap, each of 1 to kExtentSizeLimit bytes within
// the file, reading every byte the file holds of every record, and a read
// at the end of the file wanted just when a record reaches it. A
// difference aborts, which libFuzzer reports with the input that caused it.
//
// Build: cmake --workflow --preset fuzz. Run: see doc/testing.md. What of
// the reader its corpus reaches: tools/fuzz_coverage.sh.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "book/book_file.h"
#include "book/format.h"
#include "book/look_ahead.h"
#include "book/read_plan.h"
#include "book/read_stream.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/model.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * kKiB;
// The most bytes a book stores whole: enough for a book planned in more
// pieces than the stream's look-ahead holds, when half of it is stored.
constexpr std::int64_t kMostStored = 4 * kMiB + 256 * kKiB;
// One book in 16 of those half stored is large: up to twice this, so that
// its plan may reach the bytes from which reader threads pay for their
// start where the store cannot tell what is in memory (32 MiB).
constexpr std::int64_t kLargeStored = 40 * kMiB;
// The largest book: past the end of the last record that an offset can
// name.
constexpr std::int64_t kLargestBook = (std::int64_t{1} << 31) + kMiB;
// A sparse book stores its index and this much after it; the rest is holes.
constexpr std::int64_t kSparseStored = 64 * kKiB;

// Takes the input's bytes in order; past its end every value is 0.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;

  std::uint64_t take(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{at < size ? data[at++] : 0u} << (8 * i);
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
};

// The file the check reads: "size" bytes, of which the first "stored" are
// written (the index among them) and the rest are holes.
struct Shape {
  std::int64_t size = 0;
  std::int64_t stored = 0;
};

// One run of occupied slots: slots "first", "first" + "stride", ... (modulo
// the index) naming records from "base" on, "step" bytes apart, each moved
// on by up to "jitter" bytes; every "skip"-th one is left out (0: none).
struct Run {
  int first = 0;
  int stride = 1;
  int count = 1;
  std::int64_t base = 0;
  std::int64_t step = 0;
  std::int64_t jitter = 0;
  int skip = 0;
};

// What one input runs: the book, the two ways of reading, under "faults"
// and "ranges".
struct Case {
  Shape shape;
  std::vector<Run> runs;
  ReadWay ways[2];
  InMemory memory = InMemory::kAsIs;
  StoreSpeed store;         // for the stream's run only
  bool slowMemory = false;  // ... and kSlowMemory on kSlowMemoryProcessors
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
  bool resized = false;  // the schedule cuts or grows the book
};

// A store slow enough that every read that waits for it is judged to, and
// quick enough that a book of many extents is read in a moment.
constexpr StoreSpeed kSlowStore{100, 64};
// A store slow enough that an index read that waits for it starts a try of
// reader threads at once (see look_ahead.h).
constexpr StoreSpeed kSlowerStore{2000, 64};
static_assert(std::chrono::microseconds(kSlowerStore.perReadMicroseconds) >=
              kWaitShare * kThreadTime);
// A memory slow enough that a book in memory of some twenty extents or
// more has the rest of its plan read in shares (see read_stream.h), on as many processors as
// the 2-core machine has and one more: for the reads from memory of the
// stream's run (pretendMemory), so that its clock runs.
constexpr int kSlowMemory = 50;
constexpr int kSlowMemoryProcessors = 3;

// Steps between the records of a run: around each limit of the plan. Two
// records "step" bytes apart leave a hole of step - 32 bytes between them,
// and span step + 32 bytes.
constexpr std::int64_t kSteps[] = {
    0,  // one record named by many slots
    1,
    16,
    31,  // overlapping records: an extent that grows past the size limit
    32,
    33,
    4 * kKiB,
    8 * kKiB,
    kSparseHoleLimit + kRecordSize - 1,  // holes of 16 KiB - 1, 16 KiB and 16 KiB + 1
    kSparseHoleLimit + kRecordSize,
    kSparseHoleLimit + kRecordSize + 1,
    kExtentSizeLimit - kRecordSize -
        1,  // two records spanning 128 KiB - 1, 128 KiB and 128 KiB + 1
    kExtentSizeLimit - kRecordSize,
    kExtentSizeLimit - kRecordSize + 1,
    kExtentSizeLimit / 2,  // two records a piece
    kExtentSizeLimit - 1,  // a record a piece, give or take a byte
    kExtentSizeLimit,
    kExtentSizeLimit + 1,
    kStoredHoleLimit + kRecordSize - 1,  // holes of 128 KiB - 1, 128 KiB and 128 KiB + 1
    kStoredHoleLimit + kRecordSize,
    kStoredHoleLimit + kRecordSize + 1,
    2 * kExtentSizeLimit,  // every other piece
    3 * kExtentSizeLimit,
    kMiB,
    4 * kMiB,
    16 * kMiB,
    64 * kMiB,
    kSparseHoleLimit,  // records 16 KiB apart: 8 to an extent
    2 * kKiB,
    64,
    48,
    2,
};
static_assert(std::size(kSteps) == 32);
// The steps around kSparseHoleLimit reach the gap that reads from memory
// leave out as well.
static_assert(kMemoryGapLimit == kSparseHoleLimit);

// A place in the book, for a run's first record, a bad range or a size to
// cut the book to: kind "kind" (modulo 8), "v" within it.
std::int64_t placeOf(std::uint8_t kind, std::uint32_t v, const Shape& shape) {
  const auto near = static_cast<std::int16_t>(v & 0xFFFF);
  switch (kind % 8) {
    case 0:  // inside the index: 0 when "v" is
      return v % kIndexByteSize;
    case 1:  // past the index
      return kIndexByteSize + v % kMiB;
    case 2:  // around the end of the file
      return shape.size + near;
    case 3:  // around the start of a piece of kExtentSizeLimit bytes
      return ((v >> 8) % (std::int64_t{1} << 14)) * kExtentSizeLimit +
             static_cast<std::int8_t>(v & 0xFF);
    case 4:  // around the end of the bytes stored
      return shape.stored + near;
    case 5:  // negative
      return v % 2 == 0 ? -1 - std::int64_t{v % 1000} : INT_MIN + std::int64_t{v % 1000};
    case 6:  // the largest offsets
      return INT_MAX - std::int64_t{v % 100000};
    default:
      return static_cast<std::int32_t>(v);
  }
}

// Writes the value of slot "k" into the index at the start of "index".
void setSlot(std::string& index, int k, IndexSlot value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4 && 4 * std::size_t(k) + i < index.size(); ++i) {
    index[4 * std::size_t(k) + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
}

// The offset of record "i" of run "r", number "n" of its input.
std::int64_t offsetOf(const Run& r, int n, int i) {
  std::uint32_t h = (static_cast<std::uint32_t>(i) + 1) * 0x9E3779B1u ^ (n * 0x85EBCA6Bu);
  h ^= h >> 15;
  std::int64_t jitter = r.jitter == 0 ? 0 : h % (r.jitter + 1);
  return std::clamp<std::int64_t>(r.base + i * r.step + jitter, INT_MIN, INT_MAX);
}

// Decodes "in" into a case, and the bytes of its book's index (the first
// min(size, kIndexByteSize) bytes of the book) into "index", whose memory
// is kept from one input to the next. The input's layout, each field
// little-endian:
//   u8 ways: bits 0 and 2 pick the way that reads a stream (the queue,
//       plain reads, reader threads, or any), bit 1 the way that reads each
//       record alone (one at a time, or by seek), bits 3 and 4 what the
//       stream finds in memory (what is there: all of the book, as it was
//       just written; nothing; half of each read; or it cannot tell), bit
//       5 whether the stream's store is slow (every read that waits for it
//       takes kSlowStore, or kSlowerStore where bit 6 is set too), so that
//       its reads are judged to wait and reader threads start, and bit 7
//       whether its memory is slow (kSlowMemory), so that the rest of a
//       book in memory is read in shares;
//   u8 book kind, u32 size value: the book (modulo 4): shorter than the
//       index; stored whole, up to kMostStored bytes past the index; of
//       which half is stored, up to twice that (twice kLargeStored where
//       bits 2 to 5 of the kind are 5); sparse, up to kLargestBook, with
//       kSparseStored bytes stored past the index and holes after;
//   u8 run count (modulo 7), then per run: u16 first slot, u8 slot stride
//       - 1, u16 record count (bits 0 to 8, shifted right by bits 9 and
//       10: up to 512, most often fewer) - 1, u8 place kind and u32 place
//       value of the first record (see placeOf), u8 step (kSteps, modulo
//       32; bit 7: downwards), u8 jitter (high 4 bits: up to 2^(j-1)
//       bytes) and skip (low 4 bits: every (s+1)-th left out, 0: none). A
//       later run's slot wins; an offset of -1 becomes -2;
//   u8 range count (modulo 4), then per range: u32 start (even: on one of
//       the runs' records, that record's offset plus its top byte as a
//       signed number; odd: anywhere within the book), u8 length - 1, u8
//       error kind (modulo 5: EIO, EINTR or EAGAIN that last, or EINTR or
//       EAGAIN for a few tries, then u8 tries - 1 (modulo 2));
//   u8 fault count (modulo 5), then per fault: u8 transient fault, u16 call
//       (below 0x8000: 1 to 64, else up to 4096), u8 count (of calls in a
//       row: 1 to 3 of those that may fail every call, 0 modulo 4 being
//       every call; of the others, up to as many as may fail and 3);
//   u8 resizes (modulo 8: 6 and 7 give one or two, else none), then per
//       resize: u16 read (3 and on: below 0x8000 up to 66, else up to 4098),
//       u8 place kind and u32 place value of the size (see placeOf). A book
//       that changes size has no bad ranges, its transient faults on reads
//       come after its index is loaded, and only its reads in flight are
//       cut short.
Case decode(Input in, std::string& index) {
  Case c;
  std::uint8_t ways = in.u8();
  const ReadWay streams[] = {ReadWay::kQueue, ReadWay::kPlain, ReadWay::kThreads, ReadWay::kAuto};
  c.ways[0] = streams[(ways & 1) | ((ways >> 1) & 2)];
  c.ways[1] = ways & 2 ? ReadWay::kBySeek : ReadWay::kOneAtATime;
  const InMemory memory[] = {InMemory::kAsIs, InMemory::kNothing, InMemory::kHalf,
                             InMemory::kCannotTell};
  c.memory = memory[(ways >> 3) & 3];
  if (ways & 0x20) c.store = ways & 0x40 ? kSlowerStore : kSlowStore;
  c.slowMemory = (ways & 0x80) != 0;

  std::uint8_t bookKind = in.u8();
  std::uint32_t sizeValue = in.u32();
  Shape& shape = c.shape;
  switch (bookKind % 4) {
    case 0:
      shape.size = shape.stored = sizeValue % kIndexByteSize;
      break;
    case 1:
      shape.size = shape.stored = kIndexByteSize + sizeValue % kMostStored;
      break;
    case 2:  // at least half stored: st_blocks tells of no holes
      shape.size = kIndexByteSize +
                   sizeValue % (2 * ((bookKind >> 2) % 16 == 5 ? kLargeStored : kMostStored));
      shape.stored = std::min(shape.size, shape.size / 2 + 64 * kKiB);
      break;
    default:
      shape.size = kIndexByteSize + sizeValue % (kLargestBook - kIndexByteSize);
      shape.stored = std::min(shape.size, kIndexByteSize + kSparseStored);
      break;
  }

  index.assign(static_cast<std::size_t>(std::min<std::int64_t>(shape.size, kIndexByteSize)),
               '\xFF');
  std::vector<std::int64_t> records;  // offsets within the file, for ranges
  for (int n = 0, runs = in.u8() % 7; n < runs; ++n) {
    Run r;
    r.first = in.u16();
    r.stride = 1 + in.u8();
    const std::uint16_t count = in.u16();
    r.count = 1 + ((count % 512) >> ((count >> 9) & 3));
    std::uint8_t kind = in.u8();
    r.base = placeOf(kind, in.u32(), shape);
    std::uint8_t step = in.u8();
    r.step = kSteps[step % 32] * (step & 0x80 ? -1 : 1);
    std::uint8_t spread = in.u8();
    r.jitter = spread >> 4 == 0 ? 0 : std::int64_t{1} << ((spread >> 4) - 1);
    r.skip = spread & 0xF;
    for (int i = 0; i < r.count; ++i) {
      if (r.skip != 0 && i % (r.skip + 1) == r.skip) continue;
      std::int64_t offset = offsetOf(r, n, i);
      if (offset == kEmptySlot) offset = -2;
      setSlot(index, (r.first + i * r.stride) & 0xFFFF, static_cast<IndexSlot>(offset));
      if (offset >= 0 && offset < shape.size) records.push_back(offset);
    }
    c.runs.push_back(r);
  }

  for (int n = in.u8() % 4; n > 0; --n) {
    std::uint32_t where = in.u32();
    std::int64_t begin =
        where % 2 == 0 && !records.empty()
            ? records[(where >> 1) % records.size()] + static_cast<std::int8_t>(where >> 24)
            : (where >> 1) % (shape.size + 64);
    begin = std::max<std::int64_t>(begin, 0);
    std::int64_t end = begin + 1 + in.u8();
    std::uint8_t kind = in.u8() % 5;
    // A read error lasts; one that is retried may pass within a few tries,
    // each way of reading then meeting it as often as it reads there.
    int errors[] = {kIoErrorCode, EINTR, EAGAIN, EINTR, EAGAIN};
    // At most two tries each: three ranges on one byte, and a transient
    // fault of the same kind on the same read, stay below kRetryTries.
    RangeFault r{begin, end, errors[kind], kind < 3 ? 0 : 1 + in.u8() % 2};
    if (!faultApplies({CallKind::kRead, Effect::kFail, EINTR})) r = {begin, end, kIoErrorCode, 0};
    c.ranges.push_back(r);
  }

  bool used[kScheduleSlots] = {};
  for (int n = in.u8() % 5; n > 0; --n) {
    const TransientFault& t = kTransientFaults[in.u8() % kTransientFaults.size()];
    std::uint16_t callValue = in.u16();
    std::int64_t call = 1 + (callValue < 0x8000 ? callValue % 64 : callValue % 4096);
    std::uint8_t count = in.u8();
    const int slot = scheduleSlotOf(t.fault);
    if (used[slot] || !faultApplies(t.fault)) continue;
    used[slot] = true;
    // A fault that may fail every call may fail any number in a row: a
    // queue whose waits fail twice, for one, is kept by the stream and torn
    // down when the book closes.
    std::int64_t times = t.most == kEveryCall ? (count % 4 == 0 ? kEveryCall : count % 4)
                                              : 1 + count % std::min<std::int64_t>(t.most, 3);
    c.faults.push_back({t.fault, call, times});
  }

  std::uint8_t resizes = in.u8() % 8;
  for (int n = resizes < 6 ? 0 : resizes - 5; n > 0; --n) {
    std::uint16_t readValue = in.u16();
    std::int64_t read = 3 + (readValue < 0x8000 ? readValue % 64 : readValue % 4096);
    std::uint8_t kind = in.u8();
    std::int64_t size = std::clamp<std::int64_t>(placeOf(kind, in.u32(), shape), 0, kLargestBook);
    Fault cut{CallKind::kRead, Effect::kSetSize};
    cut.size = size;
    if (!faultApplies(cut)) continue;
    c.faults.push_back({cut, read, 1});
    c.resized = true;
  }
  if (c.resized) {
    // The index is loaded by the first read, or the first two when the
    // book is shorter than it: a book judged against its sizes keeps its
    // index as it was. A read that a fault cuts short is finished by
    // another, which may meet another size: the bytes of one record would
    // then come from two, and so would the end it meets. Reads in flight
    // cut short stay: the stream joins the rest only as far as it read.
    c.ranges.clear();
    for (FaultSpec& f : c.faults) {
      if (f.fault.kind != CallKind::kRead || f.fault.reads != Reads::kAll) continue;
      if (f.fault.effect == Effect::kHalf) f.fault.reads = Reads::kInFlight;
      if (f.fault.effect != Effect::kSetSize) f.call = std::max<std::int64_t>(f.call, 3);
    }
  }
  return c;
}

// Whether the faults of "c" may fail two waits for reads in flight in a
// row, which leaves their queue set up: its reads cannot be waited for.
bool mayLeaveAQueue(const Case& c) {
  for (const FaultSpec& f : c.faults) {
    if (f.fault.kind == CallKind::kWait && f.fault.effect == Effect::kFail && f.count >= 2) {
      return true;
    }
  }
  return false;
}

// What is wrong with the plan of "index" for a file of "size" bytes that
// has holes when "holey": "" when nothing is. The extents must be in file
// order, never overlap, hold 1 to kExtentSizeLimit bytes each and end
// within the file; they must read every byte that the file holds of each
// record; and a read at the end is wanted just when a record reaches past
// the end.
std::string planProblems(std::span<const IndexSlot> index, std::int64_t size, bool holey) {
  ReadPlan plan = planReads(index, size, holey);
  std::int64_t reached = 0;
  for (const Extent& e : plan.extents) {
    if (e.begin < reached || e.end <= e.begin || e.end - e.begin > kExtentSizeLimit ||
        e.end > size) {
      return "extent " + std::to_string(e.begin) + "-" + std::to_string(e.end) +
             " out of order, empty, too long or past the end; ";
    }
    reached = e.end;
  }
  bool reachesEnd = false;
  for (IndexSlot offset : index) {
    if (offset < 0) continue;
    reachesEnd = reachesEnd || std::int64_t{offset} + kRecordSize > size;
    // The extents from the last that begins at or before the record, while
    // each begins where the one before ends.
    std::int64_t at = offset;
    const std::int64_t end = std::min<std::int64_t>(std::int64_t{offset} + kRecordSize, size);
    auto e = std::upper_bound(plan.extents.begin(), plan.extents.end(), at,
                              [](std::int64_t o, const Extent& x) { return o < x.begin; });
    if (e != plan.extents.begin()) --e;
    while (at < end && e != plan.extents.end() && e->begin <= at) {
      at = std::max(at, e->end);
      ++e;
    }
    if (at < end) {
      return "the record at " + std::to_string(offset) + " is not read from " + std::to_string(at) +
             "; ";
    }
  }
  if (plan.reachesEnd != reachesEnd) return "a read at the end wanted or not, wrongly; ";
  return "";
}

// What went wrong in "got", a run of "c" on "model" (the book as it was
// opened) that should give "want" when the book keeps its size: "" when
// nothing did.
std::string problemsOf(const Case& c, const ModelBook& model, const CheckOutcome& got,
                       const ModelOutcome& want) {
  std::string problems;
  if (c.resized) {
    std::string judged = modelJudgeSizes(model, got.stats.sizes, got);
    if (!judged.empty()) problems += "no size the book had gives it (" + judged + "); ";
  } else if (got.out != want.out || got.err != want.err || got.status != want.status) {
    problems += "not what the model says; ";
  }
  problems += got.stats.descriptorProblems();
  if (got.stats.leftInFlight != 0) problems += "reads left in flight; ";
  if (got.stats.threadsJoined != got.stats.threadsStarted) problems += "a reader thread left; ";
  if (got.stats.queuesSetUp != got.stats.queuesTornDown &&
      !(mayLeaveAQueue(c) && got.stats.queuesSetUp == got.stats.queuesTornDown + 1)) {
    problems += "a queue of reads left set up; ";
  }
  return problems;
}

// Returns the book of "c" as text, for messages.
std::string describeBook(const Case& c) {
  std::ostringstream text;
  text << "size " << c.shape.size << ", stored " << c.shape.stored << ", memory "
       << static_cast<int>(c.memory);
  for (const Run& r : c.runs) {
    text << "; slots " << r.first << " + " << r.stride << "k: " << r.count << " records from "
         << r.base << " step " << r.step << " jitter " << r.jitter << " skip " << r.skip;
  }
  return text.str();
}

// Prints what went wrong, "problems", with the book and the schedule of
// "c", what the model says and what each way run so far printed, then
// aborts.
[[noreturn]] void differ(const Case& c, const ModelOutcome& want,
                         const std::vector<CheckOutcome>& runs, const std::string& problems) {
  std::ostringstream text;
  text << "bookcheck fuzzer: " << problems << "\nbook: " << describeBook(c)
       << "\nschedule: " << describeSchedule(c.faults, c.ranges);
  if (c.resized) {
    text << "\nthe book changes size: the model judges each record against a size it had";
  } else {
    text << "\nthe model says: status " << want.status << ", stdout:\n"
         << want.out << "stderr:\n"
         << want.err;
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    text << "\nread " << wayName(c.ways[i]) << ": " << runs[i];
    if (c.resized) {
      text << "sizes:";
      for (std::int64_t s : runs[i].stats.sizes) text << " " << s;
    }
  }
  text << "\n";
  std::fputs(text.str().c_str(), stderr);
  std::abort();
}

// What book.bin holds, kept from one input to the next so that each input
// writes only what differs: its size, and how many of its first bytes are
// written (past them it has holes).
struct OnDisk {
  std::int64_t size = -1;
  std::int64_t written = 0;
};

// Makes book.bin "shape", its index "index": writes the index over what is
// there, cuts away written bytes past those to store (so that they become
// holes), writes those missing, and sets the size. The bytes past the index
// are never examined; they are written once and left. A file emptied by its
// open and written again is, on ext4, written out to disk when it is
// closed, as a file replaced so would be; the next input's emptying then
// frees its blocks, which on a file system mounted with discard waits for
// the disk to discard them: with every input that cost more than its runs.
bool placeBook(const Shape& shape, const std::string& index, OnDisk& disk) {
  static const std::unique_ptr<char[]> filler = [] {
    std::unique_ptr<char[]> bytes(new char[kExtentSizeLimit]);
    for (std::int64_t i = 0; i < kExtentSizeLimit; ++i) bytes[i] = static_cast<char>(i & 0xFF);
    return bytes;
  }();
  int fd = ::open(kBookFileName, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (disk.size < 0) disk = {0, 0};  // a new file
  if (disk.written > shape.stored) {
    ok = ::ftruncate(fd, shape.stored) == 0;
    disk = {shape.stored, shape.stored};
  }
  const auto indexSize = static_cast<std::int64_t>(index.size());
  ok = ok && ::pwrite(fd, index.data(), index.size(), 0) == static_cast<ssize_t>(indexSize);
  disk.written = std::max(disk.written, indexSize);
  while (ok && disk.written < shape.stored) {
    const std::int64_t n = std::min(kExtentSizeLimit, shape.stored - disk.written);
    ok = ::pwrite(fd, filler.get(), static_cast<std::size_t>(n), disk.written) == n;
    disk.written += n;
  }
  if (ok && disk.size != shape.size) ok = ::ftruncate(fd, shape.size) == 0;
  disk.size = shape.size;
  struct stat st {};
  ok = ok && ::fstat(fd, &st) == 0 && st.st_size == shape.size;
  ::close(fd);
  if (!ok) disk = {};  // made afresh next time
  return ok;
}

// Notes in "disk" what a run that gave the book the sizes "sizes" left.
void noteSizes(const std::vector<std::int64_t>& sizes, OnDisk& disk) {
  for (std::int64_t s : sizes) disk.written = std::min(disk.written, s);
  if (!sizes.empty()) disk.size = sizes.back();
}

// Whether book.bin, "size" bytes long, has holes as the reader tells them:
// fewer blocks than half its size.
bool holey(std::int64_t size) {
  struct stat st {};
  return ::stat(kBookFileName, &st) == 0 && std::int64_t{st.st_blocks} * 512 < size / 2;
}

}  // namespace
}  // namespace bookcheck

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The book goes in a scratch folder, removed when the fuzzer ends.
  static bookcheck::ScratchDir dir;
  std::filesystem::current_path(dir.path);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bookcheck;
  // The index that the runs load into (256 KiB) and the book's index are
  // allocated once and kept from one input to the next: a fresh block of
  // that size costs every run its pages faulted in anew, which took more
  // time than the runs themselves. Nothing carries over: each input
  // rewrites the book's index whole, and each run's load empties every
  // slot of the index before it reads.
  static ModelBook model;
  static OnDisk disk;
  static const std::unique_ptr<BookIndex> index(new BookIndex);
  Case c = decode({data, size}, model.bytes);
  model.kind = ModelBook::kFile;
  model.size = c.shape.size;
  ModelOutcome want;
  if (!c.resized) want = modelCheck(model, c.ranges);
  std::vector<CheckOutcome> runs;
  for (ReadWay way : c.ways) {
    if (!placeBook(c.shape, model.bytes, disk)) std::abort();
    const bool holes = runs.empty() && holey(c.shape.size);
    pretendInMemory(c.memory);
    if (runs.empty()) pretendStore(c.store);
    if (runs.empty() && c.slowMemory) {
      pretendMemory(kSlowMemory);
      pretendProcessors(kSlowMemoryProcessors);
    }
    runs.push_back(runCheckWithFaults(way, c.faults, c.ranges, index.get()));
    pretendStore({});
    pretendMemory(0);
    pretendProcessors(0);
    pretendInMemory(InMemory::kAsIs);
    noteSizes(runs.back().stats.sizes, disk);
    std::string problems = problemsOf(c, model, runs.back(), want);
    if (!c.resized && !(runs.back() == runs.front())) problems += "the two ways differ; ";
    // The stream planned the index it loaded, if a slot was occupied.
    if (runs.size() == 1 &&
        std::any_of(index->begin(), index->end(), [](IndexSlot s) { return s != kEmptySlot; })) {
      problems += planProblems(*index, c.shape.size, holes);
    }
    if (!problems.empty()) differ(c, want, runs, std::string(wayName(way)) + ": " + problems);
  }
  return 0;
}
