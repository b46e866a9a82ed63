// File operations on Windows, made through the table of Windows functions
// (system_windows.h).

#include <windows.h>

#include <algorithm>
#include <new>
#include <string>

#include "book/file.h"
#include "book/system_windows.h"

namespace bookcheck {

namespace {

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// The largest piece that one ReadFile call is asked for.
constexpr std::int64_t kMaxPiece = 1 << 30;

// Whether a failed ReadFile with this error met the end of the file (or of
// a pipe whose writer has gone) rather than an error.
bool isEnd(DWORD error) { return error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE; }

// Reads until "size" bytes, the end or an error. With "offset" not negative
// each piece is a positioned read; otherwise reads go at the file pointer.
ReadResult readLoop(FileHandle file, char* buf, std::int64_t size, std::int64_t offset) {
  ReadResult result;
  while (result.bytes < size) {
    auto want = static_cast<DWORD>(std::min(size - result.bytes, kMaxPiece));
    DWORD got = 0;
    OVERLAPPED at{};
    OVERLAPPED* where = nullptr;
    if (offset >= 0) {
      auto from = static_cast<std::uint64_t>(offset + result.bytes);
      at.Offset = static_cast<DWORD>(from);
      at.OffsetHigh = static_cast<DWORD>(from >> 32);
      where = &at;
    }
    if (!windowsCalls.readFile(handleOf(file), buf + result.bytes, want, &got, where)) {
      DWORD error = ::GetLastError();
      if (!isEnd(error)) result.error = static_cast<int>(error);
      break;
    }
    if (got == 0) break;  // the end of the file
    result.bytes += got;
  }
  return result;
}

// What a thread started by startThread runs, and with what; the thread
// frees it.
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

DWORD WINAPI runThread(LPVOID start) {
  ThreadStart run = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  run.fn(run.arg);
  return 0;
}

}  // namespace

FileHandle openForReading(const char* path) {
  int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return kNoFile;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open.
  HANDLE h = windowsCalls.createFile(wide.c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<FileHandle>(h);
}

void closeFile(FileHandle file) {
  if (file != kNoFile) windowsCalls.closeHandle(handleOf(file));
}

FileHandle openForThread(FileHandle file) {
  if (file == kNoFile) return kNoFile;
  // A synchronous handle, as the book's own: a file object of its own, so
  // that its reads wait only for each other. Never written, and sharing all
  // that the book's open shares.
  HANDLE h = windowsCalls.reopenFile(handleOf(file), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, 0);
  if (h == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<FileHandle>(h);
}

void closeForThread(FileHandle own) { closeFile(own); }

std::int64_t regularFileSize(FileHandle file, bool* holey) {
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (file == kNoFile || windowsCalls.getFileType(handleOf(file)) != FILE_TYPE_DISK ||
      !windowsCalls.getFileInformation(handleOf(file), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      !windowsCalls.getFileSize(handleOf(file), &size)) {
    return -1;
  }
  if (holey != nullptr) *holey = (info.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0;
  return size.QuadPart;
}

ReadResult readAt(FileHandle file, char* buf, std::int64_t size, std::int64_t offset) {
  return readLoop(file, buf, size, offset);
}

ReadResult readHere(FileHandle file, char* buf, std::int64_t size) {
  return readLoop(file, buf, size, -1);
}

bool seekTo(FileHandle file, std::int64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = offset;
  return windowsCalls.setFilePointer(handleOf(file), to, nullptr, FILE_BEGIN) != 0;
}

std::int64_t filePosition(FileHandle file) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER at{};
  if (windowsCalls.getFileType(handleOf(file)) != FILE_TYPE_DISK ||
      !windowsCalls.setFilePointer(handleOf(file), zero, &at, FILE_CURRENT)) {
    return -1;
  }
  return at.QuadPart;
}

void adviseWillRead(FileHandle, std::int64_t, std::int64_t) {}

std::int64_t monotonicNow() { return windowsCalls.monotonicNow(); }

std::int64_t threadCpuNow() { return -1; }

int processorCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!windowsCalls.getProcessAffinityMask(::GetCurrentProcess(), &process, &system)) return 1;
  int count = 0;
  for (; process != 0; process &= process - 1) ++count;
  return std::max(count, 1);
}

void pauseFor(int ms) { windowsCalls.sleep(static_cast<DWORD>(ms)); }

bool startThread(void (*fn)(void*), void* arg, ThreadHandle* out) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return false;
  // The stack size is what is reserved, of which only what is used takes
  // memory.
  HANDLE thread =
      windowsCalls.createThread(nullptr, static_cast<SIZE_T>(kThreadStackSize), runThread, start,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  *out = reinterpret_cast<ThreadHandle>(thread);
  return true;
}

void joinThread(ThreadHandle thread) {
  HANDLE h = reinterpret_cast<HANDLE>(thread);
  windowsCalls.waitForSingleObject(h, INFINITE);
  windowsCalls.closeHandle(h);
}

std::int64_t readAtIfCached(FileHandle, char*, std::int64_t, std::int64_t) { return -1; }

std::string errorText(int error) {
  // The wide message, in the user's language whatever the code page, as
  // one line: a long message's inner line breaks become spaces.
  wchar_t* text = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring wide;
  for (DWORD i = 0; i < n; ++i) {
    wchar_t c = text[i];
    if (c == L'\r' || c == L'\n' || c == L'\t') c = L' ';
    if (c == L' ' && (wide.empty() || wide.back() == L' ')) continue;
    wide += c;
  }
  if (text != nullptr) ::LocalFree(text);
  while (!wide.empty() && (wide.back() == L' ' || wide.back() == L'.')) wide.pop_back();
  if (wide.empty()) return "error " + std::to_string(error);
  int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                     nullptr, 0, nullptr, nullptr);
  std::string message(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), message.data(),
                        length, nullptr, nullptr);
  return message;
}

}  // namespace bookcheck
