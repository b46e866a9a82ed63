// The standard streams on POSIX systems.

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
    } else {
      return;
    }
  }
}

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace bookcheck
