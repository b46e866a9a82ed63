#include "check/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

#include "book/file.h"
#include "testing/book_maker.h"

namespace bookcheck {
namespace {

TEST(FormatSlotFailureTest, WritesEachLineInSignedDecimal) {
  struct Case {
    IndexSlot slot;
    RecordProbe probe;
    const char* text;
  };
  const Case cases[] = {
      {262160,
       {16, true, 262176},
       "End of file reached.\nBad index: 262160\nExpected 32 bytes, read 16\n"
       "Expected index: 262160 File Pointer: 262176\n"},
      {262176,
       {0, true, 262176},
       "End of file reached.\nBad index: 262176\nExpected 32 bytes, read 0\n"
       "Expected index: 262176 File Pointer: 262176\n"},
      {-2,
       {0, false, 262144},
       "Bad index: -2\nExpected 32 bytes, read 0\nExpected index: -2 File Pointer: 262144\n"},
      {INT_MIN,
       {0, false, -1},
       "Bad index: -2147483648\nExpected 32 bytes, read 0\n"
       "Expected index: -2147483648 File Pointer: -1\n"},
      {INT_MAX - 10,
       {0, true, std::int64_t{INT_MAX} + 22},  // a position past 2 GiB
       "End of file reached.\nBad index: 2147483637\nExpected 32 bytes, read 0\n"
       "Expected index: 2147483637 File Pointer: 2147483669\n"},
      {0,
       {31, true, 31},
       "End of file reached.\nBad index: 0\nExpected 32 bytes, read 31\n"
       "Expected index: 0 File Pointer: 31\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatSlotFailure(c.slot, c.probe), lines(c.text));
}

// A read that failed names the error in place of the end of the file; the
// other lines stay as they are.
TEST(FormatSlotFailureTest, AReadErrorIsNamedInsteadOfTheEnd) {
  RecordProbe probe{16, false, 262176, EIO};
  EXPECT_EQ(formatSlotFailure(262160, probe),
            lines("Read error: " + errorText(EIO) +
                  "\nBad index: 262160\nExpected 32 bytes, read 16\n"
                  "Expected index: 262160 File Pointer: 262176\n"));
  EXPECT_EQ(errorText(EIO).find_first_of(".\r\n"), std::string::npos) << errorText(EIO);
}

}  // namespace
}  // namespace bookcheck
