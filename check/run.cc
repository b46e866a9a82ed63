/*
 * Carries one check from opening the book to its exit status. The loaded index drives everything
 * after it: it goes to the read plan, then its slots are walked in order, and each probe that
 * comes back short is reported and counted. That count picks the verdict line, and together with
 * the index load the status.
 */
#include "check/run.h"

#include <cstdint>
#include <memory>
#include <string>

#include "book/book_file.h"
#include "book/format.h"
#include "check/confine.h"
#include "check/output.h"
#include "check/report.h"

namespace bookcheck {

namespace {

// Writes "text" and a line ending to standard output, as one write.
void writeLine(std::string text) {
  text += kLineEnd;
  writeText(StdStream::kOut, text);
}

}  // namespace

int runCheck(ReadWay way, Confine confine, BookIndex* given, const ReadMechanisms& mechanisms) {
  // 256 KiB: not on the stack. Left uninitialised: loadIndex fills it.
  std::unique_ptr<BookIndex> owned(given != nullptr ? nullptr : new BookIndex);
  // A caller's index is only borrowed; "owned" stays null then and frees nothing.
  BookIndex* index = given != nullptr ? given : owned.get();
  BookFile book;
  book.way = way;
  book.mechanisms = mechanisms;
  openBook(book, kBookFileName);
  if (confine == Confine::kYes) confineProcess();
  // A short load does not end the run: the slots are still probed.
  bool indexWhole = loadIndex(book, *index) == kIndexByteSize;
  if (!indexWhole) writeLine("Error, didn't load index.");
  writeLine("Checking indexes...");
  planProbes(book, *index);

  std::int32_t errors = 0;
  for (IndexSlot slot : *index) {
    if (slot == kEmptySlot) continue;
    RecordProbe probe = probeRecord(book, slot);
    if (probe.bytesRead < kRecordSize) {
      reportSlotFailure(slot, probe);
      ++errors;
    }
  }
  closeBook(book);

  if (errors == 0) {
    writeLine("Book is built correctly.");
  } else {
    writeLine("Found " + std::to_string(errors) + " errors in book.");
  }
  // A short index outranks bad slots: with 3 errors as well, the verdict counts 3 but the status
  // is 2.
  if (!indexWhole) return kExitIndexShort;
  return errors == 0 ? kExitBuiltCorrectly : kExitBadSlots;
}

}  // namespace bookcheck
