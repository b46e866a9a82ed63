// The standard streams on POSIX systems.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "check/output.h"

namespace bookcheck {

const std::string_view kLineEnd = "\n";

void writeText(StdStream stream, std::string_view text) {
  int fd = stream == StdStream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A stream left non-blocking by whoever handed it over: wait until
      // it takes more rather than drop the rest.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace bookcheck
