// The look-ahead played against simulated stores: a store takes up to
// "atOnce" reads at a time, each for its own service time, and queues the
// rest in order; the reader keeps as many reads outstanding as the distance
// allows. What each store needs comes from the store itself: one that takes
// a read at a time gains nothing from a second, one that takes N gains
// until N are outstanding.

#include "book/look_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace bookcheck {
namespace {

constexpr std::int64_t kMs = 1000 * 1000;  // nanoseconds
constexpr std::int64_t kReadBytes = 128 * 1024;

// The simulated time, in nanoseconds, and the clock that reads it.
std::int64_t now = 0;
std::int64_t simulatedClock() { return now; }

// A look-ahead on the simulated clock.
LookAhead simulated(int distance, int most) {
  return startLookAhead(distance, most, simulatedClock);
}

// A store for the first "switchAt" reads, and another for the rest.
struct Store {
  int atOnce = 1;
  std::int64_t perRead = kMs;  // service time of a read
  double jitter = 0;           // each read's time is perRead times 1 ± up to this
};

struct Played {
  std::int64_t time = 0;  // until the last read came back
  int settled = 0;        // the distance the most of the last half were handed at
  int mostDistance = 0;
  int mostDistanceAfterSwitch = 0;
  std::int64_t reached = -1;  // when the distance first reached "aim"
};

// Reads "reads" reads through "look", from "first" until read "switchAt"
// is handed, from "then" after.
Played play(LookAhead look, int reads, Store first, Store then = {}, int switchAt = -1,
            unsigned seed = 1, int aim = 64) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> spread(-1, 1);
  struct Out {
    std::int64_t back;
    ReadMark mark;
    bool operator>(const Out& o) const { return back > o.back; }
  };
  std::priority_queue<Out, std::vector<Out>, std::greater<>> out;  // soonest back first
  using Heap = std::priority_queue<std::int64_t, std::vector<std::int64_t>, std::greater<>>;
  Heap free;  // when each of the store's places is free
  for (int k = 0; k < first.atOnce; ++k) free.push(0);
  now = 0;
  Played p;
  std::vector<int> handedAt(static_cast<std::size_t>(look.most) + 1);
  int handed = 0;
  for (int returned = 0; returned < reads; ++returned) {
    while (handed < reads && static_cast<int>(out.size()) < look.distance) {
      if (handed == switchAt) {
        free = {};
        for (int k = 0; k < then.atOnce; ++k) free.push(now);
        first = then;
      }
      const std::int64_t start = std::max(now, free.top());
      free.pop();
      const auto took = static_cast<std::int64_t>(static_cast<double>(first.perRead) *
                                                  (1 + first.jitter * spread(rng)));
      free.push(start + took);
      const ReadMark mark = noteReadHanded(look, static_cast<int>(out.size()) + 1);
      out.push({start + took, mark});
      if (handed >= reads / 2) ++handedAt[static_cast<std::size_t>(look.distance)];
      ++handed;
    }
    const Out o = out.top();
    out.pop();
    now = o.back;
    noteReadBack(look, o.mark, kReadBytes);
    EXPECT_GE(look.distance, 1);
    EXPECT_LE(look.distance, look.most);
    p.mostDistance = std::max(p.mostDistance, look.distance);
    if (p.reached < 0 && look.distance >= aim) p.reached = now;
    if (switchAt >= 0 && handed > switchAt) {
      p.mostDistanceAfterSwitch = std::max(p.mostDistanceAfterSwitch, look.distance);
    }
  }
  p.time = now;
  p.settled =
      static_cast<int>(std::max_element(handedAt.begin(), handedAt.end()) - handedAt.begin());
  return p;
}

// Each store settles where it is quickest, with as few reads outstanding
// as it takes where a second read gains it little, or at the most where
// twice the reads gave nearly twice as much; gets there within a few of its
// reads' times, and reads the whole within a tenth of the time that the
// store's own limit allows.
TEST(LookAheadTest, SettlesWhereTheStoreStopsGivingMore) {
  struct Case {
    const char* name;
    Store store;
    int start;
    int lowest, highest;  // where the distance may settle
    int mostEver;         // the most it may try
    int within;           // reads' times it may take to reach "lowest"
  };
  const Case cases[] = {
      {"a disk, a read at a time", {1, kMs / 4}, 1, 1, 1, kTryStep, 1},
      {"64 at a time, 2 ms, from 1", {64, 2 * kMs}, 1, 64, 64, 64, 12},
      {"FUSE, 12 at a time, 2 ms", {12, 2 * kMs}, 8, 12, 64, 64, 6},
      {"FUSE, 64 at a time, 2 ms", {64, 2 * kMs}, 8, 64, 64, 64, 6},
      {"a share, 64 at a time, 20 ms", {64, 20 * kMs}, 8, 64, 64, 64, 6},
      {"3 at a time, each read 1 ms +- 30%", {3, kMs, 0.3}, 1, 3, 64, 64, 16},
      {"started at the most", {1, kMs / 4}, 64, 64, 64, 64, 1},
  };
  constexpr int kReads = 16000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Played p = play(simulated(c.start, 64), kReads, c.store, {}, -1, 1, c.lowest);
    EXPECT_GE(p.reached, 0);
    EXPECT_LE(p.reached, c.within * c.store.perRead);
    EXPECT_GE(p.settled, c.lowest);
    EXPECT_LE(p.settled, c.highest);
    EXPECT_LE(p.mostDistance, c.mostEver);
    // The store's limit: its places all busy from the first read.
    const std::int64_t limit = (kReads + c.store.atOnce - 1) / c.store.atOnce * c.store.perRead;
    EXPECT_LE(static_cast<double>(p.time), 1.1 * static_cast<double>(limit))
        << p.time / kMs << " ms against " << limit / kMs;
  }
}

// A disk whose reads take anywhere from half to one and a half times their
// usual time gains nothing from more reads outstanding: the distance
// settles at 1, tried at kTryStep now and then, whatever the luck; a try
// kept on a lucky round is given up once held rounds do not show its gain.
TEST(LookAheadTest, ANoisyDiskKeepsOneReadOutstanding) {
  int triedFurther = 0;
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    Played p = play(simulated(1, 64), 4000, {1, kMs / 4, 0.5}, {}, -1, seed);
    EXPECT_EQ(p.settled, 1);
    if (p.mostDistance > kTryStep) ++triedFurther;
  }
  EXPECT_LE(triedFurther, 5);
}

// A store that changes part way is found out by the tries of double made
// while the distance is held: one that takes many reads at once after one
// at a time has the distance grow to it; the reverse keeps what it had,
// tried higher only on a round that pays.
TEST(LookAheadTest, AStoreThatChangesIsFoundOutByTheTries) {
  Played faster = play(simulated(1, 64), 6000, {1, kMs / 4}, {32, 2 * kMs}, 1000);
  EXPECT_GE(faster.settled, 32);
  Played slower = play(simulated(1, 64), 6000, {32, 2 * kMs}, {1, kMs / 4}, 1000);
  EXPECT_LE(slower.mostDistanceAfterSwitch, 64);
  EXPECT_LE(slower.settled, 64);
}

// The stream's own reads at distance 1, a read that waits
// "waitNs" and then, up to the next that waits, reads from memory of
// "memoryNs" each: "waits" says which wait. Returns the read at which the
// distance left 1 (-1: it never did).
int ownReads(LookAhead& look, const std::vector<bool>& waits, std::int64_t waitNs = 2 * kMs,
             std::int64_t memoryNs = 5000, std::int64_t workedNs = 0) {
  for (std::size_t k = 0; k < waits.size(); ++k) {
    const std::int64_t at = now;
    now += waits[k] ? waitNs : memoryNs;
    noteOwnRead(look, at, kReadBytes, waits[k], waits[k] ? workedNs : 0);
    if (look.distance != 1) return static_cast<int>(k);
  }
  return -1;
}

// "count" cycles of "length" reads each, the first of each waiting.
std::vector<bool> cycles(std::vector<bool> before, int count, int length) {
  for (int c = 0; c < count; ++c) {
    for (int k = 0; k < length; ++k) before.push_back(k == 0);
  }
  return before;
}

// At distance 1, more reads out are tried only after kFirstRounds cycles
// in a row shorter than kKeptAheadCycle reads (kRoundReads reads at
// least): a disk whose read-ahead keeps ahead of the reads never tries
// any. A long cycle counts as short where its wait worked the calling
// thread for a kOwnWorkShare-th of the cycle's time or more.
TEST(LookAheadTest, OwnReadsTryMoreOnlyWhereTheReadAheadFallsBehind) {
  static_assert(kFirstRounds <= kRoundReads);
  const int shortRun = std::max(kFirstRounds, (kRoundReads + 1) / 2);  // cycles of 2
  std::vector<bool> alternating;
  for (int c = 0; c < 20; ++c) {
    alternating = cycles(cycles(alternating, 1, kKeptAheadCycle), 1, kKeptAheadCycle - 1);
  }
  // A cycle of kKeptAheadCycle reads: a wait and reads from memory (ownReads).
  constexpr std::int64_t kCycleNs = 2 * kMs + (kKeptAheadCycle - 1) * 5000;
  struct Case {
    const char* name;
    std::vector<bool> waits;
    int triedAt;
    std::int64_t worked = 0;  // in each wait
  };
  const Case cases[] = {
      {"the read-ahead keeps ahead", cycles({}, 40, kKeptAheadCycle), -1},
      {"every read waits", cycles({}, 40, 1), kRoundReads},
      {"two reads for each that waits", cycles({}, 40, 2), 2 * shortRun},
      {"from memory before any read waits", cycles(std::vector<bool>(100, false), 40, 1),
       100 + kRoundReads},
      {"short cycles never two in a row", alternating, -1},
      {"short cycles after long ones", cycles(cycles({}, 3, 4 * kKeptAheadCycle), 40, 1),
       3 * 4 * kKeptAheadCycle + kRoundReads},
      {"nothing waits", std::vector<bool>(1000, false), -1},
      {"long cycles, each wait the reader's own work", cycles({}, 40, kKeptAheadCycle),
       kFirstRounds * kKeptAheadCycle, 2 * kMs},
      {"... for a kOwnWorkShare-th of each cycle's time", cycles({}, 40, kKeptAheadCycle),
       kFirstRounds * kKeptAheadCycle, kCycleNs / kOwnWorkShare},
      {"... for less", cycles({}, 40, kKeptAheadCycle), -1, kCycleNs / kOwnWorkShare - 1},
  };
  static_assert(kCycleNs % kOwnWorkShare == 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookAhead look = simulated(1, 64);
    EXPECT_EQ(ownReads(look, c.waits, 2 * kMs, 5000, c.worked), c.triedAt);
    EXPECT_EQ(look.distance, c.triedAt < 0 ? 1 : kTryStep);
  }
}

// Plays the wave of a try on a store that takes every read at once: as
// many reads as the distance, each handed in "handing" nanoseconds (the
// threads started for them) and back after as long as gives "rate" (bytes a
// nanosecond) with that many out.
void tryAt(LookAhead& look, double rate, std::int64_t handing = 0) {
  ASSERT_TRUE(look.trying);
  const int d = look.distance;
  const auto took = static_cast<std::int64_t>(static_cast<double>(kReadBytes) * d / rate);
  std::vector<std::pair<std::int64_t, ReadMark>> out;
  for (int k = 1; k <= d; ++k) {
    const ReadMark mark = noteReadHanded(look, k);
    now += handing;
    noteHandDone(look);
    out.emplace_back(now + took, mark);
  }
  for (const auto& [back, mark] : out) {
    now = back;
    noteReadBack(look, mark, kReadBytes);
  }
}

// A try is kept where its round is kPaysBy times as quick as the cycles
// before it, and the next step tried; where it is not, the distance steps
// back to 1, and the next try waits for kHeldRounds times the try's reads.
TEST(LookAheadTest, ATryIsKeptOnlyWhereItPays) {
  // Cycles of two reads, of kReadBytes each, one waiting 2 ms and one
  // 5 us: the rate the try is measured against.
  const double cyclesRate = 2.0 * kReadBytes / static_cast<double>(2 * kMs + 5000);
  for (const double gain : {kPaysBy * 0.95, kPaysBy * 1.05}) {
    SCOPED_TRACE(gain);
    const bool pays = gain > kPaysBy;
    LookAhead look = simulated(1, 64);
    ASSERT_GE(ownReads(look, cycles({}, 40, 2)), 0);
    ASSERT_EQ(look.distance, kTryStep);
    // Threads that start for the reads as slowly as the store answers
    // them do not make the try look slower.
    tryAt(look, cyclesRate * gain, static_cast<std::int64_t>(kReadBytes * kTryStep / cyclesRate));
    EXPECT_EQ(look.distance, pays ? std::min(64, kTryStep * kTryStep) : 1);
    if (pays) continue;
    const int held = kHeldRounds * std::max(kRoundReads, kTryStep);
    EXPECT_EQ(ownReads(look, cycles({}, held / 2, 2)), -1);
    EXPECT_EQ(ownReads(look, cycles({}, 40, 2)), 0);  // its wait ends the last cycle held
  }
}

// A try after a read that waited "waited" ns: reads are handed "handing" ns
// apart, the first coming back after "backAfter" of them are handed (0:
// none before the handing ends), each "took" ns after it was handed, or,
// "oneAtATime", that long after the one before it. Returns the reads
// handed in the wave.
int waveAfterWait(LookAhead& look, std::int64_t waited, std::int64_t handing, std::int64_t took,
                  bool oneAtATime = false, int backAfter = 0) {
  tryAfterWait(look, waited);
  EXPECT_TRUE(look.trying);
  EXPECT_EQ(look.distance, look.most);
  std::vector<std::pair<std::int64_t, ReadMark>> out;
  std::int64_t last = now;
  int handed = 0;
  while (handed < look.distance) {
    const std::int64_t at = now;
    const ReadMark mark = noteReadHanded(look, static_cast<int>(out.size()) + 1);
    now += handing;
    noteHandDone(look);
    last = oneAtATime ? std::max(last, at) + took : at + took;
    out.emplace_back(last, mark);
    if (++handed == backAfter) {
      now = std::max(now, out.front().first);
      noteReadBack(look, out.front().second, kReadBytes);
      out.erase(out.begin());
    }
  }
  for (const auto& [back, mark] : out) {
    now = std::max(now, back);
    noteReadBack(look, mark, kReadBytes);
  }
  return handed;
}

// A read before the stream that waited starts a try at once. Its wave is
// handed for a kWaitShare-th of that wait, or until a read comes back, up
// to the most; it is judged as though one read at a time took that wait,
// where its reads took about as long; and dropped, as though never made,
// where they came back quicker.
TEST(LookAheadTest, AWaitBeforeTheReadsStartsATryAtOnce) {
  constexpr std::int64_t kWait = 8 * kMs;
  constexpr std::int64_t kHanding = kMs / 4;
  constexpr int kWave = static_cast<int>(kWait / kWaitShare / kHanding);
  static_assert(kWave > 1 && kWave * kTryStep <= 64);
  static_assert(std::chrono::nanoseconds(kWait) >= kWaitShare * kThreadTime);
  struct Case {
    const char* name;
    std::int64_t waited, took;
    bool oneAtATime;
    int backAfter;
    int wave;      // the reads handed in the try's wave
    int distance;  // after it
    bool trying;
  };
  const Case cases[] = {
      {"a store as slow as the wait, all at once", kWait, kWait, false, 0, kWave, kWave * kTryStep,
       true},
      {"a wait so long that the most are handed", 1000 * kWait, 1000 * kWait, false, 0, 64, 64,
       false},
      {"a read back before the handing time is spent", kWait, kWait, false, 2, 2, 2 * kTryStep,
       true},
      {"a store as slow as the wait, a read at a time", kWait, kWait, true, 0, kWave, 1, false},
      {"reads quicker than the wait", kWait, static_cast<std::int64_t>(kWait / kPaysBy) - kMs,
       false, 0, kWave, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now = 0;
    LookAhead look = simulated(1, 64);
    EXPECT_EQ(waveAfterWait(look, c.waited, kHanding, c.took, c.oneAtATime, c.backAfter), c.wave);
    EXPECT_EQ(look.distance, c.distance);
    EXPECT_EQ(look.trying, c.trying);
  }
  // A try dropped leaves the cycles as they were: every read waiting, more
  // are tried after kRoundReads of them. One judged and not kept is held.
  now = 0;
  LookAhead dropped = simulated(1, 64);
  waveAfterWait(dropped, kWait, kHanding, kMs);
  EXPECT_EQ(ownReads(dropped, cycles({}, 40, 1)), kRoundReads);
  LookAhead held = simulated(1, 64);
  waveAfterWait(held, kWait, kHanding, kWait, true);
  EXPECT_EQ(ownReads(held, cycles({}, kHeldRounds * kRoundReads - 1, 1)), -1);
  // Nothing is tried after a wait too short to pay for a thread, with no
  // more than one read out, nor during a try.
  LookAhead quick = simulated(1, 64);
  tryAfterWait(quick, kWaitShare * std::chrono::nanoseconds(kThreadTime).count() - 1);
  EXPECT_FALSE(quick.trying);
  LookAhead one = simulated(1, 1);
  tryAfterWait(one, kWait);
  EXPECT_FALSE(one.trying);
  LookAhead trying = simulated(1, 64);
  ASSERT_GE(ownReads(trying, cycles({}, 40, 1)), 0);
  tryAfterWait(trying, kWait);
  EXPECT_EQ(trying.distance, kTryStep);
}

// Reads that come back in no time (found in memory, or a clock too coarse
// to see them) end rounds as any others, and the distance stays in range.
TEST(LookAheadTest, ReadsBackInNoTimeStillEndRounds) {
  Played p = play(simulated(1, 64), 4000, {64, 0});
  EXPECT_EQ(p.time, 0);
  EXPECT_GT(p.mostDistance, 1);
  // Reads back that were never timed (marked with no round) change nothing.
  LookAhead look = simulated(0, 0);
  EXPECT_EQ(look.distance, 1);
  for (now = 0; now < 100; ++now) noteReadBack(look, {}, 0);
  EXPECT_EQ(look.distance, 1);
}

}  // namespace
}  // namespace bookcheck
