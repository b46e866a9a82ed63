// File operations on POSIX systems, made through the table of system calls
// (system_posix.h).

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "book/file.h"
#include "book/retry.h"
#include "book/system_posix.h"

namespace bookcheck {

namespace {

int fdOf(FileHandle file) { return static_cast<int>(file); }

// Whether a call that failed with "error" may pass if tried again. The book
// is opened blocking, so EAGAIN from a read of it is a file system's brief
// shortage, not a wait for data.
bool mayPass(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Whether the call that has just failed with errno is to be tried again: it
// may pass, and "retry" allows another try, which it has waited for. When
// not, errno is still the call's.
bool tryAgain(RetryBudget& retry) {
  return mayPass(errno) && retryAfterPause(retry, errno == EINTR);
}

// Runs one read call "step" (returning what read(2) returns) until "size"
// bytes have come, the end of the file or an error.
template <typename Step>
ReadResult readLoop(char* buf, std::int64_t size, Step step) {
  ReadResult result;
  RetryBudget retry;
  while (result.bytes < size) {
    ssize_t n =
        step(buf + result.bytes, static_cast<std::size_t>(size - result.bytes), result.bytes);
    if (n > 0) {
      result.bytes += n;
      retry = {};
    } else if (n == 0) {
      break;  // the end of the file
    } else if (!tryAgain(retry)) {
      result.error = errno;
      break;
    }
  }
  return result;
}

// What a thread started by startThread runs, and with what. The thread
// hands it back as its result, and joinThread frees it: a thread that
// touched the heap would have the C library set up a heap of its own for
// it (glibc maps and trims an arena), which costs more than the thread's
// start.
struct ThreadStart {
  void (*fn)(void*);
  void* arg;
};

void* runThread(void* start) {
  const ThreadStart& run = *static_cast<const ThreadStart*>(start);
  run.fn(run.arg);
  return start;
}

static_assert(sizeof(pthread_t) <= sizeof(ThreadHandle), "a pthread_t fits a ThreadHandle");

// lseek(2), tried again while it fails in a way that may pass.
off_t seekRetried(int fd, off_t offset, int whence) {
  RetryBudget retry;
  for (;;) {
    off_t at = posixCalls.lseek(fd, offset, whence);
    if (at != -1 || !tryAgain(retry)) return at;
  }
}

}  // namespace

FileHandle openForReading(const char* path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; once
  // open, reads wait as usual, so a slow writer is read whole, while a FIFO
  // with no writer reads as empty at once.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  RetryBudget retry;
  int fd;
  for (;;) {
    fd = posixCalls.open(path, flags);
    if (fd >= 0) break;
    if ((errno == EWOULDBLOCK || errno == EAGAIN) && (flags & O_NONBLOCK) != 0) {
      // A lease that another program holds on a regular file (a file
      // server's delegation) refuses a non-blocking open at once; a blocking
      // one waits for it to be given up. A FIFO never refuses this way.
      flags &= ~O_NONBLOCK;
      continue;
    }
    if (!tryAgain(retry)) return kNoFile;
  }
  int now = posixCalls.fcntl(fd, F_GETFL, 0);
  if (now != -1 && (now & O_NONBLOCK) != 0) posixCalls.fcntl(fd, F_SETFL, now & ~O_NONBLOCK);
  return fd;
}

void closeFile(FileHandle file) {
  // Never retried: after EINTR the descriptor is gone all the same (Linux),
  // and another thread's file could by then have its number.
  if (file != kNoFile) posixCalls.close(fdOf(file));
}

FileHandle openForThread(FileHandle file) { return file; }

void closeForThread(FileHandle) {}

std::int64_t regularFileSize(FileHandle file, bool* holey) {
  if (file == kNoFile) return -1;
  struct stat st {};
  RetryBudget retry;
  while (posixCalls.fstat(fdOf(file), &st) != 0) {
    if (!tryAgain(retry)) return -1;
  }
  if (holey != nullptr) *holey = std::int64_t{st.st_blocks} * 512 < st.st_size / 2;
  return S_ISREG(st.st_mode) ? st.st_size : -1;
}

ReadResult readAt(FileHandle file, char* buf, std::int64_t size, std::int64_t offset) {
  int fd = fdOf(file);
  return readLoop(buf, size, [fd, offset](char* to, std::size_t want, std::int64_t done) {
    return posixCalls.pread(fd, to, want, static_cast<off_t>(offset + done));
  });
}

ReadResult readHere(FileHandle file, char* buf, std::int64_t size) {
  int fd = fdOf(file);
  return readLoop(buf, size, [fd](char* to, std::size_t want, std::int64_t) {
    return posixCalls.read(fd, to, want);
  });
}

bool seekTo(FileHandle file, std::int64_t offset) {
  return seekRetried(fdOf(file), static_cast<off_t>(offset), SEEK_SET) != -1;
}

std::int64_t filePosition(FileHandle file) { return seekRetried(fdOf(file), 0, SEEK_CUR); }

void adviseWillRead(FileHandle file, std::int64_t offset, std::int64_t size) {
  // Only advice: a failure costs speed, never a result, so it is not retried.
  if (kAdviseWillNeed != 0) {
    posixCalls.fadvise(fdOf(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                       kAdviseWillNeed);
  }
}

std::int64_t readAtIfCached(FileHandle file, char* buf, std::int64_t size, std::int64_t offset) {
  if (kReadNoWait == 0) return -1;
  iovec v{buf, static_cast<std::size_t>(size)};
  ssize_t n = posixCalls.preadv2(fdOf(file), &v, 1, static_cast<off_t>(offset), kReadNoWait);
  if (n >= 0) return n;
  return errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL ? -1 : 0;
}

std::int64_t monotonicNow() { return posixCalls.monotonicNow(); }

std::int64_t threadCpuNow() { return posixCalls.threadCpuNow(); }

int processorCount() { return std::max(posixCalls.processors(), 1); }

void pauseFor(int ms) { posixCalls.poll(nullptr, 0, ms); }

bool startThread(void (*fn)(void*), void* arg, ThreadHandle* out) {
  auto* start = new (std::nothrow) ThreadStart{fn, arg};
  if (start == nullptr) return false;
  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) {
    // A stack below the system's least is refused; one that cannot be set
    // is left at the system's choice.
    std::int64_t least = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, static_cast<std::size_t>(std::max(kThreadStackSize, least)));
  }
  pthread_t thread;
  int error = posixCalls.threadCreate(&thread, haveAttr ? &attr : nullptr, runThread, start);
  if (haveAttr) pthread_attr_destroy(&attr);
  if (error != 0) {
    delete start;
    return false;
  }
  *out = 0;
  std::memcpy(out, &thread, sizeof thread);
  return true;
}

void joinThread(ThreadHandle thread) {
  pthread_t t;
  std::memcpy(&t, &thread, sizeof t);
  void* start = nullptr;
  if (posixCalls.threadJoin(t, &start) == 0) delete static_cast<ThreadStart*>(start);
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace bookcheck
