// The fault layer's wrappers on Windows: functions of the shape of the
// table's entries (book/system_windows.h), put into it while armed. Each
// asks the layer what to do, then calls the saved entry.

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "book/system_windows.h"
#include "testing/fault_io_state.h"

namespace bookcheck {

namespace {

using namespace fault_detail;

WindowsCalls saved;  // the table as it was when armed; read, never changed, by reader threads

// The rest is under the layer's lock (lockState). The last error is set
// after the lock is let go, which could change it.

// Reads in flight: the handles opened for them, and where each read issued
// on them reads, by its OVERLAPPED.
struct Issued {
  HANDLE file;
  std::int64_t offset;
  std::int64_t size;
};
std::set<HANDLE> overlappedHandles;
std::set<HANDLE> queueFiles;  // the book reopened for reads in flight, one per queue
std::map<OVERLAPPED*, Issued> issued;
int inFlight = 0;
std::set<HANDLE> threads;  // threads started and not yet closed

// Completions taken from the port and not yet handed over, in the order in
// which they will be.
struct Completion {
  BOOL ok;
  DWORD error;
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
};
std::deque<Completion> taken;

// The Windows error that a call of kind "kind" failing with errno value
// "error" gives; ERROR_SUCCESS for a write: 0 bytes written without error,
// as a full pipe in PIPE_NOWAIT mode answers.
struct Translation {
  CallKind kind;
  int error;
  DWORD code;
};
constexpr Translation kTranslations[] = {
    {CallKind::kRead, EIO, ERROR_CRC},
    {CallKind::kRead, EINVAL, ERROR_INVALID_PARAMETER},
    {CallKind::kClose, EIO, ERROR_IO_DEVICE},
    {CallKind::kWrite, EPIPE, ERROR_NO_DATA},
    {CallKind::kWrite, EAGAIN, ERROR_SUCCESS},
    {CallKind::kSetup, ENOSYS, ERROR_NOT_SUPPORTED},
    {CallKind::kSetup, EPERM, ERROR_ACCESS_DENIED},
    {CallKind::kSubmit, EPERM, ERROR_INVALID_USER_BUFFER},  // too many reads in flight
    {CallKind::kWait, EINVAL, ERROR_INVALID_HANDLE},
    {CallKind::kThread, EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
    {CallKind::kOpen, EACCES, ERROR_ACCESS_DENIED},
};

// The translation of "fault" if it fails its call; null when it does not,
// or cannot here.
const Translation* failure(const std::optional<Fault>& fault) {
  if (!fault || fault->effect != Effect::kFail) return nullptr;
  for (const Translation& t : kTranslations) {
    if (t.kind == fault->kind && t.error == fault->error) return &t;
  }
  return nullptr;
}

// Whether "fault" is there and has "effect".
bool has(const std::optional<Fault>& fault, Effect effect) {
  return fault && fault->effect == effect;
}

int idOf(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); }

bool isStdStream(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         (h == saved.getStdHandle(STD_OUTPUT_HANDLE) || h == saved.getStdHandle(STD_ERROR_HANDLE));
}

HANDLE WINAPI createFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE pattern) {
  if (const Translation* fails = failure(nextCall(CallKind::kOpen))) {
    ::SetLastError(fails->code);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = saved.createFile(name, access, share, security, disposition, flags, pattern);
  DWORD kept = ::GetLastError();
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    bool sized = ::GetFileSizeEx(h, &size);
    auto held = lockState();
    noteOpened(idOf(h));
    if (sized) stats().sizes.push_back(size.QuadPart);
  }
  ::SetLastError(kept);
  return h;
}

// The book's handles (opened, or reopened for a reader thread) are
// numbered and noted; the queue's and the threads' themselves, not.
BOOL WINAPI closeHandleW(HANDLE h) {
  bool ours = false;
  {
    auto held = lockState();
    if (overlappedHandles.erase(h) != 0) {
      ours = true;
      if (queueFiles.erase(h) != 0) ++stats().queuesTornDown;
      stats().leftInFlight += inFlight;  // its reads must all have completed
      inFlight = 0;
      issued.clear();
      taken.clear();
    } else if (threads.erase(h) != 0) {
      ours = true;
    }
  }
  if (ours) return saved.closeHandle(h);
  std::optional<Fault> fault = nextCall(CallKind::kClose);
  BOOL closed = saved.closeHandle(h);
  DWORD kept = ::GetLastError();
  noteClosed(idOf(h));
  const Translation* fails = failure(fault);
  ::SetLastError(fails != nullptr && closed ? fails->code : kept);
  return fails != nullptr && closed ? FALSE : closed;
}

// The size of the file open as "h" now; when it cannot be told, as large
// as can be, so that every range fault may apply.
std::int64_t sizeOf(HANDLE h) {
  LARGE_INTEGER size{};
  return saved.getFileSize(h, &size) ? size.QuadPart : INT64_MAX;
}

// An overlapped read issued: numbered as a submission, and as a read in
// flight until its completion is taken.
BOOL issueRead(HANDLE h, LPVOID buf, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  if (const Translation* fails = failure(nextCall(CallKind::kSubmit))) {
    ::SetLastError(fails->code);
    return FALSE;
  }
  BOOL ok = saved.readFile(h, buf, size, got, at);
  DWORD kept = ::GetLastError();
  if (ok || kept == ERROR_IO_PENDING) {
    auto held = lockState();
    issued[at] = {h, static_cast<std::int64_t>((std::uint64_t{at->OffsetHigh} << 32) | at->Offset),
                  size};
    stats().inFlightAround.push_back({inFlight, inFlight + 1});
    stats().mostInFlight = std::max(stats().mostInFlight, ++inFlight);
  }
  ::SetLastError(kept);
  return ok;
}

// The layer's lock is held around all but the read itself, which reader
// threads make at the same time.
BOOL WINAPI readFileW(HANDLE h, LPVOID buf, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  bool overlapped;
  {
    auto held = lockState();
    overlapped = overlappedHandles.count(h) != 0;
  }
  if (overlapped) return issueRead(h, buf, size, got, at);
  DWORD error = ERROR_SUCCESS;  // the read's failure, made here
  std::int64_t offset = -1;
  {
    auto held = lockState();
    std::optional<Fault> fault = nextCall(CallKind::kRead);
    if (const Translation* fails = failure(fault)) {
      error = fails->code;
    } else {
      if (has(fault, Effect::kHalf) && size > 1) size /= 2;
      if (at != nullptr) {
        offset = static_cast<std::int64_t>((std::uint64_t{at->OffsetHigh} << 32) | at->Offset);
      } else if (saved.getFileType(h) == FILE_TYPE_DISK) {
        LARGE_INTEGER zero{}, here{};
        if (saved.setFilePointer(h, zero, &here, FILE_CURRENT)) offset = here.QuadPart;
      }
      std::int64_t want = size;
      if (offset >= 0) error = static_cast<DWORD>(rangeFault(offset, sizeOf(h), &want));
      size = static_cast<DWORD>(want);
    }
  }
  if (error != ERROR_SUCCESS) {
    if (got != nullptr) *got = 0;
    ::SetLastError(error);
    return FALSE;
  }
  waitForStore();
  BOOL ok = saved.readFile(h, buf, size, got, at);
  DWORD kept = ::GetLastError();
  if (ok && got != nullptr && *got > 0) {
    auto held = lockState();
    stats().bytesRead += *got;
    if (at != nullptr) noteReadAt(idOf(h), offset, *got);
  }
  ::SetLastError(kept);
  return ok;
}

// The book reopened for overlapped reads sets up a queue of reads in
// flight; reopened without, it is a reader thread's own handle to the book,
// opened as the book is: its reads and its close are the book's.
HANDLE WINAPI reopenFileW(HANDLE h, DWORD access, DWORD share, DWORD flags) {
  const bool queue = (flags & FILE_FLAG_OVERLAPPED) != 0;
  if (const Translation* fails = failure(nextCall(queue ? CallKind::kSetup : CallKind::kOpen))) {
    ::SetLastError(fails->code);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE reopened = saved.reopenFile(h, access, share, flags);
  DWORD kept = ::GetLastError();
  if (reopened != INVALID_HANDLE_VALUE) {
    auto held = lockState();
    if (queue) {
      overlappedHandles.insert(reopened);
      queueFiles.insert(reopened);
      ++stats().queuesSetUp;
    } else {
      noteOpened(idOf(reopened));
    }
  }
  ::SetLastError(kept);
  return reopened;
}

HANDLE WINAPI createIoCompletionPortW(HANDLE h, HANDLE existing, ULONG_PTR key, DWORD threads) {
  HANDLE port = saved.createIoCompletionPort(h, existing, key, threads);
  DWORD kept = ::GetLastError();
  if (port != nullptr && existing == nullptr) {
    auto held = lockState();
    overlappedHandles.insert(port);
  }
  ::SetLastError(kept);
  return port;
}

// Takes one completion from the port into "taken".
bool take(HANDLE port, DWORD timeout) {
  Completion c{};
  c.ok = saved.getQueuedCompletionStatus(port, &c.bytes, &c.key, &c.overlapped, timeout);
  c.error = c.ok ? 0 : ::GetLastError();
  if (c.overlapped == nullptr) return false;
  taken.push_back(c);
  return true;
}

BOOL WINAPI getQueuedCompletionStatusW(HANDLE port, LPDWORD bytes, PULONG_PTR key,
                                       LPOVERLAPPED* overlapped, DWORD timeout) {
  if (const Translation* fails = failure(nextCall(CallKind::kWait))) {
    *overlapped = nullptr;
    ::SetLastError(fails->code);
    return FALSE;
  }
  auto held = lockState();
  if (taken.empty() && !take(port, timeout)) {
    DWORD kept = ::GetLastError();
    held.unlock();
    *overlapped = nullptr;
    ::SetLastError(kept);
    return FALSE;
  }
  // Numbered as a read as it is handed over: it meets the faults of reads,
  // and those of the bad byte ranges.
  std::optional<Fault> fault = nextCall(CallKind::kRead, true);
  if (has(fault, Effect::kOutOfOrder)) {
    if (taken.size() < 2 && inFlight > 1) take(port, timeout);
    if (taken.size() >= 2) std::swap(taken[0], taken[1]);
  }
  Completion c = taken.front();
  taken.pop_front();
  --inFlight;
  Issued read = issued[c.overlapped];
  issued.erase(c.overlapped);
  auto fail = [&c](DWORD error) {
    c.ok = FALSE;
    c.error = error;
    c.bytes = 0;
  };
  if (const Translation* fails = failure(fault)) fail(fails->code);
  if (has(fault, Effect::kHalf) && c.ok && c.bytes > 1) c.bytes /= 2;
  std::int64_t size = read.size;
  if (c.ok) {
    if (int error = rangeFault(read.offset, sizeOf(read.file), &size)) {
      fail(static_cast<DWORD>(error));
    } else if (c.bytes > size) {
      c.bytes = static_cast<DWORD>(size);
    }
  }
  if (c.ok && c.bytes > 0) noteReadAt(idOf(read.file), read.offset, c.bytes);
  held.unlock();
  *bytes = c.bytes;
  *key = c.key;
  *overlapped = c.overlapped;
  ::SetLastError(c.error);
  return c.ok;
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
  if (const Translation* fails = failure(fault)) {
    if (wrote != nullptr) *wrote = 0;
    ::SetLastError(fails->code);
    return fails->code == ERROR_SUCCESS;
  }
  if (has(fault, Effect::kHalf) && size > 1) size /= 2;
  bool out = h == saved.getStdHandle(STD_OUTPUT_HANDLE);
  auto held = lockState();
  (out ? stats().out : stats().err).append(static_cast<const char*>(buf), size);
  if (wrote != nullptr) *wrote = size;
  return TRUE;
}

// Pauses are counted, not waited for.
VOID WINAPI sleepW(DWORD ms) {
  auto held = lockState();
  ++stats().pauses;
  stats().pausedMs += ms;
}

// While neither a store nor memory is pretended no read takes any time, so
// that every run judges its reads alike, however busy the machine.
std::int64_t monotonicNowW() {
  return storePretended() || memoryPretended() ? saved.monotonicNow() : 0;
}

// The processors pretended (pretendProcessors) are the first of the mask,
// all of them where it has fewer bits.
BOOL WINAPI getProcessAffinityMaskW(HANDLE process, PDWORD_PTR mask, PDWORD_PTR system) {
  const int pretended = processorsPretended();
  if (pretended <= 0) return saved.getProcessAffinityMask(process, mask, system);
  constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
  *mask = pretended >= kBits ? ~DWORD_PTR{0} : (DWORD_PTR{1} << pretended) - 1;
  *system = *mask;
  return TRUE;
}

// Starting a thread is numbered, and refused as a fault says; threads
// started and joined are counted, and their handles are not the book's.

HANDLE WINAPI createThreadW(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                            LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags, LPDWORD id) {
  if (const Translation* fails = failure(nextCall(CallKind::kThread))) {
    ::SetLastError(fails->code);
    return nullptr;
  }
  HANDLE thread = saved.createThread(security, stack, start, arg, flags, id);
  DWORD kept = ::GetLastError();
  if (thread != nullptr) {
    auto held = lockState();
    threads.insert(thread);
    ++stats().threadsStarted;
  }
  ::SetLastError(kept);
  return thread;
}

DWORD WINAPI waitForSingleObjectW(HANDLE h, DWORD ms) {
  DWORD rc = saved.waitForSingleObject(h, ms);
  DWORD kept = ::GetLastError();
  {
    auto held = lockState();
    if (rc == WAIT_OBJECT_0 && threads.count(h) != 0) ++stats().threadsJoined;
  }
  ::SetLastError(kept);
  return rc;
}

}  // namespace

const int kIoErrorCode = ERROR_CRC;

const bool kSubmissionsCarryManyReads = false;
const bool kAdviceCounted = false;
const bool kReaderThreadsReopen = true;

bool faultApplies(const Fault& fault) {
  switch (fault.effect) {
    case Effect::kFail:
      return failure(fault) != nullptr;
    case Effect::kHalf:
      return fault.kind == CallKind::kRead || fault.kind == CallKind::kWrite;
    case Effect::kOutOfOrder:
      return fault.kind == CallKind::kRead;
    default:
      return false;
  }
}

namespace fault_detail {

void installWrappers() {
  saved = windowsCalls;
  overlappedHandles.clear();
  queueFiles.clear();
  issued.clear();
  taken.clear();
  inFlight = 0;
  threads.clear();
  windowsCalls.createFile = createFileW;
  windowsCalls.closeHandle = closeHandleW;
  windowsCalls.readFile = readFileW;
  windowsCalls.reopenFile = reopenFileW;
  windowsCalls.createIoCompletionPort = createIoCompletionPortW;
  windowsCalls.getQueuedCompletionStatus = getQueuedCompletionStatusW;
  windowsCalls.setFilePointer = setFilePointerW;
  windowsCalls.getFileSize = getFileSizeW;
  windowsCalls.getConsoleMode = getConsoleModeW;
  windowsCalls.writeFile = writeFileW;
  windowsCalls.sleep = sleepW;
  windowsCalls.monotonicNow = monotonicNowW;
  windowsCalls.createThread = createThreadW;
  windowsCalls.waitForSingleObject = waitForSingleObjectW;
  windowsCalls.getProcessAffinityMask = getProcessAffinityMaskW;
}

void removeWrappers() { windowsCalls = saved; }

}  // namespace fault_detail

}  // namespace bookcheck
