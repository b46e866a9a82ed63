#include "book/read_plan.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

namespace bookcheck {

namespace {

// Pieces are kExtentSizeLimit bytes: offset >> kPieceShift is a piece's
// number.
constexpr int kPieceShift = 17;
static_assert(std::int64_t{1} << kPieceShift == kExtentSizeLimit);

}  // namespace

bool extentsInOrder(std::span<const Extent> extents, std::int64_t fileSize) {
  std::int64_t reached = 0;
  for (const Extent& e : extents) {
    if (e.begin < reached || e.end <= e.begin || e.end - e.begin > kExtentSizeLimit ||
        e.end > fileSize) {
      return false;
    }
    reached = e.end;
  }
  return true;
}

void sortByOffset(std::vector<std::int32_t>& offsets) {
  // A radix sort, three passes of 11 bits over the 31 of an offset that is
  // not negative: linear in the slots, where a comparison sort of the
  // index would cost a warm small book as much as reading it.
  constexpr int kBits = 11;
  std::vector<std::int32_t> other(offsets.size());
  std::array<std::uint32_t, 1 << kBits> counts;
  for (int shift = 0; shift < 31; shift += kBits) {
    counts.fill(0);
    auto digit = [shift](std::int32_t o) {
      return (static_cast<std::uint32_t>(o) >> shift) & ((1u << kBits) - 1);
    };
    for (std::int32_t o : offsets) ++counts[digit(o)];
    std::uint32_t at = 0;
    for (std::uint32_t& c : counts) at += std::exchange(c, at);
    for (std::int32_t o : offsets) other[counts[digit(o)]++] = o;
    offsets.swap(other);
  }
}

std::vector<Extent> planExtents(std::span<const std::int32_t> offsets, std::int64_t fileSize,
                                std::int64_t holeLimit) {
  std::vector<Extent> extents;
  for (std::size_t r = 0; r < offsets.size() && offsets[r] < fileSize; ++r) {
    std::int64_t begin = offsets[r];
    const std::int64_t end = std::min(begin + kRecordSize, fileSize);
    if (!extents.empty()) {
      Extent& last = extents.back();
      if (begin - last.end < holeLimit && end - last.begin <= kExtentSizeLimit) {
        last.end = std::max(last.end, end);
        continue;
      }
      // Too long to join: a record that overlaps the extent reads only the
      // bytes past it. (One that lies wholly inside it has joined above.)
      begin = std::max(begin, last.end);
    }
    extents.push_back({begin, end});
  }
  assert(extentsInOrder(extents, fileSize));
  return extents;
}

bool planPieces(std::span<const IndexSlot> offsets, std::int64_t fileSize, ReadPlan& plan) {
  // The pieces that hold record bytes. Records start below 2 GiB, so the
  // bitmap holds 16 Ki pieces at most.
  constexpr std::int64_t kLastRecordEnd = (std::int64_t{1} << 31) + kRecordSize;
  const std::int64_t bytes = std::min(fileSize, kLastRecordEnd);
  const std::int64_t pieceCount = (bytes + kExtentSizeLimit - 1) / kExtentSizeLimit;
  std::vector<std::uint8_t> held(static_cast<std::size_t>(std::max<std::int64_t>(pieceCount, 0)));
  // The loop is kept to a few instructions a slot: a warm book of 65,536
  // records spends as long here as in its reads otherwise.
  std::int64_t most = -1;    // the largest offset
  std::int64_t records = 0;  // those that start within the file
  for (IndexSlot offset : offsets) {
    if (offset < 0) continue;
    most = std::max<std::int64_t>(most, offset);
    if (offset >= fileSize) continue;
    ++records;
    const std::int64_t end = std::min<std::int64_t>(std::int64_t{offset} + kRecordSize, fileSize);
    held[static_cast<std::size_t>(offset >> kPieceShift)] = 1;
    held[static_cast<std::size_t>((end - 1) >> kPieceShift)] = 1;
  }
  const auto firstHeld = std::find(held.begin(), held.end(), 1);
  if (firstHeld == held.end()) return false;
  const std::int64_t first = firstHeld - held.begin();
  const std::int64_t last =
      pieceCount - 1 - (std::find(held.rbegin(), held.rend(), 1) - held.rbegin());
  const std::int64_t count = std::count(held.begin(), held.end(), 1);
  const std::int64_t span = last - first + 1;
  if (count * 8 < span * kPiecesHeldEighths || records < span * kPieceRecords) return false;
  plan.extents.clear();
  for (std::int64_t k = first; k <= last; ++k) {
    plan.extents.push_back({k * kExtentSizeLimit, std::min((k + 1) * kExtentSizeLimit, fileSize)});
  }
  plan.reachesEnd = most + kRecordSize > fileSize;
  assert(extentsInOrder(plan.extents, fileSize));
  return true;
}

ReadPlan planReads(std::span<const IndexSlot> offsets, std::int64_t fileSize, bool holey,
                   bool pieces) {
  ReadPlan plan;
  if (pieces && !holey && planPieces(offsets, fileSize, plan)) return plan;
  std::vector<std::int32_t> sorted;
  sorted.reserve(offsets.size());
  for (IndexSlot offset : offsets) {
    if (offset >= 0) sorted.push_back(offset);
  }
  sortByOffset(sorted);
  plan.extents = planExtents(sorted, fileSize, holey ? kSparseHoleLimit : kMemoryGapLimit);
  plan.reachesEnd = !sorted.empty() && std::int64_t{sorted.back()} + kRecordSize > fileSize;
  return plan;
}

std::size_t extentsForStore(std::span<const Extent> extents, std::size_t first,
                            std::int64_t limit) {
  const std::int64_t begin = extents[first].begin;
  std::size_t next = first + 1;
  for (; next < extents.size(); ++next) {
    const std::int64_t gap = extents[next].begin - extents[next - 1].end;
    const std::int64_t bytes = extents[next].end - begin;
    if (!(gap < kStoredHoleLimit && bytes <= kExtentSizeLimit) && !(gap == 0 && bytes <= limit)) {
      break;
    }
  }
  return next - first;
}

}  // namespace bookcheck
