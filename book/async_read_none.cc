// No queue of reads in flight on this system: the reader reads one record at
// a time.

#include "book/async_read.h"

namespace bookcheck {

struct AsyncReads {};

AsyncReads* startAsyncReads(FileHandle, int) { return nullptr; }
bool queueRead(AsyncReads*, char*, int, std::int64_t, std::uint64_t, bool) { return false; }
bool submitReads(AsyncReads*) { return false; }
bool waitRead(AsyncReads*, std::uint64_t*, std::int64_t*) { return false; }
bool stopAsyncReads(AsyncReads*) { return true; }

}  // namespace bookcheck
