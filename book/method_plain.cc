// Plain reads, one at a time, in the stream's own thread: the method of
// last resort, the one where the system has no other, and the one for a
// store that cannot tell what is in memory. Reads handed are made, oldest
// first, as the stream waits for them; the system is advised of those the
// stream asks it to be (io_method.h), so that it fetches them meanwhile.

#include <deque>
#include <new>

#include "book/io_method.h"

namespace bookcheck {

namespace {

struct Plain {
  FileHandle file = kNoFile;
  char* buffer = nullptr;
  std::deque<HandedRead> handed;  // oldest first
};

void* start(FileHandle file, char* buffer, std::int64_t) {
  Plain* p = new (std::nothrow) Plain;
  if (p == nullptr) return nullptr;
  p->file = file;
  p->buffer = buffer;
  return p;
}

bool hand(void* method, PlannedRead read, std::uint64_t tag, bool advise, bool) {
  Plain& p = *static_cast<Plain*>(method);
  if (!p.handed.empty() && advise) adviseWillRead(p.file, read.from, read.size);
  p.handed.push_back({read, tag});
  return true;
}

bool submit(void*) { return true; }

bool wait(void* method, MethodDone* done) {
  Plain& p = *static_cast<Plain*>(method);
  if (p.handed.empty()) return false;
  const HandedRead h = p.handed.front();
  p.handed.pop_front();
  *done = {h.tag, readAt(p.file, p.buffer, h.read.size, h.read.from), true};
  return true;
}

bool stop(void* method) {
  delete static_cast<Plain*>(method);
  return true;
}

}  // namespace

const IoMethodOps kPlainMethod = {IoMethod::kPlain, false, false, start, hand, submit, wait, stop};

}  // namespace bookcheck
