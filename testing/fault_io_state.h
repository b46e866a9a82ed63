// Shared by the parts of the fault-injecting layer (fault_io.h): the state
// of the armed layer, and the question each wrapped call asks of it.
#ifndef BOOKCHECK_TESTING_FAULT_IO_STATE_H_
#define BOOKCHECK_TESTING_FAULT_IO_STATE_H_

#include <optional>

#include "testing/fault_io.h"

namespace bookcheck::fault_detail {

// Whether the layer is armed and the caller is the thread that armed it.
bool counting();

// Numbers one call of kind "kind" and returns the fault to make on it, if
// any. Only call it when counting().
std::optional<Fault> nextCall(CallKind kind);

// The stats being gathered; only touch them when counting().
FaultStats& stats();

// Notes that descriptor (or handle) "id" was opened, or closed.
void noteOpened(int id);
void noteClosed(int id);

}  // namespace bookcheck::fault_detail

#endif  // BOOKCHECK_TESTING_FAULT_IO_STATE_H_
