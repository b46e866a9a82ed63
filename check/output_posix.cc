// The standard streams on POSIX systems, written through the table of
// system calls (book/system_posix.h).

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "book/retry.h"
#include "book/system_posix.h"
#include "check/output.h"

namespace bookcheck {

const std::string_view kLineEnd = "\n";

void writeText(StdStream stream, std::string_view text) {
  int fd = stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  RetryBudget retry;
  while (!text.empty()) {
    ssize_t n = posixCalls.write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      retry = {};
      continue;
    }
    int error = n < 0 ? errno : EAGAIN;  // nothing taken: as if full
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // A stream left non-blocking by whoever handed it over, and full: wait
      // for its reader, however slow, as a blocking write would. Only a
      // stream that still takes nothing once it says it will counts as
      // failing.
      pollfd p{fd, POLLOUT, 0};
      posixCalls.poll(&p, 1, -1);
    }
    if ((error == EINTR || error == EAGAIN || error == EWOULDBLOCK) &&
        retryAfterPause(retry, error == EINTR)) {
      continue;
    }
    return;  // closed, full device, no reader, or a failure that persists
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace bookcheck
