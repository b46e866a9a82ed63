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
//
// Reader threads may read at the same time: the layer's state is behind a
// lock, and each call is numbered as it reaches the layer, so the numbers
// that concurrent reads get (and the order of readsAt) may differ from one
// run to the next. Arming and disarming change the table itself: a test
// starts its reader threads after arming and joins them before disarming.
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
  kOpen,    // open (Windows: the book's, and a reader thread's reopen of it)
  kRead,    // read, pread, preadv2, and each read in flight as it completes
  kSeek,    // lseek (a seek, or a question for the position)
  kStat,    // fstat
  kWrite,   // write
  kClose,   // close
  kSetup,   // setting up a queue of reads in flight (io_uring; Windows: the
            // book reopened for overlapped reads, not for a reader thread)
  kSubmit,  // handing queued reads to the system
  kWait,    // waiting for a read in flight to complete
  kThread,  // starting a thread (a reader thread)
};
inline constexpr int kCallKinds = 10;

// What a fault does to the call that it meets.
enum class Effect {
  kFail,               // the call fails with the fault's "error"; a close
                       // closes all the same, as Linux does
  kHalf,               // a read returns half of what it could, a write takes
                       // half of its bytes; no error
  kGrow,               // before the read, the book grows by kResizeStep bytes
  kShrink,             // before the read, the book loses its last kResizeStep bytes
  kSetSize,            // before the read, the book is cut, or grown, to the
                       // fault's "size" bytes
  kStreamOnly,         // the file opens as a stream only: its seeks and
                       // positioned reads fail with ESPIPE
  kRefuseNonBlocking,  // a non-blocking open is refused (EWOULDBLOCK), as a
                       // lease refuses it; a blocking one goes through
  kOutOfOrder,         // a read in flight completes after the one behind it
};

// Which reads a fault on reads meets: kOutOfOrder meets reads in flight only.
enum class Reads {
  kAll,       // plain reads and reads in flight alike
  kInFlight,  // reads in flight only, as a failure of the queue's own does
              // (EINVAL from a kernel without the operation); the program
              // reads those again plainly
};

// How far kGrow and kShrink move the end of the book.
inline constexpr std::int64_t kResizeStep = 64 * 1024;

// A way for a call to go wrong. "error" is an errno value (kFail only),
// "size" the book's new size (kSetSize only),
// which each platform makes into its own terms:
// - POSIX makes each as it is: the call's errno, or minus it where io_uring
//   gives minus an errno (setting up, submitting, waiting, and the result
//   of a read in flight).
// - Windows makes a read's EIO ERROR_CRC and its EINVAL
//   ERROR_INVALID_PARAMETER (plain or overlapped alike), a close's EIO
//   ERROR_IO_DEVICE, a write's EPIPE ERROR_NO_DATA and its EAGAIN a write
//   of 0 bytes without error (a full PIPE_NOWAIT pipe), set-up's ENOSYS
//   ERROR_NOT_SUPPORTED and EPERM ERROR_ACCESS_DENIED, a submission's EPERM
//   ERROR_INVALID_USER_BUFFER, a wait's EINVAL ERROR_INVALID_HANDLE, a
//   thread start's EAGAIN ERROR_NOT_ENOUGH_MEMORY and an open's EACCES
//   ERROR_ACCESS_DENIED (the book's open, or a reader thread's reopen). It
//   has no other error to give: no EINTR anywhere (no signals), no EAGAIN
//   but on writes (no non-blocking files, no short queues), and no faults
//   on its seeks and stats. Of the other effects it makes only
//   kHalf and kOutOfOrder: its book neither grows, shrinks nor is cut
//   under a read, nor opens as a stream only or non-blocking.
struct Fault {
  CallKind kind;
  Effect effect = Effect::kFail;
  int error = 0;
  Reads reads = Reads::kAll;
  std::int64_t size = 0;
};

// Whether "fault" can happen on this platform (see Fault). A fault that
// cannot is never made, nor counted as made.
bool faultApplies(const Fault& fault);

// Returns "fault" as text, as "read EINTR" or "read in flight out of order".
std::string faultName(const Fault& fault);

// "count" calls in a row of the fault's kind, from call number "call" on,
// meet "fault"; where more than one spec holds a call, the first does.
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
// its end is not touched. A file opened as a stream only (Effect::
// kStreamOnly) is a file all the same: its reads, made at its read
// position, meet the ranges as any other read does. A FIFO stores no bytes,
// so has none bad: its reads are never touched.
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
  // How many of readsAt went through each descriptor or handle.
  std::map<int, std::int64_t> readsAtThrough;
  // Of those, the reads made by the thread that armed the layer (not a
  // reader thread).
  std::int64_t readsAtOnArmingThread = 0;
  // The numbers of the reads (CallKind::kRead) that were reads in flight.
  std::vector<std::int64_t> readsInFlight;
  std::int64_t bytesRead = 0;  // by read, pread and preadv2
  std::int64_t advice = 0;     // posix_fadvise calls that ask for bytes
  // What each of them advised, in order: where, and how many bytes.
  std::vector<std::pair<std::int64_t, std::int64_t>> advisedAt;
  std::int64_t readsAtOffsetOnStream = 0;  // positioned reads of a stream-only file
  int mostInFlight = 0;                    // the most reads in flight at one time
  // For each submission of reads in flight (each read issued, on Windows):
  // how many were in flight before it, and after.
  std::vector<std::pair<int, int>> inFlightAround;
  int leftInFlight = 0;     // reads still in flight when their queue went
  int queuesSetUp = 0;      // queues of reads in flight set up
  int queuesTornDown = 0;   // ... and torn down
  int threadsStarted = 0;   // threads started (not those refused)
  int threadsJoined = 0;    // ... and joined
  std::int64_t pauses = 0;  // pauses between retries, and their sum
  std::int64_t pausedMs = 0;
  std::vector<std::int64_t> sizes;  // the book's size at its open and after each change
  std::string out;                  // what the program wrote to standard output
  std::string err;                  // ... and to standard error

  std::int64_t count(CallKind kind) const { return calls[static_cast<int>(kind)]; }
  // "" when every descriptor opened was closed exactly once, else what was not.
  std::string descriptorProblems() const;
};

// A fault that must change nothing, however many of its kind come in a
// schedule (one spec a kind of call, and one more for reads in flight
// only), with the most calls in a row that it may fail: fewer than
// retry.h allows for those that are retried.
struct TransientFault {
  Fault fault;
  std::int64_t most;  // kEveryCall: every call from the first one
};
extern const std::vector<TransientFault> kTransientFaults;

// The slot, below kScheduleSlots, that "fault" takes in a schedule that
// holds one spec a slot: its kind of call, or one of its own for faults on
// reads in flight only, which the program reads again plainly.
inline constexpr int kScheduleSlots = kCallKinds + 1;
int scheduleSlotOf(const Fault& fault);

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
// Whether each reader thread reads the book through a handle of its own,
// opened (CallKind::kOpen) as the thread starts and closed as it is joined
// (Windows), rather than through the book's own descriptor (POSIX).
extern const bool kReaderThreadsReopen;

// What reads that take only what is in memory (preadv2 with RWF_NOWAIT)
// find there while the layer is armed: what the system holds, nothing (as
// in a cold book, so that every extent of a stream waits for the store),
// or half of what they ask for (so that the rest of each does). Stays as
// set until set again; the system's own answer at first; or they cannot
// tell (they fail with EOPNOTSUPP, as on overlayfs or FUSE), so that a
// stream judges each read by how long it takes (see pretendStore); or
// what a read-ahead holds: the kPretendedReadAhead bytes after the last
// positioned read that did not take only what is in memory, as the
// kernel's read-ahead of a file read in order would.
// Where the platform cannot tell what is in memory, nothing changes.
enum class InMemory { kAsIs, kNothing, kHalf, kCannotTell, kReadAhead };
inline constexpr std::int64_t kPretendedReadAhead = std::int64_t{1} << 20;
void pretendInMemory(InMemory what);

// How long the store takes over each read of the book that waits for it
// (not those that take only what is in memory), and how many such reads it
// serves at once, in the order they come: 1, as a disk serves reads one
// after another, or many, as a network store does. The read waits with the
// layer's lock let go, so that reader threads overlap as far as the store
// allows. Stays as set until set again; no wait at first. A "working"
// store keeps the reading thread busy for its wait (a loop on the clock),
// as a compressed file system decompresses in the thread that reads.
struct StoreSpeed {
  int perReadMicroseconds = 0;
  int atOnce = 1;
  bool working = false;
};
void pretendStore(StoreSpeed speed);

// How long each read from memory takes, as copying from a slow memory
// would, in microseconds: each read that takes only what is in memory
// (preadv2 with RWF_NOWAIT) and finds all it asks for, and, while no store
// is pretended, each read of the book that a thread other than the one
// that armed the layer makes (a reader thread's); and how many processors the
// process may run on (processorCount). Each stays as set until set again;
// 0 (the system's own speed, and count) at first. While memory is
// pretended, as while a store is, the clock runs; otherwise it stands
// still while the layer is armed.
void pretendMemory(int microsecondsPerRead);
void pretendProcessors(int count);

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
// book the way "way", with "faults" and "ranges" armed; into "index" when
// it is given, as runCheck says.
CheckOutcome runCheckWithFaults(ReadWay way, const std::vector<FaultSpec>& faults,
                                const std::vector<RangeFault>& ranges = {},
                                BookIndex* index = nullptr);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_FAULT_IO_H_
