#include "testing/book_maker.h"

#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "check/output.h"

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

std::string lines(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += kLineEnd;
    } else {
      out += c;
    }
  }
  return out;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ScratchDir::ScratchDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  std::random_device seed;
  std::mt19937_64 rng((std::uint64_t{seed()} << 32) ^ seed());
  for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("bookcheck." + std::to_string(rng() % 1000000000));
    if (std::filesystem::create_directory(candidate, ec)) path = candidate;
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace bookcheck
