#include "testing/faulty_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "testing/fuse_book.h"

namespace bookcheck {

namespace {

struct Content {
  std::string bytes;
  std::int64_t size = 0;
  std::vector<BadRange> bad;
  bool streamOnly = false;
};

Content& content() { return *static_cast<Content*>(fuse_get_context()->private_data); }

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
  return statFuseBook(path, content().size, st);
}

int openOp(const char* path, fuse_file_info* fi) {
  if (int refused = openFuseBook(path, fi)) return refused;
  fi->direct_io = 1;  // every read reaches read() as the reader asked for it
  fi->nonseekable = content().streamOnly ? 1 : 0;
  return 0;
}

int readOp(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
  if (std::strcmp(path, kFuseBookPath) != 0) return -ENOENT;
  const Content& c = content();
  if (offset >= c.size) return 0;
  std::int64_t end = std::min<std::int64_t>(offset + static_cast<std::int64_t>(size), c.size);
  for (const BadRange& bad : c.bad) {
    if (bad.begin < end && bad.end > offset) {
      if (bad.begin <= offset) return -bad.error;
      end = bad.begin;  // the bytes before the bad range come back
    }
  }
  auto have = static_cast<std::int64_t>(c.bytes.size());
  for (std::int64_t at = offset; at < end; ++at) {
    buf[at - offset] = at < have ? c.bytes[static_cast<std::size_t>(at)] : '\0';
  }
  return static_cast<int>(end - offset);
}

// The child's life: mount, say so on "ready", serve until unmounted or
// told to stop (SIGTERM, SIGINT, SIGHUP), then unmount: through fusermount3
// when not root, where only the server's own unmount can undo the mount.
// It stops when its parent goes, however that goes, and then also removes
// the mount point, which nobody else will.
[[noreturn]] void serve(Content content, const std::filesystem::path& dir, int ready,
                        pid_t parent) {
  // SIGTERM waits until libfuse's handler can take it, once mounted: a
  // server it killed before that would leave its mount behind.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(1);
  // Hold none of the test's own streams, which whoever runs it waits on.
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    ::dup2(devNull, STDERR_FILENO);
  }
  fuse_operations ops{};
  ops.getattr = getattrOp;
  ops.open = openOp;
  ops.read = readOp;
  ops.readdir = listFuseBook;
  char name[] = "faultyfs";
  char* argv[] = {name, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, &content);
  char status = f != nullptr && fuse_mount(f, dir.c_str()) == 0 ? 'y' : 'n';
  ::signal(SIGPIPE, SIG_IGN);  // a parent gone already must not end it here
  bool told = ::write(ready, &status, 1) == 1;
  if (status != 'y') ::_exit(1);
  ::close(ready);
  if (!told) ::kill(::getpid(), SIGTERM);  // nobody to serve: unmount at once
  fuse_session* session = fuse_get_session(f);
  fuse_set_signal_handlers(session);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);
  fuse_loop(f);
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  if (::getppid() != parent) ::rmdir(dir.c_str());
  ::_exit(0);
}

}  // namespace

std::unique_ptr<FaultyFs> mountFaultyFs(std::string bytes, std::int64_t size,
                                        std::vector<BadRange> bad, std::string* why,
                                        bool streamOnly) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    *why = "no usable /dev/fuse: " + std::string(std::strerror(errno));
    return nullptr;
  }
  auto fs = std::make_unique<FaultyFs>();
  int ready[2];
  if (fs->mountPoint.path.empty() || ::pipe(ready) != 0) {
    *why = "no scratch folder or pipe";
    return nullptr;
  }
  ::fcntl(ready[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    serve({std::move(bytes), size, std::move(bad), streamOnly}, fs->mountPoint.path, ready[1],
          parent);
  }
  ::close(ready[1]);
  char status = 'n';
  bool mounted = pid > 0 && ::read(ready[0], &status, 1) == 1 && status == 'y';
  ::close(ready[0]);
  fs->server = pid;
  if (!mounted) {
    *why = "cannot mount a FUSE file system here";
    return nullptr;  // the destructor reaps the child
  }
  return fs;
}

FaultyFs::~FaultyFs() {
  if (server <= 0) return;
  ::kill(server, SIGTERM);  // the server unmounts and ends
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(server, nullptr, WNOHANG) == server) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::umount2(mountPoint.path.c_str(), MNT_DETACH);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
}

}  // namespace bookcheck
