// The wrapped liburing calls of fault_uring.h. This file calls liburing
// itself, so it sees none of that header's renaming macros.

#include <liburing.h>

#include <cerrno>
#include <deque>
#include <map>
#include <optional>

#include "testing/fault_io_state.h"

namespace bookcheck::fault_detail {

namespace {

// Completions taken from the kernel and not yet handed over, in the order
// in which they will be; the front one is handed over until it is seen.
struct Queue {
  std::deque<io_uring_cqe> taken;
  std::map<std::uint64_t, std::int64_t> offsetOf;  // by read tag
  int inKernel = 0;                                // submitted reads not yet taken from the kernel
  bool fronted = false;                            // the front one has been counted and faulted
};

Queue& queue() {
  static Queue q;
  return q;
}

// Takes one completion from the kernel into the queue.
int take(io_uring* ring) {
  io_uring_cqe* cqe = nullptr;
  int rc = io_uring_wait_cqe(ring, &cqe);
  if (rc < 0) return rc;
  queue().taken.push_back(*cqe);
  io_uring_cqe_seen(ring, cqe);
  --queue().inKernel;
  return 0;
}

}  // namespace

int queueInit(unsigned entries, io_uring* ring, unsigned flags) {
  queue() = {};
  if (counting()) {
    std::optional<Fault> fault = nextCall(CallKind::kSetup);
    if (fault == Fault::kSetupEnosys) return -ENOSYS;
    if (fault == Fault::kSetupEperm) return -EPERM;
  }
  return io_uring_queue_init(entries, ring, flags);
}

void prepRead(io_uring_sqe* sqe, int fd, void* buf, unsigned size, std::uint64_t offset) {
  io_uring_prep_read(sqe, fd, buf, size, offset);
}

void setData64(io_uring_sqe* sqe, std::uint64_t data) {
  io_uring_sqe_set_data64(sqe, data);
  queue().offsetOf[data] = static_cast<std::int64_t>(sqe->off);
}

int submit(io_uring* ring) {
  if (counting() && nextCall(CallKind::kSubmit) == Fault::kSubmitRefused) return -EPERM;
  int n = io_uring_submit(ring);
  if (n > 0) {
    queue().inKernel += n;
    if (counting() && queue().inKernel > stats().mostInFlight) {
      stats().mostInFlight = queue().inKernel;
    }
  }
  return n;
}

int waitCqe(io_uring* ring, io_uring_cqe** cqe) {
  Queue& q = queue();
  if (!counting()) {
    if (q.taken.empty()) {
      int rc = take(ring);
      if (rc < 0) return rc;
    }
    *cqe = &q.taken.front();
    return 0;
  }
  if (nextCall(CallKind::kWait) == Fault::kWaitFails) return -EBUSY;
  if (q.taken.empty()) {
    int rc = take(ring);
    if (rc < 0) return rc;
  }
  if (!q.fronted) {
    // Numbered once as a completion, and once as a read: a read in flight
    // meets the faults of plain reads too.
    q.fronted = true;
    std::optional<Fault> fault = nextCall(CallKind::kCompletion);
    if (fault == Fault::kCompletionReorder) {
      if (q.taken.size() < 2 && q.inKernel > 0) take(ring);
      if (q.taken.size() >= 2) std::swap(q.taken[0], q.taken[1]);
    }
    io_uring_cqe& front = q.taken.front();
    if (fault == Fault::kCompletionEintr) front.res = -EINTR;
    if (fault == Fault::kCompletionEagain) front.res = -EAGAIN;
    if (fault == Fault::kCompletionEio) front.res = -EIO;
    if (fault == Fault::kCompletionEinval) front.res = -EINVAL;
    std::optional<Fault> readFault = nextCall(CallKind::kRead);
    if (readFault == Fault::kReadEio) front.res = -EIO;
    if (readFault == Fault::kReadEintr) front.res = -EINTR;
    if (readFault == Fault::kReadEagain) front.res = -EAGAIN;
    if (readFault == Fault::kReadShort && front.res > 1) front.res /= 2;
    if (front.res > 0) ++stats().readsAt[q.offsetOf[front.user_data]];
  }
  *cqe = &q.taken.front();
  return 0;
}

void cqeSeen(io_uring*, io_uring_cqe*) {
  queue().taken.pop_front();
  queue().fronted = false;
}

void queueExit(io_uring* ring) {
  if (counting()) stats().leftInFlight += queue().inKernel;
  io_uring_queue_exit(ring);
  queue() = {};
}

}  // namespace bookcheck::fault_detail
