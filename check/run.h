// The check run, from opening the book to the verdict.

#ifndef BOOKCHECK_CHECK_RUN_H_
#define BOOKCHECK_CHECK_RUN_H_

#include "book/book_file.h"

namespace bookcheck {

// Exit statuses of runCheck.
inline constexpr int kExitBuiltCorrectly = 0;  // whole index, every record whole
inline constexpr int kExitBadSlots = 1;        // whole index, some record short
inline constexpr int kExitIndexShort = 2;      // the index did not load whole

// Whether runCheck confines the process once the book is open (see
// confine.h). The program asks for it; tests that run the check inside
// their own process do not.
enum class Confine { kNo, kYes };

// Checks kBookFileName in the current working directory: loads its index,
// probes the record of every occupied slot in slot order, describes each
// slot whose record reads short on standard error, and writes the progress
// lines and the verdict on standard output. Every line leaves as soon as it
// is complete, so the two streams may share one file. Write failures are
// ignored. Returns one of the exit statuses above. "way" is how the book is
// read (tests choose each); every way gives the same output on a book that
// does not change meanwhile. With "confine" kYes the process gives up,
// right after the book is opened and before its index is read, all that
// the rest of the run does not need; nothing it prints changes. The index
// is loaded into "index" when it is given, which a caller running many
// checks (the fuzzer) keeps from one to the next; nothing of it carries
// over, as loading first empties every slot. Otherwise the run allocates
// its own. "mechanisms" are the read stream's (read_stream.h): the bench
// turns them off one at a time.
int runCheck(ReadWay way = ReadWay::kAuto, Confine confine = Confine::kNo,
             BookIndex* index = nullptr, const ReadMechanisms& mechanisms = {});

}  // namespace bookcheck

#endif  // BOOKCHECK_CHECK_RUN_H_
