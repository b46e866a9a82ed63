// liburing's calls as the io_uring read queue makes them, wrapped by the
// fault-injecting layer (fault_io.h). A copy of book/async_read_uring.cc
// built for tests includes this header first (-include), so that its calls
// go through these; they call liburing in turn.
#ifndef BOOKCHECK_TESTING_FAULT_URING_H_
#define BOOKCHECK_TESTING_FAULT_URING_H_

#include <liburing.h>

#include <cstdint>

namespace bookcheck::fault_detail {

int queueInit(unsigned entries, io_uring* ring, unsigned flags);
void prepRead(io_uring_sqe* sqe, int fd, void* buf, unsigned size, std::uint64_t offset);
void setData64(io_uring_sqe* sqe, std::uint64_t data);
int submit(io_uring* ring);
int waitCqe(io_uring* ring, io_uring_cqe** cqe);
void cqeSeen(io_uring* ring, io_uring_cqe* cqe);
void queueExit(io_uring* ring);

}  // namespace bookcheck::fault_detail

#define io_uring_queue_init ::bookcheck::fault_detail::queueInit
#define io_uring_prep_read ::bookcheck::fault_detail::prepRead
#define io_uring_sqe_set_data64 ::bookcheck::fault_detail::setData64
#define io_uring_submit ::bookcheck::fault_detail::submit
#define io_uring_wait_cqe ::bookcheck::fault_detail::waitCqe
#define io_uring_cqe_seen ::bookcheck::fault_detail::cqeSeen
#define io_uring_queue_exit ::bookcheck::fault_detail::queueExit

#endif  // BOOKCHECK_TESTING_FAULT_URING_H_
