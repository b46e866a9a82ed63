#include "testing/read_error_cases.h"

#include <cerrno>

#include "book/format.h"
#include "check/run.h"
#include "testing/book_maker.h"

namespace bookcheck {

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLarge = 64 * kMiB;  // a large, sparse book
constexpr IndexSlot kI = kIndexByteSize;
// The first byte of the 13th span of 128 KiB, and the size of a span.
constexpr IndexSlot kSpan = 128 * 1024;
constexpr IndexSlot kO = 12 * kSpan;

}  // namespace

std::vector<ReadErrorCase> readErrorCases(int ioError) {
  std::string small = makeBook({{0, kI}, {1, kI + 32}, {2, kI + 64}, {3, kI + 96}}, 128);
  std::string indexFault = makeBook({{0, kI}, {1, kI + 48}, {249, kI + 40}, {250, kI}}, 64);
  std::string large =
      makeBook({{0, 10 * kMiB}, {1, 20 * kMiB}, {2, 30 * kMiB}, {3, kLarge - 16}, {4, -2}}, 0);
  // Records side by side from one byte past kO - 128 KiB, planned as one
  // extent of 128 KiB that ends one byte past kO, a span's first byte, with
  // or without holes; then records at kO and one past it, planned as an
  // extent that begins there. The read at kO fails, so the bytes read before
  // it stop at kO, and the read after it begins one byte past it.
  std::vector<SlotEntry> atSpanSlots;
  for (int k = 0; k < kSpan / 32; ++k) atSpanSlots.push_back({k, kO + 1 - kSpan + 32 * k});
  atSpanSlots.push_back({kSpan / 32, kO});
  atSpanSlots.push_back({kSpan / 32 + 1, kO + 1});
  atSpanSlots.push_back({kSpan / 32 + 2, 300000});
  std::string atSpan = makeBook(atSpanSlots, 2 * kMiB - kI);
  return {
      // The load stops at byte 1000: slot 249 (bytes 996 to 999) is probed,
      // slot 250 is not loaded and counts as empty.
      {"BadRangeInsideTheIndex",
       indexFault,
       static_cast<std::int64_t>(indexFault.size()),
       {{1000, 1010, ioError}},
       kNoIndex + kChecking,
       report(kI + 48, 16, true, kI + 64) + report(kI + 40, 24, true, kI + 64),
       found(2),
       kExitIndexShort},
      // Only the record that touches the bad range fails, with the 8 bytes
      // before it.
      {"BadRangeInOneRecordOfASmallBook",
       small,
       static_cast<std::int64_t>(small.size()),
       {{kI + 72, kI + 76, ioError}},
       kChecking,
       report(kI + 64, 8, false, kI + 72, ioError),
       found(1),
       kExitBadSlots},
      {"BadRangesInRecordsOfALargeBook",
       large,
       kLarge,
       {{20 * kMiB, 20 * kMiB + 32, ioError}, {30 * kMiB + 16, 30 * kMiB + 100, ioError}},
       kChecking,
       report(20 * kMiB, 0, false, 20 * kMiB, ioError) +
           report(30 * kMiB, 16, false, 30 * kMiB + 16, ioError) +
           report(kLarge - 16, 16, true, kLarge) + report(-2, 0, false, kLarge),
       found(4),
       kExitBadSlots},
      // Reads of a range that fail with EINTR, or with EAGAIN, every time:
      // the read is tried again a few times, then the record reports the
      // error; every other record is judged as usual.
      {"InterruptedEveryTimeInOneRecordOfASmallBook",
       small,
       static_cast<std::int64_t>(small.size()),
       {{kI + 72, kI + 76, EINTR}},
       kChecking,
       report(kI + 64, 8, false, kI + 72, EINTR),
       found(1),
       kExitBadSlots},
      {"WouldBlockEveryTimeInOneRecordOfALargeBook",
       large,
       kLarge,
       {{20 * kMiB + 8, 20 * kMiB + 9, EAGAIN}},
       kChecking,
       report(20 * kMiB, 8, false, 20 * kMiB + 8, EAGAIN) + report(kLarge - 16, 16, true, kLarge) +
           report(-2, 0, false, kLarge),
       found(3),
       kExitBadSlots},
      // A file that opens as a stream only meets bad bytes in its index as
      // any file does: the load stops at byte 1000, and slot 250 is not
      // loaded. Its records are never read, so bad bytes among them change
      // nothing: every occupied slot reads 0 bytes at no position.
      {"BadRangesInAStreamOnlyBook",
       indexFault,
       static_cast<std::int64_t>(indexFault.size()),
       {{1000, 1010, ioError}, {kI, kI + 64, ioError}},
       kNoIndex + kChecking,
       report(kI, 0, false, -1) + report(kI + 48, 0, false, -1) + report(kI + 40, 0, false, -1),
       found(3),
       kExitIndexShort,
       true},
      {"BadRecordsInAStreamOnlyBook",
       indexFault,
       static_cast<std::int64_t>(indexFault.size()),
       {{kI, kI + 64, ioError}},
       kChecking,
       report(kI, 0, false, -1) + report(kI + 48, 0, false, -1) + report(kI + 40, 0, false, -1) +
           report(kI, 0, false, -1),
       found(4),
       kExitBadSlots,
       true},
      // Only the records on kO fail: the one across it with the 31 bytes
      // before it, the one at it with none. The one a byte past it is whole.
      {"AReadFailingAtASpansFirstByte",
       atSpan,
       2 * kMiB,
       {{kO, kO + 1, ioError}},
       kChecking,
       report(kO - 31, 31, false, kO, ioError) + report(kO, 0, false, kO, ioError),
       found(2),
       kExitBadSlots},
      {"AWholeReadableSmallBook",
       exampleBook(),
       static_cast<std::int64_t>(exampleBook().size()),
       {},
       kChecking,
       report(kI + 16, 16, true, kI + 32),
       found(1),
       kExitBadSlots},
      {"AWholeReadableLargeBook",
       large,
       kLarge,
       {},
       kChecking,
       report(kLarge - 16, 16, true, kLarge) + report(-2, 0, false, kLarge),
       found(2),
       kExitBadSlots},
  };
}

}  // namespace bookcheck
