// The standard streams on Windows, written through the table of Windows
// functions (book/system_windows.h).

#include <windows.h>

#include <algorithm>
#include <string>

#include "book/file.h"
#include "book/system_windows.h"
#include "check/output.h"

namespace bookcheck {

const std::string_view kLineEnd = "\r\n";

namespace {

// The pauses while a PIPE_NOWAIT pipe takes nothing, in milliseconds: the
// first, and the longest that they grow to.
constexpr int kFirstNoWaitPauseMs = 1;
constexpr int kLongestNoWaitPauseMs = 100;

}  // namespace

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
  // A file or a pipe takes the UTF-8 bytes as they are. A pipe in
  // PIPE_NOWAIT mode whose reader is slow takes nothing (0 bytes, no error),
  // and Windows has no way to wait for it to take more: a pause, then again,
  // for as long as its reader is there, as a blocking write would wait. The
  // pauses grow from kFirstNoWaitPauseMs to kLongestNoWaitPauseMs and start
  // small again after each write that takes something. The bound of this
  // loop is the pipe: once its reader has gone, WriteFile fails
  // (ERROR_NO_DATA), as any failing write does, and the loop ends there.
  int pauseMs = kFirstNoWaitPauseMs;
  while (!text.empty()) {
    DWORD wrote = 0;
    auto want = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1 << 30));
    if (!windowsCalls.writeFile(h, text.data(), want, &wrote, nullptr)) return;
    if (wrote > 0) {
      text.remove_prefix(wrote);
      pauseMs = kFirstNoWaitPauseMs;
    } else {
      pauseFor(pauseMs);
      pauseMs = std::min(2 * pauseMs, kLongestNoWaitPauseMs);
    }
  }
}

// A write to a pipe whose reader has gone fails with ERROR_NO_DATA; there
// is no signal to ignore.
void ignoreBrokenPipes() {}

}  // namespace bookcheck
