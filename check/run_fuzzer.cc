// A libFuzzer target for the whole check. Its input decodes into a book (its
// size and its occupied slots), a fault schedule (byte ranges of the book
// whose reads fail, always or for a few tries, and transient faults at call
// numbers) and the two ways of reading to run: one that plans its reads (in
// flight, or advised) and one that reads each record alone (one at a time,
// or by seek), so that every way runs on half of the inputs. The check runs
// in-process each of the two ways under the whole schedule; each must print
// the bytes and return the status that the model of a run (testing/model.h)
// gives for the book and its byte ranges, which transient faults do not
// change, and so the same as the other way. Each must close what it opened
// once, leave no read in flight, and tear down every queue of reads it set
// up, unless waits for them failed twice in a row. A difference aborts,
// which libFuzzer reports with the input that caused it.
//
// Build: cmake --workflow --preset fuzz. Run: see doc/testing.md.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "book/book_file.h"
#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/model.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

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

// What one input runs: the two ways of reading, under "faults" and
// "ranges".
struct Case {
  ReadWay ways[2];
  InMemory memory = InMemory::kAsIs;
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
};

// Writes the value of slot "k" into the index at the start of "book".
void setSlot(std::string& book, int k, IndexSlot value) {
  auto v = static_cast<std::uint32_t>(value);
  for (int i = 0; i < 4; ++i) book[4 * k + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Decodes "in" into a case, and its book into "book" (whose memory is kept
// from one input to the next). The input's layout, each field
// little-endian:
//   u8 ways: bits 0 and 2 pick the way that reads a stream (in flight,
//       advised, reader threads, or any), bit 1 the way that reads each
//       record alone (one at a time, or by seek), bits 3 and 4 what the
//       stream finds in memory (what is there, nothing, half of each read);
//   u8 size kind, u32 size value: the book's size (shorter than the index,
//       exactly the index, or the index and up to 64 KiB of records: bytes
//       0, 1, ... 255, 0, ...);
//   u8 slot count (mod 32), then per slot: u16 slot number, u8 offset kind,
//       u32 offset value: an offset near the end, across it, inside the
//       index, negative, huge, or exact (a later slot of the same number
//       wins);
//   u8 range count (mod 4), then per range: u32 start, u8 length - 1,
//       u8 error kind (mod 5: EIO, EINTR or EAGAIN that last, or EINTR or
//       EAGAIN for a few tries, then u8 tries - 1 (mod 2));
//   u8 fault count (mod 5), then per fault: u8 transient fault, u16 call,
//       u8 count.
Case decode(Input in, std::string& book) {
  Case c;
  std::uint8_t ways = in.u8();
  const ReadWay streams[] = {ReadWay::kInFlight, ReadWay::kAdvised, ReadWay::kWorkers,
                             ReadWay::kAuto};
  c.ways[0] = streams[(ways & 1) | ((ways >> 1) & 2)];
  c.ways[1] = ways & 2 ? ReadWay::kBySeek : ReadWay::kOneAtATime;
  const InMemory memory[] = {InMemory::kAsIs, InMemory::kNothing, InMemory::kHalf,
                             InMemory::kNothing};
  c.memory = memory[(ways >> 3) & 3];

  std::uint8_t sizeKind = in.u8();
  std::uint32_t sizeValue = in.u32();
  std::int64_t size = sizeKind % 4 == 0   ? sizeValue % kIndexByteSize
                      : sizeKind % 4 == 1 ? kIndexByteSize
                                          : kIndexByteSize + sizeValue % (64 * 1024);
  book.assign(static_cast<std::size_t>(std::max<std::int64_t>(size, kIndexByteSize)), '\xFF');
  for (std::int64_t i = kIndexByteSize; i < size; ++i) {
    book[static_cast<std::size_t>(i)] = static_cast<char>((i - kIndexByteSize) & 0xFF);
  }
  for (int n = in.u8() % 32; n > 0; --n) {
    int slot = in.u16();
    std::uint8_t kind = in.u8();
    std::uint32_t v = in.u32();
    std::int64_t offset;
    switch (kind % 6) {
      case 0:  // around the end: whole, cut short, just past
        offset = size - 64 + v % 128;
        break;
      case 1:  // across the end
        offset = size - 1 - v % kRecordSize;
        break;
      case 2:  // inside the index
        offset = v % kIndexByteSize;
        break;
      case 3:  // negative
        offset = v % 2 == 0 ? -1 - std::int64_t{v % 1000} : INT_MIN + std::int64_t{v % 1000};
        break;
      case 4:  // huge
        offset = INT_MAX - std::int64_t{v % 1000};
        break;
      default:
        offset = static_cast<IndexSlot>(v);
        break;
    }
    offset = std::clamp<std::int64_t>(offset, INT_MIN, INT_MAX);
    if (offset == kEmptySlot) offset = 0;
    setSlot(book, slot, static_cast<IndexSlot>(offset));
  }
  book.resize(static_cast<std::size_t>(size));

  for (int n = in.u8() % 4; n > 0; --n) {
    std::int64_t begin = in.u32() % (size + 64);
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
    std::int64_t call = 1 + in.u16() % 512;
    std::uint8_t count = in.u8();
    const int slot = scheduleSlotOf(t.fault);
    if (used[slot] || !faultApplies(t.fault)) continue;
    used[slot] = true;
    std::int64_t times = t.most == kEveryCall ? (count % 2 == 0 ? kEveryCall : 1)
                                              : 1 + count % std::min<std::int64_t>(t.most, 3);
    c.faults.push_back({t.fault, call, times});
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

// What went wrong in "got", a run of "c" that the model says should give
// "want": "" when nothing did.
std::string problemsOf(const Case& c, const CheckOutcome& got, const ModelOutcome& want) {
  std::string problems;
  if (got.out != want.out || got.err != want.err || got.status != want.status) {
    problems += "not what the model says; ";
  }
  problems += got.stats.descriptorProblems();
  if (got.stats.leftInFlight != 0) problems += "reads left in flight; ";
  if (got.stats.queuesSetUp != got.stats.queuesTornDown &&
      !(mayLeaveAQueue(c) && got.stats.queuesSetUp == got.stats.queuesTornDown + 1)) {
    problems += "a queue of reads left set up; ";
  }
  return problems;
}

// Prints what went wrong, "problems", with the schedule of "c", what the
// model says and what each way run so far printed, then aborts.
[[noreturn]] void differ(const Case& c, const ModelOutcome& want,
                         const std::vector<CheckOutcome>& runs, const std::string& problems) {
  std::ostringstream text;
  text << "bookcheck fuzzer: " << problems << "\nschedule: " << describeSchedule(c.faults, c.ranges)
       << "\nthe model says: status " << want.status << ", stdout:\n"
       << want.out << "stderr:\n"
       << want.err;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    text << "\nread " << wayName(c.ways[i]) << ": " << runs[i];
  }
  text << "\n";
  std::fputs(text.str().c_str(), stderr);
  std::abort();
}

// Writes "bytes" over book.bin in place and then cuts it to their size. A
// file emptied by its open and written again is, on ext4, written out to
// disk when it is closed, as a file replaced so would be; the next input's
// emptying then frees its blocks, which on a file system mounted with
// discard waits for the disk to discard them: with every input that cost
// more than its runs.
bool rewriteBook(const std::string& bytes) {
  std::fstream out(kBookFileName, std::ios::in | std::ios::out | std::ios::binary);
  if (!out) return writeFile(kBookFileName, bytes);  // none yet
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  std::error_code error;
  std::filesystem::resize_file(kBookFileName, bytes.size(), error);
  return out && !error;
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
  // The index that the runs load into (256 KiB) and the book's bytes are
  // allocated once and kept from one input to the next: a fresh block of
  // that size costs every run its pages faulted in anew, which took more
  // time than the runs themselves. Nothing carries over: each input
  // rewrites the book's bytes whole, and each run's load empties every slot
  // of the index before it reads.
  static ModelBook book;
  static const std::unique_ptr<BookIndex> index(new BookIndex);
  Case c = decode({data, size}, book.bytes);
  if (!rewriteBook(book.bytes)) std::abort();
  ModelOutcome want = modelCheck(book, c.ranges);
  std::vector<CheckOutcome> runs;
  for (ReadWay way : c.ways) {
    pretendInMemory(c.memory);
    runs.push_back(runCheckWithFaults(way, c.faults, c.ranges, index.get()));
    pretendInMemory(InMemory::kAsIs);
    std::string problems = problemsOf(c, runs.back(), want);
    if (!(runs.back() == runs.front())) problems += "the two ways differ; ";
    if (!problems.empty()) differ(c, want, runs, std::string(wayName(way)) + ": " + problems);
  }
  return 0;
}
