// ways [RUNS [one|flight]]: times the check of ./book.bin, read one record
// at a time and with planned reads (extents in flight where the plan reads
// extents rather than the book through), RUNS times each (5 by default), the
// two ways taking turns, and prints each way's median and the ratio of the
// two; with "one" or "flight", only that way (to time a book made cold
// before each run). The check's own output is thrown away. Runs on Linux
// and Windows alike; on Windows it is the way to compare the two there (see
// doc/speed.md).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "book/async_read.h"
#include "book/book_file.h"
#include "book/file.h"
#include "check/run.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Sends the standard streams to the null device while a run lasts, and
// back afterwards.
struct Silenced {
#ifdef _WIN32
  Silenced()
      : out(::GetStdHandle(STD_OUTPUT_HANDLE)),
        err(::GetStdHandle(STD_ERROR_HANDLE)),
        null(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr)) {
    ::SetStdHandle(STD_OUTPUT_HANDLE, null);
    ::SetStdHandle(STD_ERROR_HANDLE, null);
  }
  ~Silenced() {
    ::SetStdHandle(STD_OUTPUT_HANDLE, out);
    ::SetStdHandle(STD_ERROR_HANDLE, err);
    ::CloseHandle(null);
  }
  HANDLE out, err, null;
#else
  Silenced() : out(::dup(1)), err(::dup(2)), null(::open("/dev/null", O_WRONLY)) {
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  ~Silenced() {
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    ::close(null);
  }
  int out, err, null;
#endif
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  using bookcheck::ReadWay;
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  struct Way {
    const char* name;
    ReadWay way;
    std::vector<double> ms;
  };
  Way ways[] = {{"one at a time", ReadWay::kOneAtATime, {}}, {"in flight", ReadWay::kQueue, {}}};
  std::string only = argc > 2 ? argv[2] : "";
  for (int r = 0; r < runs; ++r) {
    for (Way& w : ways) {
      if (!only.empty() && only != (w.way == ReadWay::kQueue ? "flight" : "one")) continue;
      auto start = std::chrono::steady_clock::now();
      {
        Silenced quiet;
        bookcheck::runCheck(w.way);
      }
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      w.ms.push_back(took.count());
    }
  }
  // Where the system refuses reads in flight, the second way reads one at a
  // time too.
  bookcheck::FileHandle book = bookcheck::openForReading(bookcheck::kBookFileName);
  bookcheck::AsyncReads* queue = bookcheck::startAsyncReads(book, 1);
  if (queue == nullptr) std::printf("reads in flight are refused here: both read one at a time\n");
  bookcheck::stopAsyncReads(queue);
  bookcheck::closeFile(book);
  for (const Way& w : ways) {
    if (!w.ms.empty())
      std::printf("%-14s median %9.1f ms over %d runs\n", w.name, median(w.ms), runs);
  }
  if (only.empty()) {
    std::printf("in flight / one at a time: %.2f\n", median(ways[1].ms) / median(ways[0].ms));
  }
  return 0;
}
