// File operations on POSIX systems.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "book/file.h"

namespace bookcheck {

namespace {

int fdOf(FileHandle file) { return static_cast<int>(file); }

// Runs one read call "step" (returning what read(2) returns) until "size"
// bytes have come, the end of the file or an error.
template <typename Step>
ReadResult readLoop(int fd, char* buf, std::int64_t size, Step step) {
  ReadResult result;
  while (result.bytes < size) {
    ssize_t n =
        step(buf + result.bytes, static_cast<std::size_t>(size - result.bytes), result.bytes);
    if (n > 0) {
      result.bytes += n;
    } else if (n == 0) {
      break;  // the end of the file
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, -1);  // wait for data, then read again
    } else {
      result.error = errno;
      break;
    }
  }
  return result;
}

}  // namespace

FileHandle openForReading(const char* path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO; once
  // open, reads wait as usual, so a slow writer is read whole, while a FIFO
  // with no writer reads as empty at once.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
    // A lease that another program holds on a regular file (a file server's
    // delegation) refuses a non-blocking open at once; a blocking one waits
    // for it to be given up. A FIFO never refuses this way.
    fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  }
  if (fd < 0) return kNoFile;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void closeFile(FileHandle file) {
  if (file != kNoFile) ::close(fdOf(file));
}

std::int64_t regularFileSize(FileHandle file) {
  struct stat st {};
  if (file == kNoFile || ::fstat(fdOf(file), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

ReadResult readAt(FileHandle file, char* buf, std::int64_t size, std::int64_t offset) {
  int fd = fdOf(file);
  return readLoop(fd, buf, size, [fd, offset](char* to, std::size_t want, std::int64_t done) {
    return ::pread(fd, to, want, static_cast<off_t>(offset + done));
  });
}

ReadResult readHere(FileHandle file, char* buf, std::int64_t size) {
  int fd = fdOf(file);
  return readLoop(fd, buf, size,
                  [fd](char* to, std::size_t want, std::int64_t) { return ::read(fd, to, want); });
}

bool seekTo(FileHandle file, std::int64_t offset) {
  return ::lseek(fdOf(file), static_cast<off_t>(offset), SEEK_SET) != -1;
}

std::int64_t filePosition(FileHandle file) { return ::lseek(fdOf(file), 0, SEEK_CUR); }

void adviseWillRead(FileHandle file, std::int64_t offset, std::int64_t size) {
#ifdef POSIX_FADV_WILLNEED
  ::posix_fadvise(fdOf(file), static_cast<off_t>(offset), static_cast<off_t>(size),
                  POSIX_FADV_WILLNEED);
#else
  (void)file, (void)offset, (void)size;
#endif
}

bool readAtIfCached(FileHandle file, char* buf, std::int64_t size, std::int64_t offset,
                    ReadResult* result) {
#ifdef RWF_NOWAIT  // Linux
  iovec v{buf, static_cast<std::size_t>(size)};
  ssize_t n = ::preadv2(fdOf(file), &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
  // A part of the bytes, or an error, leaves it to readAt to say why.
  if (n != 0 && n != size) return false;
  *result = {n, 0};
  return true;
#else
  (void)file, (void)buf, (void)size, (void)offset, (void)result;
  return false;
#endif
}

std::string errorText(int error) { return std::strerror(error); }

}  // namespace bookcheck
