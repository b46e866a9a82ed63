// Faults injected under bookcheck's I/O, for tests. Armed, it puts its own
// functions into the program's table of system calls (book/system_posix.h,
// book/system_windows.h), each of which calls the saved entry in turn; the
// test program's own I/O (GoogleTest, helper threads) does not go through
// the table and is never touched. It numbers the calls of each kind made
// while it is armed, from 1, and makes chosen ones go wrong in chosen ways;
// it can also make every read that touches a byte range of the book fail,
// as a bad sector or a misbehaving file system would. What the program
// writes to its standard streams while it is armed is caught, not written.
// Pauses between retries are counted, not waited for. Disarmed, the table
// holds the system's own functions again.
#ifndef BOOKCHECK_TESTING_FAULT_IO_H_
#define BOOKCHECK_TESTING_FAULT_IO_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "book/book_file.h"

namespace bookcheck {

// The kinds of calls, each numbered on its own.
enum class CallKind {
  kOpen,        // open
  kRead,        // read, pread, preadv2, and each read in flight as it completes
  kSeek,        // lseek (a seek, or a question for the position)
  kStat,        // fstat
  kWrite,       // write
  kClose,       // close
  kSetup,       // setting up an io_uring queue
  kSubmit,      // handing queued reads to the kernel
  kWait,        // waiting for a completion
  kCompletion,  // each completion handed to the caller
};
inline constexpr int kCallKinds = 10;

enum class Fault {
  kReadEio,            // the read fails with EIO (Windows: ERROR_CRC)
  kReadEintr,          // the read is interrupted before it reads anything
  kReadEagain,         // the read would block
  kReadShort,          // the read returns half of what it could, no error
  kGrow,               // before the read, the book grows by kResizeStep bytes
  kShrink,             // before the read, the book loses its last kResizeStep bytes
  kOpenWouldBlock,     // a non-blocking open refused, as a lease refuses it
  kOpenEintr,          // the open is interrupted
  kNotSeekable,        // the file opens as a stream only: its seeks and
                       // positioned reads fail with ESPIPE
  kSeekEintr,          // lseek is interrupted
  kStatEintr,          // fstat is interrupted
  kCloseEio,           // the file is closed, but the close reports EIO
  kCloseEintr,         // ... reports EINTR
  kWriteEintr,         // the write is interrupted before it writes anything
  kWriteEagain,        // the stream is full and non-blocking (Windows: 0
                       // bytes written, as a PIPE_NOWAIT pipe does)
  kWritePartial,       // the write takes half of the bytes
  kSetupEnosys,        // no io_uring in this kernel
  kSetupEperm,         // io_uring forbidden (a sandbox, a sysctl)
  kSetupEintr,         // setting up is interrupted
  kSetupEagain,        // ... short of memory for a moment
  kSubmitRefused,      // the submission is refused with EPERM
  kSubmitEintr,        // the submission is interrupted
  kSubmitEagain,       // ... short of memory for a moment
  kWaitFails,          // waiting fails with EINVAL
  kWaitEintr,          // waiting is interrupted
  kCompletionEintr,    // the read in flight completes with -EINTR
  kCompletionEagain,   // ... with -EAGAIN
  kCompletionEio,      // ... with -EIO
  kCompletionEinval,   // ... with -EINVAL (a kernel without the operation)
  kCompletionReorder,  // a later completion comes first
  kWriteNoReader,      // the stream is a pipe whose reader has gone (EPIPE;
                       // Windows: ERROR_NO_DATA)
};
inline constexpr int kFaultKinds = 31;

// How far kGrow and kShrink move the end of the book.
inline constexpr std::int64_t kResizeStep = 64 * 1024;

// The kind of call that "fault" is made on.
CallKind callKindOf(Fault fault);

// Whether "fault" can happen on this platform: Windows knows no interrupted
// or would-block calls, no non-blocking opens and no io_uring.
bool faultApplies(Fault fault);
const char* faultName(Fault fault);

// "count" calls in a row, from call number "call" on, fail with "fault".
inline constexpr std::int64_t kEveryCall = INT64_MAX;
struct FaultSpec {
  Fault fault;
  std::int64_t call = 1;
  std::int64_t count = 1;  // kEveryCall: this call and every later one
};

// Reads of the book that touch bytes "begin" to "end" (excluded) go wrong,
// as reads from a disk with a bad sector do: one that starts inside the
// range fails with "error" (an errno value, or a Windows error code), one
// that starts before it returns only the bytes before it. With "tries" 0
// this lasts; otherwise the range is whole again once "tries" reads have
// failed on it. Only bytes that the file has can be bad: a read at or past
// its end is not touched, nor are reads of a stream (a FIFO).
struct RangeFault {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  int error = 0;
  int tries = 0;
};

// What the calls made while armed did.
struct FaultStats {
  std::int64_t calls[kCallKinds] = {};
  std::int64_t faulted = 0;      // calls made to go wrong, by number or by range
  std::int64_t rangeFaults = 0;  // ... of which by range: reads failed on a bad byte
  // Each descriptor that open returned, in order, with how often it was
  // closed since; and closes of descriptors that were not open.
  std::vector<std::pair<int, int>> opened;
  std::vector<int> strayCloses;
  // Each positioned read (or read in flight) that returned bytes, in the
  // order they returned: where it read, and how many bytes.
  std::vector<std::pair<std::int64_t, std::int64_t>> readsAt;
  std::int64_t bytesRead = 0;              // by read, pread and preadv2
  std::int64_t advice = 0;                 // posix_fadvise calls
  std::int64_t readsAtOffsetOnStream = 0;  // positioned reads of a stream-only file
  int mostInFlight = 0;                    // the most reads in flight at one time
  int leftInFlight = 0;                    // reads still in flight when their queue went
  int queuesSetUp = 0;                     // queues of reads in flight set up
  int queuesTornDown = 0;                  // ... and torn down
  std::int64_t pauses = 0;                 // pauses between retries, and their sum
  std::int64_t pausedMs = 0;
  std::vector<std::int64_t> sizes;  // the book's size at its open and after each change
  std::string out;                  // what the program wrote to standard output
  std::string err;                  // ... and to standard error

  std::int64_t count(CallKind kind) const { return calls[static_cast<int>(kind)]; }
  // "" when every descriptor opened was closed exactly once, else what was not.
  std::string descriptorProblems() const;
};

// A fault that must change nothing, however many of its kind come in a
// schedule (one spec a kind of call), with the most calls in a row that it
// may fail: fewer than retry.h allows for those that are retried.
struct TransientFault {
  Fault fault;
  std::int64_t most;  // kEveryCall: every call from the first one
};
extern const std::vector<TransientFault> kTransientFaults;

// Returns "faults" and "ranges" as text, for messages.
std::string describeSchedule(const std::vector<FaultSpec>& faults,
                             const std::vector<RangeFault>& ranges);

// The code of a read error on this platform: EIO, or ERROR_CRC on Windows.
extern const int kIoErrorCode;
// Whether one submission hands many reads in flight to the system (io_uring)
// rather than one (Windows, where each overlapped read is a call), and
// whether the system is told which records come next (not on Windows).
extern const bool kSubmissionsCarryManyReads;
extern const bool kAdviceCounted;

// Starts numbering calls, with "faults" and "ranges" to make (none: only
// count and catch the output).
void armFaults(const std::vector<FaultSpec>& faults, const std::vector<RangeFault>& ranges = {});

// Stops numbering and faulting; returns what the calls did.
FaultStats disarmFaults();

// What one run of the check printed and returned.
struct CheckOutcome {
  std::string out;
  std::string err;
  int status = -1;
  FaultStats stats;

  bool operator==(const CheckOutcome& o) const {
    return out == o.out && err == o.err && status == o.status;
  }
};
std::ostream& operator<<(std::ostream& os, const CheckOutcome& o);

// Runs the check (runCheck) in the current folder, in-process, reading the
// book the way "way", with "faults" and "ranges" armed.
CheckOutcome runCheckWithFaults(ReadWay way, const std::vector<FaultSpec>& faults,
                                const std::vector<RangeFault>& ranges = {});

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_FAULT_IO_H_
