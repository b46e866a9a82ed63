// slow_fs [--delay-ms N | --delay-us N] [--in-flight N] [--congestion N]
//         BOOK MOUNTPOINT:
// a slow store for the benchmark, as a network file system or a bucket
// mounted through FUSE is. It serves the file BOOK (on the local disk, best
// kept in the page cache) as MOUNTPOINT/book.bin, read-only, through the
// page cache, and answers each read request N ms (or µs) after it came
// (2 ms by default), up to N requests at once (64 by default: the kernel's
// max_background and the server's threads), their waits overlapping; the
// kernel's congestion threshold is as high unless --congestion says
// otherwise. Each open of book.bin starts cold: the kernel drops the file's
// pages then (keep_cache off). It reports the size and blocks of BOOK, so a
// sparse book looks sparse through it.
// Linux (FUSE) only.
//
// It serves in the foreground until unmounted or until SIGINT, SIGTERM or
// SIGHUP, or until its parent goes, and unmounts before it ends. SIGUSR1
// makes it print, to standard error, what the kernel asked of it since the
// last SIGUSR1: the number of read requests, their sizes and how many were
// waiting at once. It prints the same once more when it ends.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/fuse_book.h"

namespace {

using bookcheck::kFuseBookPath;

// What the kernel asked for since the counts were last printed.
struct Counts {
  std::mutex lock;
  std::map<std::size_t, std::uint64_t> sizes;  // request size -> requests
  std::uint64_t requests = 0;
  std::uint64_t bytes = 0;
  std::uint64_t waitingSum = 0;  // requests waiting, summed at each arrival
  int maxWaiting = 0;
};

struct Store {
  int fd = -1;
  std::chrono::microseconds delay{2000};
  int inFlight = 64;
  int congestion = 64;
  std::atomic<int> waiting{0};
  Counts counts;
  // What the kernel and libfuse agreed on at mount.
  unsigned maxRead = 0;
  unsigned maxReadahead = 0;
  unsigned maxBackground = 0;
  unsigned congestionThreshold = 0;
};

Store& store() { return *static_cast<Store*>(fuse_get_context()->private_data); }

void* initOp(fuse_conn_info* conn, fuse_config* cfg) {
  Store& s = store();
  // Read-ahead and the reads of the page cache are background requests:
  // this many of them may wait at once. At the congestion threshold the
  // kernel drops read-ahead that nobody waits for yet (posix_fadvise's
  // WILLNEED among it), so by default it is as high.
  conn->max_background = static_cast<unsigned>(s.inFlight);
  conn->congestion_threshold = static_cast<unsigned>(s.congestion);
  cfg->kernel_cache = 0;
  cfg->auto_cache = 0;
  cfg->direct_io = 0;
  cfg->attr_timeout = 3600;
  cfg->entry_timeout = 3600;
  s.maxRead = conn->max_read;
  s.maxReadahead = conn->max_readahead;
  s.maxBackground = conn->max_background;
  s.congestionThreshold = conn->congestion_threshold;
  return &s;
}

int getattrOp(const char* path, struct stat* st, fuse_file_info*) {
  struct stat backing {};
  if (::fstat(store().fd, &backing) != 0) return -errno;
  if (int missing = bookcheck::statFuseBook(path, backing.st_size, st)) return missing;
  if (S_ISREG(st->st_mode)) {
    st->st_blocks = backing.st_blocks;  // a sparse book stays sparse
    st->st_mtim = backing.st_mtim;
    st->st_ctim = backing.st_ctim;
    st->st_atim = backing.st_atim;
  }
  return 0;
}

int openOp(const char* path, fuse_file_info* fi) {
  if (int refused = bookcheck::openFuseBook(path, fi)) return refused;
  fi->direct_io = 0;   // through the page cache, as a network file system reads
  fi->keep_cache = 0;  // the kernel drops the file's pages at each open
  return 0;
}

int readOp(const char* path, char* buf, std::size_t size, off_t offset, fuse_file_info*) {
  auto arrived = std::chrono::steady_clock::now();
  if (std::strcmp(path, kFuseBookPath) != 0) return -ENOENT;
  Store& s = store();
  int waiting = s.waiting.fetch_add(1) + 1;
  {
    std::lock_guard<std::mutex> hold(s.counts.lock);
    ++s.counts.requests;
    ++s.counts.sizes[size];
    s.counts.waitingSum += static_cast<std::uint64_t>(waiting);
    s.counts.maxWaiting = std::max(s.counts.maxWaiting, waiting);
  }
  // The backing file answers from memory; the store's answer waits. A
  // regular file's pread returns less only at its end; holes read as zeros.
  std::size_t done = 0;
  int error = 0;
  for (int tries = 0; done < size && tries < 100; ++tries) {
    ssize_t got = ::pread(s.fd, buf + done, size - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error = errno;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  std::this_thread::sleep_until(arrived + s.delay);
  s.waiting.fetch_sub(1);
  if (error != 0 && done == 0) return -error;
  std::lock_guard<std::mutex> hold(s.counts.lock);
  s.counts.bytes += done;
  return static_cast<int>(done);
}

// Prints the counts since the last print, and starts them again.
void printCounts(Store& s, const char* when) {
  std::lock_guard<std::mutex> hold(s.counts.lock);
  Counts& c = s.counts;
  std::vector<std::pair<std::uint64_t, std::size_t>> common;
  for (const auto& [size, n] : c.sizes) common.push_back({n, size});
  std::sort(common.rbegin(), common.rend());
  std::string sizes;
  for (std::size_t i = 0; i < common.size() && i < 4; ++i) {
    sizes += (i ? ", " : "") + std::to_string(common[i].second / 1024) + " KiB x" +
             std::to_string(common[i].first);
  }
  if (common.size() > 4) sizes += ", ...";
  std::fprintf(
      stderr,
      "slow_fs %s: %llu read requests, %llu bytes (%s); waiting at once: at most %d, "
      "on average %.1f\n",
      when, static_cast<unsigned long long>(c.requests), static_cast<unsigned long long>(c.bytes),
      sizes.empty() ? "none" : sizes.c_str(), c.maxWaiting,
      c.requests ? static_cast<double>(c.waitingSum) / static_cast<double>(c.requests) : 0.0);
  std::fflush(stderr);
  c.sizes.clear();
  c.requests = c.bytes = c.waitingSum = 0;
  c.maxWaiting = 0;
}

bool parseCount(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: slow_fs [--delay-ms N | --delay-us N] [--in-flight N] [--congestion N] BOOK "
               "MOUNTPOINT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Store s;
  int delayUs = 2000;
  int congestion = 0;
  int arg = 1;
  for (; arg + 1 < argc && std::strncmp(argv[arg], "--", 2) == 0; arg += 2) {
    if (std::strcmp(argv[arg], "--delay-ms") == 0) {
      int ms = 0;
      if (!parseCount(argv[arg + 1], 0, 10000, &ms)) return usage();
      delayUs = ms * 1000;
    } else if (std::strcmp(argv[arg], "--delay-us") == 0) {
      if (!parseCount(argv[arg + 1], 0, 10000000, &delayUs)) return usage();
    } else if (std::strcmp(argv[arg], "--in-flight") == 0) {
      if (!parseCount(argv[arg + 1], 1, 1024, &s.inFlight)) return usage();
    } else if (std::strcmp(argv[arg], "--congestion") == 0) {
      if (!parseCount(argv[arg + 1], 1, 1024, &congestion)) return usage();
    } else {
      return usage();
    }
  }
  if (argc - arg != 2) return usage();
  s.delay = std::chrono::microseconds(delayUs);
  s.congestion = congestion > 0 ? congestion : s.inFlight;
  s.fd = ::open(argv[arg], O_RDONLY | O_CLOEXEC);
  if (s.fd < 0) {
    std::perror(argv[arg]);
    return 1;
  }
  const char* mountPoint = argv[arg + 1];

  // SIGUSR1 is taken by a thread of its own; every thread libfuse starts
  // inherits the mask. SIGTERM waits until libfuse's handler can take it,
  // once mounted: a server killed before that would leave its mount behind.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t blocked = usr1;
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // Whoever started it going, however it goes, ends it too.
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  fuse_operations ops{};
  ops.init = initOp;
  ops.getattr = getattrOp;
  ops.open = openOp;
  ops.read = readOp;
  ops.readdir = bookcheck::listFuseBook;
  char name[] = "slow_fs";
  char dashO[] = "-o";
  char options[] = "ro,fsname=slow_fs";
  char* fuseArgv[] = {name, dashO, options, nullptr};
  fuse_args args = FUSE_ARGS_INIT(3, fuseArgv);
  fuse* f = fuse_new(&args, &ops, sizeof ops, &s);
  if (f == nullptr || fuse_mount(f, mountPoint) != 0) {
    std::fprintf(stderr, "slow_fs: cannot mount %s\n", mountPoint);
    if (f != nullptr) fuse_destroy(f);
    return 1;
  }
  fuse_session* session = fuse_get_session(f);
  fuse_set_signal_handlers(session);

  std::atomic<bool> stopping{false};
  std::thread reporter([&s, &stopping, &usr1] {
    // Ends when told to stop: one wakeup a signal.
    for (;;) {
      int sig = 0;
      if (::sigwait(&usr1, &sig) != 0 || stopping.load()) return;
      printCounts(s, "since last asked");
    }
  });

  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, SIGTERM);
  sigaddset(&unblock, SIGINT);
  sigaddset(&unblock, SIGHUP);
  ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  // The parent may have gone before PR_SET_PDEATHSIG was set.
  if (::getppid() != parent) ::kill(::getpid(), SIGTERM);

  // Enough threads that every request the kernel lets wait can wait in one,
  // and more for the requests that are not reads; none is let go when idle.
  fuse_loop_config* config = fuse_loop_cfg_create();
  unsigned threads = static_cast<unsigned>(s.inFlight) + 16;
  fuse_loop_cfg_set_max_threads(config, threads);
  fuse_loop_cfg_set_idle_threads(config, threads);
  int served = fuse_loop_mt(f, config);  // a signal number, or -errno
  fuse_loop_cfg_destroy(config);

  stopping.store(true);
  ::pthread_kill(reporter.native_handle(), SIGUSR1);
  reporter.join();
  fuse_remove_signal_handlers(session);
  fuse_unmount(f);
  fuse_destroy(f);
  std::fprintf(stderr,
               "slow_fs: unmounted; max_read %u, max_readahead %u KiB, max_background %u, "
               "congestion_threshold %u\n",
               s.maxRead, s.maxReadahead / 1024, s.maxBackground, s.congestionThreshold);
  printCounts(s, "since last asked, at the end");
  ::close(s.fd);
  return served < 0 ? 1 : 0;  // a signal that ends the loop is how it is meant to end
}
