#include "book/look_ahead.h"

#include <algorithm>

namespace bookcheck {

namespace {

// Whether "rate" beats "before" by a quarter.
bool pays(double rate, double before) { return rate >= before * 1.25; }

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
  // A store that gave nearly twice as much for twice the reads may give as
  // much again: the next try is four times the distance. A smaller gain
  // may be luck: it must show again in a second round.
  const bool clear = rate >= look.before * 1.75;
  if (pays(rate, look.before) && !clear && !look.confirming) {
    look.confirming = true;
    return;
  }
  look.confirming = false;
  if (pays(rate, look.before)) {
    const int grow = clear ? 4 : 2;
    look.before = rate;
    look.beforeDistance = look.distance;
    if (look.distance < look.most) {
      look.distance = std::min(look.most, look.distance * grow);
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

LookAhead startLookAhead(int distance, int most) {
  LookAhead look;
  look.most = std::max(1, most);
  look.distance = std::clamp(distance, 1, look.most);
  look.beforeDistance = look.distance;
  look.roundLength = std::max(kRoundReads, look.distance);
  // Held for two rounds before double is tried: the first may be slow for
  // what starts with it (threads, the store's first answers), and a try
  // measured against it alone would pay where it does not.
  look.growing = false;
  look.held = kHeldRounds - kFirstRounds;
  return look;
}

ReadMark noteReadHanded(LookAhead& look, std::int64_t now) {
  ++look.out;
  // Only a read that fills the distance is timed: it waits behind as many
  // as every read will while the distance holds. Those handed as it grows
  // wait behind fewer, and for the threads that start for them.
  if (look.out < look.distance || look.roundHanded == look.roundLength) return {now, look.out, 0};
  ++look.roundHanded;
  return {now, look.out, look.round};
}

void noteReadBack(LookAhead& look, const ReadMark& mark, std::int64_t bytes, std::int64_t now) {
  look.out = std::max(0, look.out - 1);
  if (mark.round != look.round) return;  // not timed, or timed in a round gone
  look.roundBytes += std::max<std::int64_t>(bytes, 0);
  look.roundOut += mark.out;
  look.roundTime += std::max<std::int64_t>(now - mark.at, 1);
  if (++look.roundBack < look.roundLength) return;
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
  look.roundLength = std::max(kRoundReads, look.distance);
}

}  // namespace bookcheck
