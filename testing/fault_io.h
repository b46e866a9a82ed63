// A fault-injecting layer under bookcheck's I/O, for tests. Linked into a
// test program, it sits under every call that the reader and the standard
// streams make: the C library's file calls on POSIX systems
// (fault_io_posix.cc), the Windows functions on Windows
// (fault_io_windows.cc), and liburing's calls in a copy of the io_uring read
// queue built for tests (fault_uring.cc). It numbers the
// calls of each kind made while it is armed, from 1, and makes a chosen one,
// or every one from it on, go wrong in a chosen way. Disarmed, every call
// passes straight through. Calls from threads other than the one that armed
// it are neither counted nor faulted.
#ifndef BOOKCHECK_TESTING_FAULT_IO_H_
#define BOOKCHECK_TESTING_FAULT_IO_H_

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bookcheck {

// The kinds of calls, each numbered on its own.
enum class CallKind {
  kOpen,        // open
  kRead,        // read, pread, preadv2, and each read in flight as it completes
  kWrite,       // write
  kClose,       // close
  kSetup,       // setting up an io_uring queue
  kSubmit,      // handing queued reads to the kernel
  kWait,        // waiting for a completion
  kCompletion,  // each completion handed to the caller
};
inline constexpr int kCallKinds = 8;

enum class Fault {
  kReadEio,            // the read fails with EIO (Windows: ERROR_CRC)
  kReadEintr,          // the read is interrupted before it reads anything
  kReadEagain,         // the read would block
  kReadShort,          // the read returns half of what it could, no error
  kOpenWouldBlock,     // a non-blocking open refused, as a lease refuses it
  kCloseEio,           // the file is closed, but the close reports EIO
  kWriteEagain,        // the stream is full and non-blocking (Windows: 0
                       // bytes written, as a PIPE_NOWAIT pipe does)
  kWritePartial,       // the write takes half of the bytes
  kSetupEnosys,        // no io_uring in this kernel
  kSetupEperm,         // io_uring forbidden (a sandbox, a sysctl)
  kSubmitRefused,      // the submission is refused with EPERM
  kWaitFails,          // waiting fails with EBUSY
  kCompletionEintr,    // the read in flight completes with -EINTR
  kCompletionEagain,   // ... with -EAGAIN
  kCompletionEio,      // ... with -EIO
  kCompletionEinval,   // ... with -EINVAL (a kernel without the operation)
  kCompletionReorder,  // a later completion comes first
};

// The kind of call that "fault" is made on.
CallKind callKindOf(Fault fault);

// Whether "fault" can happen on this platform: Windows knows no interrupted
// or would-block reads, no non-blocking opens and no io_uring.
bool faultApplies(Fault fault);
const char* faultName(Fault fault);

struct FaultSpec {
  Fault fault;
  std::int64_t call = 1;    // the number of the first call that goes wrong
  bool persistent = false;  // and every call of its kind after it
};

// What the calls made while armed did.
struct FaultStats {
  std::int64_t calls[kCallKinds] = {};
  // Each descriptor that open returned, in order, with how often it was
  // closed since; and closes of descriptors that were not open.
  std::vector<std::pair<int, int>> opened;
  std::vector<int> strayCloses;
  // For each file offset, the reads there that returned bytes (positioned
  // reads and reads in flight alike).
  std::map<std::int64_t, int> readsAt;
  std::int64_t bytesRead = 0;  // by read, pread and preadv2
  std::int64_t advice = 0;     // posix_fadvise calls
  int mostInFlight = 0;        // the most reads in flight at one time
  int leftInFlight = 0;        // reads still in flight when their queue went

  std::int64_t count(CallKind kind) const { return calls[static_cast<int>(kind)]; }
  // "" when every descriptor opened was closed exactly once, else what was not.
  std::string descriptorProblems() const;
};

// Starts numbering calls, with "faults" to make (none: only count).
void armFaults(const std::vector<FaultSpec>& faults);

// Stops numbering and faulting; returns what the calls did.
FaultStats disarmFaults();

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_FAULT_IO_H_
