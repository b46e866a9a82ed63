#include "check/run.h"

#include <cstdint>
#include <memory>
#include <string>

#include "book/book_file.h"
#include "book/format.h"
#include "check/output.h"
#include "check/report.h"

namespace bookcheck {

int runCheck(int outFd, int errFd) {
  auto index = std::make_unique_for_overwrite<BookIndex>();  // 256 KiB: not on the stack
  BookFile book;
  openBook(book, kBookFileName);
  bool indexWhole = loadIndex(book, *index) == kIndexByteSize;
  if (!indexWhole) writeText(outFd, "Error, didn't load index.\n");
  writeText(outFd, "Checking indexes...\n");

  std::int32_t errors = 0;
  for (IndexSlot slot : *index) {
    if (slot == kEmptySlot) continue;
    RecordProbe probe = probeRecord(book, slot);
    if (probe.bytesRead < kRecordSize) {
      reportSlotFailure(errFd, slot, probe);
      ++errors;
    }
  }
  closeBook(book);

  if (errors == 0) {
    writeText(outFd, "Book is built correctly.\n");
  } else {
    writeText(outFd, "Found " + std::to_string(errors) + " errors in book.\n");
  }
  if (!indexWhole) return kExitIndexShort;
  return errors == 0 ? kExitBuiltCorrectly : kExitBadSlots;
}

}  // namespace bookcheck
