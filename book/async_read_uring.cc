// Reads in flight through Linux's io_uring (liburing). Every call that
// enters the kernel goes through the table of system calls
// (system_posix.h).

#include <liburing.h>

#include <cerrno>
#include <new>

#include "book/async_read.h"
#include "book/retry.h"
#include "book/system_posix.h"

namespace bookcheck {

struct AsyncReads {
  io_uring ring{};
  int fd = -1;
  unsigned depth = 0;
  unsigned queued = 0;    // prepared, not yet handed to the kernel
  unsigned inFlight = 0;  // handed to the kernel, not yet completed
  bool broken = false;    // the kernel refused a submission
};

namespace {

// Whether a failed io_uring call (its result "rc", minus an errno) may pass
// if tried again: a signal, a kernel short of memory, a full completion
// queue.
bool mayPass(int rc) { return rc == -EINTR || rc == -EAGAIN || rc == -EBUSY; }

// Whether a call that has failed with "rc" is to be tried again: it may
// pass, and "retry" allows another try, which it has waited for.
bool tryAgain(int rc, RetryBudget& retry) {
  return mayPass(rc) && retryAfterPause(retry, rc == -EINTR);
}

}  // namespace

AsyncReads* startAsyncReads(FileHandle file, int depth) {
  if (depth <= 0) return nullptr;
  auto* reads = new (std::nothrow) AsyncReads;
  if (reads == nullptr) return nullptr;
  RetryBudget retry;
  for (;;) {
    int rc = posixCalls.uringQueueInit(static_cast<unsigned>(depth), &reads->ring, 0);
    if (rc >= 0) break;
    if (!tryAgain(rc, retry)) {
      delete reads;  // ENOSYS, EPERM, ENOMEM: the caller reads another way
      return nullptr;
    }
  }
  // Plain reads came with Linux 5.6, as did asking which operations there
  // are: on 5.1 to 5.5 every queued read would fail with EINVAL.
  io_uring_probe* ops = posixCalls.uringGetProbe(&reads->ring);
  bool canRead = ops != nullptr && io_uring_opcode_supported(ops, IORING_OP_READ);
  if (ops != nullptr) posixCalls.uringFreeProbe(ops);
  if (!canRead) {
    posixCalls.uringQueueExit(&reads->ring);
    delete reads;
    return nullptr;
  }
  reads->fd = static_cast<int>(file);
  reads->depth = static_cast<unsigned>(depth);
  return reads;
}

bool queueRead(AsyncReads* reads, char* buf, int size, std::int64_t offset, std::uint64_t tag,
               bool willWait) {
  if (reads->broken || reads->queued + reads->inFlight >= reads->depth) return false;
  io_uring_sqe* sqe = io_uring_get_sqe(&reads->ring);
  if (sqe == nullptr) return false;
  io_uring_prep_read(sqe, reads->fd, buf, static_cast<unsigned>(size),
                     static_cast<std::uint64_t>(offset));
  io_uring_sqe_set_data64(sqe, tag);
  if (willWait) io_uring_sqe_set_flags(sqe, IOSQE_ASYNC);
  ++reads->queued;
  return true;
}

bool submitReads(AsyncReads* reads) {
  RetryBudget retry;
  while (reads->queued > 0 && !reads->broken) {
    int n = posixCalls.uringSubmit(&reads->ring);
    if (n > 0) {
      reads->queued -= static_cast<unsigned>(n);
      reads->inFlight += static_cast<unsigned>(n);
      retry = {};
    } else if (!tryAgain(n == 0 ? -EAGAIN : n, retry)) {
      // Refused, or busy for too long; none taken counts as busy.
      reads->broken = true;
    }
  }
  return !reads->broken;
}

bool waitRead(AsyncReads* reads, std::uint64_t* tag, std::int64_t* result) {
  io_uring_cqe* cqe = nullptr;
  if (reads->queued > 0 &&
      (reads->inFlight == 0 || posixCalls.uringPeekCqe(&reads->ring, &cqe) != 0)) {
    submitReads(reads);  // refused: those in flight are still waited for
  }
  if (reads->inFlight == 0) return false;
  RetryBudget retry;
  for (;;) {
    int rc = posixCalls.uringWaitCqe(&reads->ring, &cqe);
    if (rc == 0 && cqe != nullptr) break;
    if (!tryAgain(rc, retry)) return false;
  }
  *tag = io_uring_cqe_get_data64(cqe);
  *result = cqe->res;
  posixCalls.uringCqeSeen(&reads->ring, cqe);
  --reads->inFlight;
  return true;
}

bool stopAsyncReads(AsyncReads* reads) {
  if (reads == nullptr) return true;
  reads->queued = 0;  // never handed to the kernel: not made now either
  std::uint64_t tag;
  std::int64_t result;
  while (reads->inFlight > 0) {
    // A read that cannot be waited for may still complete: the ring stays
    // set up rather than be torn down under it.
    if (!waitRead(reads, &tag, &result)) return false;
  }
  posixCalls.uringQueueExit(&reads->ring);
  delete reads;
  return true;
}

}  // namespace bookcheck
