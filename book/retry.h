// Retrying a system call that failed in a way that usually passes: a signal
// interrupted it (EINTR), or a resource was short for a moment (EAGAIN, a
// submission queue that is busy). Such a failure is tried again after a
// real wait, a bounded number of times; one that persists is then taken as
// the error it is.
#ifndef BOOKCHECK_BOOK_RETRY_H_
#define BOOKCHECK_BOOK_RETRY_H_

#include "book/file.h"

namespace bookcheck {

// Tries of one call in a row, the first included.
inline constexpr int kRetryTries = 10;
// The wait before the first retry, in milliseconds; it doubles before each
// later one: 2 + 4 + ... + 512 = 1,022 ms before a failure is taken as it is.
inline constexpr int kFirstRetryWaitMs = 2;

// The failures in a row of one call. Progress (bytes read or written)
// starts it afresh.
struct RetryBudget {
  int failures = 0;
};

// Notes a failure of the call that "budget" counts for. Returns false once
// the call has failed kRetryTries times in a row; otherwise waits (see
// pauseFor) and returns true, to try again.
inline bool retryAfterPause(RetryBudget& budget) {
  if (++budget.failures >= kRetryTries) return false;
  pauseFor(kFirstRetryWaitMs << (budget.failures - 1));
  return true;
}

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_RETRY_H_
