// floor [pages|extents]: the store's floor for checking ./book.bin, the
// least time in which any check can read the book's records from a cold
// store. Reads, 64 in flight through io_uring, in file order:
//   pages    (the default) each 4 KiB page that holds bytes of a record the
//            index names, once, with direct I/O (no page cache, no
//            read-ahead): a local disk's floor.
//   extents  the records joined into extents as the reader joins them
//            (planExtents: sorted by offset; neighbours join while their
//            extent stays within 128 KiB, or, in a file with holes, only
//            when less than 16 KiB apart), each read once through the page
//            cache: the
//            floor of a store that is read through the page cache, such as
//            a network or FUSE file system, which may refuse direct I/O.
//            Cold only where the file's pages were dropped before.
// Prints how many reads it made and their bytes; exits 1 when anything
// fails.

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "book/file.h"
#include "book/format.h"
#include "book/read_plan.h"

namespace {

using bookcheck::kExtentSizeLimit;
using bookcheck::kRecordSize;
constexpr std::int64_t kPage = 4096;
constexpr unsigned kDepth = 64;

struct Read {
  std::int64_t begin = 0;
  std::int64_t end = 0;
};

// The records that the index names within the file, sorted by offset.
std::vector<std::int32_t> records(int fd, std::int64_t size) {
  std::vector<unsigned char> index(bookcheck::kIndexByteSize, 0xFF);
  std::vector<std::int32_t> records;
  if (::pread(fd, index.data(), index.size(), 0) < 0) return records;
  for (int k = 0; k < bookcheck::kIndexSlotCount; ++k) {
    bookcheck::IndexSlot slot = bookcheck::decodeSlot(&index[4 * k]);
    if (slot >= 0 && slot < size) records.push_back(slot);
  }
  bookcheck::sortByOffset(records);
  return records;
}

std::vector<Read> pageReads(const std::vector<std::int32_t>& records, std::int64_t size) {
  std::vector<std::int64_t> pages;
  for (std::int32_t offset : records) {
    std::int64_t end = std::min(offset + std::int64_t{kRecordSize}, size);
    for (std::int64_t page = offset / kPage; page * kPage < end; ++page) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  std::vector<Read> reads;
  for (std::int64_t page : pages) reads.push_back({page * kPage, (page + 1) * kPage});
  return reads;
}

}  // namespace

int main(int argc, char** argv) {
  bool extents = argc == 2 && std::strcmp(argv[1], "extents") == 0;
  if (argc > 2 || (argc == 2 && !extents && std::strcmp(argv[1], "pages") != 0)) {
    std::fprintf(stderr, "usage: floor [pages|extents]\n");
    return 2;
  }
  int fd = ::open("book.bin", O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  std::vector<std::int32_t> planned = records(fd, st.st_size);
  std::vector<Read> reads;
  if (extents) {
    // Joined as the reader joins them, with its test of a file with holes.
    bool holey = false;
    bookcheck::regularFileSize(fd, &holey);
    for (const bookcheck::Extent& e : bookcheck::planExtents(
             planned, st.st_size,
             holey ? bookcheck::kSparseHoleLimit : bookcheck::kStoredHoleLimit)) {
      reads.push_back({e.begin, e.end});
    }
  } else {
    reads = pageReads(planned, st.st_size);
    ::close(fd);
    fd = ::open("book.bin", O_RDONLY | O_DIRECT);
  }

  io_uring ring{};
  void* buffer = nullptr;
  if (fd < 0 || io_uring_queue_init(kDepth, &ring, 0) != 0 ||
      ::posix_memalign(&buffer, kPage, kExtentSizeLimit) != 0) {
    return 1;
  }
  std::size_t next = 0;
  std::size_t done = 0;
  unsigned inFlight = 0;
  std::int64_t bytes = 0;
  while (done < reads.size()) {
    while (inFlight < kDepth && next < reads.size()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      // Every read lands in one buffer: its bytes are never looked at.
      const Read& r = reads[next++];
      io_uring_prep_read(sqe, fd, buffer, static_cast<unsigned>(r.end - r.begin),
                         static_cast<std::uint64_t>(r.begin));
      // Through the page cache, each read goes straight to the kernel's
      // workers, which wait for it. Tried at once instead, a read of a FUSE
      // file that has to wait is tried again and again in this thread (the
      // file always polls ready): the cold 2 GiB sparse book on a slow store
      // took 10 s of processor time that way, against 2.3 s.
      if (extents) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
      ++inFlight;
    }
    if (io_uring_submit(&ring) < 0) return 1;
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) != 0) return 1;
    if (cqe->res < 0) return 1;
    bytes += cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    --inFlight;
    ++done;
  }
  std::printf("%zu %s, %lld bytes\n", reads.size(), extents ? "extents" : "pages",
              static_cast<long long>(bytes));
  return 0;
}
