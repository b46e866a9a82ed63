// Confinement on Windows: a job that allows no child process, the
// mitigation policies that cost nothing, and a token lowered to Low
// integrity. Every call goes through the table of Windows functions
// (book/system_windows.h), so that tests can refuse them; each that fails
// is skipped.

#include <windows.h>

#include "book/file.h"
#include "book/system_windows.h"
#include "check/confine.h"

namespace bookcheck {

namespace {

// A job of which this process is the one process it may hold: any child
// would be a second. The job's handle stays open until the process ends.
void joinJobWithoutChildren() {
  HANDLE job = windowsCalls.createJobObject(nullptr, nullptr);
  if (job == nullptr) return;
  JOBOBJECT_BASIC_LIMIT_INFORMATION limit{};
  limit.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  limit.ActiveProcessLimit = 1;
  if (!windowsCalls.setInformationJobObject(job, JobObjectBasicLimitInformation, &limit,
                                            sizeof limit) ||
      !windowsCalls.assignProcessToJobObject(job, ::GetCurrentProcess())) {
    windowsCalls.closeHandle(job);
  }
}

// A standard stream handed over as a handle that names nothing is forgotten
// (as if there were no such stream) before strict handle checks would make
// writing to it end the process: its writes fail quietly, as before.
// Returns false where such a stream is left, as forgetting it was refused.
bool forgetIfStale(DWORD which) {
  HANDLE h = windowsCalls.getStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return true;
  if (windowsCalls.getFileType(h) != FILE_TYPE_UNKNOWN ||
      ::GetLastError() != ERROR_INVALID_HANDLE) {
    return true;
  }
  return windowsCalls.setStdHandle(which, nullptr) != FALSE;
}

void takeMitigations() {
  PROCESS_MITIGATION_DYNAMIC_CODE_POLICY code{};
  code.ProhibitDynamicCode = 1;
  windowsCalls.setProcessMitigationPolicy(ProcessDynamicCodePolicy, &code, sizeof code);
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY images{};
  images.NoRemoteImages = 1;
  images.NoLowMandatoryLabelImages = 1;
  windowsCalls.setProcessMitigationPolicy(ProcessImageLoadPolicy, &images, sizeof images);
  // Both streams are tried, whatever the first gives.
  bool outClear = forgetIfStale(STD_OUTPUT_HANDLE);
  bool errClear = forgetIfStale(STD_ERROR_HANDLE);
  // A stream that names nothing and stays would end the process at its
  // first write under strict handle checks: the checks are not taken.
  if (!outClear || !errClear) return;
  PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handles{};
  handles.RaiseExceptionOnInvalidHandleReference = 1;
  handles.HandleExceptionsPermanentlyEnabled = 1;
  windowsCalls.setProcessMitigationPolicy(ProcessStrictHandleCheckPolicy, &handles, sizeof handles);
}

// Lowers the process's own token to Low integrity: from then on it can
// open for writing no file, folder or key that carries no Low label, which
// is every one of the user's. Handles open already keep their access.
void lowerToLowIntegrity() {
  HANDLE token = nullptr;
  if (!windowsCalls.openProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_QUERY,
                                     &token)) {
    return;
  }
  SID_IDENTIFIER_AUTHORITY label = SECURITY_MANDATORY_LABEL_AUTHORITY;
  PSID low = nullptr;
  if (::AllocateAndInitializeSid(&label, 1, SECURITY_MANDATORY_LOW_RID, 0, 0, 0, 0, 0, 0, 0,
                                 &low)) {
    TOKEN_MANDATORY_LABEL level{};
    level.Label.Attributes = SE_GROUP_INTEGRITY;
    level.Label.Sid = low;
    windowsCalls.setTokenInformation(token, TokenIntegrityLevel, &level,
                                     sizeof level + ::GetLengthSid(low));
    ::FreeSid(low);
  }
  windowsCalls.closeHandle(token);
}

}  // namespace

void confineProcess() {
  DWORD saved = ::GetLastError();
  // A read error's text comes from the system's message tables, which the
  // first FormatMessageW maps in: done now, while every image may load.
  errorText(ERROR_READ_FAULT);
  joinJobWithoutChildren();
  takeMitigations();
  lowerToLowIntegrity();
  ::SetLastError(saved);
}

}  // namespace bookcheck
