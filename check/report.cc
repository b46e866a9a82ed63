/*
 * Turns a failed probe into its lines of text, joined in one string so that the whole report goes
 * to the stream through a single writeText call.
 */
#include "check/report.h"

#include "book/file.h"
#include "check/output.h"

namespace bookcheck {

std::string formatSlotFailure(IndexSlot slot, const RecordProbe& probe) {
  std::string value = std::to_string(slot);
  std::string text;
  text.reserve(160);
  // A read error outranks the end of the file; with neither, as for slot -2 with no bytes read,
  // the text starts at "Bad index: -2".
  if (probe.error != 0) {
    text += "Read error: ";
    text += errorText(probe.error);
    text += kLineEnd;
  } else if (probe.hitEnd) {
    text += "End of file reached.";
    text += kLineEnd;
  }
  text += "Bad index: ";
  text += value;
  text += kLineEnd;
  text += "Expected 32 bytes, read ";
  text += std::to_string(probe.bytesRead);
  text += kLineEnd;
  text += "Expected index: ";
  text += value;
  text += " File Pointer: ";
  text += std::to_string(probe.positionAfter);
  text += kLineEnd;
  return text;
}

void reportSlotFailure(IndexSlot slot, const RecordProbe& probe) {
  writeText(StdStream::kErr, formatSlotFailure(slot, probe));
}

}  // namespace bookcheck
