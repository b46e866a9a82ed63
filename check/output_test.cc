// Writing to the standard streams, with the fault layer (testing/fault_io.h)
// in place of the streams: what the streams took, how often they were
// written to, and the pauses between.

#include "check/output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "testing/fault_io.h"

namespace bookcheck {
namespace {

const std::string kText = "Bad index: 262160\nExpected 32 bytes, read 16\n";

// A write to a pipe whose reader has gone, to a full non-blocking stream,
// and one that takes half of its bytes.
constexpr Fault kNoReader = {CallKind::kWrite, Effect::kFail, EPIPE};
constexpr Fault kFull = {CallKind::kWrite, Effect::kFail, EAGAIN};
constexpr Fault kHalf = {CallKind::kWrite, Effect::kHalf};

// A pipe whose reader has gone ends the write at once: nothing more is
// tried, and nothing waited for, however full the pipe was just before.
TEST(WriteTextTest, AReaderThatHasGoneEndsTheWriteAtOnce) {
  armFaults({{kNoReader, 1, kEveryCall}});
  writeText(StdStream::kErr, kText);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.count(CallKind::kWrite), 1);
  EXPECT_EQ(stats.pauses, 0);
  EXPECT_EQ(stats.err, "");

  armFaults({{kFull, 1, 5}, {kNoReader, 6, kEveryCall}});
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
  armFaults({{kHalf, 1, 2}, {kFull, 3, 4}});
  writeText(StdStream::kOut, kText);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.out, kText);
  EXPECT_EQ(stats.err, "");
  EXPECT_EQ(stats.count(CallKind::kWrite), 7);
  EXPECT_EQ(stats.pauses, 4);
}

}  // namespace
}  // namespace bookcheck
