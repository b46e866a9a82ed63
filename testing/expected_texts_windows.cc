// The texts doc/platforms.md promises on Windows: CRLF line endings, and the
// system's message (FormatMessageW) for the errors that tests fail reads
// with, on one line and without its trailing period. Wine, under which the
// tests run on Linux, has messages of its own: where it is the system,
// its texts are the ones expected.

#include <windows.h>

#include "testing/expected_texts.h"

namespace bookcheck {

const std::string_view kExpectedLineEnd = "\r\n";

namespace {

// Windows: "Data error (cyclic redundancy check)."
constexpr ExpectedErrorText kWindowsTexts[] = {
    {ERROR_CRC, "Data error (cyclic redundancy check)"},
};

// Wine: "CRC error."
constexpr ExpectedErrorText kWineTexts[] = {
    {ERROR_CRC, "CRC error"},
};

// Whether the system is wine, whose ntdll says which wine it is.
bool underWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::span<const ExpectedErrorText> expectedErrorTexts() {
  static const bool wine = underWine();
  if (wine) return kWineTexts;
  return kWindowsTexts;
}

}  // namespace bookcheck
