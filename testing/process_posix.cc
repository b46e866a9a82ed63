// Running programs from tests on POSIX systems.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "testing/book_maker.h"
#include "testing/process.h"

namespace bookcheck {

bool canArrange(Streams) { return true; }

RunResult runProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                     Streams streams, const std::vector<std::string>& args) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ScratchDir capture;
  std::filesystem::path outPath = capture.path / "out";
  std::filesystem::path errPath = capture.path / "err";
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int noReader[2];
  if (outFd < 0 || errFd < 0 || ::pipe2(noReader, O_CLOEXEC) != 0) return {};
  ::close(noReader[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = outFd;
    int err = errFd;
    if (streams == Streams::kMerged) err = outFd;
    if (streams == Streams::kOutNoReader) out = noReader[1];
    if (streams == Streams::kErrNoReader) err = noReader[1];
    if (streams == Streams::kOutDeviceFull) out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (streams == Streams::kOutClosed) ::close(STDOUT_FILENO);
    if (streams == Streams::kErrClosed) ::close(STDERR_FILENO);
    if (streams == Streams::kInClosed) ::close(STDIN_FILENO);
    if (::chdir(dir.c_str()) == 0) {
      ::execv(program.c_str(), argv.data());
    }
    ::_exit(127);
  }
  ::close(noReader[1]);
  ::close(outFd);
  ::close(errFd);
  RunResult run;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool startSlowWriter(const std::filesystem::path& path, std::string bytes, std::size_t piece,
                     std::chrono::milliseconds pause, std::thread* writer) {
  // Opened for reading too, the FIFO neither waits for a reader nor lets a
  // reader that opens it first see an end before the first piece.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  *writer = std::thread([fd, bytes = std::move(bytes), piece, pause] {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      std::size_t n = std::min(piece, bytes.size() - at);
      if (::write(fd, bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
      std::this_thread::sleep_for(pause);
    }
    ::close(fd);
  });
  return true;
}

}  // namespace bookcheck
