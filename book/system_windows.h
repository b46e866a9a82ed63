// The Windows functions that bookcheck calls for files and the standard
// streams, as one table of function pointers. Every file and stream
// operation goes through it, so a test can put its own function in an
// entry (to fail a call on purpose, count calls, or skip a wait) and put
// the saved entry back afterwards. Nothing but tests ever changes it.
#ifndef BOOKCHECK_BOOK_SYSTEM_WINDOWS_H_
#define BOOKCHECK_BOOK_SYSTEM_WINDOWS_H_

#include <windows.h>

#include <cstdint>

namespace bookcheck {

struct WindowsCalls {
  decltype(&::CreateFileW) createFile;
  decltype(&::CloseHandle) closeHandle;
  decltype(&::ReadFile) readFile;
  // Reads in flight (async_read_windows.cc).
  decltype(&::ReOpenFile) reopenFile;
  decltype(&::CreateIoCompletionPort) createIoCompletionPort;
  decltype(&::GetQueuedCompletionStatus) getQueuedCompletionStatus;
  decltype(&::CancelIoEx) cancelIoEx;
  decltype(&::GetFileType) getFileType;
  decltype(&::GetFileInformationByHandle) getFileInformation;
  decltype(&::GetFileSizeEx) getFileSize;
  decltype(&::SetFilePointerEx) setFilePointer;
  decltype(&::GetStdHandle) getStdHandle;
  // Forgetting a standard stream that names nothing (confinement).
  decltype(&::SetStdHandle) setStdHandle;
  decltype(&::GetConsoleMode) getConsoleMode;
  decltype(&::WriteConsoleW) writeConsole;
  decltype(&::WriteFile) writeFile;
  decltype(&::Sleep) sleep;
  // A clock that never goes back, in nanoseconds: how long reads take.
  std::int64_t (*monotonicNow)();
  // The reader's threads: started, then waited for and closed (closeHandle).
  decltype(&::CreateThread) createThread;
  decltype(&::WaitForSingleObject) waitForSingleObject;
  // The processors the process may run on (its affinity mask).
  decltype(&::GetProcessAffinityMask) getProcessAffinityMask;
  // Confinement (check/confine_windows.cc).
  decltype(&::OpenProcessToken) openProcessToken;
  decltype(&::SetTokenInformation) setTokenInformation;
  decltype(&::CreateJobObjectW) createJobObject;
  decltype(&::SetInformationJobObject) setInformationJobObject;
  decltype(&::AssignProcessToJobObject) assignProcessToJobObject;
  // Windows 8 and newer; on older ones the entry fails with
  // ERROR_CALL_NOT_IMPLEMENTED.
  BOOL(WINAPI* setProcessMitigationPolicy)
  (PROCESS_MITIGATION_POLICY policy, void* buffer, SIZE_T size);
};

// The table in use; it starts out holding the system's own functions.
extern WindowsCalls windowsCalls;

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_SYSTEM_WINDOWS_H_
