#include "check/report.h"

#include "check/output.h"

namespace bookcheck {

std::string formatSlotFailure(IndexSlot slot, const RecordProbe& probe) {
  std::string value = std::to_string(slot);
  std::string text;
  text.reserve(160);
  if (probe.hitEnd) text += "End of file reached.\n";
  text += "Bad index: ";
  text += value;
  text += "\nExpected 32 bytes, read ";
  text += std::to_string(probe.bytesRead);
  text += "\nExpected index: ";
  text += value;
  text += " File Pointer: ";
  text += std::to_string(probe.positionAfter);
  text += '\n';
  return text;
}

void reportSlotFailure(int fd, IndexSlot slot, const RecordProbe& probe) {
  writeText(fd, formatSlotFailure(slot, probe));
}

}  // namespace bookcheck
