/*
 * Answers metadata, listing and open requests for a fixed tree by comparing paths, keeping no
 * state; failures return as negated errno values, as FUSE expects.
 */
#include "testing/fuse_book.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace bookcheck {

int statFuseBook(const char* path, std::int64_t size, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    return 0;
  }
  if (std::strcmp(path, kFuseBookPath) != 0) return -ENOENT;
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(size);
  return 0;
}

int listFuseBook(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                 fuse_readdir_flags) {
  if (std::strcmp(path, "/") != 0) return -ENOENT;
  // Offset 0 in each call tells libfuse that the whole listing comes in one pass.
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // Skips the leading slash: entries are names, "book.bin", not paths.
  fill(buf, kFuseBookPath + 1, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int openFuseBook(const char* path, const fuse_file_info* fi) {
  if (std::strcmp(path, kFuseBookPath) != 0) return -ENOENT;
  // O_RDONLY is 0 on Linux, so the access mode must be masked out and compared, not tested as a
  // bit.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  return 0;
}

}  // namespace bookcheck
