// The C library's file calls, wrapped: a program linked with this file calls
// these instead of the C library's own, which they call in turn (found with
// dlsym(RTLD_NEXT)). This file must not see the system's declarations of
// the calls it defines (unistd.h, fcntl.h, sys/uio.h), which rename some of
// them for 64-bit offsets; it defines both names instead.

#include <dlfcn.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "testing/fault_io_state.h"

namespace bookcheck::fault_detail {
extern const int kOpenCreates;
extern const int kOpenTmpFile;
extern const int kOpenNonBlocking;
}  // namespace bookcheck::fault_detail

namespace {

using namespace bookcheck;
using namespace bookcheck::fault_detail;

struct IoVec {  // struct iovec
  void* base;
  std::size_t length;
};

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Runs a read of up to "size" bytes, made by "call(size)", through the
// fault layer. "offset" is where it reads, or -1 at the file's position.
template <typename Call>
ssize_t readCall(std::size_t size, std::int64_t offset, Call call) {
  if (!counting()) return call(size);
  std::optional<Fault> fault = nextCall(CallKind::kRead);
  if (fault == Fault::kReadEio || fault == Fault::kReadEintr || fault == Fault::kReadEagain) {
    errno = fault == Fault::kReadEio ? EIO : fault == Fault::kReadEintr ? EINTR : EAGAIN;
    return -1;
  }
  if (fault == Fault::kReadShort && size > 1) size /= 2;
  ssize_t n = call(size);
  int saved = errno;
  if (n > 0) {
    stats().bytesRead += n;
    if (offset >= 0) ++stats().readsAt[offset];
  }
  errno = saved;
  return n;
}

int openCall(const char* path, int flags, va_list rest, const char* name) {
  using Open = int (*)(const char*, int, ...);
  static const Open realOpen = real<Open>(name);
  bool takesMode =
      (flags & kOpenCreates) != 0 || (kOpenTmpFile != 0 && (flags & kOpenTmpFile) == kOpenTmpFile);
  unsigned mode = takesMode ? va_arg(rest, unsigned) : 0;
  if (!counting()) return realOpen(path, flags, mode);
  if (nextCall(CallKind::kOpen) == Fault::kOpenWouldBlock && (flags & kOpenNonBlocking) != 0) {
    errno = EWOULDBLOCK;
    return -1;
  }
  int fd = realOpen(path, flags, mode);
  int saved = errno;
  if (fd >= 0) noteOpened(fd);
  errno = saved;
  return fd;
}

}  // namespace

namespace bookcheck {

bool faultApplies(Fault) { return true; }

}  // namespace bookcheck

extern "C" {

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int fd = openCall(path, flags, rest, "open");
  va_end(rest);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  int fd = openCall(path, flags, rest, "open64");
  va_end(rest);
  return fd;
}

int close(int fd) {
  static const auto realClose = real<int (*)(int)>("close");
  if (!counting()) return realClose(fd);
  std::optional<Fault> fault = nextCall(CallKind::kClose);
  int rc = realClose(fd);
  int saved = errno;
  noteClosed(fd);
  errno = saved;
  if (fault == Fault::kCloseEio && rc == 0) {
    errno = EIO;  // Linux has closed the descriptor all the same
    return -1;
  }
  return rc;
}

ssize_t read(int fd, void* buf, std::size_t size) {
  static const auto realRead = real<ssize_t (*)(int, void*, std::size_t)>("read");
  return readCall(size, -1, [&](std::size_t n) { return realRead(fd, buf, n); });
}

ssize_t pread(int fd, void* buf, std::size_t size, off_t offset) {
  static const auto realPread = real<ssize_t (*)(int, void*, std::size_t, off_t)>("pread");
  return readCall(size, offset, [&](std::size_t n) { return realPread(fd, buf, n, offset); });
}

ssize_t pread64(int fd, void* buf, std::size_t size, off_t offset) {
  static const auto realPread = real<ssize_t (*)(int, void*, std::size_t, off_t)>("pread64");
  return readCall(size, offset, [&](std::size_t n) { return realPread(fd, buf, n, offset); });
}

// Only single-buffer reads are faulted in size; bookcheck makes no other.
using Preadv2 = ssize_t (*)(int, const IoVec*, int, off_t, int);

static ssize_t preadv2Call(Preadv2 realPreadv2, int fd, const IoVec* iov, int count, off_t offset,
                           int flags) {
  if (count != 1) return realPreadv2(fd, iov, count, offset, flags);
  return readCall(iov->length, offset, [&](std::size_t n) {
    IoVec one{iov->base, n};
    return realPreadv2(fd, &one, 1, offset, flags);
  });
}

ssize_t preadv2(int fd, const IoVec* iov, int count, off_t offset, int flags) {
  static const auto realPreadv2 = real<Preadv2>("preadv2");
  return preadv2Call(realPreadv2, fd, iov, count, offset, flags);
}

ssize_t preadv64v2(int fd, const IoVec* iov, int count, off_t offset, int flags) {
  static const auto realPreadv2 = real<Preadv2>("preadv64v2");
  return preadv2Call(realPreadv2, fd, iov, count, offset, flags);
}

ssize_t write(int fd, const void* buf, std::size_t size) {
  static const auto realWrite = real<ssize_t (*)(int, const void*, std::size_t)>("write");
  if (!counting()) return realWrite(fd, buf, size);
  std::optional<Fault> fault = nextCall(CallKind::kWrite);
  if (fault == Fault::kWriteEagain) {
    errno = EAGAIN;
    return -1;
  }
  if (fault == Fault::kWritePartial && size > 1) size /= 2;
  return realWrite(fd, buf, size);
}

using Advise = int (*)(int, off_t, off_t, int);

static int adviseCall(Advise realAdvise, int fd, off_t offset, off_t length, int advice) {
  if (counting()) ++stats().advice;
  return realAdvise(fd, offset, length, advice);
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  static const auto realAdvise = real<Advise>("posix_fadvise");
  return adviseCall(realAdvise, fd, offset, length, advice);
}

int posix_fadvise64(int fd, off_t offset, off_t length, int advice) {
  static const auto realAdvise = real<Advise>("posix_fadvise64");
  return adviseCall(realAdvise, fd, offset, length, advice);
}

}  // extern "C"
