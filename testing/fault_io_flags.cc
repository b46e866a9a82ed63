// The open flags that the POSIX wrappers need (fault_io_posix.cc), from the
// system header that they must not see.

#include <fcntl.h>

namespace bookcheck::fault_detail {

// Flags with which open takes a mode.
extern const int kOpenCreates = O_CREAT;
#ifdef O_TMPFILE
extern const int kOpenTmpFile = O_TMPFILE;
#else
extern const int kOpenTmpFile = 0;
#endif
extern const int kOpenNonBlocking = O_NONBLOCK;

}  // namespace bookcheck::fault_detail
