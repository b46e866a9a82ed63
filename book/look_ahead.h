// How many reads a stream keeps outstanding: its look-ahead distance, set
// by the rate at which the reads come back, as TCP's congestion window is
// by the acknowledgements (BBR's probing is the model).
//
// A local disk read in file order is kept busy by the kernel's own
// read-ahead: more reads outstanding only make more threads (or the
// kernel's workers) compete for it, and cost time. A slow store (a network
// share, FUSE) answers each read after a while but many at once: it needs
// as many outstanding as it takes. Neither can be told apart beforehand,
// so the distance is measured:
//   - The reads are timed in rounds: the first reads handed after a change
//     of the distance (or a round's end), as many as the distance (at least
//     kRoundReads); the round ends when all of them are back. Reads handed
//     meanwhile are not timed: taking the first back instead would favour
//     those that waited least.
//   - A round's rate is what Little's law gives: the reads it had out (on
//     average, as each was handed) over the time each was out (on average,
//     from handed to back), times the bytes a read brought. A store that
//     takes one read at a time makes each wait for those before it, so
//     more out gives no more; one that takes many gives more until full.
//     Unlike counting what came back in a stretch of time, this holds when
//     reads come back in bursts.
//   - It starts held (below) for kFirstRounds rounds: the first may be
//     slow for what starts with it (threads, the store's first answers).
//   - While growing, the distance goes to its most after a round nearly
//     twice as quick as the one at the distance before it (the store took
//     all the reads added, and may take all it is given: a slow store is
//     filled in one of its reads' times), and doubles after two rounds in
//     a row each at least a quarter quicker (a gain that small may be
//     luck); after a round that is not a quarter quicker, it steps back to
//     the distance before, and holds.
//   - Held for kHeldRounds rounds, it tries double again, in case the store
//     has changed; the try must beat the best of those rounds by a quarter.
// So a store that takes one read at a time settles at 1 (tried at 2 now and
// then), and one that takes N at a time at N or more, up to "most": the
// first round after a growth still has the reads handed before it in the
// store's queue, so it may look quicker than the store is, and pay one step
// too far; and one that took twice the reads at once is tried at the most,
// kept there if that pays a quarter more.
//
// Plain functions over values: the caller gives the clock, which is read
// only for the reads timed (none once the distance is held at its most,
// where nothing timed could change it), and the reads outstanding, so that
// the rule can be played against stores of any speed without waiting.
#ifndef BOOKCHECK_BOOK_LOOK_AHEAD_H_
#define BOOKCHECK_BOOK_LOOK_AHEAD_H_

#include <cstdint>

namespace bookcheck {

// The fewest reads a round counts: a read or two say little of a disk whose
// read-ahead runs ahead of them.
inline constexpr int kRoundReads = 4;
// The rounds a distance is held before double is tried again, and before
// it is first tried.
inline constexpr int kHeldRounds = 8;
inline constexpr int kFirstRounds = 2;
// A round pays when its rate is at least kPaysBy times the one it is
// measured against (a quarter more), and is clear when it is at least
// kClearBy times it: nearly twice as quick for twice the reads.
inline constexpr double kPaysBy = 1.25;
inline constexpr double kClearBy = 1.75;

struct LookAhead {
  int distance = 1;  // how many reads may be outstanding: 1 to "most"
  int most = 1;
  bool growing = true;
  bool confirming = false;  // a round a quarter quicker was seen: one more
  int held = 0;             // rounds held at "distance"
  // The time now, in nanoseconds, of a clock that never goes back.
  std::int64_t (*clock)() = nullptr;
  // The round: the first reads handed in it with the distance full, as many
  // as the distance (at least kRoundReads), carry its number (1 on); so far
  // "roundHanded" of them were handed and "roundBack" came back, which
  // brought "roundBytes" bytes, had "roundOut" reads out in all as they
  // were handed, and were out for "roundTime" nanoseconds in all.
  std::uint32_t round = 1;
  int roundHanded = 0;
  int roundBack = 0;
  std::int64_t roundBytes = 0;
  std::int64_t roundOut = 0;
  std::int64_t roundTime = 0;
  // The distance the one now held or tried was reached from, and the best
  // round (bytes a nanosecond) at it: what a doubling must beat by a quarter.
  int beforeDistance = 1;
  double before = 0;
};

// What a read was handed with: when, how many reads were out with it, and
// the round it is timed in (0: none).
struct ReadMark {
  std::int64_t at = 0;
  int out = 0;
  std::uint32_t round = 0;
};

// A look-ahead that starts at "distance" (clamped to 1..most) and grows
// from there, up to "most" (at least 1), timing reads by "clock".
LookAhead startLookAhead(int distance, int most, std::int64_t (*clock)());

// Notes that a read was handed, with "out" reads outstanding counting it,
// and returns the mark to give back with it.
ReadMark noteReadHanded(LookAhead& look, int out);

// Notes that the read handed with "mark" came back with "bytes" bytes (none
// for a read that failed), and sets the distance when that ends a round.
void noteReadBack(LookAhead& look, const ReadMark& mark, std::int64_t bytes);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_LOOK_AHEAD_H_
