// Retrying a system call that failed in a way that usually passes: a signal
// interrupted it (EINTR), or a resource was short for a moment (EAGAIN, a
// submission queue that is busy). Such a failure is tried again after a
// real wait, a bounded number of times; one that persists is then taken as
// the error it is.
#ifndef BOOKCHECK_BOOK_RETRY_H_
#define BOOKCHECK_BOOK_RETRY_H_

#include "book/file.h"

namespace bookcheck {

// Tries of one call that fail the same way (interrupted, or short of a
// resource) since it last made progress, the first included.
inline constexpr int kRetryTries = 10;
// The wait before the first retry, in milliseconds; it doubles before each
// later one: 2 + 4 + ... + 512 = 1,022 ms before a failure is taken as it is.
inline constexpr int kFirstRetryWaitMs = 2;

// The failures of one call since it last made progress (bytes read or
// written), which starts it afresh. Interruptions and shortages are counted
// apart: a signal that comes now and then while a file system keeps saying
// EAGAIN neither cuts the wait short nor becomes the error reported, and
// the other way round. A call is thus tried at most 2 * kRetryTries - 1
// times, over at most twice the time above.
struct RetryBudget {
  int interrupted = 0;
  int shortages = 0;
};

// Notes a failure of the call that "budget" counts for: a signal
// ("interrupted") or a shortage. Returns false once the call has failed
// that way kRetryTries times; otherwise waits (see pauseFor) and returns
// true, to try again.
inline bool retryAfterPause(RetryBudget& budget, bool interrupted) {
  int& failures = interrupted ? budget.interrupted : budget.shortages;
  if (++failures >= kRetryTries) return false;
  pauseFor(kFirstRetryWaitMs << (failures - 1));
  return true;
}

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_RETRY_H_
