// Writing text to the standard streams. Each platform has its own source
// file (output_posix.cc, output_windows.cc); the build picks one.
#ifndef BOOKCHECK_CHECK_OUTPUT_H_
#define BOOKCHECK_CHECK_OUTPUT_H_

#include <string_view>

namespace bookcheck {

// The platform's text line ending: "\n", or "\r\n" on Windows.
extern const std::string_view kLineEnd;

enum class StdStream { kOut, kErr };

// Writes all of "text" (UTF-8) to "stream" at once, with as few writes as
// the stream allows and nothing held back; a non-blocking stream that is
// full is waited for. A Windows console gets the text as UTF-16, which it
// shows right whatever its code page. A failed write (closed stream, full
// device, pipe without a reader) is ignored: the caller goes on.
void writeText(StdStream stream, std::string_view text);

// Makes writes to a pipe whose reader has gone fail instead of ending the
// program. Called once, at program entry.
void ignoreBrokenPipes();

}  // namespace bookcheck

#endif  // BOOKCHECK_CHECK_OUTPUT_H_
