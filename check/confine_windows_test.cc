// Confinement on Windows, refused: the steps that would change the test
// program itself (joining the job, the mitigation policies, the lowered
// token) fail through the table of Windows functions, as an older Windows
// or wine may make them fail, and the check, asked to confine, prints and
// returns what it always does, and leaves no handle of its own open. A
// standard stream that names nothing is forgotten before strict handle
// checks are asked for, and where forgetting it is refused they are not
// asked for. That each step takes effect cannot be shown here: wine
// enforces none of them.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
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
// The steps refused, in order, each named by what it asked: the process
// that joined the job, the token information set, the policy taken.
std::string refused;
int made = 0;                // the job and token handles the run got
std::set<HANDLE> stillOpen;  // ... and has not closed

// Runs the whole check, confined, in "dir", in-process under the fault
// layer, which catches its output in "*stats"; then puts back the table of
// Windows functions saved in "saved". Returns the check's status.
int checkConfinedIn(const fs::path& dir, FaultStats* stats) {
  fs::path cwd = fs::current_path();
  fs::current_path(dir);
  armFaults({});
  int status = runCheck(ReadWay::kAuto, Confine::kYes);
  *stats = disarmFaults();
  fs::current_path(cwd);
  windowsCalls = saved;
  return status;
}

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
  windowsCalls.assignProcessToJobObject = [](HANDLE, HANDLE process) {
    refused += ::GetProcessId(process) == ::GetCurrentProcessId() ? "join(self) " : "join(other) ";
    return refuse();
  };
  windowsCalls.setTokenInformation = [](HANDLE, TOKEN_INFORMATION_CLASS what, LPVOID info, DWORD) {
    const auto* level = static_cast<const TOKEN_MANDATORY_LABEL*>(info);
    refused += what == TokenIntegrityLevel &&
                       *::GetSidSubAuthority(level->Label.Sid, 0) == SECURITY_MANDATORY_LOW_RID
                   ? "token(low) "
                   : "token(other) ";
    return refuse();
  };
  windowsCalls.setProcessMitigationPolicy = [](PROCESS_MITIGATION_POLICY policy, void*, SIZE_T) {
    refused += policy == ProcessDynamicCodePolicy         ? "dynamic-code "
               : policy == ProcessImageLoadPolicy         ? "image-load "
               : policy == ProcessStrictHandleCheckPolicy ? "strict-handles "
                                                          : "other-policy ";
    return refuse();
  };
  FaultStats stats;
  int status = checkConfinedIn(dir.path, &stats);

  EXPECT_EQ(stats.out, kChecking + found(1));
  EXPECT_EQ(stats.err, report(kIndexByteSize + 16, 16, true, kIndexByteSize + 32));
  EXPECT_EQ(status, kExitBadSlots);
  // Each step was tried once: the job joined by this process, the three
  // policies, and the token's integrity level lowered.
  EXPECT_EQ(refused, "join(self) dynamic-code image-load strict-handles token(low) ");
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(stillOpen.empty());
}

// A standard stream as the fake table hands it out: the test program's
// own, one that names nothing, or none, once forgotten.
enum class Stream { kOwn, kStale, kForgotten };
Stream outStream = Stream::kOwn;
Stream errStream = Stream::kOwn;
bool forgettingRefused = false;
std::string forgotten;  // each stream that the run asked to forget: "out", "err"
std::string policies;   // each mitigation policy asked for, in order
const HANDLE kStale = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x7ff0));

HANDLE WINAPI fakeStdHandle(DWORD which) {
  Stream s = which == STD_OUTPUT_HANDLE ? outStream : errStream;
  if (s == Stream::kStale) return kStale;
  if (s == Stream::kForgotten) return nullptr;
  return saved.getStdHandle(which);
}

TEST(ConfineWindowsTest, AStaleStreamIsForgottenBeforeStrictHandleChecks) {
  ScratchDir dir;
  ASSERT_TRUE(writeFile(dir.path / kBookFileName, exampleBook()));
  const std::string out = kChecking + found(1);
  const std::string err = report(kIndexByteSize + 16, 16, true, kIndexByteSize + 32);
  const std::string withStrict = "dynamic-code image-load strict-handles";
  const std::string withoutStrict = "dynamic-code image-load";
  struct Case {
    const char* name;
    Stream out;
    Stream err;
    bool refused;
    std::string forgotten;
    std::string policies;
    std::string outText;  // what standard output gets
    std::string errText;  // ... and standard error
  };
  // Where a stream that names nothing stays, its bytes go where the system
  // puts them; here the fault layer catches them, as it does any stream's.
  const Case cases[] = {
      {"no stale stream", Stream::kOwn, Stream::kOwn, false, "", withStrict, out, err},
      {"stale standard error, forgotten", Stream::kOwn, Stream::kStale, false, "err", withStrict,
       out, ""},
      {"stale standard output, forgotten", Stream::kStale, Stream::kOwn, false, "out", withStrict,
       "", err},
      {"both stale, forgotten", Stream::kStale, Stream::kStale, false, "out err", withStrict, "",
       ""},
      {"stale standard error, forgetting refused", Stream::kOwn, Stream::kStale, true, "err",
       withoutStrict, out, err},
      {"stale standard output, forgetting refused", Stream::kStale, Stream::kOwn, true, "out",
       withoutStrict, out, err},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outStream = c.out;
    errStream = c.err;
    forgettingRefused = c.refused;
    forgotten.clear();
    policies.clear();
    saved = windowsCalls;
    windowsCalls.assignProcessToJobObject = [](HANDLE, HANDLE) { return refuse(); };
    windowsCalls.setTokenInformation = [](HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD) {
      return refuse();
    };
    windowsCalls.setProcessMitigationPolicy = [](PROCESS_MITIGATION_POLICY policy, void*, SIZE_T) {
      if (!policies.empty()) policies += ' ';
      policies += policy == ProcessDynamicCodePolicy         ? "dynamic-code"
                  : policy == ProcessImageLoadPolicy         ? "image-load"
                  : policy == ProcessStrictHandleCheckPolicy ? "strict-handles"
                                                             : "other";
      return refuse();
    };
    windowsCalls.getStdHandle = fakeStdHandle;
    windowsCalls.getFileType = [](HANDLE h) -> DWORD {
      if (h != kStale) return saved.getFileType(h);
      ::SetLastError(ERROR_INVALID_HANDLE);
      return FILE_TYPE_UNKNOWN;
    };
    windowsCalls.setStdHandle = [](DWORD which, HANDLE h) -> BOOL {
      if (!forgotten.empty()) forgotten += ' ';
      forgotten += which == STD_OUTPUT_HANDLE ? "out" : which == STD_ERROR_HANDLE ? "err" : "?";
      if (h != nullptr) forgotten += "(not to none)";
      if (forgettingRefused) return refuse();
      (which == STD_OUTPUT_HANDLE ? outStream : errStream) = Stream::kForgotten;
      return TRUE;
    };
    FaultStats stats;
    int status = checkConfinedIn(dir.path, &stats);

    EXPECT_EQ(status, kExitBadSlots);
    EXPECT_EQ(forgotten, c.forgotten);
    EXPECT_EQ(policies, c.policies);
    EXPECT_EQ(stats.out, c.outText);
    EXPECT_EQ(stats.err, c.errText);
  }
}

}  // namespace
}  // namespace bookcheck
