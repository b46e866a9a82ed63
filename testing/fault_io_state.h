// Shared by the parts of the fault-injecting layer (fault_io.h): the state
// of the armed layer, and the questions each wrapped call asks of it.
#ifndef BOOKCHECK_TESTING_FAULT_IO_STATE_H_
#define BOOKCHECK_TESTING_FAULT_IO_STATE_H_

#include <cstdint>
#include <mutex>
#include <optional>

#include "testing/fault_io.h"

namespace bookcheck::fault_detail {

// Numbers one call of kind "kind" (a read in flight if "inFlight") and
// returns the fault to make on it, if any applies here, counting it as
// faulted.
std::optional<Fault> nextCall(CallKind kind, bool inFlight = false);

// Applies the range faults to a read of "*size" bytes at "offset" of a file
// of "fileSize" bytes: returns the error that it fails with (0: none), or
// shortens "*size" so that it stops before a bad range. Only bytes that the
// file has can be bad: a read at or past its end is never faulted.
int rangeFault(std::int64_t offset, std::int64_t fileSize, std::int64_t* size);

// Holds the layer's lock, which guards its state and the stats, for as long
// as the lock returned lives. Reader threads call the wrappers at the same
// time as the thread that runs the check; every function here takes it
// itself, and a wrapper takes it around what it does with stats() and its
// own state, but never around the system's call, so that reads still
// overlap.
std::unique_lock<std::recursive_mutex> lockState();

// What reads from memory only find there (see pretendInMemory).
InMemory inMemory();

// Waits as the store pretended (pretendStore) takes over one read; called
// without the layer's lock held.
void waitForStore();

// Waits as the memory pretended (pretendMemory) takes over one read from
// memory; whether memory is pretended; and the processors pretended (0:
// none).
void waitForMemory();
int processorsPretended();
bool memoryPretended();

// Whether a store is pretended (pretendStore): the store that advice
// fetches for, not the system's own cache of the file, which is then not
// advised (the kernel's work for it, a page at a time, is no part of the
// pretended store's).
bool storePretended();

// The stats being gathered; used only while lockState() is held.
FaultStats& stats();

// Notes that descriptor (or handle) "id" was opened, or closed.
void noteOpened(int id);
void noteClosed(int id);

// Notes a positioned read (or read in flight) through descriptor (or
// handle) "id" that returned "bytes" (> 0) at "offset".
void noteReadAt(int id, std::int64_t offset, std::int64_t bytes);

// Installs the platform's wrappers into its table, saving the table; puts
// the saved table back (fault_io_posix.cc, fault_io_windows.cc).
void installWrappers();
void removeWrappers();

}  // namespace bookcheck::fault_detail

#endif  // BOOKCHECK_TESTING_FAULT_IO_STATE_H_
