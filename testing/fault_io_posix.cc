// The fault layer's wrappers on POSIX systems: functions of the shape of
// the table's entries (book/system_posix.h), put into it while armed. Each
// asks the layer what to do, then calls the saved entry.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>

#include "book/system_posix.h"
#include "testing/fault_io_state.h"

#if BOOKCHECK_HAVE_LIBURING
#include <liburing.h>

#include <deque>
#include <map>
#endif

namespace bookcheck {

namespace {

using namespace fault_detail;

PosixCalls saved;  // the table as it was when armed; read, never changed, by reader threads
// Under the layer's lock (lockState):
std::set<int> streamOnly;  // descriptors opened as streams only (kNotSeekable)
std::string bookPath;      // the file opened last, which kGrow and kShrink change

// Whether "fault" is there and has "effect".
bool has(const std::optional<Fault>& fault, Effect effect) {
  return fault && fault->effect == effect;
}

// Whether "fault" fails its call; if it does, sets errno to its error.
bool failed(const std::optional<Fault>& fault) {
  if (!has(fault, Effect::kFail)) return false;
  errno = fault->error;
  return true;
}

// What io_uring returns for a call that "fault" fails: minus its error; 0
// when it does not fail the call.
[[maybe_unused]] int uringError(const std::optional<Fault>& fault) {
  return has(fault, Effect::kFail) ? -fault->error : 0;
}

// Grows or shrinks the book open as "fd" by kResizeStep bytes, or sets its
// size, if "fault" says so, as another program writing it would. Called
// with the layer's lock held.
void resizeBook(int fd, const std::optional<Fault>& fault) {
  bool grow = has(fault, Effect::kGrow);
  bool set = has(fault, Effect::kSetSize);
  struct stat st {};
  if ((!grow && !set && !has(fault, Effect::kShrink)) || ::fstat(fd, &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return;
  }
  std::int64_t size = set ? fault->size : st.st_size + (grow ? kResizeStep : -kResizeStep);
  size = std::max<std::int64_t>(0, size);
  if (::truncate(bookPath.c_str(), static_cast<off_t>(size)) == 0) stats().sizes.push_back(size);
}

// The size of the file open as "fd" now; when it cannot be told, as large
// as can be, so that every range fault may apply.
std::int64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_size : INT64_MAX;
}

// Runs a read of up to "size" bytes of "fd", made by "call(size)", through
// the layer, waiting for the store first unless it takes only what is in
// memory ("memoryOnly"). "offset" is where it reads, or -1 at the file's
// position. The layer's lock is held around all but the read itself, which
// reader threads make at the same time.
template <typename Call>
ssize_t readCall(int fd, std::size_t size, std::int64_t offset, Call call,
                 bool memoryOnly = false) {
  {
    auto held = lockState();
    std::optional<Fault> fault = nextCall(CallKind::kRead);
    if (offset >= 0 && streamOnly.count(fd) != 0) {
      ++stats().readsAtOffsetOnStream;
      errno = ESPIPE;
      return -1;
    }
    resizeBook(fd, fault);
    if (failed(fault)) return -1;
    if (has(fault, Effect::kHalf) && size > 1) size /= 2;
    std::int64_t at = offset >= 0 ? offset : saved.lseek(fd, 0, SEEK_CUR);  // -1 on a FIFO
    if (at >= 0) {
      auto want = static_cast<std::int64_t>(size);
      if (int error = rangeFault(at, sizeOf(fd), &want)) {
        errno = error;
        return -1;
      }
      size = static_cast<std::size_t>(want);
    }
  }
  if (!memoryOnly) waitForStore();
  ssize_t n = call(size);
  int kept = errno;
  if (n > 0) {
    auto held = lockState();
    stats().bytesRead += n;
    if (offset >= 0) noteReadAt(fd, offset, n);
  }
  errno = kept;
  return n;
}

int openW(const char* path, int flags) {
  std::optional<Fault> fault = nextCall(CallKind::kOpen);
  if (has(fault, Effect::kRefuseNonBlocking) && (flags & O_NONBLOCK) != 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  if (failed(fault)) return -1;
  int fd = saved.open(path, flags);
  int kept = errno;
  if (fd >= 0) {
    auto held = lockState();
    noteOpened(fd);
    bookPath = path;
    if (has(fault, Effect::kStreamOnly)) streamOnly.insert(fd);
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) stats().sizes.push_back(st.st_size);
  }
  errno = kept;
  return fd;
}

int closeW(int fd) {
  std::optional<Fault> fault = nextCall(CallKind::kClose);
  int rc = saved.close(fd);
  int kept = errno;
  {
    auto held = lockState();
    noteClosed(fd);
    streamOnly.erase(fd);
  }
  errno = kept;
  if (rc == 0 && failed(fault)) return -1;  // Linux has closed it all the same
  return rc;
}

ssize_t readW(int fd, void* buf, size_t size) {
  return readCall(fd, size, -1, [&](std::size_t n) { return saved.read(fd, buf, n); });
}

// What the pretended read-ahead holds (InMemory::kReadAhead): from
// "readAheadFrom" up to "readAheadTo".
std::atomic<std::int64_t> readAheadFrom{0};
std::atomic<std::int64_t> readAheadTo{0};

ssize_t preadW(int fd, void* buf, size_t size, off_t offset) {
  ssize_t n =
      readCall(fd, size, offset, [&](std::size_t k) { return saved.pread(fd, buf, k, offset); });
  if (inMemory() == InMemory::kReadAhead && n > 0) {
    readAheadTo = offset + n + kPretendedReadAhead;
    readAheadFrom = offset + n;
  }
  return n;
}

// Only single-buffer reads are faulted; bookcheck makes no other.
ssize_t preadv2W(int fd, const iovec* iov, int count, off_t offset, int flags) {
  if (count != 1) return saved.preadv2(fd, iov, count, offset, flags);
  std::size_t size = iov->iov_len;
  if ((flags & kReadNoWait) != 0 && inMemory() == InMemory::kNothing) {
    errno = EAGAIN;  // not in memory: the system was never asked
    return -1;
  }
  if ((flags & kReadNoWait) != 0 && inMemory() == InMemory::kCannotTell) {
    errno = EOPNOTSUPP;  // as a FUSE file system answers
    return -1;
  }
  if ((flags & kReadNoWait) != 0 && inMemory() == InMemory::kHalf) size /= 2;
  if ((flags & kReadNoWait) != 0 && inMemory() == InMemory::kReadAhead &&
      (offset < readAheadFrom || offset + static_cast<std::int64_t>(size) > readAheadTo)) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t got = readCall(
      fd, size, offset,
      [&](std::size_t n) {
        iovec one{iov->iov_base, n};
        return saved.preadv2(fd, &one, 1, offset, flags);
      },
      (flags & kReadNoWait) != 0);
  if ((flags & kReadNoWait) != 0 && got == static_cast<ssize_t>(size)) waitForMemory();
  return got;
}

off_t lseekW(int fd, off_t offset, int whence) {
  if (failed(nextCall(CallKind::kSeek))) return -1;
  bool stream;
  {
    auto held = lockState();
    stream = streamOnly.count(fd) != 0;
  }
  if (stream) {
    errno = ESPIPE;
    return -1;
  }
  return saved.lseek(fd, offset, whence);
}

int fstatW(int fd, struct stat* st) {
  if (failed(nextCall(CallKind::kStat))) return -1;
  return saved.fstat(fd, st);
}

int fadviseW(int fd, off_t offset, off_t size, int advice) {
  {
    auto held = lockState();
    ++stats().advice;
    stats().advisedAt.emplace_back(offset, size);
    if (storePretended()) return 0;
  }
  return saved.fadvise(fd, offset, size, advice);
}

// Standard output and standard error are caught.
ssize_t writeW(int fd, const void* buf, size_t size) {
  if (fd != STDOUT_FILENO && fd != STDERR_FILENO) return saved.write(fd, buf, size);
  std::optional<Fault> fault = nextCall(CallKind::kWrite);
  if (failed(fault)) return -1;
  if (has(fault, Effect::kHalf) && size > 1) size /= 2;
  auto held = lockState();
  (fd == STDOUT_FILENO ? stats().out : stats().err).append(static_cast<const char*>(buf), size);
  return static_cast<ssize_t>(size);
}

// Pauses are counted, not waited for; the caught streams always take more.
int pollW(pollfd* fds, nfds_t count, int timeoutMs) {
  if (count == 0) {
    auto held = lockState();
    ++stats().pauses;
    stats().pausedMs += timeoutMs;
    return 0;
  }
  if (count == 1 && (fds[0].fd == STDOUT_FILENO || fds[0].fd == STDERR_FILENO)) {
    fds[0].revents = static_cast<short>(fds[0].events & POLLOUT);
    return 1;
  }
  return saved.poll(fds, count, timeoutMs);
}

// While neither a store nor memory is pretended no read takes any time, so
// that every run judges its reads alike, however busy the machine.
std::int64_t monotonicNowW() {
  return storePretended() || memoryPretended() ? saved.monotonicNow() : 0;
}

int processorsW() {
  const int pretended = processorsPretended();
  return pretended > 0 ? pretended : saved.processors();
}

// Starting a thread is numbered, and refused as a fault says; threads
// started and joined are counted.
int threadCreateW(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  std::optional<Fault> fault = nextCall(CallKind::kThread);
  if (has(fault, Effect::kFail)) return fault->error;
  int rc = saved.threadCreate(thread, attr, start, arg);
  if (rc == 0) {
    auto held = lockState();
    ++stats().threadsStarted;
  }
  return rc;
}

int threadJoinW(pthread_t thread, void** result) {
  int rc = saved.threadJoin(thread, result);
  if (rc == 0) {
    auto held = lockState();
    ++stats().threadsJoined;
  }
  return rc;
}

#if BOOKCHECK_HAVE_LIBURING

// Completions taken from the kernel and not yet handed over, in the order
// in which they will be; the front one is handed over until it is seen.
// Only the thread that runs the check uses the queue.
struct Queue {
  struct Read {
    int fd;
    std::int64_t offset;
    std::int64_t size;
  };
  std::deque<io_uring_cqe> taken;
  std::map<std::uint64_t, Read> reads;  // by tag
  int inKernel = 0;                     // submitted reads not yet taken from the kernel
  bool fronted = false;                 // the front one has been counted and faulted
};

Queue queue;

// Takes one completion from the kernel into the queue.
int take(io_uring* ring) {
  io_uring_cqe* cqe = nullptr;
  int rc = saved.uringWaitCqe(ring, &cqe);
  if (rc < 0) return rc;
  queue.taken.push_back(*cqe);
  saved.uringCqeSeen(ring, cqe);
  --queue.inKernel;
  return 0;
}

int queueInitW(unsigned entries, io_uring* ring, unsigned flags) {
  queue = {};
  if (int error = uringError(nextCall(CallKind::kSetup))) return error;
  int rc = saved.uringQueueInit(entries, ring, flags);
  auto held = lockState();
  if (rc >= 0) ++stats().queuesSetUp;
  return rc;
}

int submitW(io_uring* ring) {
  if (int error = uringError(nextCall(CallKind::kSubmit))) return error;
  // Note where each read about to go reads, to fault its completion.
  for (unsigned i = ring->sq.sqe_head; i != ring->sq.sqe_tail; ++i) {
    const io_uring_sqe& sqe = ring->sq.sqes[i & *ring->sq.kring_mask];
    queue.reads[sqe.user_data] = {sqe.fd, static_cast<std::int64_t>(sqe.off), sqe.len};
  }
  int n = saved.uringSubmit(ring);
  if (n > 0) {
    auto held = lockState();
    stats().inFlightAround.push_back({queue.inKernel, queue.inKernel + n});
    queue.inKernel += n;
    stats().mostInFlight = std::max(stats().mostInFlight, queue.inKernel);
  }
  return n;
}

int waitCqeW(io_uring* ring, io_uring_cqe** cqe) {
  if (int error = uringError(nextCall(CallKind::kWait))) return error;
  if (queue.taken.empty()) {
    int rc = take(ring);
    if (rc < 0) return rc;
  }
  if (!queue.fronted) {
    // Numbered as a read as it is handed over.
    auto held = lockState();
    queue.fronted = true;
    std::optional<Fault> fault = nextCall(CallKind::kRead, true);
    if (has(fault, Effect::kOutOfOrder)) {
      if (queue.taken.size() < 2 && queue.inKernel > 0) take(ring);
      if (queue.taken.size() >= 2) std::swap(queue.taken[0], queue.taken[1]);
    }
    io_uring_cqe& front = queue.taken.front();
    const Queue::Read& read = queue.reads[front.user_data];
    resizeBook(read.fd, fault);
    if (int error = uringError(fault)) front.res = error;
    if (has(fault, Effect::kHalf) && front.res > 1) front.res /= 2;
    std::int64_t size = read.size;
    if (streamOnly.count(read.fd) != 0) {
      ++stats().readsAtOffsetOnStream;
      front.res = -ESPIPE;
    } else if (front.res >= 0) {
      if (int error = rangeFault(read.offset, sizeOf(read.fd), &size)) {
        front.res = -error;
      } else if (front.res > size) {
        front.res = static_cast<std::int32_t>(size);
      }
    }
    if (front.res > 0) noteReadAt(read.fd, read.offset, front.res);
  }
  *cqe = &queue.taken.front();
  return 0;
}

// Whether a completion is ready: one taken already, or one the kernel has;
// not a call that fails, as it only looks at the ring.
int peekCqeW(io_uring* ring, io_uring_cqe** cqe) {
  if (queue.taken.empty()) {
    io_uring_cqe* ready = nullptr;
    if (queue.inKernel == 0 || saved.uringPeekCqe(ring, &ready) != 0) return -EAGAIN;
    queue.taken.push_back(*ready);
    saved.uringCqeSeen(ring, ready);
    --queue.inKernel;
  }
  *cqe = &queue.taken.front();
  return 0;
}

void cqeSeenW(io_uring*, io_uring_cqe*) {
  queue.taken.pop_front();
  queue.fronted = false;
}

void queueExitW(io_uring* ring) {
  {
    auto held = lockState();
    stats().leftInFlight += queue.inKernel;
    ++stats().queuesTornDown;
  }
  saved.uringQueueExit(ring);
  queue = {};
}

void installUring(PosixCalls& calls) {
  calls.uringQueueInit = queueInitW;
  calls.uringSubmit = submitW;
  calls.uringWaitCqe = waitCqeW;
  calls.uringPeekCqe = peekCqeW;
  calls.uringCqeSeen = cqeSeenW;
  calls.uringQueueExit = queueExitW;
}

#else

void installUring(PosixCalls&) {}

#endif

}  // namespace

const int kIoErrorCode = EIO;

const bool kSubmissionsCarryManyReads = true;
const bool kAdviceCounted = true;
const bool kReaderThreadsReopen = false;

bool faultApplies(const Fault&) { return true; }

namespace fault_detail {

void installWrappers() {
  saved = posixCalls;
  streamOnly.clear();
  posixCalls.open = openW;
  posixCalls.close = closeW;
  posixCalls.read = readW;
  posixCalls.pread = preadW;
  posixCalls.preadv2 = preadv2W;
  posixCalls.lseek = lseekW;
  posixCalls.fstat = fstatW;
  posixCalls.fadvise = fadviseW;
  posixCalls.write = writeW;
  posixCalls.poll = pollW;
  posixCalls.monotonicNow = monotonicNowW;
  posixCalls.threadCreate = threadCreateW;
  posixCalls.threadJoin = threadJoinW;
  posixCalls.processors = processorsW;
  installUring(posixCalls);
}

void removeWrappers() { posixCalls = saved; }

}  // namespace fault_detail

}  // namespace bookcheck
