// Writing to a PIPE_NOWAIT pipe on Windows, with the fault layer
// (testing/fault_io.h) in place of the streams: a write that takes 0 bytes
// is what such a pipe answers while its reader is slow.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "check/output.h"
#include "testing/fault_io.h"

namespace bookcheck {
namespace {

// 0-byte writes in a row, of a reader that stalls: far more than retry.h
// allows a call that fails the same way.
constexpr int kStalled = 300;

// A write to a full pipe (0 bytes taken), one that takes half of its
// bytes, and one to a pipe whose reader has gone.
constexpr Fault kFull = {CallKind::kWrite, Effect::kFail, EAGAIN};
constexpr Fault kHalf = {CallKind::kWrite, Effect::kHalf};
constexpr Fault kNoReader = {CallKind::kWrite, Effect::kFail, EPIPE};

// The longest pause between two writes that take nothing, in milliseconds.
constexpr int kLongestPauseMs = 100;

std::string longText() {
  std::string text;
  for (int k = 0; k < 100; ++k) text += "Bad index: " + std::to_string(262144 + k) + "\r\n";
  return text;
}

// The reader stalls, takes a few pieces, stalls again, then takes the rest:
// every byte arrives, once and in order, and the pauses between the writes
// that took nothing grow, but never past kLongestPauseMs.
TEST(WriteNoWaitPipeTest, AReaderThatStallsLongLosesNothing) {
  const std::string text = longText();
  armFaults({{kFull, 1, kStalled}, {kHalf, kStalled + 1, 3}, {kFull, kStalled + 4, kStalled}});
  writeText(StdStream::kOut, text);
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.out.size(), text.size());
  EXPECT_TRUE(stats.out == text);
  EXPECT_EQ(stats.count(CallKind::kWrite), 2 * kStalled + 4);
  EXPECT_EQ(stats.pauses, 2 * kStalled);
  EXPECT_LE(stats.pausedMs, std::int64_t{kLongestPauseMs} * stats.pauses);
  // Most pauses are the longest: a reader gone quiet costs few calls.
  EXPECT_GE(stats.pausedMs, std::int64_t{kLongestPauseMs} * 2 * (kStalled - 10));
}

// After a write that took something, a pipe that is full again costs a
// short pause: the pauses start small again.
TEST(WriteNoWaitPipeTest, AfterAWriteThatTookSomethingThePausesStartSmall) {
  const std::string text = longText();
  armFaults({{kFull, 1, kStalled}, {kHalf, kStalled + 1, 1}});
  writeText(StdStream::kErr, text);
  FaultStats before = disarmFaults();
  armFaults({{kFull, 1, kStalled}, {kHalf, kStalled + 1, 1}, {kFull, kStalled + 2, 1}});
  writeText(StdStream::kErr, text);
  FaultStats after = disarmFaults();
  EXPECT_TRUE(before.err == text);
  EXPECT_TRUE(after.err == text);
  EXPECT_EQ(after.pauses, before.pauses + 1);
  EXPECT_LE(after.pausedMs - before.pausedMs, 2);
}

// However long the pipe was full, the reader's going (ERROR_NO_DATA) ends
// the wait at the next write: nothing more is tried or waited for.
TEST(WriteNoWaitPipeTest, AReaderGoneAfterALongStallEndsTheWait) {
  armFaults({{kFull, 1, kStalled}, {kNoReader, kStalled + 1, kEveryCall}});
  writeText(StdStream::kOut, longText());
  FaultStats stats = disarmFaults();
  EXPECT_EQ(stats.count(CallKind::kWrite), kStalled + 1);
  EXPECT_EQ(stats.pauses, kStalled);
  EXPECT_EQ(stats.out, "");
}

}  // namespace
}  // namespace bookcheck
