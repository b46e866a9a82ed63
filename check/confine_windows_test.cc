// Confinement on Windows, refused: the steps that would change the test
// program itself (joining the job, the mitigation policies, the lowered
// token) fail through the table of Windows functions, as an older Windows
// or wine may make them fail, and the check, asked to confine, prints and
// returns what it always does, and leaves no handle of its own open. That
// each step takes effect cannot be shown here: wine enforces none of them.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <set>
#include <string>

#include "book/format.h"
#include "book/system_windows.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/fault_io.h"
#include "testing/process.h"

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

WindowsCalls saved;
int joins = 0;
int lowerings = 0;
int mitigations = 0;
int made = 0;                // the job and token handles the run got
std::set<HANDLE> stillOpen;  // ... and has not closed

BOOL refuse() {
  ::SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

TEST(ConfineWindowsTest, RefusedStepsChangeNothing) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir.path / kBookFileName, exampleBook()));
  saved = windowsCalls;
  windowsCalls.createJobObject = [](LPSECURITY_ATTRIBUTES a, LPCWSTR n) {
    HANDLE h = saved.createJobObject(a, n);
    if (h != nullptr) {
      ++made;
      stillOpen.insert(h);
    }
    return h;
  };
  windowsCalls.openProcessToken = [](HANDLE p, DWORD access, PHANDLE token) {
    BOOL opened = saved.openProcessToken(p, access, token);
    if (opened) {
      ++made;
      stillOpen.insert(*token);
    }
    return opened;
  };
  windowsCalls.closeHandle = [](HANDLE h) {
    stillOpen.erase(h);
    return saved.closeHandle(h);
  };
  windowsCalls.assignProcessToJobObject = [](HANDLE, HANDLE) {
    ++joins;
    return refuse();
  };
  windowsCalls.setTokenInformation = [](HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD) {
    ++lowerings;
    return refuse();
  };
  windowsCalls.setProcessMitigationPolicy = [](PROCESS_MITIGATION_POLICY, void*, SIZE_T) {
    ++mitigations;
    return refuse();
  };
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  armFaults({});
  int status = runCheck(ReadWay::kAuto, Confine::kYes);
  FaultStats stats = disarmFaults();
  fs::current_path(cwd);
  windowsCalls = saved;

  EXPECT_EQ(stats.out, kChecking + found(1));
  EXPECT_EQ(stats.err, report(kIndexByteSize + 16, 16, true, kIndexByteSize + 32));
  EXPECT_EQ(status, kExitBadSlots);
  // Each step was tried: where the job could be made, joining it; where the
  // token opened, lowering it; and the three policies.
  EXPECT_EQ(joins, 1);
  EXPECT_EQ(lowerings, 1);
  EXPECT_EQ(mitigations, 3);
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(stillOpen.empty());
}

}  // namespace
}  // namespace bookcheck
