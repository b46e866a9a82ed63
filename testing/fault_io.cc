/*
 * Decides, for the platform wrappers, which calls go wrong, and records what the calls did.
 * armFaults stores the schedule and installs the wrappers; each wrapped call then asks nextCall,
 * and reads of the book also ask rangeFault, before the real call is made. The note functions add
 * to the same statistics, which disarmFaults hands back once the table is restored. Reader threads
 * share this state, so one recursive lock guards it. The pretended store, memory speed and
 * processor count are kept apart from it and outlast arming and disarming.
 */
#include "testing/fault_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "check/run.h"
#include "testing/fault_io_state.h"

namespace bookcheck {

namespace {

// The lock is recursive because its holders call back into the layer: a wrapper may hold it across
// nextCall and rangeFault, and armFaults holds it while calling disarmFaults.
struct State {
  std::recursive_mutex lock;  // guards all below (fault_io_state.h)
  bool armed = false;
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
  std::vector<int> failures;  // per range: reads failed on it so far
  FaultStats stats;
  std::thread::id armedBy;  // the thread that armed the layer
};

State& state() {
  static State s;
  return s;
}

// Returns the name of errno value "error", as "EINTR".
std::string errorName(int error) {
  static const std::pair<int, const char*> kNames[] = {
      {EIO, "EIO"},       {EINTR, "EINTR"}, {EAGAIN, "EAGAIN"}, {EINVAL, "EINVAL"},
      {ENOSYS, "ENOSYS"}, {EPERM, "EPERM"}, {EPIPE, "EPIPE"},   {EACCES, "EACCES"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == error) return name;
  }
  return "error " + std::to_string(error);
}

// Whether "fault" meets a call of kind "kind", a read in flight if
// "inFlight".
bool meets(const Fault& fault, CallKind kind, bool inFlight) {
  // A fault that the platform cannot make is turned down here, so it is neither made nor counted.
  if (fault.kind != kind || !faultApplies(fault)) return false;
  bool inFlightOnly = fault.reads == Reads::kInFlight || fault.effect == Effect::kOutOfOrder;
  // A read in flight meets both sorts of read fault, a plain read only those not limited to reads
  // in flight. kOutOfOrder counts as limited even when its "reads" is left at kAll.
  return inFlight || !inFlightOnly;
}

}  // namespace

namespace fault_detail {

std::unique_lock<std::recursive_mutex> lockState() {
  return std::unique_lock<std::recursive_mutex>(state().lock);
}

// Numbers the call within its kind, then returns the first spec that holds that number. Every call
// is counted, faulted or not. With "call" 3 and "count" 2, calls 3 and 4 meet the fault.
std::optional<Fault> nextCall(CallKind kind, bool inFlight) {
  auto held = lockState();
  State& s = state();
  std::int64_t n = ++s.stats.calls[static_cast<int>(kind)];
  if (inFlight) s.stats.readsInFlight.push_back(n);
  for (const FaultSpec& f : s.faults) {
    // The subtraction comes after n >= f.call and cannot overflow, whereas f.call + f.count would
    // when count is kEveryCall.
    if (meets(f.fault, kind, inFlight) && n >= f.call && n - f.call < f.count) {
      ++s.stats.faulted;
      return f.fault;
    }
  }
  return std::nullopt;
}

// Returns the error for a read that starts in a bad range, else 0, with "size" cut to end before
// the first bad byte ahead. In a file of 100 bytes with 40 to 50 bad, a read of 50 bytes at 20 is
// cut to 20, and one at 45 fails.
int rangeFault(std::int64_t offset, std::int64_t fileSize, std::int64_t* size) {
  auto held = lockState();
  State& s = state();
  if (offset >= fileSize) return 0;
  std::int64_t touched = std::min(*size, fileSize - offset);
  for (std::size_t i = 0; i < s.ranges.size(); ++i) {
    const RangeFault& r = s.ranges[i];
    // Only failed reads use up "tries", not shortened ones: with 2, the third read that starts in
    // the range goes through, and from then on the range shortens nothing either.
    bool lasting = r.tries == 0 || s.failures[i] < r.tries;
    if (!lasting || r.begin >= offset + touched || r.end <= offset) continue;
    if (r.begin <= offset) {
      ++s.failures[i];
      ++s.stats.faulted;
      ++s.stats.rangeFaults;
      // A range that covers the offset fails the read even if one earlier in the list has already
      // shortened it.
      return r.error;
    }
    *size = touched = r.begin - offset;  // the bytes before the bad range come back
  }
  return 0;
}

// Takes no lock itself: the caller must hold lockState() for as long as it uses the reference.
FaultStats& stats() { return state().stats; }

void noteOpened(int id) {
  auto held = lockState();
  state().stats.opened.push_back({id, 0});
}

// The system reuses descriptor numbers, so the loop runs on to the newest entry instead of
// stopping at the first. A second close without a new open raises that entry to 2, which
// descriptorProblems reports; a number never opened is a stray close.
void noteClosed(int id) {
  auto held = lockState();
  std::pair<int, int>* open = nullptr;
  for (auto& entry : state().stats.opened) {
    if (entry.first == id) open = &entry;  // the latest with this number
  }
  if (open == nullptr) {
    state().stats.strayCloses.push_back(id);
  } else {
    ++open->second;
  }
}

void noteReadAt(int id, std::int64_t offset, std::int64_t bytes) {
  auto held = lockState();
  state().stats.readsAt.push_back({offset, bytes});
  ++state().stats.readsAtThrough[id];
  if (std::this_thread::get_id() == state().armedBy) ++state().stats.readsAtOnArmingThread;
}

}  // namespace fault_detail

std::string faultName(const Fault& fault) {
  // Indexed by CallKind, so the order must follow the enum.
  static const char* const kKinds[kCallKinds] = {
      "open",  "read",         "seek",       "stat", "write",
      "close", "queue set-up", "submission", "wait", "thread start",
  };
  std::string name = kKinds[static_cast<int>(fault.kind)];
  if (fault.reads == Reads::kInFlight) name += " in flight";
  switch (fault.effect) {
    case Effect::kFail:
      return name + " " + errorName(fault.error);
    case Effect::kHalf:
      return name + " halved";
    case Effect::kGrow:
      return "book grows before a " + name;
    case Effect::kShrink:
      return "book shrinks before a " + name;
    case Effect::kSetSize:
      return "book set to " + std::to_string(fault.size) + " bytes before a " + name;
    case Effect::kStreamOnly:
      return name + " as a stream only";
    case Effect::kRefuseNonBlocking:
      return name + " non-blocking refused";
    case Effect::kOutOfOrder:
      return name + " out of order";
  }
  return name;
}

int scheduleSlotOf(const Fault& fault) {
  // Kinds take slots 0 to 9, and faults on reads in flight only take slot 10, so one schedule can
  // hold both a plain read fault and an in-flight one.
  return fault.reads == Reads::kInFlight ? kCallKinds : static_cast<int>(fault.kind);
}

// Fields left out keep Fault's defaults, so a read entry without Reads::kInFlight meets plain
// reads and reads in flight alike.
const std::vector<TransientFault> kTransientFaults = {
    {{CallKind::kRead, Effect::kFail, EINTR}, 3},
    {{CallKind::kRead, Effect::kFail, EAGAIN}, 3},
    {{CallKind::kRead, Effect::kHalf}, 3},
    {{CallKind::kOpen, Effect::kRefuseNonBlocking}, 1},
    {{CallKind::kOpen, Effect::kFail, EINTR}, 3},
    {{CallKind::kSeek, Effect::kFail, EINTR}, 3},
    {{CallKind::kStat, Effect::kFail, EINTR}, 3},
    {{CallKind::kClose, Effect::kFail, EIO}, 1},
    {{CallKind::kClose, Effect::kFail, EINTR}, 1},
    {{CallKind::kWrite, Effect::kFail, EINTR}, 3},
    {{CallKind::kWrite, Effect::kFail, EAGAIN}, 3},
    {{CallKind::kWrite, Effect::kHalf}, kEveryCall},
    {{CallKind::kSetup, Effect::kFail, ENOSYS}, 1},
    {{CallKind::kSetup, Effect::kFail, EPERM}, 1},
    {{CallKind::kSetup, Effect::kFail, EAGAIN}, 3},
    {{CallKind::kSubmit, Effect::kFail, EPERM}, kEveryCall},
    {{CallKind::kSubmit, Effect::kFail, EINTR}, 3},
    {{CallKind::kWait, Effect::kFail, EINVAL}, kEveryCall},
    {{CallKind::kWait, Effect::kFail, EINTR}, 3},
    // A thread that cannot start is a refusal, which the reader does without.
    {{CallKind::kThread, Effect::kFail, EAGAIN}, kEveryCall},
    {{CallKind::kRead, Effect::kFail, EINTR, Reads::kInFlight}, kEveryCall},
    {{CallKind::kRead, Effect::kFail, EAGAIN, Reads::kInFlight}, 3},
    {{CallKind::kRead, Effect::kFail, EIO, Reads::kInFlight}, kEveryCall},
    {{CallKind::kRead, Effect::kFail, EINVAL, Reads::kInFlight}, 3},
    {{CallKind::kRead, Effect::kOutOfOrder, 0, Reads::kInFlight}, kEveryCall},
};

// Gives, for example, "read EINTR at call 2 x3; bytes 100-200 error 5 for 2 tries; ". A lasting
// range has no "tries" part.
std::string describeSchedule(const std::vector<FaultSpec>& faults,
                             const std::vector<RangeFault>& ranges) {
  std::string text;
  for (const FaultSpec& f : faults) {
    text.append(faultName(f.fault)).append(" at call ").append(std::to_string(f.call));
    text.append(" x").append(f.count == kEveryCall ? "all" : std::to_string(f.count));
    text.append("; ");
  }
  for (const RangeFault& r : ranges) {
    text.append("bytes ").append(std::to_string(r.begin)).append("-");
    text.append(std::to_string(r.end)).append(" error ").append(std::to_string(r.error));
    if (r.tries != 0) text.append(" for ").append(std::to_string(r.tries)).append(" tries");
    text.append("; ");
  }
  return text;
}

std::string FaultStats::descriptorProblems() const {
  std::string problems;
  for (const auto& [fd, closes] : opened) {
    // 0 closes means a descriptor left open, 2 or more one closed again.
    if (closes != 1) {
      problems +=
          "descriptor " + std::to_string(fd) + " closed " + std::to_string(closes) + " times; ";
    }
  }
  for (int fd : strayCloses) problems += "descriptor " + std::to_string(fd) + " closed unopened; ";
  return problems;
}

namespace {
InMemory pretended = InMemory::kAsIs;

// The store pretended: it serves reads in the order they come, as a
// disk's queue does, "atOnce" at a time; "serving" are being served, and
// reads numbered below "started" have started.
struct Store {
  std::mutex lock;
  std::condition_variable changed;
  StoreSpeed speed;
  std::int64_t arrived = 0;
  std::int64_t started = 0;
  int serving = 0;
};
Store& store() {
  static Store s;
  return s;
}
}  // namespace

void pretendInMemory(InMemory what) { pretended = what; }

namespace {
// Atomic because reader threads read them without taking a lock.
std::atomic<int> memoryMicroseconds{0};
std::atomic<int> processors{0};

// Waits "microseconds" on the clock, busy: a sleep of microseconds takes
// tens more, and a wait that works the thread is what a working store is.
void spinFor(int microseconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
  while (std::chrono::steady_clock::now() < until) {
  }
}
}  // namespace

void pretendMemory(int microsecondsPerRead) { memoryMicroseconds = microsecondsPerRead; }

void pretendProcessors(int count) { processors = count; }

void fault_detail::waitForMemory() { spinFor(memoryMicroseconds); }

int fault_detail::processorsPretended() { return processors; }

bool fault_detail::memoryPretended() { return memoryMicroseconds > 0; }

void pretendStore(StoreSpeed speed) {
  std::lock_guard<std::mutex> held(store().lock);
  store().speed = speed;
}

bool fault_detail::storePretended() {
  std::lock_guard<std::mutex> held(store().lock);
  return store().speed.perReadMicroseconds > 0;
}

// Each read takes a ticket and waits its turn. With atOnce 2, tickets 0 and 1 are served together,
// and ticket 2 starts when either ends.
void fault_detail::waitForStore() {
  Store& s = store();
  std::unique_lock<std::mutex> held(s.lock);
  const StoreSpeed speed = s.speed;
  if (speed.perReadMicroseconds <= 0) {
    // The store's lock must go before the layer's is taken: fadviseW takes them in the opposite
    // order, through storePretended, and holding both here could deadlock.
    held.unlock();
    // The read comes from memory: a reader thread's is pretended slow.
    bool reader;
    {
      auto locked = lockState();
      reader = std::this_thread::get_id() != state().armedBy;
    }
    if (reader) waitForMemory();
    return;
  }
  // Ends: the reads before this one each start, and let go of their place
  // after their own wait.
  const std::int64_t ticket = s.arrived++;
  // The max lets one read through at a time even if atOnce is 0 or less; otherwise nothing would
  // ever start.
  s.changed.wait(held,
                 [&] { return s.started == ticket && s.serving < std::max(1, speed.atOnce); });
  ++s.started;
  ++s.serving;
  // Wakes the next ticket, which may start at once if a place is free.
  s.changed.notify_all();
  // The wait itself is made without the lock, or reads could never overlap.
  held.unlock();
  if (speed.working) {
    spinFor(speed.perReadMicroseconds);
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(speed.perReadMicroseconds));
  }
  held.lock();
  --s.serving;
  s.changed.notify_all();
}

InMemory fault_detail::inMemory() { return pretended; }

void armFaults(const std::vector<FaultSpec>& faults, const std::vector<RangeFault>& ranges) {
  auto held = fault_detail::lockState();
  State& s = state();
  // Wrappers still in place must come out first: installing over them would save them as the
  // system's own functions, and they would then call themselves.
  if (s.armed) disarmFaults();
  s.stats = {};
  s.faults = faults;
  s.ranges = ranges;
  // One counter for each range, at the same index, as rangeFault expects.
  s.failures.assign(ranges.size(), 0);
  s.armedBy = std::this_thread::get_id();
  s.armed = true;
  fault_detail::installWrappers();
}

FaultStats disarmFaults() {
  auto held = fault_detail::lockState();
  State& s = state();
  // The table is put back only if it was replaced, so disarming twice does no harm to it.
  if (s.armed) fault_detail::removeWrappers();
  s.armed = false;
  s.faults.clear();
  s.ranges.clear();
  return std::move(s.stats);
}

std::ostream& operator<<(std::ostream& os, const CheckOutcome& o) {
  return os << "status " << o.status << ", stdout:\n" << o.out << "stderr:\n" << o.err;
}

CheckOutcome runCheckWithFaults(ReadWay way, const std::vector<FaultSpec>& faults,
                                const std::vector<RangeFault>& ranges, BookIndex* index) {
  armFaults(faults, ranges);
  int status = runCheck(way, Confine::kNo, index);
  FaultStats stats = disarmFaults();
  // The caught texts move into the outcome's own fields before the statistics do, so read them
  // there and not from its stats.
  std::string out = std::move(stats.out);
  std::string err = std::move(stats.err);
  return {std::move(out), std::move(err), status, std::move(stats)};
}

}  // namespace bookcheck
