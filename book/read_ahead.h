// Fetching the records of a book too large to read through ahead of the
// probes that ask for them: many reads in flight at once where the system
// allows it, or else the system told which records come next.
#ifndef BOOKCHECK_BOOK_READ_AHEAD_H_
#define BOOKCHECK_BOOK_READ_AHEAD_H_

#include <cstdint>
#include <span>

#include "book/file.h"
#include "book/format.h"

namespace bookcheck {

// How many records are fetched ahead of the probes.
inline constexpr int kReadAheadDepth = 256;

// The reads made ahead on one file. Only read_ahead.cc sees inside.
struct ReadAhead;

// Starts fetching, from "file", the records at the offsets of "plan" in the
// order in which probes will ask for them; negative offsets are skipped.
// "plan" must outlive the result. With "inFlight", up to kReadAheadDepth
// reads are kept in flight together, and null is returned when the system
// offers or allows no such thing. Otherwise each record is read when it is
// asked for: from memory when it is there, and else after telling the
// system which records come next.
ReadAhead* startReadAhead(FileHandle file, std::span<const IndexSlot> plan, bool inFlight);

// Reads kRecordSize bytes at "offset" (not negative) into "scratch" and
// returns what a whole positioned read (readAt) there gives. The answer
// comes from the reads made ahead when "offset" is the next one planned; a
// read made ahead that failed or came back short is done again, or
// finished, with readAt, so that only a plain read's error is ever
// returned. An offset off the plan ends fetching ahead: it and every later
// one are read with readAt as they come.
ReadResult readRecordAhead(ReadAhead* ahead, char* scratch, std::int64_t offset);

// Stops fetching and frees "ahead" (null is allowed) once none of its reads
// is in flight. If one cannot be waited for, "ahead" and its buffers stay
// allocated, since the system may still write into them.
void stopReadAhead(ReadAhead* ahead);

}  // namespace bookcheck

#endif  // BOOKCHECK_BOOK_READ_AHEAD_H_
