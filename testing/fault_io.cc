#include "testing/fault_io.h"

#include <algorithm>

#include "check/run.h"
#include "testing/fault_io_state.h"

namespace bookcheck {

namespace {

struct State {
  bool armed = false;
  std::vector<FaultSpec> faults;
  std::vector<RangeFault> ranges;
  std::vector<int> failures;  // per range: reads failed on it so far
  FaultStats stats;
};

State& state() {
  static State s;
  return s;
}

struct FaultInfo {
  Fault fault;
  CallKind kind;
  const char* name;
};

constexpr FaultInfo kFaults[kFaultKinds] = {
    {Fault::kReadEio, CallKind::kRead, "read EIO"},
    {Fault::kReadEintr, CallKind::kRead, "read EINTR"},
    {Fault::kReadEagain, CallKind::kRead, "read EAGAIN"},
    {Fault::kReadShort, CallKind::kRead, "short read"},
    {Fault::kGrow, CallKind::kRead, "book grows"},
    {Fault::kShrink, CallKind::kRead, "book shrinks"},
    {Fault::kOpenWouldBlock, CallKind::kOpen, "open EWOULDBLOCK"},
    {Fault::kOpenEintr, CallKind::kOpen, "open EINTR"},
    {Fault::kNotSeekable, CallKind::kOpen, "opened not seekable"},
    {Fault::kSeekEintr, CallKind::kSeek, "lseek EINTR"},
    {Fault::kStatEintr, CallKind::kStat, "fstat EINTR"},
    {Fault::kCloseEio, CallKind::kClose, "close EIO"},
    {Fault::kCloseEintr, CallKind::kClose, "close EINTR"},
    {Fault::kWriteEintr, CallKind::kWrite, "write EINTR"},
    {Fault::kWriteEagain, CallKind::kWrite, "write EAGAIN"},
    {Fault::kWritePartial, CallKind::kWrite, "partial write"},
    {Fault::kSetupEnosys, CallKind::kSetup, "io_uring setup ENOSYS"},
    {Fault::kSetupEperm, CallKind::kSetup, "io_uring setup EPERM"},
    {Fault::kSetupEintr, CallKind::kSetup, "io_uring setup EINTR"},
    {Fault::kSetupEagain, CallKind::kSetup, "io_uring setup EAGAIN"},
    {Fault::kSubmitRefused, CallKind::kSubmit, "submission refused"},
    {Fault::kSubmitEintr, CallKind::kSubmit, "submission EINTR"},
    {Fault::kSubmitEagain, CallKind::kSubmit, "submission EAGAIN"},
    {Fault::kWaitFails, CallKind::kWait, "wait fails"},
    {Fault::kWaitEintr, CallKind::kWait, "wait EINTR"},
    {Fault::kCompletionEintr, CallKind::kCompletion, "completion -EINTR"},
    {Fault::kCompletionEagain, CallKind::kCompletion, "completion -EAGAIN"},
    {Fault::kCompletionEio, CallKind::kCompletion, "completion -EIO"},
    {Fault::kCompletionEinval, CallKind::kCompletion, "completion -EINVAL"},
    {Fault::kCompletionReorder, CallKind::kCompletion, "completions out of order"},
    {Fault::kWriteNoReader, CallKind::kWrite, "write to a pipe without reader"},
};

const FaultInfo& infoOf(Fault fault) {
  for (const FaultInfo& info : kFaults) {
    if (info.fault == fault) return info;
  }
  return kFaults[0];
}

}  // namespace

namespace fault_detail {

std::optional<Fault> nextCall(CallKind kind) {
  State& s = state();
  std::int64_t n = ++s.stats.calls[static_cast<int>(kind)];
  for (const FaultSpec& f : s.faults) {
    if (callKindOf(f.fault) == kind && n >= f.call && n - f.call < f.count) {
      ++s.stats.faulted;
      return f.fault;
    }
  }
  return std::nullopt;
}

int rangeFault(std::int64_t offset, std::int64_t fileSize, std::int64_t* size) {
  State& s = state();
  if (offset >= fileSize) return 0;
  std::int64_t touched = std::min(*size, fileSize - offset);
  for (std::size_t i = 0; i < s.ranges.size(); ++i) {
    const RangeFault& r = s.ranges[i];
    bool lasting = r.tries == 0 || s.failures[i] < r.tries;
    if (!lasting || r.begin >= offset + touched || r.end <= offset) continue;
    if (r.begin <= offset) {
      ++s.failures[i];
      ++s.stats.faulted;
      ++s.stats.rangeFaults;
      return r.error;
    }
    *size = touched = r.begin - offset;  // the bytes before the bad range come back
  }
  return 0;
}

FaultStats& stats() { return state().stats; }

void noteOpened(int id) { state().stats.opened.push_back({id, 0}); }

void noteClosed(int id) {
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

}  // namespace fault_detail

CallKind callKindOf(Fault fault) { return infoOf(fault).kind; }

const char* faultName(Fault fault) { return infoOf(fault).name; }

const std::vector<TransientFault> kTransientFaults = {
    {Fault::kReadEintr, 3},        {Fault::kReadEagain, 3},
    {Fault::kReadShort, 3},        {Fault::kOpenWouldBlock, 1},
    {Fault::kOpenEintr, 3},        {Fault::kSeekEintr, 3},
    {Fault::kStatEintr, 3},        {Fault::kCloseEio, 1},
    {Fault::kCloseEintr, 1},       {Fault::kWriteEintr, 3},
    {Fault::kWriteEagain, 3},      {Fault::kWritePartial, kEveryCall},
    {Fault::kSetupEnosys, 1},      {Fault::kSetupEperm, 1},
    {Fault::kSetupEagain, 3},      {Fault::kSubmitRefused, kEveryCall},
    {Fault::kSubmitEintr, 3},      {Fault::kWaitFails, kEveryCall},
    {Fault::kWaitEintr, 3},        {Fault::kCompletionEintr, kEveryCall},
    {Fault::kCompletionEagain, 3}, {Fault::kCompletionEio, kEveryCall},
    {Fault::kCompletionEinval, 3}, {Fault::kCompletionReorder, kEveryCall},
};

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
    if (closes != 1) {
      problems +=
          "descriptor " + std::to_string(fd) + " closed " + std::to_string(closes) + " times; ";
    }
  }
  for (int fd : strayCloses) problems += "descriptor " + std::to_string(fd) + " closed unopened; ";
  return problems;
}

void armFaults(const std::vector<FaultSpec>& faults, const std::vector<RangeFault>& ranges) {
  State& s = state();
  if (s.armed) disarmFaults();
  s.stats = {};
  s.faults = faults;
  s.ranges = ranges;
  s.failures.assign(ranges.size(), 0);
  s.armed = true;
  fault_detail::installWrappers();
}

FaultStats disarmFaults() {
  State& s = state();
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
                                const std::vector<RangeFault>& ranges) {
  armFaults(faults, ranges);
  int status = runCheck(way);
  FaultStats stats = disarmFaults();
  std::string out = std::move(stats.out);
  std::string err = std::move(stats.err);
  return {std::move(out), std::move(err), status, std::move(stats)};
}

}  // namespace bookcheck
