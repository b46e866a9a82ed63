// The Windows functions that bookcheck's file and stream layer calls,
// wrapped. A call to an imported function goes through its import pointer,
// __imp_<name>; this file defines those pointers, so that a program linked
// with it calls the wrappers, and the import library's own are left out.
// The wrappers call the real functions, found in kernel32.dll.

#include <windows.h>

#include "testing/fault_io_state.h"

namespace {

using namespace bookcheck;
using namespace bookcheck::fault_detail;

int idOf(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

HANDLE WINAPI createFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                         DWORD disposition, DWORD flags, HANDLE pattern) {
  static const auto realCreate = real<decltype(&createFile)>("CreateFileW");
  HANDLE h = realCreate(name, access, share, security, disposition, flags, pattern);
  if (counting()) {
    DWORD saved = ::GetLastError();
    nextCall(CallKind::kOpen);
    if (h != INVALID_HANDLE_VALUE) noteOpened(idOf(h));
    ::SetLastError(saved);
  }
  return h;
}

BOOL WINAPI closeHandle(HANDLE h) {
  static const auto realClose = real<decltype(&closeHandle)>("CloseHandle");
  if (!counting()) return realClose(h);
  std::optional<Fault> fault = nextCall(CallKind::kClose);
  BOOL closed = realClose(h);
  noteClosed(idOf(h));
  if (fault == Fault::kCloseEio && closed) {
    ::SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  return closed;
}

BOOL WINAPI readFile(HANDLE h, LPVOID buf, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  static const auto realRead = real<decltype(&readFile)>("ReadFile");
  if (!counting()) return realRead(h, buf, size, got, at);
  std::optional<Fault> fault = nextCall(CallKind::kRead);
  if (fault == Fault::kReadEio) {
    if (got != nullptr) *got = 0;
    ::SetLastError(ERROR_CRC);
    return FALSE;
  }
  if (fault == Fault::kReadShort && size > 1) size /= 2;
  BOOL ok = realRead(h, buf, size, got, at);
  DWORD saved = ::GetLastError();
  if (ok && got != nullptr && *got > 0) {
    stats().bytesRead += *got;
    if (at != nullptr) {
      ++stats()
            .readsAt[static_cast<std::int64_t>((std::uint64_t{at->OffsetHigh} << 32) | at->Offset)];
    }
  }
  ::SetLastError(saved);
  return ok;
}

BOOL WINAPI writeFile(HANDLE h, LPCVOID buf, DWORD size, LPDWORD wrote, LPOVERLAPPED at) {
  static const auto realWrite = real<decltype(&writeFile)>("WriteFile");
  if (!counting()) return realWrite(h, buf, size, wrote, at);
  std::optional<Fault> fault = nextCall(CallKind::kWrite);
  if (fault == Fault::kWriteEagain) {
    if (wrote != nullptr) *wrote = 0;
    return TRUE;  // what a full pipe in PIPE_NOWAIT mode answers
  }
  if (fault == Fault::kWritePartial && size > 1) size /= 2;
  return realWrite(h, buf, size, wrote, at);
}

}  // namespace

namespace bookcheck {

bool faultApplies(Fault fault) {
  return fault == Fault::kReadEio || fault == Fault::kReadShort || fault == Fault::kCloseEio ||
         fault == Fault::kWriteEagain || fault == Fault::kWritePartial;
}

}  // namespace bookcheck

extern "C" {
decltype(&createFile) __imp_CreateFileW = createFile;
decltype(&closeHandle) __imp_CloseHandle = closeHandle;
decltype(&readFile) __imp_ReadFile = readFile;
decltype(&writeFile) __imp_WriteFile = writeFile;
}
