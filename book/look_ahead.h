// How many reads a stream keeps outstanding through reader threads: its
// look-ahead distance, measured on the reads as they come back, as TCP's
// congestion window is by the acknowledgements (BBR's probing is the model).
//
// At distance 1 the stream reads by itself, and the kernel's read-ahead
// may already keep the store busy: a local disk read in file order gives
// most reads from memory, read ahead while one of them waited, and more
// reads out only compete with that read-ahead. A store that answers slowly
// but takes many reads at once (a network share, FUSE) has its read-ahead
// keep only a few out, and needs as many as it takes. Neither can be told
// apart beforehand, so the distance is measured:
//   - At distance 1 the reads are seen in cycles, each from a read that
//     waited to the next. A cycle of kKeptAheadCycle reads or more is one
//     that the read-ahead kept ahead of (but in a file with holes, where
//     it reads the holes: there every cycle is short; nor one whose time
//     the calling thread spent working in the read that began it, a
//     kOwnWorkShare-th of it or more: there the store's work is done in
//     the reading thread, as a compressed file system decompresses what it
//     reads ahead, and more readers share it, up to a processor each).
//     After kFirstRounds shorter cycles in a row, of kRoundReads reads or
//     more in all, kTryStep times the reads out is tried, measured against
//     the rate of those cycles (their bytes over their time).
//   - A try is timed by its wave: the reads handed from its start until
//     the first comes back, which fill the new distance. Its rate is what
//     every read back since the try began brought, over the time from the
//     wave's first read handed to its last back, less the time the handing
//     took (threads started for the reads): what the store gave with that
//     many reads out, within one of its reads' times or a few.
//   - A try at least kPaysBy times as quick as the rate it was measured
//     against is kept, and kTryStep times as many again is tried, up to
//     "most", measured against the try kept. One that is not steps back,
//     and holds there for kHeldRounds times the reads of its wave, so that
//     tries cost at most one read in kHeldRounds; then tries again, in case
//     the store has changed.
//   - Held beyond 1 (or at 1 with reads handed, not the caller's own),
//     reads are timed in rounds: the first reads handed with the distance
//     full, as many as the distance (at least kRoundReads); the round ends
//     when all of them are back. Reads handed as the distance grows wait
//     behind fewer reads, and are not timed. A round's rate is what
//     Little's law gives: the reads it had out (on average, as each was
//     handed) over the time each was out (on average, from handed to back),
//     times the bytes a read brought. A try waits for kFirstRounds rounds
//     at least, and its bar is the best round held. A distance kept on the
//     wave of its try, and come back to when the try after it did not pay,
//     must show its gain again in those rounds, or steps back too: one
//     lucky wave is not kept. If it does show it, the try after it is made
//     again at once, measured against those rounds.
//   - A read made before the stream (the book's index) that waited for
//     kWaitShare times kThreadTime or longer starts a try at once
//     (tryAfterWait), so that a slow store that takes many reads at once
//     has them out after its first answer. Its wave is handed for a
//     kWaitShare-th of that wait: as many reads as that lets out, up to
//     "most", so that the try costs at most that share. If its reads took
//     that wait over kPaysBy or longer, on average (each waited for the
//     store, as that read did), it is measured as though one of them at a
//     time took that wait. If they came back quicker, the store is not as
//     slow as that read said (the kernel's read-ahead may have read them):
//     the try is dropped, and the cycles go on as though it had not been
//     made.
// So a disk whose read-ahead keeps ahead of the reads stays at 1 and tries
// nothing; one read at a time without read-ahead is tried at kTryStep now
// and then; and a store that takes many reads at once reaches "most" in
// two tries, a wave of each, or from its first wave on where its index's
// read was slow.
//
// Plain functions over values: the caller gives the clock, which is read
// only for the reads timed (none once the distance is held at its most,
// where nothing timed could change it), and the reads outstanding, so that
// the rule can be played against stores of any speed without waiting.
#ifndef BOOKCHECK_BOOK_LOOK_AHEAD_H_
#define BOOKCHECK_BOOK_LOOK_AHEAD_H_

#include <chrono>
#include <cstdint>

namespace bookcheck {

// The fewest reads a round counts: a read or two say little of a disk whose
// read-ahead runs ahead of them.
inline constexpr int kRoundReads = 4;
// A try that did not pay is made again after kHeldRounds times its reads.
inline constexpr int kHeldRounds = 8;
// The short cycles in a row, at distance 1, before more reads out are
// tried: one alone may be the read-ahead's window still trying.
inline constexpr int kFirstRounds = 2;
// The reads of a cycle at distance 1 (from a read that waited to the next)
// from which the kernel's read-ahead is taken to keep ahead of the reads:
// more than the few that a window brings where it falls behind them.
inline constexpr int kKeptAheadCycle = 8;
// The factor by which a try multiplies the reads out: well above the few
// that the kernel's read-ahead keeps out for reads made one at a time, so
// that a try can show a gain where more reads pay.
inline constexpr int kTryStep = 8;
static_assert(kTryStep > 1);
// A try after a read that waited (tryAfterWait) hands its reads for this
// share of that read's time: about the most that a try which does not pay
// costs the stream's thread: a quarter.
inline constexpr int kWaitShare = 4;
// What a reader thread costs the stream, from its start to its stop, with
// a read handed to it, where threads are slow to start and wake (a virtual
// machine): a try after a read that waited is made only where a
// kWaitShare-th of that wait covers it.
inline constexpr std::chrono::microseconds kThreadTime{200};
// A round pays when its rate is at least kPaysBy times the one it is
// measured against (a quarter more).
inline constexpr double kPaysBy = 1.25;
// A long cycle is the calling thread's own work (see the header) where the
// read that began it worked the thread for a kOwnWorkShare-th of the
// cycle's time or more: a half.
inline constexpr int kOwnWorkShare = 2;

// Whether a read made before the stream that waited "took" nanoseconds for
// the store pays for a try at once (tryAfterWait): a kWaitShare-th of that
// wait covers kThreadTime.
bool waitPaysForTry(std::int64_t took);

struct LookAhead {
  int distance = 1;  // how many reads may be outstanding: 1 to "most"
  int most = 1;
  bool trying = false;  // "distance" is a try, not yet kept
  int held = 0;         // reads timed at "distance" since it was set
  int holdFor = 0;      // reads held before the next try
  // Whether a long cycle (noteOwnRead) may be the kernel's read-ahead
  // keeping ahead: not in a file with large holes, where it reads the
  // holes and the records beyond them each wait for the store as before.
  bool readAheadKeeps = true;
  // The stream's own reads at distance 1 (noteOwnRead): since the read
  // that last waited, at "cycleAt" (-1: none yet), "cycleReads" reads
  // brought "cycleBytes" bytes; "shortCycles" cycles in a row were shorter
  // than kKeptAheadCycle reads, and brought "runBytes" bytes in "runReads"
  // reads from "runAt".
  std::int64_t cycleAt = -1;
  int cycleReads = 0;
  std::int64_t cycleBytes = 0;
  std::int64_t cycleWorked = 0;  // how long the read that began it worked
  int shortCycles = 0;
  std::int64_t runAt = 0;
  int runReads = 0;
  std::int64_t runBytes = 0;
  // The time now, in nanoseconds, of a clock that never goes back.
  std::int64_t (*clock)() = nullptr;
  // The round: the reads timed in it (see the header) carry its number (1
  // on); so far
  // "roundHanded" of them were handed and "roundBack" came back, which
  // brought "roundBytes" bytes, had "roundOut" reads out in all as they
  // were handed, and were out for "roundTime" nanoseconds in all.
  std::uint32_t round = 1;
  int roundHanded = 0;
  int roundBack = 0;
  std::int64_t roundBytes = 0;
  std::int64_t roundOut = 0;
  std::int64_t roundTime = 0;
  // In a try: when its first read timed was handed, when the last was,
  // how long the handing of its reads took in all, whether a read has come
  // back since it began (no more are timed), and the bytes that all reads
  // back since it began brought.
  std::int64_t waveAt = 0;
  std::int64_t waveHandedAt = 0;
  std::int64_t waveHanding = 0;
  bool waveClosed = false;
  std::int64_t tryBytes = 0;
  // In a try after a read that waited: how long that read took (0: the
  // try is another), and, until its wave is handed, how long after its
  // first read handed the wave may still be handed (0: it is handed).
  std::int64_t waitTook = 0;
  std::int64_t handFor = 0;
  // The distance the one now tried was reached from, and the rate (bytes a
  // nanosecond) that the try must beat by kPaysBy: the rate at that
  // distance, or, held, the best round held.
  int beforeDistance = 1;
  double before = 0;
  // The distance that the last try kept was reached from, and the rate it
  // beat; whether that distance, come back to, must show its gain again.
  int keptFrom = 1;
  double keptBar = 0;
  bool confirming = false;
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

// Notes that a read made before the reads to come (the book's index) took
// "took" nanoseconds, waiting for the store: a try starts at once (see
// the header), and hands reads (up to "most") until took / kWaitShare has
// passed since its first was handed, or one of them comes back. Nothing is
// tried where took / kWaitShare is shorter than kThreadTime, a try is under
// way, or "most" is 1.
void tryAfterWait(LookAhead& look, std::int64_t took);

// Notes that a read was handed, with "out" reads outstanding counting it,
// and returns the mark to give back with it.
ReadMark noteReadHanded(LookAhead& look, int out);

// Notes that the caller itself read "bytes" bytes, and whether the read
// waited; one that waited started at "at", and the calling thread worked
// "worked" nanoseconds of its time (0: none, or not known); for one that
// did not, neither is looked at: at distance 1 a round runs from a read
// that waited to the next, at least kRoundReads reads, so that the reads
// the kernel read ahead meanwhile count with the one that waited for them.
void noteOwnRead(LookAhead& look, std::int64_t at, std::int64_t bytes, bool waited,
                 std::int64_t worked = 0);

// Notes that the read just noted (noteReadHanded) is now with its method:
// in a try, the time the handing took (a thread started for it) is time
// the reads were not out; in a try after a read that waited, the wave
// ends here once its time to hand is spent (the distance is then the reads
// handed in it). The clock is read only in a try's wave.
void noteHandDone(LookAhead& look);

// Notes that the read handed with "mark" came back with "bytes" bytes (none
// for a read that failed), and sets the distance when that ends a round.
void noteReadBack(LookAhead& look, const ReadMark& mark, std::int64_t bytes);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_LOOK_AHEAD_H_
