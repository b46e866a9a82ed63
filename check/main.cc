// bookcheck: checks that every occupied slot of ./book.bin leads to a whole
// record. Takes no arguments; see runCheck.

#include <unistd.h>

#include <csignal>

#include "check/run.h"

int main() {
  // A reader that goes away must not end the run: writes then fail quietly.
  std::signal(SIGPIPE, SIG_IGN);
  return bookcheck::runCheck(STDOUT_FILENO, STDERR_FILENO);
}
