// Plain reads, one at a time, in the stream's own thread: the method of
// last resort, and the one where the system has no other. Reads handed are
// made, oldest first, as the stream waits for them; the system is advised
// of those that do not follow on from the read before (the kernel's own
// read-ahead follows those), so that it fetches them meanwhile.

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

void* start(FileHandle file, char* buffer) {
  Plain* p = new (std::nothrow) Plain;
  if (p == nullptr) return nullptr;
  p->file = file;
  p->buffer = buffer;
  return p;
}

bool hand(void* method, PlannedRead read, std::uint64_t tag, bool readAhead, bool) {
  Plain& p = *static_cast<Plain*>(method);
  if (!p.handed.empty() && !readAhead) adviseWillRead(p.file, read.from, read.size);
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

const IoMethodOps kPlainMethod = {IoMethod::kPlain, false, start, hand, submit, wait, stop};

}  // namespace bookcheck
