#include "check/report.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "book/file.h"
#include "check/output.h"
#include "testing/book_maker.h"
#include "testing/expected_texts.h"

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

// A read that failed names the error in place of the end of the file, in
// the words doc/design.md promises ("Read error: Input/output error"); the
// other lines stay as they are.
TEST(FormatSlotFailureTest, AReadErrorIsNamedInsteadOfTheEnd) {
  for (const ExpectedErrorText& e : expectedErrorTexts()) {
    SCOPED_TRACE(e.error);
    RecordProbe probe{16, false, 262176, e.error};
    EXPECT_EQ(formatSlotFailure(262160, probe),
              lines("Read error: " + std::string(e.text) +
                    "\nBad index: 262160\nExpected 32 bytes, read 16\n"
                    "Expected index: 262160 File Pointer: 262176\n"));
  }
}

// The texts that the tests and the model expect, written out for each
// platform, are the program's: each error code's description, and the line
// ending.
TEST(ExpectedTextsTest, AreThoseThePlatformGives) {
  ASSERT_FALSE(expectedErrorTexts().empty());
  for (const ExpectedErrorText& e : expectedErrorTexts()) {
    EXPECT_EQ(errorText(e.error), e.text) << "error " << e.error;
  }
  EXPECT_EQ(kLineEnd, kExpectedLineEnd);
}

}  // namespace
}  // namespace bookcheck
