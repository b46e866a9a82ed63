// Confinement where bookcheck has none yet (macOS, the BSDs): nothing is
// given up. A port would call, once the book is open, pledge("stdio") and
// unveil(NULL, NULL) on OpenBSD, or cap_enter() after cap_rights_limit()
// on the book (CAP_READ, CAP_SEEK, CAP_FSTAT, CAP_EVENT) and the standard
// streams (CAP_WRITE, CAP_FSTAT, CAP_EVENT) on FreeBSD; macOS's sandbox
// has no public interface that a program may apply to itself.

#include "check/confine.h"

namespace bookcheck {

void confineProcess() {}

}  // namespace bookcheck
