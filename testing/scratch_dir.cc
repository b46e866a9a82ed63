/*
 * Creates a randomly named directory and removes it with the object; path stays empty when 100
 * attempts fail.
 */
#include <random>
#include <system_error>

#include "testing/process.h"

namespace bookcheck {

ScratchDir::ScratchDir() {
  std::error_code ec;
  std::filesystem::path base = scratchRoot();
  std::random_device seed;
  std::mt19937_64 rng((std::uint64_t{seed()} << 32) ^ seed());
  for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
    std::filesystem::path candidate = base / ("bookcheck." + std::to_string(rng() % 1000000000));
    // False for a name already taken, so the loop draws another rather than share a directory that
    // the destructor would delete.
    if (std::filesystem::create_directory(candidate, ec)) path = candidate;
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

}  // namespace bookcheck
