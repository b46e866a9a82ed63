#include "book/book_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bookcheck {

namespace {

// An offset for readUpTo that means the file's own read position.
constexpr std::int64_t kHere = -1;

// Reads up to "size" bytes into "buf", at "offset" or, when "offset" is
// kHere, at the file's own position. Stops short only at the end of the file
// or on an error; returns the number of bytes obtained.
std::int64_t readUpTo(int fd, char* buf, std::int64_t size, std::int64_t offset) {
  std::int64_t got = 0;
  while (got < size) {
    auto want = static_cast<std::size_t>(size - got);
    ssize_t n = offset == kHere ? ::read(fd, buf + got, want)
                                : ::pread(fd, buf + got, want, static_cast<off_t>(offset + got));
    if (n > 0) {
      got += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // 0 is the end of the file; an error ends the read where it stands
    }
  }
  return got;
}

// Reads "book" from where the index load stopped to the end of the file, to
// learn where the file ends. The file's size from the file system only
// decides whether to read; where the file ends is what the reads show.
void scanToEnd(BookFile& book) {
  book.scanTried = true;
  struct stat st {};
  if (::fstat(book.fd, &st) != 0 || st.st_size > book.scanLimit) return;
  char buffer[64 * 1024];
  std::int64_t offset = book.knownReadable;
  for (;;) {
    ssize_t n = ::pread(book.fd, buffer, sizeof buffer, static_cast<off_t>(offset));
    if (n > 0) {
      offset += n;
      if (offset > book.scanLimit) return;  // growing as we read: don't chase it
    } else if (n == 0) {
      book.scannedEnd = offset;
      return;
    } else if (errno != EINTR) {
      return;  // a read error: leave each probe to its own read
    }
  }
}

// Returns how many bytes of the record at "offset" (not negative) the book
// holds.
int readRecord(BookFile& book, std::int64_t offset) {
  if (!book.scanTried) scanToEnd(book);
  if (book.scannedEnd < 0) {
    return static_cast<int>(readUpTo(book.fd, book.scratch.data(), kRecordSize, offset));
  }
  return static_cast<int>(std::clamp<std::int64_t>(book.scannedEnd - offset, 0, kRecordSize));
}

}  // namespace

BookFile::~BookFile() { closeBook(*this); }

void openBook(BookFile& book, const char* path) {
  // O_NONBLOCK: a FIFO or a terminal must not hold up the run. It changes
  // nothing for regular files.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  book.fd = fd;
  book.isOpen = true;
  book.isRegular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  book.position = 0;
}

std::int64_t loadIndex(BookFile& book, BookIndex& index) {
  auto* bytes = reinterpret_cast<unsigned char*>(index.data());
  std::memset(bytes, 0xFF, kIndexByteSize);
  if (!book.isOpen) return 0;
  std::int64_t got = readUpTo(book.fd, reinterpret_cast<char*>(bytes), kIndexByteSize, kHere);
  book.position = got;
  book.knownReadable = got;
  // Decode in place: each slot's own 4 bytes become its value.
  for (IndexSlot& slot : index) {
    unsigned char raw[4];
    std::memcpy(raw, &slot, sizeof raw);
    slot = decodeSlot(raw);
  }
  return got;
}

RecordProbe probeRecord(BookFile& book, IndexSlot offset) {
  if (!book.isOpen || !book.isRegular) return probeRecordBySeek(book, offset);
  if (offset < 0) return {0, false, book.position};  // the seek fails; nothing moves
  int got = readRecord(book, offset);
  book.position = std::int64_t{offset} + got;
  return {got, got < kRecordSize, book.position};
}

RecordProbe probeRecordBySeek(BookFile& book, IndexSlot offset) {
  RecordProbe probe;
  if (!book.isOpen) {
    // An unopened book reads as an empty file that has no position.
    probe.hitEnd = offset >= 0;
    return probe;
  }
  if (::lseek(book.fd, offset, SEEK_SET) != -1) {
    probe.bytesRead = static_cast<int>(readUpTo(book.fd, book.scratch.data(), kRecordSize, kHere));
    probe.hitEnd = probe.bytesRead < kRecordSize;
  }
  probe.positionAfter = ::lseek(book.fd, 0, SEEK_CUR);
  return probe;
}

void closeBook(BookFile& book) {
  if (book.isOpen) ::close(book.fd);
  book.fd = -1;
  book.isOpen = false;
  book.scanTried = false;
  book.scannedEnd = -1;
}

}  // namespace bookcheck
