// What the docs promise bookcheck prints on this platform, written out
// here rather than taken from the program: the line ending of every line,
// and, after "Read error: ", the system's description of each error code
// that the tests make reads fail with. The model of a run (model.h) and the
// tests' expected reports (book_maker.h) are built from these, so a program
// whose own texts drift from them fails the tests. Each platform has its
// own source file (expected_texts_posix.cc, expected_texts_windows.cc); the
// build picks one.
#ifndef BOOKCHECK_TESTING_EXPECTED_TEXTS_H_
#define BOOKCHECK_TESTING_EXPECTED_TEXTS_H_

#include <span>
#include <string>
#include <string_view>

namespace bookcheck {

// The line ending: "\n", or "\r\n" on Windows.
extern const std::string_view kExpectedLineEnd;

// An error code (an errno value, or a Windows error code) and the text that
// a report shows for it: the system's description on one line, without a
// trailing period.
struct ExpectedErrorText {
  int error;
  std::string_view text;
};

// Every error code whose text the tests expect in a report on this
// platform, the code of a read error (EIO, or ERROR_CRC on Windows) first,
// with its text as a system in English gives it.
std::span<const ExpectedErrorText> expectedErrorTexts();

// Returns the text of "error" in expectedErrorTexts(), or, for a code that
// is not there, "error N", which no report of a code that tests use shows.
inline std::string expectedErrorText(int error) {
  for (const ExpectedErrorText& e : expectedErrorTexts()) {
    if (e.error == error) return std::string(e.text);
  }
  return "error " + std::to_string(error);
}

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_EXPECTED_TEXTS_H_
