#include "testing/model.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/book_maker.h"
#include "testing/expected_texts.h"

namespace bookcheck {

namespace {

// The sizes that README.md gives.
constexpr int kSlots = 65536;
constexpr std::int64_t kIndexBytes = kSlots * 4;
constexpr std::int64_t kRecordBytes = 32;

// What one read obtained: "bytes" bytes, then "error" (0 when it stopped at
// the end of the file or had all it asked for).
struct Obtained {
  std::int64_t bytes = 0;
  int error = 0;
};

// Returns the error of the first lasting range of "ranges" that holds byte
// "at", or 0 when none does.
int badByteError(const std::vector<RangeFault>& ranges, std::int64_t at) {
  for (const RangeFault& r : ranges) {
    if (r.tries == 0 && r.begin <= at && at < r.end) return r.error;
  }
  return 0;
}

// Reads up to "want" bytes of "file" from "offset" (not negative), stopping
// at the first bad byte or at the end of the file.
Obtained readBytes(const std::string& file, const std::vector<RangeFault>& ranges,
                   std::int64_t offset, std::int64_t want) {
  std::int64_t stop = std::min(offset + want, static_cast<std::int64_t>(file.size()));
  // No byte before the first start of a lasting range that ends past
  // "offset" is bad: the search starts there.
  std::int64_t from = stop;
  for (const RangeFault& r : ranges) {
    if (r.tries == 0 && r.end > offset) from = std::min(from, std::max(r.begin, offset));
  }
  for (std::int64_t at = from; at < stop; ++at) {
    if (int error = badByteError(ranges, at)) return {at - offset, error};
  }
  return {std::max<std::int64_t>(stop - offset, 0), 0};
}

// Returns slot "k" of an index whose first "loaded" bytes are those of
// "file" and whose other bytes are FF, 4 bytes least significant first, as
// a signed 32-bit value.
std::int32_t slotValue(const std::string& file, std::int64_t loaded, int k) {
  const std::int64_t first = 4 * std::int64_t{k};
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data()) + first;
  std::uint32_t v = 0;
  if (first + 4 <= loaded) {  // the whole slot loaded, as most are
    v = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (std::uint32_t{bytes[3]} << 24);
  } else {
    for (int i = 3; i >= 0; --i) v = (v << 8) | (first + i < loaded ? bytes[i] : 0xFFu);
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

ModelOutcome modelCheck(const ModelBook& book, const std::vector<RangeFault>& ranges) {
  const bool file = book.kind == ModelBook::kFile;

  std::int64_t loaded = 0;
  if (book.kind != ModelBook::kMissing)
    loaded = readBytes(book.bytes, ranges, 0, kIndexBytes).bytes;
  const bool whole = loaded == kIndexBytes;

  ModelOutcome result;
  if (!whole) result.out += "Error, didn't load index.\n";
  result.out += "Checking indexes...\n";

  std::int64_t position = file ? loaded : -1;
  int errors = 0;
  // Slots past the bytes loaded are empty.
  for (int k = 0; k < kSlots && 4 * std::int64_t{k} < loaded; ++k) {
    std::int32_t slot = slotValue(book.bytes, loaded, k);
    if (slot == -1) continue;
    Obtained got;
    if (file && slot >= 0) {
      got = readBytes(book.bytes, ranges, slot, kRecordBytes);
      position = slot + got.bytes;
    }
    if (got.bytes == kRecordBytes) continue;
    ++errors;
    if (got.error != 0) {
      result.err += "Read error: " + expectedErrorText(got.error) + "\n";
    } else if (file && slot >= 0) {
      result.err += "End of file reached.\n";
    }
    result.err += "Bad index: " + std::to_string(slot) + "\n";
    result.err += "Expected 32 bytes, read " + std::to_string(got.bytes) + "\n";
    result.err += "Expected index: " + std::to_string(slot) +
                  " File Pointer: " + std::to_string(position) + "\n";
  }

  if (errors == 0) {
    result.out += "Book is built correctly.\n";
  } else {
    result.out += "Found " + std::to_string(errors) + " errors in book.\n";
  }
  result.out = lines(result.out);
  result.err = lines(result.err);
  result.status = !whole ? 2 : errors > 0 ? 1 : 0;
  return result;
}

}  // namespace bookcheck
