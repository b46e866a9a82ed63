#include "book/look_ahead.h"

#include <algorithm>

namespace bookcheck {

namespace {

// The reads a round times.
int roundLength(const LookAhead& look) { return std::max(kRoundReads, look.distance); }

// Whether "rate" beats "before" by a quarter.
bool pays(double rate, double before) { return rate >= before * kPaysBy; }

// Sets the distance after a round whose rate was "rate".
void endRound(LookAhead& look, double rate) {
  if (!look.growing) {
    // The bar is the best round held since the distance was last set or
    // tried: the store as it is now, over enough rounds that a lucky one
    // does not make the try look worth it.
    look.before = std::max(look.before, rate);
    if (++look.held < kHeldRounds || look.distance == look.most) return;
    look.growing = true;  // try double again
    look.beforeDistance = look.distance;
    look.distance = std::min(look.most, look.distance * 2);
    return;
  }
  // A store that gave nearly twice as much for twice the reads took all
  // the reads added, and may take all that can be given: the next try is
  // the most, which the round after keeps only if it pays. A smaller gain
  // may be luck: it must show again in a second round.
  const bool clear = rate >= look.before * kClearBy;
  if (pays(rate, look.before) && !clear && !look.confirming) {
    look.confirming = true;
    return;
  }
  look.confirming = false;
  if (pays(rate, look.before)) {
    look.before = rate;
    look.beforeDistance = look.distance;
    if (look.distance < look.most) {
      look.distance = clear ? look.most : std::min(look.most, look.distance * 2);
      return;
    }
  } else {
    look.distance = look.beforeDistance;  // step back, and hold
  }
  look.growing = false;
  look.held = 0;
  look.before = 0;
}

}  // namespace

LookAhead startLookAhead(int distance, int most, std::int64_t (*clock)()) {
  LookAhead look;
  look.most = std::max(1, most);
  look.distance = std::clamp(distance, 1, look.most);
  look.beforeDistance = look.distance;
  look.clock = clock;
  // Held for two rounds before double is tried: the first may be slow for
  // what starts with it (threads, the store's first answers), and a try
  // measured against it alone would pay where it does not.
  look.growing = false;
  look.held = kHeldRounds - kFirstRounds;
  return look;
}

ReadMark noteReadHanded(LookAhead& look, int out) {
  // Held at its most, nothing timed could change the distance.
  if (!look.growing && look.distance == look.most) return {0, out, 0};
  // Only a read that fills the distance is timed: it waits behind as many
  // as every read will while the distance holds. Those handed as it grows
  // wait behind fewer, and for the threads that start for them.
  if (out < look.distance || look.roundHanded == roundLength(look)) return {0, out, 0};
  ++look.roundHanded;
  return {look.clock(), out, look.round};
}

void noteReadBack(LookAhead& look, const ReadMark& mark, std::int64_t bytes) {
  if (mark.round != look.round) return;  // not timed, or timed in a round gone
  look.roundBytes += std::max<std::int64_t>(bytes, 0);
  look.roundOut += mark.out;
  look.roundTime += std::max<std::int64_t>(look.clock() - mark.at, 1);
  if (++look.roundBack < roundLength(look)) return;
  // Little's law: (bytes / reads) * (out / reads) / (time / reads).
  const double rate = static_cast<double>(look.roundBytes) * static_cast<double>(look.roundOut) /
                      (static_cast<double>(look.roundBack) * static_cast<double>(look.roundTime));
  endRound(look, rate);
  ++look.round;
  look.roundHanded = 0;
  look.roundBack = 0;
  look.roundBytes = 0;
  look.roundOut = 0;
  look.roundTime = 0;
}

}  // namespace bookcheck
