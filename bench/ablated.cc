// ablated NAME: checks ./book.bin as bookcheck does, with the read stream's
// mechanism NAME turned off ("none": every one on, as in bookcheck), so
// that bench/matrix.py --ablate can time what each buys. "ablated --list"
// prints the names, one a line. The output is bookcheck's.

#include <cstdio>
#include <cstring>

#include "book/read_stream.h"
#include "check/output.h"
#include "check/run.h"

namespace {

using bookcheck::ReadMechanisms;

struct Mechanism {
  const char* name;
  bool ReadMechanisms::*on;
  bool threads;  // "threads": reader threads, not a field of ReadMechanisms
};

constexpr Mechanism kMechanisms[] = {
    {"memory-first", &ReadMechanisms::memoryFirst, false},
    {"pieces", &ReadMechanisms::pieces, false},
    {"advice", &ReadMechanisms::adviceAhead, false},
    {"distance-rule", &ReadMechanisms::distanceRule, false},
    {"own-thread", &ReadMechanisms::ownThread, false},
    {"batches", &ReadMechanisms::batches, false},
    {"memory-gaps", &ReadMechanisms::memoryGaps, false},
    {"own-reads", &ReadMechanisms::ownReads, false},
    {"index-try", &ReadMechanisms::indexTry, false},
    {"shares", &ReadMechanisms::shares, false},
    {"large-reads", &ReadMechanisms::largeReads, false},
    {"own-work", &ReadMechanisms::ownWork, false},
    {"threads", nullptr, true},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ablated NAME | none | --list\n");
    return 64;
  }
  if (std::strcmp(argv[1], "--list") == 0) {
    for (const Mechanism& m : kMechanisms) std::printf("%s\n", m.name);
    return 0;
  }
  ReadMechanisms mechanisms;
  bookcheck::ReadWay way = bookcheck::ReadWay::kAuto;
  bool known = std::strcmp(argv[1], "none") == 0;
  for (const Mechanism& m : kMechanisms) {
    if (std::strcmp(argv[1], m.name) != 0) continue;
    known = true;
    if (m.threads) {
      way = bookcheck::ReadWay::kQueue;  // the queue, else plain reads
    } else {
      mechanisms.*(m.on) = false;
    }
  }
  if (!known) {
    std::fprintf(stderr, "ablated: no mechanism %s (see ablated --list)\n", argv[1]);
    return 64;
  }
  bookcheck::ignoreBrokenPipes();
  return bookcheck::runCheck(way, bookcheck::Confine::kYes, nullptr, mechanisms);
}
