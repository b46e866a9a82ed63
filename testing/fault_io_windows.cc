// The fault layer's wrappers on Windows: functions of the shape of the
// table's entries (book/system_windows.h), put into it while armed. Each
// asks the layer what to do, then calls the saved entry.

#include <windows.h>

#include <cstdint>

#include "book/system_windows.h"
#include "testing/fault_io_state.h"

namespace bookcheck {

namespace {

using namespace fault_detail;

WindowsCalls saved;  // the table as it was when armed

int idOf(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

bool isStdStream(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         (h == saved.getStdHandle(STD_OUTPUT_HANDLE) || h == saved.getStdHandle(STD_ERROR_HANDLE));
}

HANDLE WINAPI createFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE pattern) {
  nextCall(CallKind::kOpen);
  HANDLE h = saved.createFile(name, access, share, security, disposition, flags, pattern);
  DWORD kept = ::GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    noteOpened(idOf(h));
    LARGE_INTEGER size{};
    if (::GetFileSizeEx(h, &size)) stats().sizes.push_back(size.QuadPart);
  }
  ::SetLastError(kept);
  return h;
}

BOOL WINAPI closeHandleW(HANDLE h) {
  std::optional<Fault> fault = nextCall(CallKind::kClose);
  BOOL closed = saved.closeHandle(h);
  noteClosed(idOf(h));
  if (fault == Fault::kCloseEio && closed) {
    ::SetLastError(ERROR_IO_DEVICE);
    return FALSE;
  }
  return closed;
}

BOOL WINAPI readFileW(HANDLE h, LPVOID buf, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  std::optional<Fault> fault = nextCall(CallKind::kRead);
  if (fault == Fault::kReadEio) {
    if (got != nullptr) *got = 0;
    ::SetLastError(ERROR_CRC);
    return FALSE;
  }
  if (fault == Fault::kReadShort && size > 1) size /= 2;
  std::int64_t offset = -1;
  if (at != nullptr) {
    offset = static_cast<std::int64_t>((std::uint64_t{at->OffsetHigh} << 32) | at->Offset);
  } else if (saved.getFileType(h) == FILE_TYPE_DISK) {
    LARGE_INTEGER zero{}, here{};
    if (saved.setFilePointer(h, zero, &here, FILE_CURRENT)) offset = here.QuadPart;
  }
  if (offset >= 0) {
    std::int64_t want = size;
    if (int error = rangeFault(offset, &want)) {
      if (got != nullptr) *got = 0;
      ::SetLastError(static_cast<DWORD>(error));
      return FALSE;
    }
    size = static_cast<DWORD>(want);
  }
  BOOL ok = saved.readFile(h, buf, size, got, at);
  DWORD kept = ::GetLastError();
  if (ok && got != nullptr && *got > 0) {
    stats().bytesRead += *got;
    if (at != nullptr) ++stats().readsAt[offset];
  }
  ::SetLastError(kept);
  return ok;
}

BOOL WINAPI setFilePointerW(HANDLE h, LARGE_INTEGER to, PLARGE_INTEGER at, DWORD how) {
  nextCall(CallKind::kSeek);
  return saved.setFilePointer(h, to, at, how);
}

BOOL WINAPI getFileSizeW(HANDLE h, PLARGE_INTEGER size) {
  nextCall(CallKind::kStat);
  return saved.getFileSize(h, size);
}

// The standard streams are caught: they are no console, and take all.
BOOL WINAPI getConsoleModeW(HANDLE h, LPDWORD mode) {
  if (isStdStream(h)) return FALSE;
  return saved.getConsoleMode(h, mode);
}

BOOL WINAPI writeFileW(HANDLE h, LPCVOID buf, DWORD size, LPDWORD wrote, LPOVERLAPPED at) {
  if (!isStdStream(h)) return saved.writeFile(h, buf, size, wrote, at);
  std::optional<Fault> fault = nextCall(CallKind::kWrite);
  if (fault == Fault::kWriteEagain) {
    if (wrote != nullptr) *wrote = 0;
    return TRUE;  // what a full pipe in PIPE_NOWAIT mode answers
  }
  if (fault == Fault::kWritePartial && size > 1) size /= 2;
  std::string& to = h == saved.getStdHandle(STD_OUTPUT_HANDLE) ? stats().out : stats().err;
  to.append(static_cast<const char*>(buf), size);
  if (wrote != nullptr) *wrote = size;
  return TRUE;
}

// Pauses are counted, not waited for.
VOID WINAPI sleepW(DWORD ms) {
  ++stats().pauses;
  stats().pausedMs += ms;
}

}  // namespace

const int kIoErrorCode = ERROR_CRC;

bool faultApplies(Fault fault) {
  return fault == Fault::kReadEio || fault == Fault::kReadShort || fault == Fault::kCloseEio ||
         fault == Fault::kWriteEagain || fault == Fault::kWritePartial;
}

namespace fault_detail {

void installWrappers() {
  saved = windowsCalls;
  windowsCalls.createFile = createFileW;
  windowsCalls.closeHandle = closeHandleW;
  windowsCalls.readFile = readFileW;
  windowsCalls.setFilePointer = setFilePointerW;
  windowsCalls.getFileSize = getFileSizeW;
  windowsCalls.getConsoleMode = getConsoleModeW;
  windowsCalls.writeFile = writeFileW;
  windowsCalls.sleep = sleepW;
}

void removeWrappers() { windowsCalls = saved; }

}  // namespace fault_detail

}  // namespace bookcheck
