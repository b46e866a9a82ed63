// The few file operations that the reader needs. Each platform has its own
// source file (file_posix.cc, file_windows.cc); the build picks one.
#ifndef BOOKCHECK_BOOK_FILE_H_
#define BOOKCHECK_BOOK_FILE_H_

#include <cstdint>
#include <string>

namespace bookcheck {

// An open file: a descriptor on POSIX systems, a HANDLE on Windows.
using FileHandle = std::intptr_t;
inline constexpr FileHandle kNoFile = -1;

// What a read obtained. "bytes" came before the read stopped. "error" is 0
// when it stopped because it had all it asked for or met the end of the
// file, and otherwise the system's code for the error that stopped it (an
// errno value, or a Windows error code).
struct ReadResult {
  std::int64_t bytes = 0;
  int error = 0;
};

// Opens the file at "path" (UTF-8) for reading only: never creates it,
// takes no lock, lets other programs read, write, rename or delete it
// meanwhile, and does not wait for a writer when it is a FIFO (reads then
// wait as usual). Returns kNoFile when it cannot be opened. A folder opens
// on POSIX systems, where every read of it fails, and not on Windows.
FileHandle openForReading(const char* path);

// Closes "file". Failures are ignored.
void closeFile(FileHandle file);

// Returns a handle to the open file "file" for one thread's positioned
// reads (readAt), one whose reads run at the same time as other threads'
// reads of "file" or of other such handles. On POSIX systems that is "file"
// itself: pread on one descriptor already does. On Windows, where reads of
// one synchronous handle wait for each other, it is the same file opened
// anew (ReOpenFile) for reading only, with every sharing allowed, as
// openForReading opens it; kNoFile when the system refuses, and the thread
// then reads through "file". Each handle returned goes to closeForThread
// once, after the thread's last read and before "file" is closed.
FileHandle openForThread(FileHandle file);

// Lets go of a handle that openForThread returned (kNoFile allowed): closes
// it on Windows, does nothing on POSIX systems, where it is the file itself.
void closeForThread(FileHandle own);

// Returns the size of "file" in bytes when it is a regular file, a file
// with a size on which positioned reads work, and -1 for anything else
// (a pipe, a device) or when the size cannot be had. With "holey", also
// says whether the file has large holes, ranges that take no room on its
// device and read as zeros: on POSIX systems, when it takes less than half
// its size (a compressed file looks so too); on Windows, when it is sparse.
std::int64_t regularFileSize(FileHandle file, bool* holey = nullptr);

// Reads up to "size" bytes into "buf" starting at "offset" (not negative).
// Goes on until it has "size" bytes, meets the end of the file or meets an
// error; an interrupted or would-block read is retried as retry.h says,
// and one that persists is the read's error. The file's own read
// position is left alone on POSIX systems but moved on Windows, so a caller
// that mixes readAt with readHere or filePosition seeks first.
ReadResult readAt(FileHandle file, char* buf, std::int64_t size, std::int64_t offset);

// The same as readAt, at the file's own read position, which it advances.
ReadResult readHere(FileHandle file, char* buf, std::int64_t size);

// Moves the read position of "file" to "offset" from its start. Returns
// false, leaving the position alone, when the file refuses: a negative
// offset, a pipe.
bool seekTo(FileHandle file, std::int64_t offset);

// Returns the read position of "file", or -1 when it has none: a pipe, or a
// file opened as a stream only (some FUSE file systems, some files under
// /proc), on which every seek and positioned read fails.
std::int64_t filePosition(FileHandle file);

// Tells the system that "size" bytes at "offset" will be read soon, so that
// it may start fetching them. Does nothing where there is no such advice.
void adviseWillRead(FileHandle file, std::int64_t offset, std::int64_t size);

// Reads up to "size" bytes at "offset" into "buf", in one call, but only
// those that can be had without waiting for a disk. Returns how many it
// read from "offset" on: "size" when all were in memory, fewer when the
// rest is not or the file ends (it cannot tell which), 0 also when none is
// in memory or the read failed (a read that may wait then says why), and
// -1 when the system cannot tell what is in memory for this file at all
// (no such read on this system, or on this file system: FUSE has none).
std::int64_t readAtIfCached(FileHandle file, char* buf, std::int64_t size, std::int64_t offset);

// The time now, in nanoseconds, of a clock that never goes back.
std::int64_t monotonicNow();

// How long the calling thread has run on a processor, in nanoseconds; -1
// where the system does not tell (Windows counts it in ticks of a
// scheduler's quantum, too coarse for a read).
std::int64_t threadCpuNow();

// Waits "ms" milliseconds.
void pauseFor(int ms);

// How many processors this process's threads may run on, at least 1: those
// of its affinity where the system has one (taskset, a container's CPU set).
int processorCount();

// A thread started by startThread: a pthread_t on POSIX systems, a HANDLE
// on Windows.
using ThreadHandle = std::uintptr_t;

// A page of memory, to which the buffers that reads land in are aligned:
// the kernel copies a cached page into a page-aligned buffer quicker than
// into one that is not.
inline constexpr std::int64_t kPageSize = 4096;

// The stack that startThread gives a thread, where the system lets it be
// chosen (never below the system's least): reader threads call little more
// than readAt.
inline constexpr std::int64_t kThreadStackSize = 64 * 1024;

// Starts a thread running fn(arg) on a stack of kThreadStackSize bytes and
// puts it in "*out". Returns false, starting nothing, when the system
// refuses (too many threads, no memory): that is not retried, since a
// caller can do without. Each thread started is joined once (joinThread).
bool startThread(void (*fn)(void*), void* arg, ThreadHandle* out);

// Waits for "thread" to end and releases it. A caller makes sure that it
// ends: the wait has no bound of its own.
void joinThread(ThreadHandle thread);

// Returns the system's description of error code "error" (as ReadResult
// gives it) in UTF-8, on one line, without a trailing period:
// "Input/output error".
std::string errorText(int error);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_FILE_H_
