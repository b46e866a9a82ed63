#include "testing/model.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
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

// The size of the file that holds "book".
std::int64_t sizeOf(const ModelBook& book) {
  return book.size >= 0 ? book.size : static_cast<std::int64_t>(book.bytes.size());
}

// Reads up to "want" bytes of a file of "size" bytes from "offset" (not
// negative), stopping at the first bad byte or at the end of the file.
Obtained readBytes(std::int64_t size, const std::vector<RangeFault>& ranges, std::int64_t offset,
                   std::int64_t want) {
  std::int64_t stop = std::min(offset + want, size);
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
// "file" (zeros past its bytes) and whose other bytes are FF, 4 bytes least
// significant first, as a signed 32-bit value.
std::int32_t slotValue(const std::string& file, std::int64_t loaded, int k) {
  const std::int64_t first = 4 * std::int64_t{k};
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  const auto held = static_cast<std::int64_t>(file.size());
  std::uint32_t v = 0;
  if (first + 4 <= loaded && first + 4 <= held) {  // the whole slot loaded, as most are
    const unsigned char* b = bytes + first;
    v = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
  } else {
    for (int i = 3; i >= 0; --i) {
      const std::int64_t at = first + i;
      v = (v << 8) | (at >= loaded ? 0xFFu : at < held ? bytes[at] : 0u);
    }
  }
  return static_cast<std::int32_t>(v);
}

// The report of a slot holding "slot" whose read obtained "got" ("read" is
// false for a negative slot in a file, or any slot of a stream-only book:
// nothing was read, so no end was met), leaving the position at
// "position", each line ended as README.md promises.
std::string reportOf(std::int32_t slot, const Obtained& got, bool read, std::int64_t position) {
  const std::string_view end = kExpectedLineEnd;
  std::string text;
  if (got.error != 0) {
    text.append("Read error: ").append(expectedErrorText(got.error)).append(end);
  } else if (read) {
    text.append("End of file reached.").append(end);
  }
  text.append("Bad index: ").append(std::to_string(slot)).append(end);
  text.append("Expected 32 bytes, read ").append(std::to_string(got.bytes)).append(end);
  text.append("Expected index: ").append(std::to_string(slot));
  text.append(" File Pointer: ").append(std::to_string(position)).append(end);
  return text;
}

// What standard output holds after a run that loaded "whole" an index or
// not, and found "errors" errors.
std::string outputOf(bool whole, int errors) {
  std::string out = whole ? "" : "Error, didn't load index.\n";
  out += "Checking indexes...\n";
  if (errors == 0) return lines(out + "Book is built correctly.\n");
  return lines(out + "Found " + std::to_string(errors) + " errors in book.\n");
}

int statusOf(bool whole, int errors) { return !whole ? 2 : errors > 0 ? 1 : 0; }

}  // namespace

ModelOutcome modelCheck(const ModelBook& book, const std::vector<RangeFault>& ranges) {
  const bool file = book.kind == ModelBook::kFile;
  const std::int64_t size = sizeOf(book);

  std::int64_t loaded = 0;
  if (book.kind != ModelBook::kMissing) loaded = readBytes(size, ranges, 0, kIndexBytes).bytes;
  const bool whole = loaded == kIndexBytes;

  std::int64_t position = file ? loaded : -1;
  int errors = 0;
  std::string err;
  // Slots past the bytes loaded are empty.
  for (int k = 0; k < kSlots && 4 * std::int64_t{k} < loaded; ++k) {
    std::int32_t slot = slotValue(book.bytes, loaded, k);
    if (slot == -1) continue;
    Obtained got;
    const bool read = file && slot >= 0;
    if (read) {
      got = readBytes(size, ranges, slot, kRecordBytes);
      position = slot + got.bytes;
    }
    if (got.bytes == kRecordBytes) continue;
    ++errors;
    err += reportOf(slot, got, read, position);
  }

  ModelOutcome result;
  result.out = outputOf(whole, errors);
  result.err = std::move(err);
  result.status = statusOf(whole, errors);
  return result;
}

namespace {

// modelJudge for "book" as a file of "size" bytes when its index is loaded.
std::string judge(const ModelBook& book, std::int64_t size,
                  const std::function<std::vector<ModelRead>(std::int32_t)>& allowed,
                  const CheckOutcome& got) {
  if (book.kind != ModelBook::kFile) return "only a regular file is judged so";
  const std::int64_t loaded = std::min(size, kIndexBytes);
  const bool whole = loaded == kIndexBytes;
  // Whether a later slot holds the same offset as slot k: only then may
  // the record be whole where a report of its offset comes next, for that
  // report is the later slot's.
  std::vector<std::pair<std::int32_t, int>> byOffset;
  for (int k = 0; k < kSlots && 4 * std::int64_t{k} < loaded; ++k) {
    std::int32_t slot = slotValue(book.bytes, loaded, k);
    if (slot >= 0) byOffset.push_back({slot, k});
  }
  std::sort(byOffset.begin(), byOffset.end());
  std::vector<bool> sharedLater(kSlots, false);
  for (std::size_t i = 0; i + 1 < byOffset.size(); ++i) {
    if (byOffset[i].first == byOffset[i + 1].first) sharedLater[byOffset[i].second] = true;
  }
  // The ways the run may have gone so far: how much of standard error the
  // reports so far took, the read position, and the errors found. A record
  // read whole leaves a way as it was (but for the position); a failed read
  // takes its report, where that comes next.
  struct Way {
    std::size_t taken;
    std::int64_t position;
    int errors;
    bool operator==(const Way&) const = default;
  };
  std::vector<Way> ways = {{0, loaded, 0}};
  std::vector<Way> next;
  // The reports of the reads a record may fail with, and where each
  // leaves the position.
  std::vector<std::pair<std::string, std::int64_t>> reports;
  int lastSlot = -1;
  for (int k = 0; k < kSlots && 4 * std::int64_t{k} < loaded; ++k) {
    std::int32_t slot = slotValue(book.bytes, loaded, k);
    if (slot == -1) continue;
    lastSlot = k;
    next.clear();
    auto add = [&next](Way w) {
      if (std::find(next.begin(), next.end(), w) == next.end()) next.push_back(w);
    };
    // Takes "report", of a read that left the position at "position", if
    // it comes next after "w"; returns whether it did.
    auto take = [&](const Way& w, const std::string& report, std::int64_t position) {
      if (got.err.compare(w.taken, report.size(), report) != 0) return false;
      add({w.taken + report.size(), position, w.errors + 1});
      return true;
    };
    if (slot < 0) {
      for (const Way& w : ways) take(w, reportOf(slot, {0, 0}, false, w.position), w.position);
    } else {
      const std::vector<ModelRead> reads = allowed(slot);
      const bool mayBeWhole = std::any_of(reads.begin(), reads.end(), [](const ModelRead& r) {
        return r.bytes == kRecordBytes && r.error == 0;
      });
      reports.clear();
      for (const ModelRead& r : reads) {
        if (r.bytes != kRecordBytes || r.error != 0) {
          reports.push_back(
              {reportOf(slot, {r.bytes, r.error}, true, slot + r.bytes), slot + r.bytes});
        }
      }
      for (const Way& w : ways) {
        bool reported = false;
        for (const auto& [report, position] : reports)
          reported = take(w, report, position) || reported;
        if (mayBeWhole && (!reported || sharedLater[k])) {
          add({w.taken, slot + kRecordBytes, w.errors});
        }
      }
    }
    if (next.empty()) {
      return "no read the slot may give fits standard error at slot " + std::to_string(k) + " (" +
             std::to_string(slot) + ")";
    }
    ways.swap(next);
  }
  for (const Way& w : ways) {
    if (w.taken == got.err.size() && got.out == outputOf(whole, w.errors) &&
        got.status == statusOf(whole, w.errors)) {
      return "";
    }
  }
  for (const Way& w : ways) {
    if (w.taken == got.err.size()) {
      return "standard output or the status is not that of a run with " + std::to_string(w.errors) +
             " errors";
    }
  }
  return "standard error holds more than the reports up to slot " + std::to_string(lastSlot);
}

}  // namespace

std::string modelJudge(const ModelBook& book,
                       const std::function<std::vector<ModelRead>(std::int32_t)>& allowed,
                       const CheckOutcome& got) {
  return judge(book, sizeOf(book), allowed, got);
}

std::string modelJudgeSizes(const ModelBook& book, const std::vector<std::int64_t>& sizes,
                            const CheckOutcome& got) {
  if (sizes.empty()) return "no size given";
  return judge(
      book, sizes.front(),
      [&sizes](std::int32_t offset) {
        std::vector<ModelRead> reads;
        auto allow = [&reads](std::int64_t bytes) {
          if (std::none_of(reads.begin(), reads.end(),
                           [bytes](const ModelRead& o) { return o.bytes == bytes; })) {
            reads.push_back({bytes, 0});
          }
        };
        for (std::int64_t size : sizes)
          allow(std::clamp<std::int64_t>(size - offset, 0, kRecordBytes));
        const auto [least, most] = std::minmax_element(sizes.begin(), sizes.end());
        constexpr std::int64_t kPage = 4096;
        for (std::int64_t page = (offset + kPage - 1) / kPage * kPage;
             page < std::int64_t{offset} + kRecordBytes; page += kPage) {
          if (*least <= page && page <= *most) allow(page - offset);
        }
        return reads;
      },
      got);
}

}  // namespace bookcheck
