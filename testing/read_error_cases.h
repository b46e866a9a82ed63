// Books whose reads fail on chosen byte ranges, with what bookcheck must
// print on each: checked on a file system that fails on purpose
// (check/read_error_test.cc) and in-process on the fault layer
// (check/read_error_inprocess_test.cc).

#ifndef BOOKCHECK_TESTING_READ_ERROR_CASES_H_
#define BOOKCHECK_TESTING_READ_ERROR_CASES_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace bookcheck {

// Bytes "begin" to "end" (excluded) of the book cannot be read: every read
// that starts among them fails with "error", and one that starts before
// them returns only the bytes before them.
struct FailingBytes {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  int error = 0;
};

// One book and what a run on it prints and returns.
struct ReadErrorCase {
  const char* name;
  std::string bytes;  // the start of the book; zeros follow up to "size"
  std::int64_t size;
  std::vector<FailingBytes> bad;
  std::string out;  // standard output before the verdict
  std::string err;
  std::string verdict;
  int status;
  // The file opens as a stream only: its index is read from its start, as
  // any file's, and every seek fails, so no record is read.
  bool streamOnly = false;
};
inline void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }  // for GoogleTest

// Returns the cases, with "ioError" as the code of a failing read: EIO on a
// file system, the platform's read error in the fault layer. Some cases fail
// reads with EINTR or EAGAIN every time instead: those are tried again a few
// times, then reported.
std::vector<ReadErrorCase> readErrorCases(int ioError);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_READ_ERROR_CASES_H_
