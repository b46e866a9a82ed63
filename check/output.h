// Writing text to the standard streams.

#ifndef BOOKCHECK_CHECK_OUTPUT_H_
#define BOOKCHECK_CHECK_OUTPUT_H_

#include <string_view>

namespace bookcheck {

// Writes all of "text" to file descriptor "fd" with as few writes as the
// descriptor allows, nothing held back. A failed write (closed descriptor,
// full device, pipe without a reader) is ignored: the caller goes on.
void writeText(int fd, std::string_view text);

}  // namespace bookcheck

#endif  // BOOKCHECK_CHECK_OUTPUT_H_
