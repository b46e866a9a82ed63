// A model of one run of bookcheck, written from the rules of README.md and
// doc/design.md (the book, the output, the exit status and their edges)
// alone, for tests to hold the program to.
// It shares no code with the program: it decodes slots itself, reads bytes
// out of a string, and builds every line itself, with the line ending and
// the texts of error codes that doc/platforms.md promises, written out in
// expected_texts.h. modelCheck allocates nothing the size of an index, so
// that the fuzzer, which runs it on every input, pays no fresh pages for
// it; the judge of a book that changes size (modelJudge) sorts the slots.

#ifndef BOOKCHECK_TESTING_MODEL_H_
#define BOOKCHECK_TESTING_MODEL_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/fault_io.h"

namespace bookcheck {

// A book as the check finds it: the bytes of book.bin and what kind of file
// holds them.
struct ModelBook {
  std::string bytes;
  enum Kind {
    kFile,        // a regular file holding "bytes"
    kMissing,     // no file at all: the index loads 0 bytes ("bytes" unused)
    kStreamOnly,  // a file that opens as a stream only (one that a FUSE
                  // file system opens so, or a FIFO, which stores no bytes
                  // and so has no bad ones): the index is read from its
                  // start as usual, stopping at a bad byte as any read
                  // does, but every seek fails, so each occupied slot,
                  // negative or not, reads 0 bytes, meets no end and has
                  // no position (-1): bad bytes among its records change
                  // nothing
  } kind = kFile;
  // The size of a regular file whose bytes past "bytes" are zeros (a large
  // sparse book need not be held whole); -1 when it holds just "bytes".
  std::int64_t size = -1;
};

// What one run prints and returns.
struct ModelOutcome {
  std::string out;
  std::string err;
  int status = -1;
};

// Returns what one run of bookcheck prints on its standard output and
// standard error, and its exit status, for "book" of which the byte ranges
// "ranges" are bad:
//
// - A range with "tries" 0 is bad for good. One with "tries" above 0 fails
//   only a few reads and then reads whole; it changes nothing, provided its
//   error is one that is tried again (EINTR, EAGAIN) and its tries stay
//   below the retry limit, as fault schedules keep them. Only bytes that
//   the file has can be bad. A stream-only book's ranges apply as any
//   book's do, to the one read that it makes: the index load.
// - Every read (the index load, each record) stops at the first bad byte it
//   would read, with the error of the first range in "ranges" that holds
//   that byte, having obtained the bytes before it; one that meets no bad
//   byte stops at the end of the file.
// - The index load reads up to 262,144 bytes from byte 0. A slot of which
//   it has only 1 to 3 bytes keeps FF in its missing high-order bytes;
//   slots it does not reach are empty. Fewer than 262,144 bytes: "Error,
//   didn't load index." and status 2. The read position is then the
//   number of bytes loaded (-1 when the book is missing or stream-only).
// - Each occupied slot (not -1), in slot order: a negative one reads 0
//   bytes and leaves the position where it was; any other is read at its
//   offset, and the position becomes the offset plus the bytes obtained.
//   A slot that obtains fewer than 32 bytes is reported on standard error:
//   "Read error: " and the error's text if an error stopped the read, or
//   "End of file reached." if the end did, then "Bad index: ", "Expected 32
//   bytes, read N" and "Expected index: V File Pointer: P".
// - Verdict: "Book is built correctly." or "Found N errors in book."; status
//   2 for a short index, else 1 when a slot failed, else 0.
ModelOutcome modelCheck(const ModelBook& book, const std::vector<RangeFault>& ranges);

// What a read of one record may give, on a book that changes while it is
// read, or whose reads may fail: "bytes" bytes (kRecordSize is a whole
// record), then the end of the file, or "error" when it is not 0.
struct ModelRead {
  std::int64_t bytes = 0;
  int error = 0;
};

// Returns "" when "got" is what one run prints and returns on "book" (a
// regular file, no bad bytes) when the read of each occupied slot's record
// gives one of "allowed(offset)", each read on its own, as the rules of
// modelCheck say for each read; else what does not fit. The index is the
// book's own, loaded as modelCheck loads it: a book that changes or fails
// does so only after its index is loaded.
std::string modelJudge(const ModelBook& book,
                       const std::function<std::vector<ModelRead>(std::int32_t)>& allowed,
                       const CheckOutcome& got);

// modelJudge for a book that had each of the sizes "sizes" while it was
// read (the first one when its index was loaded; zeros past its bytes):
// each record reads what the file held of it at one of them, or, as a read
// that meets the file being cut does, stops at a page's start (a multiple
// of 4096) that lies within the record and between two of the sizes: the
// kernel copies a page at a time, and the pages past the new end may go
// between two of them.
std::string modelJudgeSizes(const ModelBook& book, const std::vector<std::int64_t>& sizes,
                            const CheckOutcome& got);

}  // namespace bookcheck

#endif  // BOOKCHECK_TESTING_MODEL_H_
