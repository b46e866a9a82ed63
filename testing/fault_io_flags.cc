// The open flags that the POSIX wrappers need (fault_io_posix.cc), from the
// system header that they must not see.

#include <fcntl.h>

namespace bookcheck::fault_detail {

extern const int kOpenCreates = O_CREAT;
extern const int kOpenNonBlocking = O_NONBLOCK;

}  // namespace bookcheck::fault_detail
