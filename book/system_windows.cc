// The table of Windows functions (system_windows.h), filled with the
// system's own.

#include "book/system_windows.h"

#include <chrono>

namespace bookcheck {

namespace {

// SetProcessMitigationPolicy, looked up where it is called: Windows 7 has
// none, and a program that imports it would not start there.
BOOL WINAPI setProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, void* buffer,
                                       SIZE_T size) {
  using Call = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY, void*, SIZE_T);
  // GetModuleHandleW adds no reference to the module, so there is nothing to release on any path
  // out.
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  // A null module gives a null pointer here too, so the one test below covers both failures. The
  // step through void* avoids compiler warnings about casting between unlike function types.
  auto call = reinterpret_cast<Call>(reinterpret_cast<void*>(
      kernel ? ::GetProcAddress(kernel, "SetProcessMitigationPolicy") : nullptr));
  // Fails the way the system function does, FALSE with the last error set, so a caller needs no
  // separate case for older systems.
  if (call == nullptr) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return FALSE;
  }
  return call(policy, buffer, size);
}

// The clock's starting point is unspecified, so only the difference between two results means
// anything: 5000 then 8000 is 3000 ns elapsed.
std::int64_t monotonicNowCall() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Designated initializers must keep the order in which WindowsCalls declares its members, and an
// entry left out would be a null pointer that crashes when called.
WindowsCalls windowsCalls = {
    .createFile = ::CreateFileW,
    .closeHandle = ::CloseHandle,
    .readFile = ::ReadFile,
    .reopenFile = ::ReOpenFile,
    .createIoCompletionPort = ::CreateIoCompletionPort,
    .getQueuedCompletionStatus = ::GetQueuedCompletionStatus,
    .cancelIoEx = ::CancelIoEx,
    .getFileType = ::GetFileType,
    .getFileInformation = ::GetFileInformationByHandle,
    .getFileSize = ::GetFileSizeEx,
    .setFilePointer = ::SetFilePointerEx,
    .getStdHandle = ::GetStdHandle,
    .setStdHandle = ::SetStdHandle,
    .getConsoleMode = ::GetConsoleMode,
    .writeConsole = ::WriteConsoleW,
    .writeFile = ::WriteFile,
    .sleep = ::Sleep,
    .monotonicNow = monotonicNowCall,
    .createThread = ::CreateThread,
    .waitForSingleObject = ::WaitForSingleObject,
    .getProcessAffinityMask = ::GetProcessAffinityMask,
    .openProcessToken = ::OpenProcessToken,
    .setTokenInformation = ::SetTokenInformation,
    .createJobObject = ::CreateJobObjectW,
    .setInformationJobObject = ::SetInformationJobObject,
    .assignProcessToJobObject = ::AssignProcessToJobObject,
    .setProcessMitigationPolicy = setProcessMitigationPolicy,
};

}  // namespace bookcheck
