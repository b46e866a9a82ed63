#include "testing/fault_io.h"

#include <thread>

#include "testing/fault_io_state.h"

namespace bookcheck {

namespace {

struct State {
  bool armed = false;
  std::thread::id thread;
  std::vector<FaultSpec> faults;
  FaultStats stats;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

namespace fault_detail {

bool counting() { return state().armed && std::this_thread::get_id() == state().thread; }

std::optional<Fault> nextCall(CallKind kind) {
  State& s = state();
  std::int64_t n = ++s.stats.calls[static_cast<int>(kind)];
  for (const FaultSpec& f : s.faults) {
    if (callKindOf(f.fault) == kind && (n == f.call || (f.persistent && n > f.call)))
      return f.fault;
  }
  return std::nullopt;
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

CallKind callKindOf(Fault fault) {
  switch (fault) {
    case Fault::kReadEio:
    case Fault::kReadEintr:
    case Fault::kReadEagain:
    case Fault::kReadShort:
      return CallKind::kRead;
    case Fault::kOpenWouldBlock:
      return CallKind::kOpen;
    case Fault::kCloseEio:
      return CallKind::kClose;
    case Fault::kWriteEagain:
    case Fault::kWritePartial:
      return CallKind::kWrite;
    case Fault::kSetupEnosys:
    case Fault::kSetupEperm:
      return CallKind::kSetup;
    case Fault::kSubmitRefused:
      return CallKind::kSubmit;
    case Fault::kWaitFails:
      return CallKind::kWait;
    case Fault::kCompletionEintr:
    case Fault::kCompletionEagain:
    case Fault::kCompletionEio:
    case Fault::kCompletionEinval:
    case Fault::kCompletionReorder:
      return CallKind::kCompletion;
  }
  return CallKind::kRead;
}

const char* faultName(Fault fault) {
  switch (fault) {
    case Fault::kReadEio:
      return "read EIO";
    case Fault::kReadEintr:
      return "read EINTR";
    case Fault::kReadEagain:
      return "read EAGAIN";
    case Fault::kReadShort:
      return "short read";
    case Fault::kOpenWouldBlock:
      return "open EWOULDBLOCK";
    case Fault::kCloseEio:
      return "close EIO";
    case Fault::kWriteEagain:
      return "write EAGAIN";
    case Fault::kWritePartial:
      return "partial write";
    case Fault::kSetupEnosys:
      return "io_uring setup ENOSYS";
    case Fault::kSetupEperm:
      return "io_uring setup EPERM";
    case Fault::kSubmitRefused:
      return "submission refused";
    case Fault::kWaitFails:
      return "wait fails";
    case Fault::kCompletionEintr:
      return "completion -EINTR";
    case Fault::kCompletionEagain:
      return "completion -EAGAIN";
    case Fault::kCompletionEio:
      return "completion -EIO";
    case Fault::kCompletionEinval:
      return "completion -EINVAL";
    case Fault::kCompletionReorder:
      return "completions out of order";
  }
  return "?";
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

void armFaults(const std::vector<FaultSpec>& faults) {
  State& s = state();
  s.stats = {};
  s.faults = faults;
  s.thread = std::this_thread::get_id();
  s.armed = true;
}

FaultStats disarmFaults() {
  State& s = state();
  s.armed = false;
  s.faults.clear();
  return std::move(s.stats);
}

}  // namespace bookcheck
