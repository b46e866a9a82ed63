// Running the built program from tests, and the platform's special files.
// Each platform has its own source file (process_posix.cc,
// process_windows.cc); the build picks one.
#ifndef BOOKCHECK_TESTING_PROCESS_H_
#define BOOKCHECK_TESTING_PROCESS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace bookcheck {

// Where a child's standard streams go. Standard input is inherited unless
// said otherwise.
enum class Streams {
  kSeparate,           // standard output and standard error into a file each
  kMerged,             // both into one file, as with 2>&1
  kOutClosed,          // standard output closed
  kErrClosed,          // standard error closed
  kOutNoReader,        // standard output is a pipe whose reader has gone
  kErrNoReader,        // standard error is a pipe whose reader has gone
  kOutDeviceFull,      // standard output is a device on which every write fails
  kInClosed,           // as kSeparate, with standard input closed too
  kMergedSlowPipe,     // both into one non-blocking pipe that is read slowly
                       // (PIPE_NOWAIT on Windows)
  kMergedStalledPipe,  // as kMergedSlowPipe, its reader reading nothing for
                       // kPipeStall first
};

// How long the reader of a kMergedStalledPipe stalls: several times as long
// as retry.h's retries of a call that fails the same way.
inline constexpr std::chrono::seconds kPipeStall{4};

// How long runProgram lets a program run before it ends it.
inline constexpr std::chrono::seconds kRunTimeout{120};

struct RunResult {
  std::string out;  // what reached standard output (or both, when merged)
  std::string err;
  int status = -1;  // exit status, or 128 + signal
  bool timedOut = false;
};

// Returns false when "streams" cannot be arranged on this platform.
bool canArrange(Streams streams);

// Runs "program" with the arguments "args" in the folder "dir", its streams
// arranged as "streams", and waits for it to end, or for kRunTimeout, after
// which it is killed. It runs in a process group of its own, which is
// killed once it has ended, so that nothing it started outlives it; and it
// is killed if the test program ends first (Linux; a job object on
// Windows). The default arguments are a few that bookcheck must ignore.
RunResult runProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                     Streams streams,
                     const std::vector<std::string>& args = {"--help", "book.bin"});

// Drops the file at "path" from the system's memory, where the system
// allows, so that the next reads of it wait for the disk.
void dropFromCache(const std::filesystem::path& path);

// Makes a named pipe (FIFO) at "path". Returns false where the platform has
// none, or on failure.
bool makeFifo(const std::filesystem::path& path);

// Serves "bytes" through the FIFO at "path" from a thread, in pieces of
// "piece" bytes with "pause" after each (a slow writer), until all is
// written and stopFifo is called. The FIFO is opened for reading too, so
// that neither side waits for the other to open, and a reader sees the end
// only once all is written; a reader that stops early blocks nothing.
// Returns false, starting nothing, where there are no FIFOs or on failure.
struct FifoServer {
  std::thread thread;
  std::atomic<bool> stop = false;
};
bool serveFifo(const std::filesystem::path& path, std::string bytes, FifoServer* server,
               std::size_t piece = SIZE_MAX,
               std::chrono::milliseconds pause = std::chrono::milliseconds(0));
void stopFifo(FifoServer* server);

// A fresh folder under scratchRoot(), removed with all it holds when the
// object goes.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

// The folder under which the test program's scratch folders go: made at
// first use, and removed with everything in it once the program has ended,
// however it ended (on POSIX systems a helper process waits for that).
std::filesystem::path scratchRoot();

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_PROCESS_H_
