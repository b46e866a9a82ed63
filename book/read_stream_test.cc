// The read stream: the shape of its reads, counted by the fault layer: a
// dense book read in a few large reads, a sparse one a read per record, no
// byte read twice, many reads in flight, a read that fails splitting its
// extent into reads of its records, and a book that changes size while it
// is read.

#include "book/read_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "book/book_file.h"
#include "book/look_ahead.h"
#include "book/read_plan.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"
#include "testing/require.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kI = kIndexByteSize;
constexpr std::int64_t kL = kExtentSizeLimit;

// What the reads of one run of probes did.
struct Probed {
  FaultStats stats;
  std::vector<RecordProbe> probes;
  ReadWay taken;
};

// A store whose every read waits for it: more than kMemoryReadTime, so that
// the stream takes each read that is not in memory to need the store, and a
// whole millisecond, which a sleep on Windows does not round down to none.
constexpr StoreSpeed kSlowStore{1000, kMostInFlight};

// The stream's mechanisms but the large reads after a slow index read: the
// tests count reads of at most kExtentSizeLimit bytes, and an index read
// that waits as long as a read of kSlowStore, or a loaded machine, is slow
// enough for kStoreReadLimit. (The large reads are tested
// alone, RecordsFarApartAreReadAloneFromMemoryAndTogetherFromTheStore.)
ReadMechanisms sizeLimited() {
  ReadMechanisms m;
  m.largeReads = false;
  return m;
}

// Those but the try at once after a slow index read too, for tests of what
// the stream does as the look-ahead learns from the reads alone.
ReadMechanisms learningAlone() {
  ReadMechanisms m = sizeLimited();
  m.indexTry = false;
  return m;
}

// Opens the book at "path" the way "way", plans "plan" and probes each of
// its offsets in order, counting the calls made from the open on, with
// "memory" holding what it does, the store as slow as "store", and
// "faults" and "ranges" armed, and the stream's "mechanisms".
Probed probeAll(const fs::path& path, ReadWay way, const std::vector<IndexSlot>& plan,
                const std::vector<RangeFault>& ranges = {}, InMemory memory = InMemory::kNothing,
                const std::vector<FaultSpec>& faults = {}, StoreSpeed store = kSlowStore,
                const ReadMechanisms& mechanisms = sizeLimited()) {
  BookFile book;
  BookIndex index;
  pretendInMemory(memory);
  pretendStore(store);
  armFaults(faults, ranges);
  openBookAs(book, path, way, index, plan);
  book.mechanisms = mechanisms;
  Probed p;
  for (IndexSlot offset : plan) p.probes.push_back(probeRecord(book, offset));
  p.taken = book.taken;
  closeBook(book);
  p.stats = disarmFaults();
  pretendStore({});
  pretendInMemory(InMemory::kAsIs);
  EXPECT_EQ(p.stats.threadsJoined, p.stats.threadsStarted) << "a reader thread left running";
  return p;
}

// "" when no byte was read twice, else the first two reads that overlap.
std::string overlaps(std::vector<std::pair<std::int64_t, std::int64_t>> reads) {
  std::sort(reads.begin(), reads.end());
  for (std::size_t k = 1; k < reads.size(); ++k) {
    if (reads[k - 1].first + reads[k - 1].second > reads[k].first) {
      return std::to_string(reads[k - 1].first) + "+" + std::to_string(reads[k - 1].second) +
             " and " + std::to_string(reads[k].first);
    }
  }
  return "";
}

// Whether the reader sees holes in the file at "path" (a file system or a
// platform may not, and then reads it as any other).
bool seenWithHoles(const fs::path& path) {
  FileHandle file = openForReading(path.string().c_str());
  bool holey = false;
  regularFileSize(file, &holey);
  closeFile(file);
  return holey;
}

// Whether the system can tell what of the file at "path" is in memory
// (not on Windows, nor under qemu-user).
bool systemTellsWhatIsInMemory(const fs::path& path) {
  char byte = 0;
  FileHandle file = openForReading(path.string().c_str());
  const bool tells = readAtIfCached(file, &byte, 1, 0) >= 0;
  closeFile(file);
  return tells;
}

// The way recorded for a book of "extents" extents, each of which waits for
// the store, asked to be read "way": reader threads start only once the
// stream's own thread has read kFirstRounds cycles of kRoundReads reads in
// all, and the read that waited after them, which a few extents never
// reach. (A try at once after the index's read is left out, learningAlone.)
ReadWay readByWithWaits(ReadWay way, int extents) {
  static_assert(kFirstRounds <= kRoundReads);
  return way == ReadWay::kThreads && extents <= kRoundReads + 1 ? ReadWay::kPlain : way;
}

// The probe of a whole record at "offset".
RecordProbe wholeAt(std::int64_t offset) { return {32, false, offset + 32}; }

class ReadStreamTest : public ::testing::TestWithParam<ReadWay> {
 protected:
  // A book of "size" bytes: all stored, or with a hole after its first
  // 4 KiB of records.
  fs::path book(std::int64_t size, bool stored = false) {
    fs::path path = dir_.path / kBookFileName;
    EXPECT_TRUE(writeFile(path, makeBook({}, stored ? size - kI : 4096)));
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    return path;
  }
  ScratchDir dir_;
};

// A book whose records lie 64 bytes apart, asked for in shuffled order, is
// read in file order in large reads, each byte once: in pieces of the size
// limit when its bytes are stored; in extents from record to record when it
// has holes. A book whose records lie 1 MiB apart gets one read of 32 bytes
// a record. Nothing is in memory and the store is slow: every read goes
// through the way's method (or, for reader threads at a distance of 1, is
// made by the stream).
TEST_P(ReadStreamTest, DenseBooksAreReadInLargeReadsAndSparseOnesARecordARead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  std::mt19937 rng(7);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "dense, stored" : "dense, with a hole");
    constexpr int kRecords = 8 * 2048;  // 1 MiB of records: 8 extents
    std::vector<IndexSlot> plan;
    for (int k = 0; k < kRecords; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
    std::shuffle(plan.begin(), plan.end(), rng);
    plan.insert(plan.begin() + 5, {-2, plan[9], INT_MIN});  // skipped; named twice
    fs::path path = book(kI + 64 * kRecords, stored);
    const bool pieces = !seenWithHoles(path);
    EXPECT_TRUE(pieces || !stored);
    Probed p = probeAll(path, way, plan, {}, InMemory::kNothing, {}, kSlowStore, learningAlone());
    EXPECT_EQ(p.taken, readByWithWaits(way, 8));
    EXPECT_EQ(p.stats.readsAt.size(), 8u);
    for (const auto& [at, bytes] : p.stats.readsAt) {
      EXPECT_EQ(bytes, pieces ? kL : kL - 32) << "at " << at;
    }
    EXPECT_EQ(overlaps(p.stats.readsAt), "");
    for (std::size_t k = 0; k < plan.size(); ++k) {
      RecordProbe want = plan[k] < 0
                             ? RecordProbe{0, false, k == 0 ? kI : p.probes[k - 1].positionAfter}
                             : wholeAt(plan[k]);
      ASSERT_EQ(p.probes[k], want) << "probe " << k;
    }
  }
  {
    SCOPED_TRACE("sparse");
    std::vector<IndexSlot> plan;
    for (int k = 0; k < 300; ++k) plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
    std::shuffle(plan.begin(), plan.end(), rng);
    Probed p = probeAll(book(kI + 400 * (1 << 20)), way, plan);
    EXPECT_EQ(p.stats.readsAt.size(), plan.size());
    for (const auto& [at, bytes] : p.stats.readsAt) EXPECT_EQ(bytes, kRecordSize) << "at " << at;
    EXPECT_EQ(overlaps(p.stats.readsAt), "");
    if (way == ReadWay::kQueue) {
      // A read that waited fills the queue.
      EXPECT_GT(p.stats.mostInFlight, kMostInFlight / 2);
      EXPECT_LE(p.stats.mostInFlight, kMostInFlight);
      EXPECT_EQ(p.stats.leftInFlight, 0);
    }
  }
}

// A book with no holes whose records lie farther apart than
// kMemoryGapLimit is read a record a read from memory, where the bytes
// between them would be copied for nothing, and in reads that each take as
// many records as fit the size limit from a slow store, where each read
// costs a trip. Where the index's read waited long enough to pay for a try
// at once, a read takes up to kStoreReadLimit bytes of extents that follow
// on with no gap (a book planned in pieces), but no gap past the size
// limit.
TEST_P(ReadStreamTest, RecordsFarApartAreReadAloneFromMemoryAndTogetherFromTheStore) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  constexpr std::int64_t kApart = 2 * kMemoryGapLimit;
  constexpr int kRecords = 64;
  fs::path path = book(kI + kRecords * kApart, true);
  if (seenWithHoles(path)) GTEST_SKIP() << "the file system shows holes in a stored book";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < kRecords; ++k) plan.push_back(static_cast<IndexSlot>(kI + k * kApart));
  // The reads of the store, each taking as many records as "limit" holds.
  const auto expectJoined = [&](const FaultStats& stats, std::int64_t limit) {
    const std::int64_t perRead = (limit - kRecordSize) / kApart + 1;
    ASSERT_TRUE(perRead > 1 && kRecords % perRead == 0);
    EXPECT_EQ(stats.readsAt.size(), static_cast<std::size_t>(kRecords / perRead));
    for (const auto& [at, bytes] : stats.readsAt) {
      EXPECT_EQ(bytes, (perRead - 1) * kApart + kRecordSize) << "at " << at;
    }
    EXPECT_EQ(overlaps(stats.readsAt), "");
  };
  {
    SCOPED_TRACE("from the store");
    Probed p = probeAll(path, way, plan, {}, InMemory::kNothing, {}, kSlowStore, learningAlone());
    expectJoined(p.stats, kL);
    for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(plan[k]));
  }
  // A stream alone on the book at "at", reading "plan", told of a wait of
  // "waited" ns before it: what the calls made while it read did; each
  // record then reads whole.
  const auto streamAloneOn = [way](const fs::path& at, const std::vector<IndexSlot>& plan,
                                   std::int64_t waited) {
    FileHandle file = openForReading(at.string().c_str());
    bool holey = false;
    const std::int64_t size = regularFileSize(file, &holey);
    armFaults({});
    ReadStream* stream = startReadStream(file, plan, size, holey, way, waited);
    const FaultStats stats = disarmFaults();
    EXPECT_NE(stream, nullptr);
    char scratch[kRecordSize];
    for (IndexSlot offset : plan) {
      if (stream == nullptr) break;
      const ReadResult got = readStreamRecord(stream, scratch, offset);
      EXPECT_EQ(got.bytes, kRecordSize) << "at " << offset;
      EXPECT_EQ(got.error, 0) << "at " << offset;
    }
    stopReadStream(stream);
    closeFile(file);
    return stats;
  };
  const auto streamAlone = [&](std::int64_t waited) { return streamAloneOn(path, plan, waited); };
  constexpr std::chrono::milliseconds kIndexWait{2};
  static_assert(kIndexWait >= kWaitShare * kThreadTime);
  constexpr std::int64_t kSlowIndexWait = std::chrono::nanoseconds(kIndexWait).count();
  {
    SCOPED_TRACE("from the store, after a slow index read");
    pretendInMemory(InMemory::kNothing);
    pretendStore(kSlowStore);
    const FaultStats stats = streamAlone(kSlowIndexWait);
    pretendStore({});
    pretendInMemory(InMemory::kAsIs);
    expectJoined(stats, kL);
  }
  if (systemTellsWhatIsInMemory(path)) {  // else a read is judged by its time
    // The stream alone, told of no wait before it: an index read that a
    // moment's stall made slow would have its first read joined.
    SCOPED_TRACE("from memory");
    const FaultStats stats = streamAlone(0);
    EXPECT_EQ(stats.readsAt.size(), static_cast<std::size_t>(kRecords));
    for (const auto& [at, bytes] : stats.readsAt) EXPECT_EQ(bytes, kRecordSize) << "at " << at;
  }
  {
    SCOPED_TRACE("a book planned in pieces, from the store, after a slow index read");
    constexpr int kPieces = 8;
    std::vector<IndexSlot> dense;
    for (std::int64_t at = kI; at < kPieces * kL; at += 64)
      dense.push_back(static_cast<IndexSlot>(at));
    const fs::path densePath = book(kPieces * kL, true);
    if (seenWithHoles(densePath)) GTEST_SKIP() << "the file system shows holes in a stored book";
    pretendInMemory(InMemory::kNothing);
    pretendStore(kSlowStore);
    const FaultStats stats = streamAloneOn(densePath, dense, kSlowIndexWait);
    pretendStore({});
    pretendInMemory(InMemory::kAsIs);
    // The pieces from the first record's on, two to a read: pieces follow
    // on with no gap, so they still join past the size limit.
    static_assert(kStoreReadLimit == 2 * kL && kI % kL == 0);
    EXPECT_EQ(stats.readsAt.size(), static_cast<std::size_t>((kPieces - kI / kL) / 2));
    for (const auto& [at, bytes] : stats.readsAt) {
      EXPECT_EQ(at % kStoreReadLimit, kI % kStoreReadLimit) << "at " << at;
      EXPECT_EQ(bytes, kStoreReadLimit) << "at " << at;
    }
    EXPECT_EQ(overlaps(stats.readsAt), "");
  }
}

// What the calls made while a stream read "plan" from the book at "path"
// through the queue did, with memory and the store pretended as "memory"
// and "store"; "waited" and "mechanisms" as startReadStream takes them.
// Every read goes through the queue.
FaultStats queueStreamStats(const fs::path& path, const std::vector<IndexSlot>& plan, bool waited,
                            InMemory memory, StoreSpeed store,
                            const ReadMechanisms& mechanisms = {}) {
  FileHandle file = openForReading(path.string().c_str());
  bool holey = false;
  const std::int64_t size = regularFileSize(file, &holey);
  pretendInMemory(memory);
  pretendStore(store);
  armFaults({});
  const std::int64_t wait = waited ? std::int64_t{kSlowStore.perReadMicroseconds} * 1000 : 0;
  ReadStream* stream = startReadStream(file, plan, size, holey, ReadWay::kQueue, wait, mechanisms);
  FaultStats stats = disarmFaults();
  pretendStore({});
  pretendInMemory(InMemory::kAsIs);
  EXPECT_NE(stream, nullptr);
  if (stream != nullptr) {
    EXPECT_EQ(methodTaken(stream), ReadWay::kQueue);
  }
  stopReadStream(stream);
  closeFile(file);
  return stats;
}

// A stream told that a read of the file before it (the book's index)
// waited hands its first extents to the queue at once, its whole depth, so
// that no extent waits alone; told nothing, on a store that cannot tell
// what is in memory, it reads the first by itself, and learns from that
// read's wait. A slow store's index read is judged to have waited.
TEST_F(ReadStreamTest, AStreamToldOfAWaitFillsTheQueueFromItsFirstExtent) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  if (!kSubmissionsCarryManyReads) GTEST_SKIP() << "each read is submitted on its own here";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 3; ++k) plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
  const fs::path path = book(kI + 4 * (1 << 20));
  {
    BookFile book;
    BookIndex index;
    pretendStore(kSlowStore);
    armFaults({});
    openBook(book, path.string().c_str());
    loadIndex(book, index);
    disarmFaults();
    pretendStore({});
    EXPECT_GT(std::chrono::nanoseconds(book.indexWaited), kMemoryReadTime);
  }
  for (bool waited : {true, false}) {
    SCOPED_TRACE(waited ? "told of a wait" : "told nothing");
    const FaultStats stats =
        queueStreamStats(path, plan, waited, InMemory::kCannotTell, kSlowStore);
    ASSERT_FALSE(stats.inFlightAround.empty());
    // The first submission: every extent, or all but the first.
    EXPECT_EQ(stats.inFlightAround.front().second, waited ? 3 : 2);
  }
}

// Where the system cannot tell what is in memory, the queue's reads are not
// judged by their time: the stream makes a read of its own after
// kOwnReadEvery reads through the queue, and, while each of its own waits,
// after kOwnReadGrowth times as many as before; the others all go through the
// queue.
TEST_F(ReadStreamTest, WhereTheSystemCannotTellTheStreamReadsItselfNowAndThen) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  constexpr int kRecords = 8 * kOwnReadEvery;
  constexpr std::int64_t kApart = kL + kL / 4;  // a read each, holes seen or not
  std::vector<IndexSlot> plan;
  for (int k = 0; k < kRecords; ++k) plan.push_back(static_cast<IndexSlot>(kI + k * kApart));
  const fs::path path = book(kI + kRecords * kApart);
  int own = 0;
  for (std::int64_t after = kOwnReadEvery, at = after; at <= kRecords;
       after *= kOwnReadGrowth, at += after) {
    ++own;
  }
  ASSERT_GE(own, 2);
  const FaultStats stats = queueStreamStats(path, plan, true, InMemory::kCannotTell, kSlowStore);
  EXPECT_EQ(stats.count(CallKind::kRead) - static_cast<std::int64_t>(stats.readsInFlight.size()),
            own);
  EXPECT_EQ(stats.readsInFlight.size(), static_cast<std::size_t>(kRecords - own));
  EXPECT_EQ(overlaps(stats.readsAt), "");
}

// A queue's reads go to the system several a submission while their
// completions come at once (here, reads from memory, the distance held at
// the queue's depth): once the queue was full, it is topped up a quarter
// of its distance at a time, or, where no completion was ready, with what
// was handed. Were every read submitted alone, each would carry one.
TEST_F(ReadStreamTest, AQueueIsToppedUpAPartOfItsDistanceAtATime) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  if (!kSubmissionsCarryManyReads) GTEST_SKIP() << "each read is submitted on its own here";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 300; ++k) plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
  const fs::path path = book(kI + 400 * (1 << 20));
  ReadMechanisms held;
  held.distanceRule = false;
  // Memory, asked for the first extent (to learn whether the system can
  // tell), has none of it: every read goes through the queue.
  const FaultStats stats = queueStreamStats(path, plan, false, InMemory::kNothing, {}, held);
  const auto& around = stats.inFlightAround;
  ASSERT_FALSE(around.empty());
  EXPECT_EQ(around.front().second, kMostInFlight) << "the first submission fills the queue";
  int most = 0;
  int reads = 0;
  for (auto a = around.begin() + 1; a != around.end(); ++a) {
    most = std::max(most, a->second - a->first);
    reads += a->second - a->first;
  }
  EXPECT_EQ(most, kMostInFlight / 4);
  EXPECT_EQ(reads, static_cast<int>(plan.size()) - kMostInFlight);
  EXPECT_EQ(stats.leftInFlight, 0);
}

// Reader threads start as the look-ahead grows, and it grows only while the
// store gives more for it: a store that serves many reads at once, slowly,
// gets many threads; a disk that serves one at a time, slowly, gets no
// more than a try starts (kTryStep); at 1 ms a read, where handing a read
// to a thread costs a sizeable part of a read (under an emulator), more
// reads out may pay, and the most be tried. One whose read-ahead keeps
// ahead of the stream gets none at all, however slowly it answers the
// reads that wait, but in a book with holes (where the read-ahead reads
// the holes), or where each wait works the reading thread (a compressed
// file system decompresses in it). The reads at a distance of 1 are made by the stream's own
// thread. Whether the system can tell what of the file is in memory
// changes none of it. The threads' buffers, each as large as the largest
// read, come to 4 MiB at most, shared where there are more threads: up to
// kMostInFlight threads for reads of a record and for reads of 128 KiB.
// The same sparse book, a read a record, or a read for 32 records 4 KiB
// apart, on each. The index's read waits on each of these stores, and on
// the slower ones starts a try at once (the next test); that is left out
// here, so that the look-ahead is seen to learn from the reads alone.
TEST_P(ReadStreamTest, ThreadsStartAsFarAsTheStoreGivesMoreForThem) {
  const ReadWay way = GetParam();
  if (way != ReadWay::kThreads) GTEST_SKIP() << "only reader threads start threads";
  std::vector<IndexSlot> alone;
  for (int k = 0; k < 300; ++k) alone.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
  const std::vector<IndexSlot> few(alone.begin(), alone.begin() + 60);
  std::vector<IndexSlot> together;  // 300 reads of 124 KiB and 32 bytes
  for (int k = 0; k < 300 * 32; ++k) together.push_back(static_cast<IndexSlot>(kI + k * 4096));
  const fs::path path = book(kI + 400 * (1 << 20));
  constexpr std::int64_t kAny = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    StoreSpeed store;
    InMemory memory;
    const std::vector<IndexSlot>& plan;
    int fewest, most;                   // threads started
    std::int64_t fewestHere, mostHere;  // reads made by the stream's own thread
    bool stored = false;                // read from a book without holes
  };
  // The stream's own thread makes the reads of the first cycles, at a
  // distance of 1, and of those held there where a try looked no better (a
  // busy machine): at most a quarter of them where more pay.
  constexpr std::int64_t kQuarter = 300 / 4;
  constexpr int kHalfMost = kTryStep + 1;  // past the first try at the least
  const Case cases[] = {
      {"2 ms a read, all at once",
       {2000, kMostInFlight},
       InMemory::kNothing,
       alone,
       kHalfMost,
       kMostInFlight,
       0,
       kQuarter},
      {"2 ms a read, all at once, reads of 124 KiB",
       {2000, kMostInFlight},
       InMemory::kNothing,
       together,
       kHalfMost,
       kMostInFlight,
       0,
       kQuarter},
      {"2 ms a read, all at once, cannot tell",
       {2000, kMostInFlight},
       InMemory::kCannotTell,
       alone,
       kHalfMost,
       kMostInFlight,
       0,
       kQuarter},
      {"2 ms a read, all at once, kept ahead of by a read-ahead",
       {2000, kMostInFlight},
       InMemory::kReadAhead,
       together,
       0,
       0,
       300 / (kPretendedReadAhead / kL + 1),
       kAny,
       true},
      {"2 ms a read, all at once, kept ahead of by a read-ahead, the reader's own work",
       {2000, kMostInFlight, true},
       InMemory::kReadAhead,
       together,
       kTryStep,
       kMostInFlight,
       0,
       kAny,
       true},
      {"2 ms a read, all at once, a read-ahead in a book with holes",
       {2000, kMostInFlight},
       InMemory::kReadAhead,
       together,
       kTryStep,
       kMostInFlight,
       0,
       kAny},
      {"1 ms a read, one at a time",
       {1000, 1},
       InMemory::kNothing,
       alone,
       1,
       kMostInFlight,
       0,
       kAny},
      {"5 ms a read, one at a time", {5000, 1}, InMemory::kNothing, few, 1, kTryStep, 30, kAny},
      {"1 ms a read, one at a time, cannot tell",
       {1000, 1},
       InMemory::kCannotTell,
       alone,
       1,
       kMostInFlight,
       0,
       kAny},
  };
  // A read-ahead that holds the next kKeptAheadCycle extents and more.
  static_assert(kPretendedReadAhead / kL >= kKeptAheadCycle);
  const bool tells = systemTellsWhatIsInMemory(path);
  auto check = [&](const fs::path& book, const Case& c) {
    SCOPED_TRACE(c.name);
    if (c.memory == InMemory::kReadAhead && !tells) return;
    if (c.store.working && threadCpuNow() < 0) return;  // the system does not tell
    Probed p = probeAll(book, way, c.plan, {}, c.memory, {}, c.store, learningAlone());
    EXPECT_EQ(p.taken, c.most == 0 ? ReadWay::kPlain : way);
    for (std::size_t k = 0; k < c.plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(c.plan[k]));
    EXPECT_GE(p.stats.threadsStarted, c.fewest);
    EXPECT_LE(p.stats.threadsStarted, c.most);
    EXPECT_GE(p.stats.readsAtOnArmingThread, c.fewestHere);
    EXPECT_LE(p.stats.readsAtOnArmingThread, c.mostHere);
  };
  for (const Case& c : cases) {
    if (!c.stored) check(path, c);
  }
  const fs::path stored = book(kI + static_cast<std::int64_t>(together.size()) * 4096 + kL, true);
  for (const Case& c : cases) {
    if (c.stored) check(stored, c);
  }
}

// A stream told that the index's read waited, as long as a read of the
// store takes, tries reader threads at once: on a store that takes many
// reads at once they read every extent, and the stream's own thread none.
// Where the reads come back far quicker than that wait (from memory, as
// the kernel's read-ahead may have them), the try is dropped, and the
// stream's own thread reads on, as it does without the try; where the
// store takes a read at a time, the try does not pay, and the stream goes
// back to reading itself.
TEST_F(ReadStreamTest, AnIndexReadThatWaitedStartsATryOfThreadsAtOnce) {
  // Extents 1 MiB apart: on the slow stores more than a wave hands in a
  // kWaitShare-th of their waits but the longest, at a thread started
  // every 10 us or more (the longest lets a few threads start in that
  // share even under an emulator); from memory, more than a wave and the
  // reads handed while it comes back.
  constexpr int kFew = 128;
  constexpr int kMany = 1024;
  const fs::path path = book(kI + (kMany + 1) * (1 << 20));
  constexpr std::int64_t kMsNs = 1000 * 1000;
  static_assert(2 * kMsNs / kWaitShare / 10'000 < kFew);
  static_assert(8 * kMsNs / kWaitShare / 10'000 + 2 * kMostInFlight < kMany);
  static_assert(std::chrono::nanoseconds(2 * kMsNs) >= kWaitShare * kThreadTime);
  struct Case {
    const char* name;
    StoreSpeed store;
    std::int64_t waited;
    int extents;
    bool indexTry;
    bool ownReads;  // whether the stream's own thread reads any extent
  };
  const Case cases[] = {
      {"as slow as the wait, all at once", {100000, kMostInFlight}, 100 * kMsNs, kFew, true, false},
      {"far quicker than the wait (from memory)", {0, kMostInFlight}, 8 * kMsNs, kMany, true, true},
      {"as slow as the wait, a read at a time", {2000, 1}, 2 * kMsNs, kFew, true, true},
      {"as slow as the wait, all at once, no try",
       {20000, kMostInFlight},
       20 * kMsNs,
       kFew,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexSlot> plan;
    for (int k = 0; k < c.extents; ++k) {
      plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
    }
    ReadMechanisms mechanisms;
    mechanisms.indexTry = c.indexTry;
    FileHandle file = openForReading(path.string().c_str());
    bool holey = false;
    const std::int64_t size = regularFileSize(file, &holey);
    pretendInMemory(InMemory::kNothing);
    pretendStore(c.store);
    armFaults({});
    ReadStream* stream =
        startReadStream(file, plan, size, holey, ReadWay::kThreads, c.waited, mechanisms);
    const FaultStats stats = disarmFaults();
    pretendStore({});
    pretendInMemory(InMemory::kAsIs);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(methodTaken(stream), ReadWay::kThreads);
    EXPECT_EQ(stats.readsAt.size(), plan.size());
    if (c.ownReads) {
      EXPECT_GE(stats.readsAtOnArmingThread, 1);
    } else {
      EXPECT_EQ(stats.readsAtOnArmingThread, 0);
    }
    char scratch[kRecordSize];
    for (IndexSlot offset : plan) {
      EXPECT_EQ(readStreamRecord(stream, scratch, offset).bytes, kRecordSize) << "at " << offset;
    }
    stopReadStream(stream);
    closeFile(file);
  }
}

// Records past the end of the file are told by one read at its end, not
// one read each, whether the book is planned in pieces or in extents; a
// record across the end reads what is there.
TEST_P(ReadStreamTest, RecordsPastTheEndCostOneRead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  for (bool pieces : {true, false}) {
    SCOPED_TRACE(pieces ? "in pieces" : "in extents");
    // Records in extents lie 1 MiB apart; one more lies across the end.
    const int spread = pieces ? 0 : 10;
    const std::int64_t size = kI + std::int64_t{spread} * (1 << 20) + 100;
    std::vector<IndexSlot> plan;
    for (int k = 0; k < spread; ++k) plan.push_back(static_cast<IndexSlot>(kI + k * (1 << 20)));
    plan.push_back(static_cast<IndexSlot>(size - 20));
    for (int k = 0; k < 1000; ++k) plan.push_back(static_cast<IndexSlot>(size + 1000 * k));
    Probed p = probeAll(book(size, pieces), way, plan);
    for (std::size_t k = 0; k < plan.size(); ++k) {
      RecordProbe want = k < std::size_t(spread)    ? wholeAt(plan[k])
                         : k == std::size_t(spread) ? RecordProbe{20, true, size}
                                                    : RecordProbe{0, true, plan[k]};
      ASSERT_EQ(p.probes[k], want) << "probe " << k;
    }
    // The index, a read an extent, one that finds the end, and, for the
    // record across the end, one that finds the rest of its extent gone (or
    // its own).
    EXPECT_LE(p.stats.count(CallKind::kRead), spread + 5) << "a read per record past the end";
  }
}

// A read that fails part-way through an extent: the records before the bad
// bytes come from it, the others are read each alone, so that only the
// record on the bad bytes fails, with the bytes before them. A record
// across the edge of two later reads is told whole from them, even at the
// very end of the file.
TEST_P(ReadStreamTest, AFailedReadSplitsItsExtentIntoItsRecords) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 100; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
  const IndexSlot across = static_cast<IndexSlot>(kI + 2 * kL - 16);
  plan.push_back(across);
  // Bytes 8 to 15 of record 50 are bad.
  const std::int64_t bad = kI + 64 * 50 + 8;
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "with a hole");
    fs::path path = book(across + 32, stored);
    const bool pieces = !seenWithHoles(path);
    Probed p = probeAll(path, way, plan, {{bad, bad + 8, kIoErrorCode, 0}});
    for (std::size_t k = 0; k < plan.size(); ++k) {
      RecordProbe want =
          k == 50 ? RecordProbe{8, false, plan[k] + 8, kIoErrorCode} : wholeAt(plan[k]);
      ASSERT_EQ(p.probes[k], want) << "probe " << k << ": " << describe(p.probes[k]);
    }
    // The extent's read got the bytes up to the bad ones; records 50 to 99
    // were read alone, record 50 failing, and the one across the edge not.
    std::int64_t alone = 0;
    std::int64_t atAcross = 0;
    for (const auto& [at, bytes] : p.stats.readsAt) {
      alone += at >= plan[50] && at <= plan[99] && bytes == kRecordSize;
      atAcross += at == across;
    }
    EXPECT_EQ(alone, 49);
    EXPECT_EQ(atAcross, pieces ? 0 : 1);
  }
}

// Reads in flight that come back short have the rest of their extent read
// at once, in one more read each, not record by record.
TEST_F(ReadStreamTest, AShortReadInFlightIsFinishedByOneMoreRead) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  if (!faultApplies({CallKind::kRead, Effect::kHalf, 0, Reads::kInFlight})) {
    GTEST_SKIP() << "reads in flight cannot be halved on this platform";
  }
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 8 * 2048; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
  fs::path path = book(kI + 8 * kL, true);
  if (seenWithHoles(path)) GTEST_SKIP() << "a stored book is seen with holes here";
  Probed p = probeAll(path, ReadWay::kQueue, plan, {}, InMemory::kNothing,
                      {{{CallKind::kRead, Effect::kHalf, 0, Reads::kInFlight}, 1, kEveryCall}});
  for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(plan[k]));
  // The index's read waited on this store, so every piece goes through the
  // queue, whether or not the system can tell what is in memory.
  EXPECT_EQ(p.stats.readsAt.size(), 2u * 8) << "half of each piece in flight, the rest plainly";
  EXPECT_EQ(overlaps(p.stats.readsAt), "");
}

// Records at the very start of the file and at its very end are read with
// the plan: after the first probe, no probe reads anything, and nothing is
// read at the end of a file that no record passes.
TEST_P(ReadStreamTest, RecordsAtTheStartAndTheEndOfTheFileAreReadWithThePlan) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "records 1 MiB apart");
    const std::int64_t size = stored ? kI + 64 : kI + 3 * (1 << 20);
    // The record at 0 is not the first asked for: the first probe reads
    // the plan.
    std::vector<IndexSlot> plan = {static_cast<IndexSlot>(kI + 10), 0,
                                   static_cast<IndexSlot>(size - 32)};
    if (!stored) plan.push_back(static_cast<IndexSlot>(kI + (1 << 20)));
    fs::path path = book(size, stored);
    BookFile book;
    BookIndex index;
    openBookAs(book, path, way, index, plan);
    pretendInMemory(InMemory::kNothing);
    armFaults({});
    EXPECT_EQ(probeRecord(book, plan[0]), wholeAt(plan[0]));
    FaultStats first = disarmFaults();
    armFaults({});
    for (std::size_t k = 1; k < plan.size(); ++k) {
      EXPECT_EQ(probeRecord(book, plan[k]), wholeAt(plan[k]));
    }
    FaultStats rest = disarmFaults();
    pretendInMemory(InMemory::kAsIs);
    EXPECT_EQ(rest.count(CallKind::kRead), 0) << "a record left out of the plan";
    // An extent a read, and none at the end: the first record's, and, in
    // the small book, one for the two just past the index, else one each.
    EXPECT_EQ(first.count(CallKind::kRead), stored ? 2 : 4) << "not a read an extent";
    closeBook(book);
  }
}

// A record that overlaps a full extent, read while the book is cut to one
// byte past it, or while one read fails: whatever read the cut or the
// failure meets, every probe is what a read of the record alone gives at
// one of the sizes the book had, or that read's error, and the stream
// stays within its tables (the sanitizer build checks every write).
TEST_P(ReadStreamTest, ARecordAcrossAFullExtentSurvivesACutOrAFailedRead) {
  const std::int64_t a = 1310748;
  const std::int64_t b = a + kL - 31;  // one byte past the extent from "a"
  const std::vector<IndexSlot> plan = {300000, static_cast<IndexSlot>(a),
                                       static_cast<IndexSlot>(a + kL - 32),
                                       static_cast<IndexSlot>(b)};
  const std::int64_t size = b + 1 + kResizeStep;  // a cut leaves one byte of "b"
  const bool resizes = faultApplies({CallKind::kRead, Effect::kShrink});
  for (Effect effect : {Effect::kShrink, Effect::kFail}) {
    if (effect == Effect::kShrink && !resizes) continue;
    for (std::int64_t call = 2; call <= 8; ++call) {
      SCOPED_TRACE((effect == Effect::kShrink ? "cut at read " : "read failing: ") +
                   std::to_string(call));
      const FaultSpec fault{{CallKind::kRead, effect, kIoErrorCode}, call, 1};
      Probed p = probeAll(book(size, true), GetParam(), plan, {}, InMemory::kNothing, {fault});
      for (std::size_t k = 0; k < plan.size(); ++k) {
        const RecordProbe got = p.probes[k];
        bool allowed = got.error == kIoErrorCode && got.bytesRead < kRecordSize && !got.hitEnd &&
                       got.positionAfter == plan[k] + got.bytesRead;
        for (std::int64_t had : p.stats.sizes) {
          const int bytes = static_cast<int>(std::clamp<std::int64_t>(had - plan[k], 0, 32));
          allowed = allowed || got == RecordProbe{bytes, bytes < 32, plan[k] + bytes};
        }
        EXPECT_TRUE(allowed) << "slot " << k << ": " << got.bytesRead << " bytes, error "
                             << got.error << ", position " << got.positionAfter;
      }
    }
  }
}

// A cold book with holes, on a store that tells what is in memory, has the
// system advised of its records ahead once a read has waited, whatever
// reads them: each extent alone, none twice (no byte of a hole is
// advised), and every record read lies in an advice. On a store that cannot
// tell, only the extents that the stream reads by itself are advised:
// every one where only plain reads are allowed, none through the queue
// (whose distance is its depth from the first wait), some or none through
// reader threads (as the look-ahead sends reads out). A warm book is never
// advised.
TEST_P(ReadStreamTest, RecordsOfAColdBookWithHolesAreAdvisedAhead) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  if (!kAdviceCounted) GTEST_SKIP() << "this platform takes no advice";
  struct Case {
    std::int64_t apart;
    int records;
  };
  const Case cases[] = {{32 << 10, 300}, {1 << 20, 300}, {8 << 20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.apart) + " bytes apart");
    std::vector<IndexSlot> plan;
    for (int k = 0; k < c.records; ++k)
      plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * c.apart));
    fs::path path = book(kI + (c.records + 1) * c.apart);
    if (!seenWithHoles(path)) GTEST_SKIP() << "no holes seen here";
    if (!systemTellsWhatIsInMemory(path)) {
      GTEST_SKIP() << "the system cannot tell what is in memory";
    }
    // Each advice one record, none twice; with "all", every record read
    // lies in an advice.
    auto expectAdvisedAlone = [&](const FaultStats& stats, bool all) {
      for (const auto& [at, bytes] : stats.advisedAt) EXPECT_EQ(bytes, kRecordSize) << at;
      EXPECT_EQ(overlaps(stats.advisedAt), "");
      for (const auto& [at, bytes] : stats.readsAt) {
        if (!all || at < plan[0]) continue;  // the index
        EXPECT_TRUE(std::any_of(stats.advisedAt.begin(), stats.advisedAt.end(),
                                [at = at, bytes = bytes](const auto& a) {
                                  return a.first <= at && at + bytes <= a.first + a.second;
                                }))
            << "the read at " << at << " was not advised";
      }
    };
    Probed cold = probeAll(path, way, plan);
    for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(cold.probes[k], wholeAt(plan[k]));
    EXPECT_EQ(cold.stats.advice, c.records);
    expectAdvisedAlone(cold.stats, true);
    {
      SCOPED_TRACE("a store that cannot tell");
      Probed untold = probeAll(path, way, plan, {}, InMemory::kCannotTell);
      for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(untold.probes[k], wholeAt(plan[k]));
      if (way == ReadWay::kPlain) {
        EXPECT_EQ(untold.stats.advice, c.records);
      } else if (way == ReadWay::kQueue) {
        EXPECT_EQ(untold.stats.advice, 0);
      } else if (untold.taken == ReadWay::kThreads) {
        EXPECT_LT(untold.stats.advice, c.records) << "advised with reads out";
      }
      EXPECT_LE(untold.stats.advice, c.records);
      expectAdvisedAlone(untold.stats, way == ReadWay::kPlain);
    }
    Probed warm = probeAll(path, way, plan, {}, InMemory::kAsIs, {}, StoreSpeed{});
    EXPECT_EQ(warm.stats.advice, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ReadStreamTest,
                         ::testing::Values(ReadWay::kQueue, ReadWay::kThreads, ReadWay::kPlain),
                         [](const auto& info) {
                           std::string name = wayName(info.param);
                           std::erase(name, ' ');
                           return name;
                         });

// A warm book makes no read wait, its index's neither: every extent comes
// from memory, and no queue or thread is set up for it (the clock stands
// still here, so that its rest takes no time and is not shared).
TEST_F(ReadStreamTest, AWarmBookSetsUpNothing) {
  char byte = 0;
  fs::path path = book(kI + kL * 8, true);
  FileHandle file = openForReading(path.string().c_str());
  const bool tells = readAtIfCached(file, &byte, 1, kI) == 1;
  closeFile(file);
  if (!tells) GTEST_SKIP() << "the system cannot tell what is in memory here";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 8 * 2048; ++k) plan.push_back(static_cast<IndexSlot>(kI + 64 * k));
  Probed p = probeAll(path, ReadWay::kAuto, plan, {}, InMemory::kAsIs, {}, StoreSpeed{});
  EXPECT_EQ(p.taken, ReadWay::kPlain);
  EXPECT_EQ(p.stats.readsAt.size(), 8u);
  EXPECT_EQ(p.stats.queuesSetUp, 0);
  EXPECT_EQ(p.stats.advice, 0);
  for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(plan[k]));
}

// A book in memory whose rest, at the pace of its first kMemoryReadsTimed
// reads from memory, would take the stream's thread long enough is read in
// shares, one reader thread each: sqrt(the rest's time / kThreadTime) of
// them, at most one a processor and kMostShares. Each record is told as a
// read of it alone gives it, and no byte is read twice; in a share that
// meets bad bytes, only the records of that extent from the failure on are
// read alone, and its thread goes on with the extents after it.
TEST_F(ReadStreamTest, ALongRestInMemoryIsReadInSharesOfReaderThreads) {
  constexpr int kExtents = 64;
  const fs::path path = book(kI + kExtents * kL, true);
  if (!systemTellsWhatIsInMemory(path)) GTEST_SKIP() << "the system cannot tell what is in memory";
  static_assert(kExtents > kMemoryReadsTimed);
  // The shares of a rest of "extents" extents (kL each) after the reads
  // timed, at "perRead" microseconds a read from memory.
  const auto sharesAt = [](int extents, int perRead) {
    const double restTime = static_cast<double>((extents - kMemoryReadsTimed) * perRead);
    return static_cast<int>(std::sqrt(restTime / static_cast<double>(kThreadTime.count())));
  };
  // The pace at which a rest of "extents" extents takes "shares" shares
  // and half as many again: a loaded machine only slows the reads.
  const auto paceFor = [](int extents, int shares) {
    const double t = (shares + 0.5) * (shares + 0.5) * static_cast<double>(kThreadTime.count());
    return static_cast<int>(t / (extents - kMemoryReadsTimed));
  };
  // kMostShares, each long enough that its thread is not done before the
  // last share is handed, even where threads are slow to start.
  const int slow = 4 * paceFor(kExtents, kMostShares);
  const int quick = paceFor(kExtents, 2);
  // Enough for a few shares, where none are to be read, or the records after
  // a failure are read alone, each at this pace.
  const int few = paceFor(kExtents, 4);
  // Bytes 8 to 15 of the 16th record of extent 40.
  const std::int64_t bad = kI + 40 * kL + 64 * 15 + 8;
  struct Case {
    const char* name;
    int extents;  // the plan's, from the first
    int processors;
    int perRead;  // microseconds a read from memory
    ReadWay way;
    std::vector<FaultSpec> faults;
    std::vector<RangeFault> ranges;
    int threads;              // started, at the least
    int most;                 // ... and at the most
    std::int64_t waited = 0;  // nanoseconds the index's read waited
    int gapFrom = 0;          // extents gapFrom to gapTo left out of the plan
    int gapTo = 0;
  };
  // Too short a wait for a try at once (tryAfterWait) to start threads.
  constexpr std::int64_t kShortWait =
      std::chrono::nanoseconds(kWaitShare * kThreadTime).count() / 2;
  const Fault refused = {CallKind::kThread, Effect::kFail, EAGAIN};
  const std::vector<Case> cases = {
      {"as many as the processors", kExtents, 3, slow, ReadWay::kAuto, {}, {}, 3, 3},
      {"no more than kMostShares",
       kExtents,
       4 * kMostShares,
       slow,
       ReadWay::kThreads,
       {},
       {},
       kMostShares / 2 + 1,
       kMostShares},
      // A loaded machine's reads, up to four times as slow, take no more.
      {"as many as the rest's time pays for",
       kExtents,
       4 * kMostShares,
       quick,
       ReadWay::kAuto,
       {},
       {},
       2,
       sharesAt(kExtents, 4 * quick)},
      {"one processor: none", kExtents, 1, few, ReadWay::kAuto, {}, {}, 0, 0},
      // Two extents, an eighth of the 4 kThreadTime that two shares need:
      // a loaded machine's reads would take eight times as long to start
      // them.
      {"a short rest: none",
       kMemoryReadsTimed + 2,
       8,
       static_cast<int>(4 * kThreadTime.count() / 2 / 8),
       ReadWay::kAuto,
       {},
       {},
       0,
       0},
      {"no reader threads allowed: none", kExtents, 8, few, ReadWay::kPlain, {}, {}, 0, 0},
      {"after an index read that waited: none",
       kExtents,
       8,
       few,
       ReadWay::kThreads,
       {},
       {},
       0,
       0,
       kShortWait},
      {"the first thread refused: the stream reads all",
       kExtents,
       3,
       few,
       ReadWay::kAuto,
       {{refused, 1, kEveryCall}},
       {},
       0,
       0},
      {"the second refused: the first reads every share",
       kExtents,
       3,
       slow,
       ReadWay::kAuto,
       {{refused, 2, kEveryCall}},
       {},
       1,
       1},
      // No byte of a gap between extents is read (too wide a gap for the
      // pieces plan, kPiecesHeldEighths).
      {"a gap between extents",
       kExtents,
       3,
       slow,
       ReadWay::kAuto,
       {},
       {},
       3,
       3,
       0,
       kExtents / 2,
       kExtents / 2 + kExtents / 4},
      {"a share that fails",
       kExtents,
       3,
       few,
       ReadWay::kAuto,
       {},
       {{bad, bad + 8, kIoErrorCode, 0}},
       3,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<IndexSlot> plan;
    for (std::int64_t at = kI; at < kI + c.extents * kL; at += 64) {
      if (at < kI + c.gapFrom * kL || at >= kI + c.gapTo * kL) {
        plan.push_back(static_cast<IndexSlot>(at));
      }
    }
    FileHandle file = openForReading(path.string().c_str());
    ASSERT_NE(file, kNoFile);
    pretendMemory(c.perRead);
    pretendProcessors(c.processors);
    armFaults(c.faults, c.ranges);
    ReadStream* stream =
        startReadStream(file, plan, kI + kExtents * kL, false, c.way, c.waited, ReadMechanisms{});
    ASSERT_NE(stream, nullptr);
    std::vector<ReadResult> got;
    char scratch[kRecordSize];
    for (IndexSlot offset : plan) got.push_back(readStreamRecord(stream, scratch, offset));
    stopReadStream(stream);
    FaultStats stats = disarmFaults();
    pretendMemory(0);
    pretendProcessors(0);
    closeFile(file);
    EXPECT_GE(stats.threadsStarted, c.threads);
    EXPECT_LE(stats.threadsStarted, c.most);
    EXPECT_EQ(stats.threadsJoined, stats.threadsStarted);
    // Each record as a read of it alone gives it: whole, or, where its
    // bytes meet the bad ones, those before them and the error.
    for (std::size_t k = 0; k < plan.size(); ++k) {
      const bool hit = !c.ranges.empty() && plan[k] <= bad && bad < plan[k] + 32;
      const ReadResult want = hit ? ReadResult{bad - plan[k], kIoErrorCode} : ReadResult{32, 0};
      ASSERT_EQ(got[k].bytes, want.bytes) << "record " << k;
      ASSERT_EQ(got[k].error, want.error) << "record " << k;
    }
    // From the failure on, the rest of extent 40 is read a record at a time;
    // the extents after it as planned.
    std::int64_t alone = 0;
    for (const auto& [at, bytes] : stats.readsAt) alone += bytes == kRecordSize;
    const std::int64_t afterBad = (kI + 41 * kL - (bad / 64 * 64 + 64)) / 64;
    EXPECT_EQ(alone, c.ranges.empty() ? 0 : afterBad);
    if (c.ranges.empty()) {
      EXPECT_EQ(overlaps(stats.readsAt), "");
    }
    for (const auto& [at, bytes] : stats.readsAt) {
      EXPECT_FALSE(at < kI + c.gapTo * kL && at + bytes > kI + c.gapFrom * kL)
          << "a read of the gap at " << at;
    }
  }
}

// Reads that find half of an extent in memory read the rest through the
// method; the records across each join are told whole from the two reads.
TEST_P(ReadStreamTest, TheRestOfAnExtentPartlyInMemoryIsReadThroughTheMethod) {
  const ReadWay way = GetParam();
  BOOKCHECK_SKIP_IF("io_uring", whyNot(way));
  if (!systemTellsWhatIsInMemory(book(kI + 4 * kL, true))) {
    GTEST_SKIP() << "the system cannot tell what is in memory here";
  }
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 4 * 4096; ++k) plan.push_back(static_cast<IndexSlot>(kI + 32 * k));
  Probed p = probeAll(book(kI + 4 * kL, true), way, plan, {}, InMemory::kHalf, {}, kSlowStore,
                      learningAlone());
  EXPECT_EQ(p.taken, readByWithWaits(way, 4));
  for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(plan[k]));
  // Half of each piece from memory, half not. Memory is not asked through
  // the queue: once the first piece has set it up, the other three are
  // read whole.
  EXPECT_EQ(p.stats.readsAt.size(), way == ReadWay::kQueue ? 2u + 3u : 8u);
  EXPECT_EQ(overlaps(p.stats.readsAt), "");
}

// Where the system's queue is refused at its second submission, the reads
// it never took are read by reader threads where they are allowed, else
// plainly, and the queue is torn down.
TEST_F(ReadStreamTest, AQueueRefusedPartWayLeavesNothingUnread) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  if (!kSubmissionsCarryManyReads) GTEST_SKIP() << "each read is submitted on its own here";
  std::vector<IndexSlot> plan;
  for (int k = 0; k < 3 * kMostInFlight; ++k) {
    plan.push_back(static_cast<IndexSlot>(kI + (k + 1) * (1 << 20)));
  }
  const fs::path path = book(kI + (3 * kMostInFlight + 2) * (1 << 20));
  // Where threads are allowed, the rest of the book goes to them. Refused
  // at its first submission, the queue read nothing: the way taken is the
  // one that did.
  struct Case {
    ReadWay way;
    std::int64_t refused;  // the submission refused
    ReadWay taken;
  };
  const Case cases[] = {
      {ReadWay::kQueue, 2, ReadWay::kQueue},
      {ReadWay::kAuto, 2, ReadWay::kQueue},
      {ReadWay::kQueue, 1, ReadWay::kPlain},
      {ReadWay::kAuto, 1, ReadWay::kThreads},
  };
  for (const Case& c : cases) {
    const ReadWay way = c.way;
    SCOPED_TRACE(std::string(wayName(way)) + ", submission " + std::to_string(c.refused));
    Probed p = probeAll(path, way, plan, {}, InMemory::kNothing,
                        {{{CallKind::kSubmit, Effect::kFail, EPERM}, c.refused, 1}});
    EXPECT_GE(p.stats.count(CallKind::kSubmit), c.refused);
    EXPECT_GE(p.stats.faulted, 1);
    for (std::size_t k = 0; k < plan.size(); ++k) ASSERT_EQ(p.probes[k], wholeAt(plan[k]));
    EXPECT_EQ(p.taken, c.taken) << "took " << wayName(p.taken);
    if (way == ReadWay::kAuto) {
      EXPECT_GT(p.stats.threadsStarted, 1) << "the rest not read by threads";
    } else {
      EXPECT_EQ(p.stats.threadsStarted, 0);
    }
    EXPECT_EQ(p.stats.queuesSetUp, 1);
    EXPECT_EQ(p.stats.queuesTornDown, 1);
    EXPECT_EQ(p.stats.leftInFlight, 0);
    EXPECT_EQ(overlaps(p.stats.readsAt), "");
  }
}

// A book that changes size while the stream reads it: each record is
// judged against the file as a read saw it, and, where the reads cannot
// tell, by a read of its own when it is asked for.
TEST_F(ReadStreamTest, ABookThatChangesSizeIsJudgedAsSomeReadSawIt) {
  if (!faultApplies({CallKind::kRead, Effect::kShrink})) {
    GTEST_SKIP() << "a book cannot change size under a read on this platform";
  }
  // Cut below a join while its second read waits: the record across the
  // join is no record cut at it.
  {
    SCOPED_TRACE("cut below a join");
    std::vector<IndexSlot> plan = {393206, 262144, 393316};
    // Reads: the index, the piece before the join, the piece after it.
    Probed p = probeAll(book(394216, true), ReadWay::kPlain, plan, {}, InMemory::kNothing,
                        {{{CallKind::kRead, Effect::kShrink}, 3, 1}});
    ASSERT_EQ(p.stats.sizes, (std::vector<std::int64_t>{394216, 394216 - kResizeStep}));
    EXPECT_EQ(p.probes[0], (RecordProbe{0, true, 393206}));
    EXPECT_EQ(p.probes[1], wholeAt(262144));
    EXPECT_EQ(p.probes[2], (RecordProbe{0, true, 393316}));
  }
  // Grown before the read at its end: a record in the new bytes is whole.
  {
    SCOPED_TRACE("grown before its end is read");
    const std::int64_t size = kI + 100;
    std::vector<IndexSlot> plan = {kI + 50, kI + 200, kI + 90};
    // Reads: the index, the piece, the byte at the end.
    Probed p = probeAll(book(size, true), ReadWay::kPlain, plan, {}, InMemory::kNothing,
                        {{{CallKind::kRead, Effect::kGrow}, 3, 1}});
    ASSERT_EQ(p.stats.sizes, (std::vector<std::int64_t>{size, size + kResizeStep}));
    EXPECT_EQ(p.probes[0], wholeAt(kI + 50));
    EXPECT_EQ(p.probes[1], wholeAt(kI + 200));
    EXPECT_EQ(p.probes[2], wholeAt(kI + 90));
  }
}

// The way a book is read is picked at the first probe: a stream for a
// regular file with a plan, one read per probe without one, literally for
// what is not a regular file. A stream records the method it read with: a
// cold book reads through the first method allowed that the system gives
// (the first read made by the stream, and a few too few for reader
// threads, which start once the look-ahead has measured some).
TEST_F(ReadStreamTest, TheFirstProbePicksTheWayAndRecordsTheWayTaken) {
  std::vector<IndexSlot> plan = {kIndexByteSize, kIndexByteSize + (1 << 20),
                                 kIndexByteSize + (2 << 20)};
  const bool queue = whyNot(ReadWay::kQueue).empty();
  fs::path path = book(16 << 20);
  const ReadWay threads = readByWithWaits(ReadWay::kThreads, 3);
  const ReadWay fast = queue ? ReadWay::kQueue : threads;
  struct Case {
    ReadWay asked;
    bool planned;
    ReadWay taken;
  };
  const Case cases[] = {
      {ReadWay::kAuto, true, fast},
      {ReadWay::kAuto, false, ReadWay::kOneAtATime},
      {ReadWay::kQueue, true, queue ? ReadWay::kQueue : ReadWay::kPlain},
      {ReadWay::kThreads, true, threads},
      {ReadWay::kPlain, true, ReadWay::kPlain},
      {ReadWay::kPlain, false, ReadWay::kOneAtATime},
      {ReadWay::kOneAtATime, true, ReadWay::kOneAtATime},
      {ReadWay::kBySeek, true, ReadWay::kBySeek},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(wayName(c.asked)) + (c.planned ? ", planned" : ""));
    BookFile book;
    BookIndex index;
    openBook(book, path.string().c_str());
    book.way = c.asked;
    // The index's read is timed as it comes: a stall there must not start
    // a try at once.
    book.mechanisms = learningAlone();
    loadIndex(book, index);
    if (c.planned) planProbes(book, plan);
    pretendInMemory(InMemory::kNothing);
    pretendStore(kSlowStore);
    armFaults({});
    EXPECT_EQ(probeRecord(book, kIndexByteSize), wholeAt(kIndexByteSize));
    EXPECT_EQ(book.taken, c.taken) << "took " << wayName(book.taken);
    EXPECT_EQ(book.way, c.asked);
    closeBook(book);
    FaultStats stats = disarmFaults();
    pretendStore({});
    pretendInMemory(InMemory::kAsIs);
    EXPECT_EQ(book.taken, ReadWay::kAuto) << "closing forgets the way taken";
    EXPECT_EQ(stats.queuesSetUp, c.taken == ReadWay::kQueue ? 1 : 0);
    // The way taken is the one that read: threads that read, or a queue
    // that took the read (nothing read plainly besides).
    if (c.taken == ReadWay::kThreads) {
      EXPECT_GT(stats.threadsStarted, 0);
    }
    if (c.taken == ReadWay::kQueue) {
      EXPECT_GT(stats.count(CallKind::kSubmit), 0);
    }
  }
}

// The one rule, from the facts to the choice, as the header states it.
TEST(ChooseReadsTest, FollowsTheRuleOfEachBehaviour) {
  constexpr int kMost = kMostInFlight;
  constexpr ReadJudged kNone = ReadJudged::kNone;
  constexpr ReadJudged kMemory = ReadJudged::kFromMemory;
  constexpr ReadJudged kWaited = ReadJudged::kWaited;
  ReadMechanisms fixed;
  fixed.distanceRule = false;
  ReadMechanisms noOwnThread;
  noOwnThread.ownThread = false;
  ReadMechanisms noShares;
  noShares.shares = false;
  ReadMechanisms noLargeReads;
  noLargeReads.largeReads = false;
  // The rest's time for which sqrt(time / kThreadTime) is "n", in
  // nanoseconds.
  const auto restFor = [](double n) {
    return n * n * static_cast<double>(std::chrono::nanoseconds(kThreadTime).count());
  };
  struct Case {
    const char* name;
    // distance, read, queue, threads, measured, own, queuePays, waitedOnce,
    // restTime, processors, slowIndex
    StreamFacts facts;
    ReadMechanisms mechanisms;
    StreamChoice want;
  };
  const Case cases[] = {
      {"in memory: the stream reads", {1, kMemory, true, true, 1}, {}, {1, ReadWay::kPlain}},
      {"a wait fills the queue", {1, kWaited, true, true, 1}, {}, {kMost, ReadWay::kQueue}},
      {"a wait at any distance", {5, kWaited, true, false, 1}, {}, {kMost, ReadWay::kQueue}},
      {"memory takes one off", {kMost, kMemory, true, true, 1}, {}, {kMost - 1, ReadWay::kQueue}},
      {"down to the stream at 1", {2, kMemory, true, true, 1}, {}, {1, ReadWay::kPlain}},
      {"never below 1", {1, kMemory, true, false, 1}, {}, {1, ReadWay::kPlain}},
      {"nothing judged keeps it", {10, kNone, true, true, 1}, {}, {10, ReadWay::kQueue}},
      {"threads: the look-ahead's", {1, kWaited, false, true, 8}, {}, {8, ReadWay::kThreads}},
      {"threads: memory too", {8, kMemory, false, true, 16}, {}, {16, ReadWay::kThreads}},
      {"threads at 1: the stream", {4, kWaited, false, true, 1}, {}, {1, ReadWay::kPlain}},
      {"queue gone: threads", {kMost, kNone, false, true, 4}, {}, {4, ReadWay::kThreads}},
      {"no method: the stream", {1, kWaited, false, false, 8}, {}, {1, ReadWay::kPlain}},
      {"fixed distance", {1, kMemory, true, true, 1}, fixed, {kMost, ReadWay::kQueue}},
      {"fixed, threads", {1, kNone, false, true, 1}, fixed, {kMost, ReadWay::kThreads}},
      {"fixed, no method", {1, kWaited, false, false, 1}, fixed, {1, ReadWay::kPlain}},
      {"no own thread at 1", {2, kMemory, true, true, 1}, noOwnThread, {1, ReadWay::kQueue}},
      {"the stream's own read from memory: to 1",
       {kMost, kMemory, true, true, 1, true},
       {},
       {1, ReadWay::kPlain}},
      {"... unless the queue read faster",
       {kMost, kMemory, true, true, 1, true, true},
       {},
       {kMost - 1, ReadWay::kQueue}},
      {"the stream's own read that waited fills the queue",
       {1, kWaited, true, true, 1, true},
       {},
       {kMost, ReadWay::kQueue}},
      // In memory, the rest in shares: sqrt(its time / kThreadTime) of them,
      // where that is 2 or more, at most one a processor and kMostShares.
      {"a rest of two shares' time",
       {1, kMemory, true, true, 1, false, false, false, restFor(2), 8},
       {},
       {1, ReadWay::kPlain, 2}},
      {"just under it: none",
       {1, kMemory, true, true, 1, false, false, false, restFor(1.99), 8},
       {},
       {1, ReadWay::kPlain, 0}},
      {"the square root, rounded down",
       {1, kMemory, false, true, 1, false, false, false, restFor(5.9), 8},
       {},
       {1, ReadWay::kPlain, 5}},
      {"one a processor at the most",
       {1, kMemory, true, true, 1, false, false, false, restFor(9), 3},
       {},
       {1, ReadWay::kPlain, 3}},
      {"kMostShares at the most",
       {1, kMemory, true, true, 1, false, false, false, restFor(4 * kMostShares), 4 * kMostShares},
       {},
       {1, ReadWay::kPlain, kMostShares}},
      {"not timed: none",
       {1, kMemory, true, true, 1, false, false, false, 0, 8},
       {},
       {1, ReadWay::kPlain, 0}},
      {"after a wait: none",
       {1, kMemory, true, true, 1, false, false, true, restFor(9), 8},
       {},
       {1, ReadWay::kPlain, 0}},
      {"no threads to be had: none",
       {1, kMemory, true, false, 1, false, false, false, restFor(9), 8},
       {},
       {1, ReadWay::kPlain, 0}},
      {"reading through a method: none",
       {kMost, kNone, true, true, 1, false, false, false, restFor(9), 8},
       {},
       {kMost, ReadWay::kQueue, 0}},
      {"shares off",
       {1, kMemory, true, true, 1, false, false, false, restFor(9), 8},
       noShares,
       {1, ReadWay::kPlain, 0}},
      // The store's reads take kStoreReadLimit where the index's read was
      // slow enough to pay for a try at once, whatever reads them.
      {"a slow index: large reads through the queue",
       {1, kWaited, true, true, 1, false, false, true, 0, 8, true},
       {},
       {kMost, ReadWay::kQueue, 0, kStoreReadLimit}},
      {"... through threads",
       {1, kWaited, false, true, 16, false, false, true, 0, 8, true},
       {},
       {16, ReadWay::kThreads, 0, kStoreReadLimit}},
      {"... by the stream",
       {1, kWaited, false, false, 1, false, false, true, 0, 8, true},
       {},
       {1, ReadWay::kPlain, 0, kStoreReadLimit}},
      {"a quicker index: the size limit",
       {1, kWaited, true, true, 1, false, false, true, 0, 8, false},
       {},
       {kMost, ReadWay::kQueue, 0, kExtentSizeLimit}},
      {"large reads off",
       {1, kWaited, true, true, 1, false, false, true, 0, 8, true},
       noLargeReads,
       {kMost, ReadWay::kQueue, 0, kExtentSizeLimit}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseReads(c.facts, c.mechanisms), c.want) << c.name;
  }
}

// Probes past the end of the plan, or off it, are answered by plain reads,
// right; the plan is never read past its end (the sanitizer build checks).
TEST(ReadStreamOffThePlanTest, AreAnsweredByPlainReads) {
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, makeBook({}, 20000)));
  std::vector<IndexSlot> offsets;
  for (int k = 0; k < 10; ++k) offsets.push_back(static_cast<IndexSlot>(kI + 1000 * k));
  for (ReadWay way : {ReadWay::kQueue, ReadWay::kThreads, ReadWay::kPlain}) {
    if (!whyNot(way).empty()) continue;
    SCOPED_TRACE(wayName(way));
    auto plan = std::make_unique<IndexSlot[]>(offsets.size());  // no room past its end
    std::copy(offsets.begin(), offsets.end(), plan.get());
    BookFile book;
    BookIndex index;
    openBookAs(book, path, way, index, {});
    planProbes(book, {plan.get(), offsets.size()});
    for (IndexSlot offset : offsets) probeRecord(book, offset);
    armFaults({});
    for (IndexSlot extra : {kIndexByteSize + 7, kIndexByteSize + 30000}) {
      EXPECT_EQ(probeRecord(book, extra).bytesRead, extra < kI + 20000 ? 32 : 0);
    }
    FaultStats stats = disarmFaults();
    EXPECT_EQ(stats.count(CallKind::kRead), 1) << "the record off the plan, past what was read";
  }
}

// A 2 GiB sparse book whose 65,536 slots name records scattered over it,
// too far apart to share reads, in shuffled order: every record is read
// once, with many reads in flight, and the queue is gone before the walk.
TEST(ReadStreamLargeTest, ASparseBookIsReadARecordAReadInFlight) {
  BOOKCHECK_SKIP_IF("io_uring", whyNot(ReadWay::kQueue));
  constexpr std::int64_t kSize = std::int64_t{1} << 31;
  std::vector<IndexSlot> plan;
  for (int k = 0; k < kIndexSlotCount; ++k) {
    std::int64_t at = kI + (std::int64_t{k} * 7919 % kIndexSlotCount) * 32000;
    plan.push_back(static_cast<IndexSlot>(at));
  }
  ScratchDir dir;
  fs::path path = dir.path / kBookFileName;
  ASSERT_TRUE(writeFile(path, makeBook({}, 0)));
  fs::resize_file(path, kSize);
  if (!seenWithHoles(path)) GTEST_SKIP() << "no holes seen here: the book would be read in pieces";
  BookFile book;
  BookIndex index;
  openBookAs(book, path, ReadWay::kQueue, index, plan);
  pretendInMemory(InMemory::kNothing);
  pretendStore(kSlowStore);
  armFaults({});
  EXPECT_EQ(probeRecord(book, plan[0]), wholeAt(plan[0]));
  FaultStats stats = disarmFaults();
  pretendStore({});
  pretendInMemory(InMemory::kAsIs);
  EXPECT_EQ(stats.readsAt.size(), plan.size());
  EXPECT_EQ(overlaps(stats.readsAt), "");
  EXPECT_GT(stats.mostInFlight, 1);
  EXPECT_EQ(stats.queuesSetUp, 1);
  EXPECT_EQ(stats.queuesTornDown, 1);
  closeBook(book);
}

}  // namespace
}  // namespace bookcheck
