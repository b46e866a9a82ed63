// The folder that the FUSE file systems of the tests and of the benchmark
// serve: a root that holds one read-only file, book.bin. Linux (FUSE) only;
// include it, not <fuse.h>, so that both use the same libfuse API version.
#ifndef BOOKCHECK_TESTING_FUSE_BOOK_H_
#define BOOKCHECK_TESTING_FUSE_BOOK_H_

#define FUSE_USE_VERSION 312

#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>

namespace bookcheck {

// The file's path within the file system.
inline constexpr char kFuseBookPath[] = "/book.bin";

// Fills "st" for "path": the root, a read-only folder, or book.bin, a
// read-only regular file of "size" bytes. Returns 0, or -ENOENT for any
// other path.
int statFuseBook(const char* path, std::int64_t size, struct stat* st);

// Lists the root: ".", ".." and book.bin (FUSE's readdir).
int listFuseBook(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset,
                 fuse_file_info* fi, fuse_readdir_flags flags);

// Whether "path" may be opened as "fi" asks: 0 for book.bin read-only,
// -ENOENT for any other path, -EACCES for writing.
int openFuseBook(const char* path, const fuse_file_info* fi);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_FUSE_BOOK_H_
