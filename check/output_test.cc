// Writing to the standard streams, with the fault layer (testing/fault_io.h)
// in place of the streams: what the streams took, how often they were
// written to, and the pauses between.

#include "check/output.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fault_io.h"

namespace bookcheck {
namespace {

const std::string kText = "Bad index: 262160\nExpected 32 bytes, read 16\n";

// A pipe whose reader has gone ends the write at once: nothing more is
// tried, and nothing waited for, however full the pipe was just before.
TEST(WriteTextTest, AReaderThatHasGoneEndsTheWriteAtOnce) {
  armFaults({{Fault::kWriteNoReader, 1, kEveryCall}});
  writeText(StdStream::kErr, kText);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.count(CallKind::kWrite), 1);
  EXPECT_EQ(stats.pauses, 0);
  EXPECT_EQ(stats.err, "");

  armFaults({{Fault::kWriteEagain, 1, 5}, {Fault::kWriteNoReader, 6, kEveryCall}});
  writeText(StdStream::kErr, kText);
  writeText(StdStream::kOut, kText);  // the caller goes on; so does each write
  stats = disarmFaults();
  EXPECT_EQ(stats.count(CallKind::kWrite), 7);
  EXPECT_EQ(stats.pauses, 5);
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.out, "");
}

// A stream that takes part of the text, then nothing a few times, then the
// rest: it gets the text whole, once.
TEST(WriteTextTest, AStreamThatTakesPiecesGetsTheTextWhole) {
  armFaults({{Fault::kWritePartial, 1, 2}, {Fault::kWriteEagain, 3, 4}});
  writeText(StdStream::kOut, kText);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.out, kText);
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.count(CallKind::kWrite), 7);
  EXPECT_EQ(stats.pauses, 4);
}

}  // namespace
}  // namespace bookcheck
