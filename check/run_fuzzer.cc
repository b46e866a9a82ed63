// A libFuzzer target for the whole check. Its input decodes into a book (its
// size and its occupied slots) and a fault schedule: byte ranges of the
// book whose reads fail, always or for a few tries, and transient faults at
// call numbers. The check runs in-process, once the literal seek-and-read
// way with only the byte ranges, which every way must meet alike, and then
// each way of reading, the literal one included, under the whole schedule;
// every run must print the same bytes, return the same status, close what
// it opened once and leave no read in flight. A difference aborts, which
// libFuzzer reports with the input that caused it.
//
// Build: cmake --workflow --preset fuzz. Run: see the README.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "book/book_file.h"
#include "book/format.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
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

struct Case {
  std::string book;
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
};

// The input's layout, each field little-endian:
//   u8 size kind, u32 size value: the book's size (shorter than the index,
//       exactly the index, or the index and up to 64 KiB of records);
//   u8 slot count (mod 32), then per slot: u16 slot number, u8 offset kind,
//       u32 offset value: an offset near the end, across it, inside the
//       index, negative, huge, or exact;
//   u8 range count (mod 4), then per range: u32 start, u8 length - 1,
//       u8 error kind (mod 5: EIO, EINTR or EAGAIN that last, or EINTR or
//       EAGAIN for a few tries, then u8 tries - 1 (mod 2));
//   u8 fault count (mod 5), then per fault: u8 transient fault, u16 call,
//       u8 count.
Case decode(Input in) {
  Case c;
  std::uint8_t sizeKind = in.u8();
  std::uint32_t sizeValue = in.u32();
  std::int64_t size = sizeKind % 4 == 0   ? sizeValue % kIndexByteSize
                      : sizeKind % 4 == 1 ? kIndexByteSize
                                          : kIndexByteSize + sizeValue % (64 * 1024);
  std::vector<SlotEntry> slots;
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
    slots.push_back({slot, static_cast<IndexSlot>(offset)});
  }
  c.book = makeBook(slots, std::max<std::int64_t>(0, size - kIndexByteSize));
  c.book.resize(static_cast<std::size_t>(size));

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
    if (!faultApplies(Fault::kReadEintr)) r = {begin, end, kIoErrorCode, 0};
    c.ranges.push_back(r);
  }

  bool used[kCallKinds] = {};
  for (int n = in.u8() % 5; n > 0; --n) {
    const TransientFault& t = kTransientFaults[in.u8() % kTransientFaults.size()];
    std::int64_t call = 1 + in.u16() % 512;
    std::uint8_t count = in.u8();
    int kind = static_cast<int>(callKindOf(t.fault));
    if (used[kind] || !faultApplies(t.fault)) continue;
    used[kind] = true;
    std::int64_t times = t.most == kEveryCall ? (count % 2 == 0 ? kEveryCall : 1)
                                              : 1 + count % std::min<std::int64_t>(t.most, 3);
    c.faults.push_back({t.fault, call, times});
  }
  return c;
}

[[noreturn]] void differ(const Case& c, const char* way, const CheckOutcome& expected,
                         const CheckOutcome& got, const std::string& problems) {
  std::ostringstream text;
  text << "bookcheck fuzzer: reading " << way
       << " differs from the literal way\nschedule: " << describeSchedule(c.faults, c.ranges)
       << "\nexpected: " << expected << "\ngot: " << got << "\n"
       << problems << "\n";
  std::fputs(text.str().c_str(), stderr);
  std::abort();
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
  Case c = decode({data, size});
  if (!writeFile(kBookFileName, c.book)) std::abort();
  CheckOutcome expected = runCheckWithFaults(ReadWay::kBySeek, {}, c.ranges);
  for (ReadWay way : kReadWays) {
    CheckOutcome got = runCheckWithFaults(way, c.faults, c.ranges);
    std::string problems = got.stats.descriptorProblems();
    if (got.stats.leftInFlight != 0) problems += "reads left in flight";
    if (!(got == expected) || !problems.empty()) differ(c, wayName(way), expected, got, problems);
  }
  return 0;
}
