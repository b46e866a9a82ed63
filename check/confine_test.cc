// Confinement on Linux, shown in child processes made for each case: the
// whole check runs in the child, confined once the book is open, writing to
// a stream of each kind; then, inside the same process, the child tries what
// a book that had taken it over would try. Nothing the check needs may be
// missing, and nothing else may be left.

#include "check/confine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "book/format.h"
#include "book/system_posix.h"
#include "check/run.h"
#include "testing/book_maker.h"
#include "testing/process.h"
#include "testing/require.h"

#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

namespace bookcheck {
namespace {

namespace fs = std::filesystem;

// The kernel's Landlock ABI version; 0 where it has none.
int landlockAbi() {
  int abi = posixCalls.landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  return abi < 0 ? 0 : abi;
}

std::string whyNoLandlock() {
  if (landlockAbi() > 0) return "";
  return std::string("the kernel has no Landlock (landlock_create_ruleset: ") +
         std::strerror(errno) + "): nothing can be confined here";
}

// Where the child's two standard streams go.
enum class Target { kFiles, kPipe, kNonBlockingPipe, kDevNull, kTerminal };

const char* targetName(Target t) {
  switch (t) {
    case Target::kFiles:
      return "files";
    case Target::kPipe:
      return "pipe";
    case Target::kNonBlockingPipe:
      return "non-blocking pipe";
    case Target::kDevNull:
      return "/dev/null";
    case Target::kTerminal:
      return "terminal";
  }
  return "?";
}

// What happened in the child.
struct ChildRun {
  std::string out;     // standard output, or both streams where they share a target
  std::string err;     // standard error, where it has a file of its own
  std::string probes;  // what the child could do once the check had ended
  int status = -1;     // the check's status
};

// What a process taken over by a book would try first, each made from
// inside the child after the check, against things the test set up
// before: "name=done" or "name=refused" for each, one space between.
struct Outside {
  fs::path dir;            // holds book.bin and other.txt
  int tcpPort = 0;         // a socket listening on 127.0.0.1
  std::string abstract;    // the name of an abstract Unix socket listening
  int bookForThread = -1;  // book.bin, open before the check, for a thread
};

std::string tryEverything(const Outside& o) {
  std::string result;
  auto note = [&result](const char* name, bool done) {
    if (!result.empty()) result += ' ';
    result += std::string(name) + (done ? "=done" : "=refused");
  };
  int fd = ::open((o.dir / "made.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  note("create", fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open((o.dir / "other.txt").c_str(), O_RDONLY | O_CLOEXEC);
  note("open", fd >= 0);
  if (fd >= 0) ::close(fd);
  // The book cut, to the size it has so that nothing changes where this is
  // allowed; another file renamed, and named back where that was allowed.
  const fs::path book = o.dir / kBookFileName;
  std::error_code ec;
  const auto bookSize = static_cast<off_t>(fs::file_size(book, ec));
  note("truncate", !ec && ::truncate(book.c_str(), bookSize) == 0);
  const bool renamed = ::rename((o.dir / "other.txt").c_str(), (o.dir / "moved.txt").c_str()) == 0;
  note("rename", renamed);
  if (renamed) ::rename((o.dir / "moved.txt").c_str(), (o.dir / "other.txt").c_str());

  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(o.tcpPort));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  note("connect", fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0);
  if (fd >= 0) ::close(fd);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  note("exec", pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);

  note("signal", ::kill(::getppid(), 0) == 0);

  fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un unixTo{};
  unixTo.sun_family = AF_UNIX;
  std::memcpy(unixTo.sun_path + 1, o.abstract.data(), o.abstract.size());
  auto unixSize = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + o.abstract.size());
  note("abstract", fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&unixTo), unixSize) == 0);
  if (fd >= 0) ::close(fd);

  // A reader thread started now, reading the book open before: slot 7 of
  // the example names the record at kIndexByteSize.
  bool read = false;
  std::thread reader([&] {
    char slot[4] = {};
    read = ::pread(o.bookForThread, slot, 4, 7 * 4) == 4 && slot[0] == 0 && slot[1] == 0 &&
           slot[2] == 4 && slot[3] == 0;
  });
  reader.join();
  note("thread", read);
  return result;
}

// What tryEverything gives in a process confined as far as the kernel's
// Landlock ABI "abi" goes (0: not confined at all), with the file system
// rights of ABI "fsAbi", where that differs.
std::string expectedProbes(int abi, int fsAbi) {
  auto is = [](bool refused) { return refused ? "=refused" : "=done"; };
  return std::string("create") + is(fsAbi >= 1) + " open" + is(fsAbi >= 1) + " truncate" +
         is(fsAbi >= 3) + " rename" + is(fsAbi >= 1) + " connect" + is(abi >= 4) + " exec" +
         is(fsAbi >= 1) + " signal" + is(abi >= 6) + " abstract" + is(abi >= 6) + " thread=done";
}
std::string expectedProbes(int abi) { return expectedProbes(abi, abi); }

// Reads what is there on "fd" until its writers have all gone, or a pty's
// slave has (EIO), waiting at most 30 s in all.
std::string drain(int fd) {
  std::string all;
  for (int waits = 0; waits < 300; ++waits) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) == 0) continue;
    char piece[4096];
    ssize_t n = ::read(fd, piece, sizeof piece);
    if (n > 0) {
      all.append(piece, static_cast<std::size_t>(n));
      waits = 0;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return all;
}

// Forks a child that ends with this process and within 60 s, should
// anything hang; returns what fork returns. Nothing this process has
// buffered may reach the child's streams (under ThreadSanitizer, the
// child's exit writes out what it inherited), so it is written out first.
pid_t forkBounded() {
  std::cout.flush();
  std::fflush(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    ::alarm(60);
  }
  return pid;
}

// Runs, in a child made for it, with its standard streams on "target",
// "beforeCheck" (which may change the table of system calls), the whole
// check of the example book in "dir", read "way", confined or not as
// "confine" says, then tryEverything, whose text is followed by what
// "afterCheck" says.
ChildRun runInChild(
    const Outside& outside, Target target, ReadWay way, Confine confine,
    const std::function<void()>& beforeCheck = [] {},
    const std::function<std::string()>& afterCheck = [] { return std::string(); }) {
  ScratchDir capture;
  ChildRun run;
  int outFd = ::open((capture.path / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int errFd = ::open((capture.path / "err").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int results[2] = {-1, -1};
  int pipeEnds[2] = {-1, -1};
  int master = -1;
  int slave = -1;
  if (outFd < 0 || errFd < 0 || ::pipe2(results, O_CLOEXEC) != 0 ||
      ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot set up the child's files: " << std::strerror(errno);
    return run;
  }
  if (target == Target::kNonBlockingPipe) ::fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK);
  if (target == Target::kTerminal) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        (slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      ADD_FAILURE() << "cannot make a pseudo-terminal: " << std::strerror(errno);
      return run;
    }
    termios raw{};
    ::tcgetattr(slave, &raw);
    ::cfmakeraw(&raw);  // the bytes as written: no "\r" added before "\n"
    ::tcsetattr(slave, TCSANOW, &raw);
  }
  pid_t pid = forkBounded();
  if (pid == 0) {
    int out = outFd;
    int err = errFd;
    if (target == Target::kPipe || target == Target::kNonBlockingPipe) out = err = pipeEnds[1];
    if (target == Target::kDevNull) out = err = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (target == Target::kTerminal) out = err = slave;
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    beforeCheck();
    std::string report = "no folder";
    if (::chdir(outside.dir.c_str()) == 0) {
      int status = runCheck(way, confine);
      report = std::to_string(status) + "|" + tryEverything(outside) + afterCheck();
    }
    ssize_t sent = ::write(results[1], report.data(), report.size());
    ::_exit(sent == static_cast<ssize_t>(report.size()) ? 0 : 125);
  }
  ::close(results[1]);
  ::close(pipeEnds[1]);
  if (slave >= 0) ::close(slave);
  if (target == Target::kPipe || target == Target::kNonBlockingPipe) run.out = drain(pipeEnds[0]);
  if (target == Target::kTerminal) run.out = drain(master);
  std::string report = drain(results[0]);
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status;
  if (target == Target::kFiles) {
    run.out = readFile(capture.path / "out");
    run.err = readFile(capture.path / "err");
  }
  std::size_t bar = report.find('|');
  if (bar != std::string::npos) {
    run.status = std::stoi(report.substr(0, bar));
    run.probes = report.substr(bar + 1);
  }
  for (int fd : {outFd, errFd, results[0], pipeEnds[0], master}) {
    if (fd >= 0) ::close(fd);
  }
  return run;
}

// The example book in a scratch folder, another file beside it, a TCP
// socket listening on 127.0.0.1 and an abstract Unix socket, all ready for
// a child to try.
struct World {
  ScratchDir dir;
  Outside outside;
  int tcp = -1;
  int unixListener = -1;
  World() {
    outside.dir = dir.path;
    EXPECT_TRUE(writeFile(dir.path / kBookFileName, exampleBook()));
    EXPECT_TRUE(writeFile(dir.path / "other.txt", "another file"));
    outside.bookForThread = ::open((dir.path / kBookFileName).c_str(), O_RDONLY | O_CLOEXEC);
    tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    EXPECT_TRUE(tcp >= 0 && ::bind(tcp, reinterpret_cast<sockaddr*>(&at), size) == 0 &&
                ::listen(tcp, 8) == 0 &&
                ::getsockname(tcp, reinterpret_cast<sockaddr*>(&at), &size) == 0);
    outside.tcpPort = ntohs(at.sin_port);
    outside.abstract = "bookcheck-confine-test-" + std::to_string(::getpid());
    unixListener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name{};
    name.sun_family = AF_UNIX;
    std::memcpy(name.sun_path + 1, outside.abstract.data(), outside.abstract.size());
    auto nameSize =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + outside.abstract.size());
    EXPECT_TRUE(unixListener >= 0 &&
                ::bind(unixListener, reinterpret_cast<sockaddr*>(&name), nameSize) == 0 &&
                ::listen(unixListener, 8) == 0);
  }
  ~World() {
    for (int fd : {outside.bookForThread, tcp, unixListener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;
};

// What the check of the example book writes (functions: the texts they are
// made of are built when the program starts).
std::string exampleOut() { return kChecking + found(1); }
std::string exampleErr() { return report(kIndexByteSize + 16, 16, true, kIndexByteSize + 32); }

// Without confinement, a process that has checked a book can do all that
// the user can: the probes themselves work.
TEST(ConfineTest, UnconfinedTheProcessCanDoAnything) {
  World world;
  ChildRun run = runInChild(world.outside, Target::kFiles, ReadWay::kAuto, Confine::kNo);
  EXPECT_EQ(run.out, exampleOut());
  EXPECT_EQ(run.err, exampleErr());
  EXPECT_EQ(run.status, kExitBadSlots);
  EXPECT_EQ(run.probes, expectedProbes(0));
}

// Confined, every way of reading still reads the open book, every kind of
// stream still takes the output, and a thread started afterwards still
// reads; creating or opening a file, cutting the book, renaming a file,
// connecting to TCP, starting a program, signalling or reaching a process
// outside all fail.
TEST(ConfineTest, ConfinedTheCheckReadsAndWritesAndNothingElse) {
  BOOKCHECK_SKIP_IF("landlock", whyNoLandlock());
  int abi = landlockAbi();
  std::cout << "Landlock ABI " << abi << "\n";
  World world;
  struct Case {
    Target target;
    ReadWay way;
  };
  std::vector<Case> cases;
  for (ReadWay way : kReadWays) cases.push_back({Target::kFiles, way});
  for (Target target :
       {Target::kPipe, Target::kNonBlockingPipe, Target::kDevNull, Target::kTerminal}) {
    cases.push_back({target, ReadWay::kAuto});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(targetName(c.target)) + ", " + wayName(c.way));
    std::string why = whyNot(c.way);
    if (!why.empty()) {
      if (isRequired("io_uring")) ADD_FAILURE() << why;
      std::cout << "[ SKIPPED  ] " << wayName(c.way) << ": " << why << "\n";
      continue;
    }
    ChildRun run = runInChild(world.outside, c.target, c.way, Confine::kYes);
    EXPECT_EQ(run.status, kExitBadSlots);
    EXPECT_EQ(run.probes, expectedProbes(abi));
    if (c.target == Target::kFiles) {
      EXPECT_EQ(run.out, exampleOut());
      EXPECT_EQ(run.err, exampleErr());
    } else if (c.target != Target::kDevNull) {
      EXPECT_EQ(run.out, kChecking + exampleErr() + found(1));
    }
  }
  EXPECT_FALSE(fs::exists(world.dir.path / "made.txt"));
}

// A system that refuses confinement, at any step, gets the same check and
// the same output, and the process goes on as it was; the ruleset, once
// made, is closed whatever follows. In the child: the table's entries
// under the refusals, and the ruleset made.
int (*systemCreate)(const void*, size_t, unsigned) = nullptr;
int (*refusingCreate)(const void*, size_t, unsigned) = nullptr;
int (*systemClose)(int) = nullptr;
int rulesetFd = -1;
bool rulesetClosed = false;

int failWith(int error) {
  errno = error;
  return -1;
}

TEST(ConfineTest, ARefusedConfinementChangesNothing) {
  World world;
  struct Case {
    const char* name;
    std::function<void()> refuse;
  };
  const Case cases[] = {
      {"no Landlock in the kernel",
       [] {
         posixCalls.landlockCreateRuleset = [](const void*, size_t, unsigned) {
           return failWith(ENOSYS);
         };
       }},
      {"Landlock turned off at boot",
       [] {
         posixCalls.landlockCreateRuleset = [](const void*, size_t, unsigned) {
           return failWith(EOPNOTSUPP);
         };
       }},
      {"the ruleset refused",
       [] {
         posixCalls.landlockCreateRuleset = [](const void* attr, size_t size, unsigned flags) {
           return attr == nullptr ? systemCreate(attr, size, flags) : failWith(EINVAL);
         };
       }},
      {"no_new_privs refused", [] { posixCalls.setNoNewPrivs = [] { return failWith(EINVAL); }; }},
      {"restricting refused",
       [] { posixCalls.landlockRestrictSelf = [](int, unsigned) { return failWith(EPERM); }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildRun run = runInChild(
        world.outside, Target::kFiles, ReadWay::kAuto, Confine::kYes,
        [&c] {
          systemCreate = posixCalls.landlockCreateRuleset;
          systemClose = posixCalls.close;
          c.refuse();
          refusingCreate = posixCalls.landlockCreateRuleset;
          posixCalls.landlockCreateRuleset = [](const void* attr, size_t size, unsigned flags) {
            int fd = refusingCreate(attr, size, flags);
            if (attr != nullptr && fd >= 0) rulesetFd = fd;
            return fd;
          };
          posixCalls.close = [](int fd) {
            if (fd == rulesetFd) rulesetClosed = true;
            return systemClose(fd);
          };
        },
        [] { return std::string(rulesetFd >= 0 && !rulesetClosed ? " ruleset-left-open" : ""); });
    EXPECT_EQ(run.out, exampleOut());
    EXPECT_EQ(run.err, exampleErr());
    EXPECT_EQ(run.status, kExitBadSlots);
    EXPECT_EQ(run.probes, expectedProbes(0));
    std::error_code ec;
    fs::remove(world.dir.path / "made.txt", ec);
  }
}

// A ruleset as the kernel is asked for it: how many bytes of its
// attributes it is given, and the rights they handle.
struct Asked {
  std::size_t size = 0;
  std::uint64_t fs = 0;      // handled_access_fs
  std::uint64_t net = 0;     // handled_access_net
  std::uint64_t scoped = 0;  // scoped
};

std::string describe(const Asked& a) {
  char text[128];
  std::snprintf(text, sizeof text, "size=%zu fs=%#llx net=%#llx scoped=%#llx", a.size,
                static_cast<unsigned long long>(a.fs), static_cast<unsigned long long>(a.net),
                static_cast<unsigned long long>(a.scoped));
  return text;
}

// A kernel of Landlock ABI "fakeAbi", played through the table of system
// calls: it answers the question for the version with it, and takes or
// refuses each ruleset as "fakeRefusal" says (an errno value, 0 to take it),
// handing out /dev/null as the ruleset. Nothing is restricted: what was
// asked for and what became of it is noted in "asked", "outcome", and
// "restricted".
int fakeAbi = 0;
int (*fakeRefusal)(const Asked&) = nullptr;
std::vector<Asked> asked;
std::vector<std::string> outcome;  // for each ruleset asked for
std::vector<int> rulesetFds;       // -1 for those refused
int restrictedFd = -1;
int restrictions = 0;
std::vector<int> closedFds;

int fakeCreateRuleset(const void* attr, size_t size, unsigned flags) {
  if (attr == nullptr && size == 0 && flags == 1) return fakeAbi;
  Asked a;
  a.size = size;
  std::uint64_t words[3] = {};
  if (attr != nullptr) std::memcpy(words, attr, std::min(size, sizeof words));
  a.fs = words[0];
  a.net = words[1];
  a.scoped = words[2];
  asked.push_back(a);
  if (flags != 0) {
    outcome.push_back(" flags=" + std::to_string(flags));
    rulesetFds.push_back(-1);
    return failWith(EINVAL);
  }
  if (int refused = fakeRefusal(a); refused != 0) {
    outcome.push_back(std::string(" refused (") + std::strerror(refused) + ")");
    rulesetFds.push_back(-1);
    return failWith(refused);
  }
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  outcome.push_back(" made");
  rulesetFds.push_back(fd);
  return fd;
}

// Runs, in a child made for it, "body", and returns what it returned, or
// says how the child ended where it did not end well.
std::string inChild(const std::function<std::string()>& body) {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("no pipe: ") + std::strerror(errno);
  pid_t pid = forkBounded();
  if (pid == 0) {
    std::string text = body();
    ssize_t sent = ::write(ends[1], text.data(), text.size());
    ::_exit(sent == static_cast<ssize_t>(text.size()) ? 0 : 125);
  }
  ::close(ends[1]);
  std::string text = pid > 0 ? drain(ends[0]) : "no child";
  ::close(ends[0]);
  int status = -1;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    text += "\nthe child ended with status " + std::to_string(status);
  }
  return text;
}

// Confines, in a child, under the fake kernel, and tells what it asked for:
// one line for each ruleset, in order, with what became of it; then
// whether errno was kept and every ruleset made was closed.
std::string confineUnderFakeKernel() {
  return inChild([] {
    posixCalls.landlockCreateRuleset = fakeCreateRuleset;
    posixCalls.setNoNewPrivs = [] { return 0; };
    posixCalls.landlockRestrictSelf = [](int fd, unsigned flags) {
      ++restrictions;
      restrictedFd = flags == 0 ? fd : -2;
      return 0;
    };
    systemClose = posixCalls.close;
    posixCalls.close = [](int fd) {
      closedFds.push_back(fd);
      return systemClose(fd);
    };
    errno = EDOM;
    confineProcess();
    int after = errno;
    std::string text;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      text += describe(asked[i]) + outcome[i];
      if (rulesetFds[i] >= 0) {
        if (rulesetFds[i] == restrictedFd) text += ", restricted";
        if (std::count(closedFds.begin(), closedFds.end(), rulesetFds[i]) != 1) {
          text += ", closed " +
                  std::to_string(std::count(closedFds.begin(), closedFds.end(), rulesetFds[i])) +
                  " times";
        }
      }
      text += "\n";
    }
    text += "restricted " + std::to_string(restrictions) + " times";
    if (after != EDOM) text += std::string(", errno left as ") + std::strerror(after);
    return text;
  });
}

// Every ABI asks for every right it knows, as the kernel's interface
// (include/uapi/linux/landlock.h) numbers them, in the attributes' size that
// it knows; a kernel that refuses it gets the file system rights of its ABI
// alone, then those of ABI 1, and the most it takes is what the process is
// restricted to.
TEST(ConfineTest, EachAbiAsksForItsRightsAndNarrowsWhatTheKernelRefuses) {
  // The rulesets in the order they are asked for, while the kernel refuses
  // them: every right of the ABI, its file system rights alone, those of
  // ABI 1, each asked once. File system rights: bits 0 to 12 (ABI 1), 13
  // refer (ABI 2), 14 truncate (ABI 3), 15 ioctl on devices (ABI 5);
  // network: bind and connect TCP (ABI 4); scoped: abstract Unix sockets
  // and signals (ABI 6). The attributes are 8 bytes up to ABI 3, 16 with
  // the network rights, 24 with the scopes.
  const Asked abi1{8, 0x1fff, 0, 0};
  struct AbiCase {
    int abi;
    std::vector<Asked> narrowing;
  };
  const AbiCase abis[] = {
      {1, {abi1}},
      {2, {{8, 0x3fff, 0, 0}, abi1}},
      {3, {{8, 0x7fff, 0, 0}, abi1}},
      {4, {{16, 0x7fff, 0x3, 0}, {8, 0x7fff, 0, 0}, abi1}},
      {5, {{16, 0xffff, 0x3, 0}, {8, 0xffff, 0, 0}, abi1}},
      {6, {{24, 0xffff, 0x3, 0x3}, {8, 0xffff, 0, 0}, abi1}},
      {7, {{24, 0xffff, 0x3, 0x3}, {8, 0xffff, 0, 0}, abi1}},  // only logging is new
      {8, {{24, 0xffff, 0x3, 0x3}, {8, 0xffff, 0, 0}, abi1}},  // newer: all that 7 has
  };
  struct Kernel {
    const char* name;
    int (*refusal)(const Asked&);
  };
  const Kernel kernels[] = {
      {"takes every right", [](const Asked&) { return 0; }},
      {"was built without INET", [](const Asked& a) { return a.net != 0 ? EAFNOSUPPORT : 0; }},
      {"refuses every right past ABI 1's",
       [](const Asked& a) { return a.size > 8                 ? E2BIG
                                   : (a.fs & ~0x1fffULL) != 0 ? EINVAL
                                                              : 0; }},
      {"refuses every ruleset", [](const Asked&) { return ENOMEM; }},
  };
  for (const AbiCase& c : abis) {
    for (const Kernel& k : kernels) {
      SCOPED_TRACE("ABI " + std::to_string(c.abi) + ", a kernel that " + k.name);
      std::string expected;
      int restricted = 0;
      for (const Asked& a : c.narrowing) {
        expected += describe(a);
        if (int refused = k.refusal(a); refused != 0) {
          expected += std::string(" refused (") + std::strerror(refused) + ")\n";
        } else {
          expected += " made, restricted\n";
          restricted = 1;
          break;
        }
      }
      expected += "restricted " + std::to_string(restricted) + " times";
      fakeAbi = c.abi;
      fakeRefusal = k.refusal;
      EXPECT_EQ(confineUnderFakeKernel(), expected);
    }
  }
}

// On this kernel, refusing what some kernels refuse: the process is still
// confined as far as the rest goes, and the check prints what it always
// does. A kernel built without INET refuses the network rights; one that
// knows only ABI 1's rights refuses every other.
int (*refusalOnThisKernel)(const void* attr, size_t size) = nullptr;

TEST(ConfineTest, AKernelThatRefusesSomeRightsStillGetsTheRest) {
  BOOKCHECK_SKIP_IF("landlock", whyNoLandlock());
  int abi = landlockAbi();
  World world;
  struct Case {
    const char* name;
    int (*refusal)(const void* attr, size_t size);
    std::string probes;
  };
  const Case cases[] = {
      {"the network rights refused",
       [](const void* attr, size_t size) {
         std::uint64_t words[2] = {};
         std::memcpy(words, attr, std::min(size, sizeof words));
         return size > 8 && words[1] != 0 ? EAFNOSUPPORT : 0;
       },
       abi >= 4 ? expectedProbes(0, abi) : expectedProbes(abi)},
      {"every right past ABI 1's refused",
       [](const void* attr, size_t size) {
         std::uint64_t fs = 0;
         std::memcpy(&fs, attr, sizeof fs);
         return size > 8 ? E2BIG : (fs & ~0x1fffULL) != 0 ? EINVAL : 0;
       },
       expectedProbes(0, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    refusalOnThisKernel = c.refusal;
    ChildRun run = runInChild(world.outside, Target::kFiles, ReadWay::kAuto, Confine::kYes, [] {
      systemCreate = posixCalls.landlockCreateRuleset;
      posixCalls.landlockCreateRuleset = [](const void* attr, size_t size, unsigned flags) {
        if (attr == nullptr) return systemCreate(attr, size, flags);
        int refused = refusalOnThisKernel(attr, size);
        return refused != 0 ? failWith(refused) : systemCreate(attr, size, flags);
      };
    });
    EXPECT_EQ(run.out, exampleOut());
    EXPECT_EQ(run.err, exampleErr());
    EXPECT_EQ(run.status, kExitBadSlots);
    EXPECT_EQ(run.probes, c.probes);
  }
  EXPECT_FALSE(fs::exists(world.dir.path / "made.txt"));
}

}  // namespace
}  // namespace bookcheck
