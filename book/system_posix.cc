// The table of system calls on POSIX systems (system_posix.h), filled with
// the system's own functions. Where a call is missing on some system, its
// entry is a stand-in that fails the way a kernel without it would.

#include "book/system_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#if BOOKCHECK_HAVE_LIBURING
#include <liburing.h>
#endif

#ifdef __linux__
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace bookcheck {

namespace {

// open takes a variable argument list, so this wrapper gives the table a function of fixed type.
// No mode is passed, so "flags" must not hold O_CREAT, which makes open read a third argument.
int openFile(const char* path, int flags) { return ::open(path, flags); }

// Takes only commands whose argument is an int or is ignored; one that needs a pointer cannot go
// through this entry.
int fcntlCall(int fd, int command, int arg) { return ::fcntl(fd, command, arg); }

std::int64_t monotonicNowCall() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The seconds are widened to 64 bits before the multiplication, so that a 32-bit time_t cannot
  // overflow it: 3 s and 5 ns give 3,000,000,005.
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// Counts the CPU time of the calling thread alone, so a difference means something only between
// two calls on the same thread. A result of -1 means that there is no such clock or that reading
// it failed.
std::int64_t threadCpuNowCall() {
#ifdef CLOCK_THREAD_CPUTIME_ID
  timespec now{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return -1;
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
#else
  return -1;
#endif
}

#ifdef RWF_NOWAIT  // Linux
ssize_t preadv2Call(int fd, const iovec* iov, int count, off_t offset, int flags) {
  return ::preadv2(fd, iov, count, offset, flags);
}
#else
ssize_t preadv2Call(int, const iovec*, int, off_t, int) {
  errno = ENOSYS;
  return -1;
}
#endif

#if defined(POSIX_FADV_WILLNEED)
// posix_fadvise returns the error number itself and does not report through errno; the other two
// variants keep to that, with 0 for success.
int fadviseCall(int fd, off_t offset, off_t size, int advice) {
  return ::posix_fadvise(fd, offset, size, advice);
}
#elif defined(F_RDADVISE)  // macOS: the same advice, given through fcntl
int fadviseCall(int fd, off_t offset, off_t size, int) {
  // The count in radvisory is an int, so "size" has to fit in one.
  radvisory advice{offset, static_cast<int>(size)};
  return ::fcntl(fd, F_RDADVISE, &advice) == -1 ? errno : 0;
}
#else
int fadviseCall(int, off_t, off_t, int) { return ENOSYS; }
#endif

int processorsCall() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  // Asks for the processors this thread may run on, which can be fewer than are online. The call
  // fails where the kernel's mask is larger than cpu_set_t, and the count of those online then
  // serves.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
  }
#endif
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  // Keeps the result between 1 and 65,536: a sysconf that fails with -1 gives 1, and 8 online give
  // 8.
  return online > 0 ? static_cast<int>(std::min<long>(online, 1 << 16)) : 1;
}

#if BOOKCHECK_HAVE_LIBURING
int uringQueueInit(unsigned entries, io_uring* ring, unsigned flags) {
  return ::io_uring_queue_init(entries, ring, flags);
}
// The probe is allocated by liburing and must go back through uringFreeProbe; null means that none
// could be had.
io_uring_probe* uringGetProbe(io_uring* ring) { return ::io_uring_get_probe_ring(ring); }
void uringFreeProbe(io_uring_probe* probe) { ::io_uring_free_probe(probe); }
int uringSubmit(io_uring* ring) { return ::io_uring_submit(ring); }
int uringWaitCqe(io_uring* ring, io_uring_cqe** cqe) { return ::io_uring_wait_cqe(ring, cqe); }
// Unlike uringWaitCqe this does not block: with no completion ready it returns -EAGAIN.
int uringPeekCqe(io_uring* ring, io_uring_cqe** cqe) { return ::io_uring_peek_cqe(ring, cqe); }
// Hands the entry's slot back to the kernel, so whatever is needed from "cqe" must be read before
// this call.
void uringCqeSeen(io_uring* ring, io_uring_cqe* cqe) { ::io_uring_cqe_seen(ring, cqe); }
void uringQueueExit(io_uring* ring) { ::io_uring_queue_exit(ring); }
#else
// liburing reports failure as a negative error number in the result, so these return -ENOSYS and
// leave errno alone.
int uringQueueInit(unsigned, io_uring*, unsigned) { return -ENOSYS; }
io_uring_probe* uringGetProbe(io_uring*) { return nullptr; }
void uringFreeProbe(io_uring_probe*) {}
int uringSubmit(io_uring*) { return -ENOSYS; }
int uringWaitCqe(io_uring*, io_uring_cqe**) { return -ENOSYS; }
int uringPeekCqe(io_uring*, io_uring_cqe**) { return -ENOSYS; }
void uringCqeSeen(io_uring*, io_uring_cqe*) {}
void uringQueueExit(io_uring*) {}
#endif

#ifdef __linux__
// Landlock's calls have the same numbers on every architecture; C libraries
// older than the kernel have no names for them.
#ifdef SYS_landlock_create_ruleset
constexpr long kLandlockCreateRuleset = SYS_landlock_create_ruleset;
constexpr long kLandlockRestrictSelf = SYS_landlock_restrict_self;
#else
constexpr long kLandlockCreateRuleset = 444;
constexpr long kLandlockRestrictSelf = 446;
#endif
int landlockCreateRuleset(const void* attr, size_t size, unsigned flags) {
  return static_cast<int>(::syscall(kLandlockCreateRuleset, attr, size, flags));
}
// The kernel refuses this with EPERM unless the thread has set no_new_privs or holds
// CAP_SYS_ADMIN, so setNoNewPrivs comes first.
int landlockRestrictSelf(int rulesetFd, unsigned flags) {
  return static_cast<int>(::syscall(kLandlockRestrictSelf, rulesetFd, flags));
}
// The kernel reads each argument as a long and rejects nonzero unused ones, hence the explicit
// zeros and the L suffixes. Once set, the flag cannot be cleared.
int setNoNewPrivs() { return ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L); }
#else
int landlockCreateRuleset(const void*, size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
int landlockRestrictSelf(int, unsigned) {
  errno = ENOSYS;
  return -1;
}
int setNoNewPrivs() {
  errno = ENOSYS;
  return -1;
}
#endif

}  // namespace

// Failures come in three forms: -1 with errno set (such as open and read), a returned error number
// (fadvise, threadCreate, threadJoin), and a negative error number (uringSubmit and its like). A
// replacement entry must keep the form of the one it replaces.
PosixCalls posixCalls = {
    .open = openFile,
    .close = ::close,
    .read = ::read,
    .pread = ::pread,
    .preadv2 = preadv2Call,
    .lseek = ::lseek,
    .fstat = ::fstat,
    .fcntl = fcntlCall,
    .fadvise = fadviseCall,
    .write = ::write,
    .poll = ::poll,
    .monotonicNow = monotonicNowCall,
    .threadCpuNow = threadCpuNowCall,
    .threadCreate = ::pthread_create,
    .threadJoin = ::pthread_join,
    .processors = processorsCall,
    .uringQueueInit = uringQueueInit,
    .uringGetProbe = uringGetProbe,
    .uringFreeProbe = uringFreeProbe,
    .uringSubmit = uringSubmit,
    .uringWaitCqe = uringWaitCqe,
    .uringPeekCqe = uringPeekCqe,
    .uringCqeSeen = uringCqeSeen,
    .uringQueueExit = uringQueueExit,
    .landlockCreateRuleset = landlockCreateRuleset,
    .landlockRestrictSelf = landlockRestrictSelf,
    .setNoNewPrivs = setNoNewPrivs,
};

#ifdef RWF_NOWAIT
const int kReadNoWait = RWF_NOWAIT;
#else
// Adds no flag; the preadv2 entry compiled along with it fails whatever the flags.
const int kReadNoWait = 0;
#endif
#if defined(POSIX_FADV_WILLNEED)
const int kAdviseWillNeed = POSIX_FADV_WILLNEED;
#elif defined(F_RDADVISE)
const int kAdviseWillNeed = 1;  // the one advice that the fadvise entry gives
#else
const int kAdviseWillNeed = 0;
#endif
}  // namespace bookcheck
