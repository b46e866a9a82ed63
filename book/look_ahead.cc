#include "book/look_ahead.h"

#include <algorithm>

namespace bookcheck {

namespace {

// The reads a round times.
int roundLength(const LookAhead& look) { return std::max(kRoundReads, look.distance); }

// Whether "rate" beats "before" by a quarter.
bool pays(double rate, double before) { return rate >= before * kPaysBy; }

// Starts a round: the reads timed so far are not counted in it.
void newRound(LookAhead& look) {
  ++look.round;
  look.roundHanded = 0;
  look.roundBack = 0;
  look.roundBytes = 0;
  look.roundOut = 0;
  look.roundTime = 0;
  look.waveClosed = false;
  look.waveHanding = 0;
  look.tryBytes = 0;
  look.waitTook = 0;
  look.handFor = 0;
}

// Ends the handing of a try after a read that waited: its distance is the
// reads handed in its wave.
void endHanding(LookAhead& look) {
  if (look.handFor == 0) return;
  look.handFor = 0;
  look.distance = std::max(look.roundHanded, 1);
}

// Tries "kTryStep" times the reads out, measured against "rate".
void tryMore(LookAhead& look, double rate) {
  newRound(look);
  look.trying = true;
  look.before = rate;
  look.beforeDistance = look.distance;
  look.distance = std::min(look.most, look.distance * kTryStep);
}

// Steps back to "distance", held long enough that the try just made costs
// at most one read in kHeldRounds.
void stepBack(LookAhead& look, int distance) {
  look.holdFor = kHeldRounds * roundLength(look);
  look.distance = distance;
  look.held = 0;
  look.before = 0;
  look.cycleAt = -1;
  look.shortCycles = 0;
}

// Sets the distance after a round whose rate was "rate".
void endRound(LookAhead& look, double rate) {
  look.held += roundLength(look);
  if (!look.trying) {
    look.before = std::max(look.before, rate);
    const int least = kFirstRounds * roundLength(look);
    // A distance kept on the wave of its try, come back to from the try
    // after it, must show its gain again held; if it does, the try after
    // it is made again at once, measured against these rounds: it was
    // measured against a wave.
    if (look.confirming && look.held >= least) {
      look.confirming = false;
      if (!pays(look.before, look.keptBar)) {
        stepBack(look, look.keptFrom);
        return;
      }
      look.keptFrom = look.distance;
      look.holdFor = 0;
    }
    if (look.held >= std::max(look.holdFor, least) && look.distance < look.most) {
      tryMore(look, look.before);
    }
    return;
  }
  look.trying = false;
  look.held = 0;
  if (pays(rate, look.before)) {  // kept, and the next step tried
    look.keptBar = look.before;
    look.keptFrom = look.beforeDistance;
    if (look.distance < look.most) tryMore(look, rate);
    return;
  }
  look.confirming = look.beforeDistance > look.keptFrom;
  stepBack(look, look.beforeDistance);
}

}  // namespace

LookAhead startLookAhead(int distance, int most, std::int64_t (*clock)()) {
  LookAhead look;
  look.most = std::max(1, most);
  look.distance = std::clamp(distance, 1, look.most);
  look.beforeDistance = look.distance;
  look.clock = clock;
  return look;
}

bool waitPaysForTry(std::int64_t took) {
  constexpr std::int64_t kThreadNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kThreadTime).count();
  return took / kWaitShare >= kThreadNs;
}

void tryAfterWait(LookAhead& look, std::int64_t took) {
  if (look.trying || look.most == 1 || !waitPaysForTry(took)) return;
  tryMore(look, 0);  // the rate to beat is known once the wave is back
  look.distance = look.most;
  look.waitTook = took;
  look.handFor = took / kWaitShare;  // kThreadTime at least: never 0
}

void noteOwnRead(LookAhead& look, std::int64_t at, std::int64_t bytes, bool waited,
                 std::int64_t worked) {
  if (look.distance != 1 || look.trying || look.most == 1) return;
  // A read that waited ends the cycle before it, and starts the next.
  if (waited && look.cycleAt >= 0) {
    look.held += look.cycleReads;
    const bool ownWork =
        look.cycleWorked > 0 && kOwnWorkShare * look.cycleWorked >= at - look.cycleAt;
    if (look.cycleReads >= kKeptAheadCycle && look.readAheadKeeps && !ownWork) {
      look.shortCycles = 0;  // the kernel's read-ahead keeps ahead
    } else {
      if (look.shortCycles++ == 0) {
        look.runAt = look.cycleAt;
        look.runReads = 0;
        look.runBytes = 0;
      }
      look.runReads += look.cycleReads;
      look.runBytes += look.cycleBytes;
      if (look.shortCycles >= kFirstRounds && look.runReads >= kRoundReads &&
          look.held >= look.holdFor) {
        tryMore(look, static_cast<double>(look.runBytes) /
                          static_cast<double>(std::max<std::int64_t>(at - look.runAt, 1)));
        return;
      }
    }
  }
  if (waited) {
    look.cycleAt = at;
    look.cycleReads = 0;
    look.cycleBytes = 0;
    look.cycleWorked = worked;
  }
  if (look.cycleAt < 0) return;
  ++look.cycleReads;
  look.cycleBytes += std::max<std::int64_t>(bytes, 0);
}

ReadMark noteReadHanded(LookAhead& look, int out) {
  // Held at its most, nothing timed could change the distance.
  if (!look.trying && look.distance == look.most) return {0, out, 0};
  // Held, only a read that fills the distance is timed; in a try, those
  // handed before the first comes back (see the header).
  if (look.trying ? look.waveClosed
                  : out < look.distance || look.roundHanded == roundLength(look)) {
    return {0, out, 0};
  }
  ++look.roundHanded;
  const ReadMark mark{look.clock(), out, look.round};
  if (look.trying) {
    if (look.roundHanded == 1) look.waveAt = mark.at;
    look.waveHandedAt = mark.at;
  }
  return mark;
}

void noteHandDone(LookAhead& look) {
  if (!look.trying || look.waveClosed) return;
  const std::int64_t now = look.clock();
  look.waveHanding += std::max<std::int64_t>(now - look.waveHandedAt, 0);
  if (now - look.waveAt >= look.handFor) endHanding(look);
}

void noteReadBack(LookAhead& look, const ReadMark& mark, std::int64_t bytes) {
  if (look.trying && !look.waveClosed) endHanding(look);
  look.waveClosed = true;
  if (look.trying) look.tryBytes += std::max<std::int64_t>(bytes, 0);
  if (mark.round != look.round) return;  // not timed, or timed in a round gone
  look.roundBytes += std::max<std::int64_t>(bytes, 0);
  look.roundOut += mark.out;
  look.roundTime += std::max<std::int64_t>(look.clock() - mark.at, 1);
  ++look.roundBack;
  if (look.roundBack < (look.trying ? look.roundHanded : roundLength(look))) return;
  // A try: what every read back since it began brought, over the time
  // from the first of its reads handed to the last back, less the time the
  // handing took (threads started for them). Held: Little's law, (bytes /
  // reads) * (out / reads) / (time / reads).
  const double rate =
      look.trying ? static_cast<double>(look.tryBytes) /
                        static_cast<double>(std::max<std::int64_t>(
                            look.clock() - look.waveAt - look.waveHanding, 1))
                  : static_cast<double>(look.roundBytes) * static_cast<double>(look.roundOut) /
                        (static_cast<double>(look.roundBack) * static_cast<double>(look.roundTime));
  if (look.trying && look.waitTook > 0) {
    // A try after a read that waited (see the header).
    const double back = static_cast<double>(look.roundBack);
    const double took = static_cast<double>(look.waitTook);
    if (static_cast<double>(look.roundTime) / back * kPaysBy < took) {
      look.trying = false;
      look.distance = look.beforeDistance;
      newRound(look);
      return;
    }
    look.before = static_cast<double>(look.roundBytes) / back / took;
  }
  endRound(look, rate);
  if (!look.trying) newRound(look);
}

}  // namespace bookcheck
