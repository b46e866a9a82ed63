#include "book/book_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace bookcheck {

namespace {

// Reads up to "size" bytes into "buf", at "offset" or, when "offset" is
// kHere, at the file's own position. Stops short only at the end of the file
// or on an error; returns the number of bytes obtained.
constexpr std::int64_t kHere = -1;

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

// Reads the whole book into book.copy if it is small enough. The file's size
// only decides whether to try; what the copy holds, and where the file ends,
// is what the reads themselves show.
void fillCopy(BookFile& book) {
  book.copyTried = true;
  struct stat st {};
  if (::fstat(book.fd, &st) != 0 || st.st_size > book.copyLimit) return;
  std::int64_t capacity = book.copyLimit;
  // Pages of the buffer that the reads do not reach are never touched, so a
  // small book costs only its own size in memory.
  book.copy.reset(new (std::nothrow) char[static_cast<std::size_t>(capacity) + 1]);
  if (!book.copy) return;
  // One byte more than the limit lets a read show the end of a file that
  // fills the limit exactly.
  std::int64_t got = readUpTo(book.fd, book.copy.get(), capacity + 1, 0);
  book.copyReachesEnd = got <= capacity && ::pread(book.fd, book.scratch.data(), 1, got) == 0;
  book.copySize = got > capacity ? capacity : got;
}

// Returns how many bytes of the record at "offset" (not negative) the book holds.
int readRecord(BookFile& book, std::int64_t offset) {
  if (!book.copyTried) fillCopy(book);
  if (offset + kRecordSize <= book.copySize) return kRecordSize;
  if (book.copyReachesEnd) return offset >= book.copySize ? 0 : int(book.copySize - offset);
  return int(readUpTo(book.fd, book.scratch.data(), kRecordSize, offset));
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
    probe.bytesRead = int(readUpTo(book.fd, book.scratch.data(), kRecordSize, kHere));
    probe.hitEnd = probe.bytesRead < kRecordSize;
  }
  probe.positionAfter = ::lseek(book.fd, 0, SEEK_CUR);
  return probe;
}

void closeBook(BookFile& book) {
  if (book.isOpen) ::close(book.fd);
  book.fd = -1;
  book.isOpen = false;
  book.copy.reset();
  book.copySize = 0;
  book.copyTried = false;
  book.copyReachesEnd = false;
}

}  // namespace bookcheck
