// Reads in flight on Windows: overlapped ReadFile calls on a second handle
// to the book, opened for overlapped I/O, whose completions arrive at one
// I/O completion port. A port rather than an event per read: one wait
// takes whichever read completes first, however many are in flight (a wait
// on events stops at 64), and each completion comes back with the
// OVERLAPPED that says which read it was. Every call goes through the
// table of Windows functions (system_windows.h).

#include <windows.h>

#include <cstddef>
#include <deque>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "book/async_read.h"
#include "book/system_windows.h"

namespace bookcheck {

namespace {

// One read: its OVERLAPPED first, so that the pointer a completion gives
// back is the read's own.
struct Read {
  OVERLAPPED overlapped{};
  char* buf = nullptr;
  DWORD size = 0;
  std::int64_t offset = 0;
  std::uint64_t tag = 0;
};

// The result of a read that ended with "error": 0 bytes at the end of the
// file, else minus the error.
std::int64_t failed(DWORD error) {
  return error == ERROR_HANDLE_EOF ? 0 : -static_cast<std::int64_t>(error);
}

}  // namespace

struct AsyncReads {
  HANDLE file = INVALID_HANDLE_VALUE;  // the book, opened for overlapped reads
  HANDLE port = nullptr;
  std::vector<Read> reads;  // sized once: the system holds pointers into it
  std::vector<int> free;    // reads not in use
  std::vector<int> queued;  // prepared, not yet issued
  // Reads that ended as they were issued, with no completion to come.
  std::deque<std::pair<std::uint64_t, std::int64_t>> ended;
  int inFlight = 0;  // issued, their completions not yet taken
};

AsyncReads* startAsyncReads(FileHandle file, int depth) {
  if (depth <= 0 || file == kNoFile) return nullptr;
  auto* a = new (std::nothrow) AsyncReads;
  if (a == nullptr) return nullptr;
  // The same file with the same sharing, for overlapped reads: a pipe or a
  // file system that cannot do them refuses.
  a->file = windowsCalls.reopenFile(reinterpret_cast<HANDLE>(file), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    FILE_FLAG_OVERLAPPED);
  if (a->file != INVALID_HANDLE_VALUE) {
    a->port = windowsCalls.createIoCompletionPort(a->file, nullptr, 0, 1);
  }
  if (a->port == nullptr) {
    if (a->file != INVALID_HANDLE_VALUE) windowsCalls.closeHandle(a->file);
    delete a;
    return nullptr;
  }
  a->reads.resize(static_cast<std::size_t>(depth));
  for (int i = depth - 1; i >= 0; --i) a->free.push_back(i);
  return a;
}

bool queueRead(AsyncReads* a, char* buf, int size, std::int64_t offset, std::uint64_t tag,
               bool /*willWait*/) {
  if (a->free.empty()) return false;
  int i = a->free.back();
  a->free.pop_back();
  Read& r = a->reads[static_cast<std::size_t>(i)];
  r.buf = buf;
  r.size = static_cast<DWORD>(size);
  r.offset = offset;
  r.tag = tag;
  a->queued.push_back(i);
  return true;
}

bool submitReads(AsyncReads* a) {
  for (int i : a->queued) {
    Read& r = a->reads[static_cast<std::size_t>(i)];
    r.overlapped = {};
    r.overlapped.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(r.offset));
    r.overlapped.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(r.offset) >> 32);
    // Done at once or not, a read issued brings a completion to the port;
    // one refused as it is issued brings none, and ends here.
    if (windowsCalls.readFile(a->file, r.buf, r.size, nullptr, &r.overlapped) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      ++a->inFlight;
    } else {
      a->ended.emplace_back(r.tag, failed(::GetLastError()));
      a->free.push_back(i);
    }
  }
  a->queued.clear();
  return true;
}

bool waitRead(AsyncReads* a, std::uint64_t* tag, std::int64_t* result) {
  submitReads(a);
  if (!a->ended.empty()) {
    std::tie(*tag, *result) = a->ended.front();
    a->ended.pop_front();
    return true;
  }
  if (a->inFlight == 0) return false;
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  BOOL ok = windowsCalls.getQueuedCompletionStatus(a->port, &bytes, &key, &done, INFINITE);
  DWORD error = ok ? 0 : ::GetLastError();
  // No OVERLAPPED: the wait itself failed, and no read has ended.
  if (done == nullptr) return false;
  auto* r = reinterpret_cast<Read*>(done);
  std::ptrdiff_t i = r - a->reads.data();
  if (i < 0 || i >= static_cast<std::ptrdiff_t>(a->reads.size())) return false;
  --a->inFlight;
  *tag = r->tag;
  *result = ok ? static_cast<std::int64_t>(bytes) : failed(error);
  a->free.push_back(static_cast<int>(i));
  return true;
}

bool stopAsyncReads(AsyncReads* a) {
  if (a == nullptr) return true;
  // Cancelled reads still complete, with ERROR_OPERATION_ABORTED: only once
  // every one has may their buffers go.
  if (a->inFlight > 0) windowsCalls.cancelIoEx(a->file, nullptr);
  a->queued.clear();  // never issued: not issued now either
  a->ended.clear();
  std::uint64_t tag;
  std::int64_t result;
  while (a->inFlight > 0) {
    if (!waitRead(a, &tag, &result)) return false;
  }
  windowsCalls.closeHandle(a->port);
  windowsCalls.closeHandle(a->file);
  delete a;
  return true;
}

}  // namespace bookcheck
