// Layout of a book file.
//
// A book is one binary file. It begins with the index: kIndexSlotCount
// slots of 4 bytes each, kIndexByteSize bytes in all. Slot k occupies
// bytes 4k to 4k+3 and holds a signed 32-bit integer stored little-endian
// (least significant byte first):
//
//   offset 0                  kIndexByteSize
//   +--------+--------+-...-+--------+------------------------------+
//   | slot 0 | slot 1 |     | 65535  | records, anywhere in the file |
//   +--------+--------+-...-+--------+------------------------------+
//
// A slot holding kEmptySlot (bytes FF FF FF FF) is empty. Any other value
// is the absolute byte offset of a kRecordSize-byte record in the same
// file. Records are opaque: they may lie anywhere, overlap, be shared by
// several slots or even sit inside the index. A negative offset never
// names a record. A book is built correctly when every occupied slot's
// record lies wholly inside the file.

#ifndef BOOKCHECK_BOOK_FORMAT_H_
#define BOOKCHECK_BOOK_FORMAT_H_

#include <array>
#include <cstdint>

namespace bookcheck {

// The value of one index slot: kEmptySlot or a record offset.
using IndexSlot = std::int32_t;

inline constexpr int kIndexSlotCount = 65536;
inline constexpr int kIndexByteSize = kIndexSlotCount * 4;
inline constexpr int kRecordSize = 32;
inline constexpr IndexSlot kEmptySlot = -1;

// The name of the book, resolved against the current working directory.
inline constexpr char kBookFileName[] = "book.bin";

// The whole index in slot order.
using BookIndex = std::array<IndexSlot, kIndexSlotCount>;

// Returns the slot stored little-endian in the 4 bytes at "p".
inline IndexSlot decodeSlot(const unsigned char* p) {
  std::uint32_t v = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                    (std::uint32_t{p[3]} << 24);
  return static_cast<IndexSlot>(v);  // two's complement, well defined since C++20
}

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_FORMAT_H_
