// The texts doc/platforms.md promises on POSIX systems: LF line endings, and the C
// library's strerror texts for the errors that tests fail reads with.

#include <cerrno>

#include "testing/expected_texts.h"

namespace bookcheck {

const std::string_view kExpectedLineEnd = "\n";

namespace {

constexpr ExpectedErrorText kTexts[] = {
    {EIO, "Input/output error"},
    {EINTR, "Interrupted system call"},
    {EAGAIN, "Resource temporarily unavailable"},
};

}  // namespace

std::span<const ExpectedErrorText> expectedErrorTexts() { return kTexts; }

}  // namespace bookcheck
