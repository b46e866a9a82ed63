// The description of a slot whose record cannot be read whole.

#ifndef BOOKCHECK_CHECK_REPORT_H_
#define BOOKCHECK_CHECK_REPORT_H_

#include <string>

#include "book/book_file.h"
#include "book/format.h"

namespace bookcheck {

// Returns the report on an occupied slot holding "slot" whose record read
// short, as "probe" found it: "Read error: " and the system's description of
// the error when the read failed, or else "End of file reached." when it hit
// the end, then "Bad index: " with the slot's value, "Expected 32 bytes, read "
// with the bytes read, and "Expected index: " with the slot's value followed
// by " File Pointer: " with the position after the probe. One line each,
// numbers in signed decimal, each line ended by kLineEnd.
std::string formatSlotFailure(IndexSlot slot, const RecordProbe& probe);

// Writes formatSlotFailure(slot, probe) to standard error at once, in one
// write where the stream allows. Write failures are ignored.
void reportSlotFailure(IndexSlot slot, const RecordProbe& probe);

}  // namespace bookcheck

#endif  // BOOKCHECK_CHECK_REPORT_H_
