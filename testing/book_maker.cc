#include "testing/book_maker.h"

#include <stdlib.h>

#include <fstream>
#include <system_error>

namespace bookcheck {

std::string slotBytes(IndexSlot value) {
  auto v = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

std::string makeBook(const std::vector<SlotEntry>& slots, std::int64_t tail) {
  std::string book(kIndexByteSize, '\xFF');
  for (const auto& [number, value] : slots) book.replace(4 * number, 4, slotBytes(value));
  for (std::int64_t i = 0; i < tail; ++i) book += static_cast<char>(i & 0xFF);
  return book;
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "bookcheck.XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace bookcheck
