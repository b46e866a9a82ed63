// The walk checked for leaks. The program asks LeakSanitizer for its final
// check before it is confined (check/confine_linux.cc), so before its index
// is read: runs of the program never check the walk. Here the whole check
// runs inside this process, unconfined, each way of reading, on books that
// pass and fail and under read errors, and LeakSanitizer is asked after
// each run whether anything allocated since is lost. Where it is not linked
// in (any build but the sanitizer's), the test skips, saying why.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "book/format.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"

// LeakSanitizer's check that reports and goes on (returns 1 where it found
// a leak); a weak reference, null where no sanitizer that has it is
// linked in.
extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

TEST(RunLeakTest, TheWalkLosesNothing) {
  if (__lsan_do_recoverable_leak_check == nullptr) {
    GTEST_SKIP() << "LeakSanitizer is not linked into this build "
                    "(cmake --workflow --preset sanitize has it)";
  }
  constexpr IndexSlot kI = kIndexByteSize;
  constexpr IndexSlot kFar = kI + (8 << 20);  // too far from kI to share a read
  struct Case {
    const char* name;
    std::string book;  // "" for no book at all
    InMemory memory;
    std::vector<FaultSpec> faults;
    std::vector<RangeFault> ranges;
  };
  const Case cases[] = {
      {"the example", exampleBook(), InMemory::kAsIs, {}, {}},
      {"a large cold book",
       makeBook({{0, kI}, {1, kFar}, {2, kFar + 20}}, kFar - kI + 32),
       InMemory::kNothing,
       {},
       {}},
      {"a large cold book with a bad record",
       makeBook({{0, kI}, {1, kFar}, {2, kFar + 20}}, kFar - kI + 32),
       InMemory::kNothing,
       {},
       {{kFar, kFar + 32, EIO, 0}}},
      {"a large cold book, no thread starting",
       makeBook({{0, kI}, {1, kFar}}, kFar - kI + 32),
       InMemory::kNothing,
       {{{CallKind::kThread, Effect::kFail, EAGAIN}, 1, kEveryCall},
        {{CallKind::kSetup, Effect::kFail, ENOSYS}, 1, kEveryCall}},
       {}},
      {"no book", "", InMemory::kAsIs, {}, {}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    if (!c.book.empty()) {
      ASSERT_TRUE(writeFile(dir.path / kBookFileName, c.book));
    }
    for (ReadWay way : kReadWays) {
      SCOPED_TRACE(std::string(c.name) + ", " + wayName(way));
      if (!whyNot(way).empty()) continue;  // the way cannot be had here
      fs::path cwd = fs::current_path();
      fs::current_path(dir.path);
      pretendInMemory(c.memory);
      CheckOutcome got = runCheckWithFaults(way, c.faults, c.ranges);
      pretendInMemory(InMemory::kAsIs);
      fs::current_path(cwd);
      // The run went through the walk to its verdict...
      EXPECT_NE(got.out.find(kChecking), std::string::npos) << got;
      EXPECT_TRUE(got.out.ends_with(kCorrect) || got.out.ends_with(found(1)) ||
                  got.out.ends_with(found(2)))
          << got;
      // ... and lost nothing on the way.
      EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    }
  }
}

}  // namespace
}  // namespace bookcheck
