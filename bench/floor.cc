// floor: the disk's floor for checking ./book.bin: reads each 4 KiB page
// that holds bytes of a record the index names once, with direct I/O (no
// page cache, no read-ahead), 64 reads in flight through io_uring, in file
// order. No check can read its records from a cold disk in less time than
// this takes. Prints how many pages it read; exits 1 when anything fails.

#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kSlots = 65536;
constexpr std::int64_t kPage = 4096;
constexpr unsigned kDepth = 64;

}  // namespace

int main() {
  int fd = ::open("book.bin", O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return 1;
  std::vector<unsigned char> index(kSlots * 4, 0xFF);
  if (::pread(fd, index.data(), index.size(), 0) < 0) return 1;
  std::vector<std::int64_t> pages;
  for (int k = 0; k < kSlots; ++k) {
    const unsigned char* p = &index[4 * k];
    auto slot = static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                          std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
    if (slot < 0 || slot >= st.st_size) continue;
    std::int64_t end = std::min<std::int64_t>(slot + 32, st.st_size);
    for (std::int64_t page = slot / kPage; page * kPage < end; ++page) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  ::close(fd);

  fd = ::open("book.bin", O_RDONLY | O_DIRECT);
  io_uring ring{};
  void* buffer = nullptr;
  if (fd < 0 || io_uring_queue_init(kDepth, &ring, 0) != 0 ||
      ::posix_memalign(&buffer, kPage, kPage) != 0) {
    return 1;
  }
  std::size_t next = 0;
  std::size_t done = 0;
  unsigned inFlight = 0;
  while (done < pages.size()) {
    while (inFlight < kDepth && next < pages.size()) {
      io_uring_sqe* sqe = io_uring_get_sqe(&ring);
      // Every read lands in one buffer: its bytes are never looked at.
      io_uring_prep_read(sqe, fd, buffer, kPage, static_cast<std::uint64_t>(pages[next++] * kPage));
      ++inFlight;
    }
    if (io_uring_submit(&ring) < 0) return 1;
    io_uring_cqe* cqe = nullptr;
    if (io_uring_wait_cqe(&ring, &cqe) != 0) return 1;
    if (cqe->res < 0) return 1;
    io_uring_cqe_seen(&ring, cqe);
    --inFlight;
    ++done;
  }
  std::printf("%zu pages\n", pages.size());
  return 0;
}
