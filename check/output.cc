/*
 * Writes text to a descriptor, resuming after partial or interrupted writes.
 */
#include "check/output.h"

#include <unistd.h>

#include <cerrno>

namespace bookcheck {

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that takes 0 bytes also ends here, so the loop cannot spin.
      return;
    }
  }
}

}  // namespace bookcheck
