// The system calls that bookcheck makes on POSIX systems, as one table of
// function pointers. Every file and stream operation goes through it, so a
// test can put its own function in an entry (to fail a call on purpose,
// count calls, or skip a wait) and put the saved entry back afterwards.
// Nothing but tests ever changes it.
#ifndef BOOKCHECK_BOOK_SYSTEM_POSIX_H_
#define BOOKCHECK_BOOK_SYSTEM_POSIX_H_

#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>

// liburing's types, where it is used (async_read_uring.cc).
struct io_uring;
struct io_uring_cqe;
struct io_uring_probe;

namespace bookcheck {

struct PosixCalls {
  // open(2) for reading: never creates, so takes no mode.
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t size);
  ssize_t (*pread)(int fd, void* buf, size_t size, off_t offset);
  // preadv2(2); where the system has none, fails with ENOSYS.
  ssize_t (*preadv2)(int fd, const iovec* iov, int count, off_t offset, int flags);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstat)(int fd, struct stat* st);
  int (*fcntl)(int fd, int command, int arg);
  // posix_fadvise(2): returns an error number, not -1. On macOS, which has
  // none, it asks for the bytes with fcntl(F_RDADVISE); elsewhere without
  // it, returns ENOSYS.
  int (*fadvise)(int fd, off_t offset, off_t size, int advice);
  ssize_t (*write)(int fd, const void* buf, size_t size);
  // poll(2); with no descriptors, it is how the program sleeps.
  int (*poll)(pollfd* fds, nfds_t count, int timeoutMs);
  // clock_gettime(CLOCK_MONOTONIC), in nanoseconds: how long reads take.
  std::int64_t (*monotonicNow)();
  // clock_gettime(CLOCK_THREAD_CPUTIME_ID), in nanoseconds: how long the
  // calling thread has run; -1 where the system has no such clock.
  std::int64_t (*threadCpuNow)();
  // pthread_create(3) and pthread_join(3), for the reader's threads: each
  // returns an error number, not -1.
  int (*threadCreate)(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                      void* arg);
  int (*threadJoin)(pthread_t thread, void** result);
  // The processors the process may run on: sched_getaffinity(2) where the
  // system has it, else the processors online; at least 1.
  int (*processors)();

  // liburing's calls that enter the kernel, the one that looks for a
  // completion without waiting (0 with one, -EAGAIN without), and the one
  // that hands a completion back to the ring. Where bookcheck is built
  // without liburing, each fails with -ENOSYS (or does nothing).
  int (*uringQueueInit)(unsigned entries, io_uring* ring, unsigned flags);
  io_uring_probe* (*uringGetProbe)(io_uring* ring);
  void (*uringFreeProbe)(io_uring_probe* probe);
  int (*uringSubmit)(io_uring* ring);
  int (*uringWaitCqe)(io_uring* ring, io_uring_cqe** cqe);
  int (*uringPeekCqe)(io_uring* ring, io_uring_cqe** cqe);
  void (*uringCqeSeen)(io_uring* ring, io_uring_cqe* cqe);
  void (*uringQueueExit)(io_uring* ring);

  // Landlock (Linux 5.13 and newer), as its system calls take them:
  // landlock_create_ruleset(2) returns a descriptor, or with attr null, size
  // 0 and flags LANDLOCK_CREATE_RULESET_VERSION the kernel's ABI version;
  // landlock_restrict_self(2). Elsewhere, or on a kernel built without it,
  // each fails with ENOSYS; a kernel that has it turned off at boot says
  // EOPNOTSUPP.
  int (*landlockCreateRuleset)(const void* attr, size_t size, unsigned flags);
  int (*landlockRestrictSelf)(int rulesetFd, unsigned flags);
  // prctl(PR_SET_NO_NEW_PRIVS, 1): no exec can grant privileges from now on.
  // Fails with ENOSYS where the system has no such thing.
  int (*setNoNewPrivs)();
};

// The table in use; it starts out holding the system's own functions.
extern PosixCalls posixCalls;

// The flags of preadv2 that read only what is in memory, and of fadvise that
// asks for bytes to be fetched; 0 where the system has no such thing.
extern const int kReadNoWait;
extern const int kAdviseWillNeed;

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_SYSTEM_POSIX_H_
