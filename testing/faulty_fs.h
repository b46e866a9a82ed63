// A file system for tests that fails on purpose: it serves one read-only
// file, book.bin, from memory, and fails reads that touch chosen byte
// ranges with EIO, as a disk with bad sectors would. Linux (FUSE) only.
#ifndef BOOKCHECK_TESTING_FAULTY_FS_H_
#define BOOKCHECK_TESTING_FAULTY_FS_H_

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/book_maker.h"
#include "testing/process.h"

namespace bookcheck {

// Bytes "begin" to "end" (excluded) of the file cannot be read: reads of
// them fail with "error" (an errno value), every time.
struct BadRange {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  int error = EIO;
};

// A mounted file system, served by a child process; unmounted when it goes.
struct FaultyFs {
  FaultyFs() = default;
  FaultyFs(const FaultyFs&) = delete;
  FaultyFs& operator=(const FaultyFs&) = delete;
  ~FaultyFs();
  ScratchDir mountPoint;  // holds book.bin
  pid_t server = -1;
};

// Mounts a file system whose book.bin is "size" bytes long: "bytes" and then
// zeros. A read of it that begins in a range of "bad" fails with that
// range's error; one that begins before a bad range returns only the bytes
// before it, as a disk does that reads up to a bad sector. Reads reach it as
// the reader asks for them (direct I/O, no cache). With "streamOnly" the
// file opens as a stream, as some FUSE file systems open theirs: every seek
// and positioned read of it fails with ESPIPE. Returns null and sets "why"
// when no FUSE file system can be mounted here.
std::unique_ptr<FaultyFs> mountFaultyFs(std::string bytes, std::int64_t size,
                                        std::vector<BadRange> bad, std::string* why,
                                        bool streamOnly = false);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_FAULTY_FS_H_
