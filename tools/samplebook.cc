// samplebook KIND FOLDER: writes a sample book of the given kind to
// FOLDER/book.bin, making the folder if needed. Run with no or bad
// arguments, it prints its usage and the kinds (kUsage) and makes nothing.

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "book/format.h"
#include "testing/book_maker.h"

namespace bookcheck {
namespace {

constexpr const char* kUsage =
    "usage: samplebook KIND FOLDER\n"
    "Writes a sample book of KIND to FOLDER/book.bin, making FOLDER if needed.\n"
    "Kinds:\n"
    "  good          a few records, every slot whole\n"
    "  broken        the good book with three bad slots: cut short, past the end, negative\n"
    "  full          65,536 records after the index, named by the slots in shuffled order\n"
    "  sparse        a 2 GiB file with holes, 65,536 records spread over it\n"
    "  large         a 1 GiB file with no holes, 65,536 records spread over it\n"
    "  failing       the index alone, every slot naming an offset past the end\n"
    "  scattered-N   a file with no holes of N MiB (1 to 2048), 65,536 records at random\n"
    "                offsets after the index, named by the slots in shuffled order\n";

// The size in MiB that a kind "scattered-N" names, or 0 for any other kind.
// Offsets must fit a slot, so a book holds at most 2048 MiB.
std::int64_t scatteredMib(const std::string& kind) {
  const std::string prefix = "scattered-";
  if (kind.rfind(prefix, 0) != 0) return 0;
  std::int64_t mib = 0;
  const char* end = kind.data() + kind.size();
  auto [at, error] = std::from_chars(kind.data() + prefix.size(), end, mib);
  if (error != std::errc() || at != end || mib < 1 || mib > 2048) return 0;
  return mib;
}

bool isKind(const std::string& kind) {
  for (const char* k : {"good", "broken", "full", "sparse", "large", "failing"}) {
    if (kind == k) return true;
  }
  return scatteredMib(kind) != 0;
}

std::vector<int> shuffledSlots() {
  std::vector<int> order(kIndexSlotCount);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  return order;
}

// Record i of a full book lies at kIndexByteSize + 32 i; slot order[i] names it.
std::string fullBook() {
  std::vector<int> order = shuffledSlots();
  std::vector<SlotEntry> slots;
  slots.reserve(kIndexSlotCount);
  for (int i = 0; i < kIndexSlotCount; ++i) slots.push_back({order[i], kIndexByteSize + 32 * i});
  return makeBook(slots, std::int64_t{kRecordSize} * kIndexSlotCount);
}

std::string failingBook() {
  std::vector<SlotEntry> slots;
  slots.reserve(kIndexSlotCount);
  for (int k = 0; k < kIndexSlotCount; ++k) slots.push_back({k, kIndexByteSize + 32 * k});
  return makeBook(slots, 0);
}

// Writes a 2 GiB file with holes: the index, and record i at an even
// stride over the file, named by slot order[i].
bool writeSparseBook(const std::filesystem::path& path) {
  constexpr std::int64_t kSize = std::int64_t{1} << 31;
  constexpr std::int64_t kStride = (kSize - kIndexByteSize - kRecordSize) / kIndexSlotCount;
  std::vector<int> order = shuffledSlots();
  std::vector<SlotEntry> slots;
  std::error_code ec;
  if (!writeFile(path, "")) return false;
  std::filesystem::resize_file(path, kSize, ec);
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (ec || !out) return false;
  char record[kRecordSize];
  std::memset(record, 'r', sizeof record);
  for (int i = 0; i < kIndexSlotCount; ++i) {
    std::int64_t offset = kIndexByteSize + kStride * i;
    slots.push_back({order[i], static_cast<IndexSlot>(offset)});
    out.seekp(offset);
    out.write(record, sizeof record);
  }
  std::string index = makeBook(slots, 0);
  out.seekp(0);
  out.write(index.data(), static_cast<std::streamsize>(index.size()));
  out.close();
  return static_cast<bool>(out);
}

// Writes a file of "size" bytes of real bytes (no holes): the index, which
// holds "slots", then bytes in 1 MiB chunks.
bool writeStoredBook(const std::filesystem::path& path, const std::vector<SlotEntry>& slots,
                     std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk = makeBook(slots, (1 << 20) - kIndexByteSize);
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  for (char& c : chunk) c = static_cast<char>(c ^ 0x5A);
  for (std::int64_t done = 1 << 20; done < size; done += 1 << 20) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  out.close();
  return static_cast<bool>(out);
}

// Writes a 1 GiB book of real bytes in which record i lies at an even
// stride, named by slot order[i].
bool writeLargeBook(const std::filesystem::path& path) {
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  constexpr std::int64_t kStride = (kSize - kIndexByteSize - kRecordSize) / kIndexSlotCount;
  std::vector<int> order = shuffledSlots();
  std::vector<SlotEntry> slots;
  for (int i = 0; i < kIndexSlotCount; ++i) {
    slots.push_back({order[i], static_cast<IndexSlot>(kIndexByteSize + kStride * i)});
  }
  return writeStoredBook(path, slots, kSize);
}

// Writes a book of "mib" MiB of real bytes in which record i lies at a
// random offset after the index, named by slot order[i].
bool writeScatteredBook(const std::filesystem::path& path, std::int64_t mib) {
  const std::int64_t size = mib << 20;
  if (size < kIndexByteSize + kRecordSize) return false;
  std::mt19937_64 rng(mib);
  std::uniform_int_distribution<std::int64_t> at(kIndexByteSize, size - kRecordSize);
  std::vector<int> order = shuffledSlots();
  std::vector<SlotEntry> slots;
  for (int i = 0; i < kIndexSlotCount; ++i) {
    slots.push_back({order[i], static_cast<IndexSlot>(at(rng))});
  }
  return writeStoredBook(path, slots, size);
}

int run(const std::string& kind, const std::filesystem::path& folder) {
  if (!isKind(kind) || folder.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path path = folder / kBookFileName;
  std::string bytes;
  if (kind == "good" || kind == "broken") {
    std::vector<SlotEntry> slots = {{0, kIndexByteSize}, {1, kIndexByteSize + 32}, {42, 0}};
    if (kind == "broken") {
      slots.insert(slots.end(), {{2, kIndexByteSize + 48}, {3, kIndexByteSize + 4096}, {4, -8}});
    }
    bytes = makeBook(slots, 64);
  } else if (kind == "full") {
    bytes = fullBook();
  } else if (kind == "failing") {
    bytes = failingBook();
  } else if (std::int64_t mib = scatteredMib(kind)) {
    if (writeScatteredBook(path, mib)) return 0;
    std::perror(path.string().c_str());
    return 1;
  } else {
    if (kind == "sparse" ? writeSparseBook(path) : writeLargeBook(path)) return 0;
    std::perror(path.string().c_str());
    return 1;
  }
  if (writeFile(path, bytes)) return 0;
  std::perror(path.string().c_str());
  return 1;
}

}  // namespace
}  // namespace bookcheck

int main(int argc, char** argv) {
  if (argc != 3) return bookcheck::run("", "");
  return bookcheck::run(argv[1], argv[2]);
}
