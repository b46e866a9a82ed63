// Running programs from tests on POSIX systems.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "testing/book_maker.h"
#include "testing/process.h"

// Where the tests run under an emulator (qemu-user, in a cross build), the
// words of the command that runs a program of the build's CPU, "|"
// between them; the emulator does not follow an exec.
#ifndef BOOKCHECK_EMULATOR
#define BOOKCHECK_EMULATOR ""
#endif

namespace bookcheck {

namespace {

std::vector<std::string> emulatorWords() {
  std::vector<std::string> words;
  std::string all = BOOKCHECK_EMULATOR;
  for (std::size_t at = 0; at < all.size();) {
    std::size_t bar = all.find('|', at);
    if (bar == std::string::npos) bar = all.size();
    if (bar > at) words.push_back(all.substr(at, bar - at));
    at = bar + 1;
  }
  return words;
}

// Makes a pipe whose two ends are closed on exec.
bool makePipe(int ends[2]) {
  if (::pipe(ends) != 0) return false;
  ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
  return true;
}

// In a child just forked: asks to be killed with "signal" when the parent
// "parent" goes (Linux), and goes at once if it has gone already.
void dieWithParent(pid_t parent, int signal) {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, signal);
#else
  (void)signal;
#endif
  if (::getppid() != parent) ::_exit(126);
}

// Reads all of "fd" a piece at a time, pausing between pieces.
std::string readSlowly(int fd) {
  std::string all;
  char piece[16384];
  for (;;) {
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      all.append(piece, static_cast<std::size_t>(n));
      ::usleep(200);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return all;
    }
  }
}

}  // namespace

bool canArrange(Streams) { return true; }

RunResult runProgram(const std::filesystem::path& program, const std::filesystem::path& dir,
                     Streams streams, const std::vector<std::string>& args) {
  static const std::vector<std::string> emulator = emulatorWords();
  std::vector<char*> argv;
  for (const std::string& word : emulator) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ScratchDir capture;
  std::filesystem::path outPath = capture.path / "out";
  std::filesystem::path errPath = capture.path / "err";
  int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int noReader[2];
  int slow[2];
  if (outFd < 0 || errFd < 0 || !makePipe(noReader) || !makePipe(slow)) return {};
  ::close(noReader[0]);
  // The file description is shared: the child's end is non-blocking too.
  ::fcntl(slow[1], F_SETFL, ::fcntl(slow[1], F_GETFL) | O_NONBLOCK);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so that all it starts can be ended together.
    ::setpgid(0, 0);
    dieWithParent(parent, SIGKILL);
    int out = outFd;
    int err = errFd;
    if (streams == Streams::kMerged) err = outFd;
    if (streams == Streams::kOutNoReader) out = noReader[1];
    if (streams == Streams::kErrNoReader) err = noReader[1];
    if (streams == Streams::kMergedSlowPipe || streams == Streams::kMergedStalledPipe) {
      out = err = slow[1];
    }
    if (streams == Streams::kOutDeviceFull) out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    if (streams == Streams::kOutClosed) ::close(STDOUT_FILENO);
    if (streams == Streams::kErrClosed) ::close(STDERR_FILENO);
    if (streams == Streams::kInClosed) ::close(STDIN_FILENO);
    if (::chdir(dir.c_str()) == 0) {
      ::execvp(argv[0], argv.data());
    }
    ::_exit(127);
  }
  if (pid > 0) ::setpgid(pid, pid);  // also here, so that it holds before the wait
  ::close(noReader[1]);
  ::close(slow[1]);
  ::close(outFd);
  ::close(errFd);
  RunResult run;
  bool piped = streams == Streams::kMergedSlowPipe || streams == Streams::kMergedStalledPipe;
  if (streams == Streams::kMergedStalledPipe) std::this_thread::sleep_for(kPipeStall);
  if (piped) run.out = readSlowly(slow[0]);
  ::close(slow[0]);
  if (pid > 0) {
    // Wait, up to the time-out, for it to end; then end what it left.
    // Until it is reaped, its group cannot go to another process.
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        run.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::kill(-pid, SIGKILL);  // it, if timed out, and anything it left running
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  if (!piped) run.out = readFile(outPath);
  run.err = readFile(errPath);
  return run;
}

void dropFromCache(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
#ifdef POSIX_FADV_DONTNEED
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
#endif
  ::close(fd);
}

bool makeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

bool serveFifo(const std::filesystem::path& path, std::string bytes, FifoServer* server,
               std::size_t piece, std::chrono::milliseconds pause) {
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  server->stop = false;
  server->thread = std::thread([fd, bytes = std::move(bytes), piece, pause, stop = &server->stop] {
    std::size_t at = 0;
    while (at < bytes.size() && !*stop) {
      ssize_t n = ::write(fd, bytes.data() + at, std::min(piece, bytes.size() - at));
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pause);
      } else {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 10);
      }
    }
    while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::close(fd);
  });
  return true;
}

void stopFifo(FifoServer* server) {
  server->stop = true;
  if (server->thread.joinable()) server->thread.join();
}

std::filesystem::path scratchRoot() {
  static const std::filesystem::path root = [] {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::random_device seed;
    std::filesystem::path made;
    for (int attempt = 0; attempt < 100 && made.empty(); ++attempt) {
      std::filesystem::path candidate = base / ("bookcheck-tests." + std::to_string(seed()));
      if (std::filesystem::create_directory(candidate, ec)) made = candidate;
    }
    if (made.empty()) return base;
    // A helper waits for this program to end, however it ends, then removes
    // the folder. It learns of the end when the pipe's write end, which only
    // this program (and children that have not yet run another program)
    // holds, is closed; until then it only waits, and then it runs rm.
    int ends[2];
    if (::pipe(ends) != 0) return made;
    ::fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    std::string path = made.string();
    int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[1]);
      if (devNull >= 0) {
        ::dup2(devNull, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::dup2(devNull, STDERR_FILENO);
      }
      ::setsid();  // out of the way of signals sent to the test's group
      char byte;
      while (::read(ends[0], &byte, 1) != 0 && errno == EINTR) {
      }
      ::execl("/bin/rm", "rm", "-rf", "--", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ends[0]);
    if (devNull >= 0) ::close(devNull);
    return made;
  }();
  return root;
}

}  // namespace bookcheck
