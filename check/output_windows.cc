// The standard streams on Windows.

#include <windows.h>

#include <algorithm>

#include "check/output.h"

namespace bookcheck {

const std::string_view kLineEnd = "\r\n";

void writeText(StdStream stream, std::string_view text) {
  HANDLE h = ::GetStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD wrote = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
    if (!::WriteFile(h, text.data(), want, &wrote, nullptr)) return;
    if (wrote == 0) {
      // A full pipe in non-blocking mode takes nothing: wait, then again.
      ::Sleep(1);
      continue;
    }
    text.remove_prefix(wrote);
  }
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; there
// is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace bookcheck
