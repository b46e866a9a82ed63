// bookcheck: checks that every occupied slot of ./book.bin leads to a whole
// record. Takes no arguments; see runCheck. Confined once the book is open
// (check/confine.h).

#include "check/output.h"
#include "check/run.h"

int main() {
  // A reader that goes away must not end the run: writes then fail quietly.
  bookcheck::ignoreBrokenPipes();
  return bookcheck::runCheck(bookcheck::ReadWay::kAuto, bookcheck::Confine::kYes);
}
