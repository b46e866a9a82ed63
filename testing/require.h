// Skipping a test that this machine cannot run, visibly, and never where the
// machine is known to be able to.
#ifndef BOOKCHECK_TESTING_REQUIRE_H_
#define BOOKCHECK_TESTING_REQUIRE_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace bookcheck {

// Whether the environment variable BOOKCHECK_TEST_REQUIRE (a list of names
// such as "io_uring fuse") names "need".
inline bool isRequired(const std::string& need) {
  const char* list = std::getenv("BOOKCHECK_TEST_REQUIRE");
  if (list == nullptr) return false;
  std::string padded = " ";
  padded.append(list).append(" ");
  std::string word = " ";
  word.append(need).append(" ");
  return padded.find(word) != std::string::npos;
}

}  // namespace bookcheck

// Skips the running test because of "why" when it is not empty; fails it
// instead when BOOKCHECK_TEST_REQUIRE names "need", so that a machine which
// has what the test needs cannot skip it unnoticed. CTest counts the skip.
#define BOOKCHECK_SKIP_IF(need, why)                                                         \
  do {                                                                                       \
    std::string bookcheckWhy_ = (why);                                                       \
    if (!bookcheckWhy_.empty()) {                                                            \
      if (::bookcheck::isRequired(need)) FAIL() << (need) << " required: " << bookcheckWhy_; \
      GTEST_SKIP() << bookcheckWhy_;                                                         \
    }                                                                                        \
  } while (false)

#endif  // BOOKCHECK_TESTING_REQUIRE_H_
