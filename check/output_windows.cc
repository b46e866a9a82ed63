// The standard streams on Windows, written through the table of Windows
// functions (book/system_windows.h).

#include <windows.h>

#include <algorithm>
#include <string>

#include "book/retry.h"
#include "book/system_windows.h"
#include "check/output.h"

namespace bookcheck {

const std::string_view kLineEnd = "\r\n";

void writeText(StdStream stream, std::string_view text) {
  HANDLE h =
      windowsCalls.getStdHandle(stream == StdStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (windowsCalls.getConsoleMode(h, &mode)) {
    // A console takes UTF-16, whatever its code page; the text is UTF-8.
    int length =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                          length);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
      DWORD wrote = 0;
      auto want = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 14));
      if (!windowsCalls.writeConsole(h, rest.data(), want, &wrote, nullptr) || wrote == 0) return;
      rest.remove_prefix(wrote);
    }
    return;
  }
  // A file or a pipe takes the UTF-8 bytes as they are.
  RetryBudget retry;
  while (!text.empty()) {
    DWORD wrote = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
    if (!windowsCalls.writeFile(h, text.data(), want, &wrote, nullptr)) return;
    if (wrote > 0) {
      text.remove_prefix(wrote);
      retry = {};
    } else if (!retryAfterPause(retry, false)) {
      // A full pipe in non-blocking mode takes nothing, and Windows has no
      // way to wait for it to take more: a pause, then again, until it has
      // taken nothing for as long as retry.h allows.
      return;
    }
  }
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; there
// is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace bookcheck
