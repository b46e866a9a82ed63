// The straightforward ways of checking a book, to measure bookcheck against.
// They write the same output as bookcheck.
//   baseline stdio   fseek, fread and ftell per slot; reports through
//                    unbuffered standard error, one fprintf per line
//   baseline pread   one pread per slot

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Loads the 65536 four-byte slots at the start of book.bin, then tries to read a 32-byte record at
// the offset each used slot names. Both ways decode slots with slotAt, send short reads to report
// and end in verdict, which gives the exit status. They differ in how they read and in how they
// know the file position that report prints.
constexpr int kSlots = 65536;
constexpr int kRecord = 32;

// Decodes little-endian on any host: bytes 00 00 04 00 give 262144, and FF FF FF FF gives -1, the
// mark of an unused slot.
std::int32_t slotAt(const unsigned char* p) {
  return static_cast<std::int32_t>(std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                                   std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24);
}

void report(std::int32_t slot, long got, bool end, long long pos) {
  if (end) std::fprintf(stderr, "End of file reached.\n");
  std::fprintf(stderr, "Bad index: %d\n", slot);
  std::fprintf(stderr, "Expected 32 bytes, read %ld\n", got);
  std::fprintf(stderr, "Expected index: %d File Pointer: %lld\n", slot, pos);
}

void line(const char* text) {
  std::fputs(text, stdout);
  // Flushed at once so that these lines keep their place among the unbuffered error lines when
  // both streams share one destination.
  std::fflush(stdout);
}

int verdict(int errors, bool whole) {
  if (errors == 0) {
    line("Book is built correctly.\n");
  } else {
    std::printf("Found %d errors in book.\n", errors);
    std::fflush(stdout);
  }
  // An index that was not read in full gives 2 whatever the error count; otherwise 1 means errors
  // and 0 none.
  return !whole ? 2 : errors != 0;
}

int viaStdio() {
  // Bytes that the read doesn't fill stay 0xFF and decode as unused slots, so when the file can't
  // be opened the loop skips every slot and never uses the null stream.
  std::vector<unsigned char> index(kSlots * 4, 0xFF);
  std::FILE* f = std::fopen("book.bin", "rb");
  std::size_t got = f ? std::fread(index.data(), 1, index.size(), f) : 0;
  if (got < index.size()) line("Error, didn't load index.\n");
  line("Checking indexes...\n");
  int errors = 0;
  char scratch[kRecord];
  for (int k = 0; k < kSlots; ++k) {
    std::int32_t slot = slotAt(&index[4 * k]);
    if (slot == -1) continue;
    std::clearerr(f);
    long n = 0;
    bool end = false;
    // A negative slot fails to seek, leaving n at 0 and end false, so it is reported without the
    // end-of-file line. Seeking past the end succeeds, and the read then comes back short.
    if (std::fseek(f, slot, SEEK_SET) == 0) {
      n = static_cast<long>(std::fread(scratch, 1, kRecord, f));
      end = n < kRecord;
    }
    long long pos = std::ftell(f);
    if (n < kRecord) {
      report(slot, n, end, pos);
      ++errors;
    }
  }
  if (f) std::fclose(f);
  return verdict(errors, got == index.size());
}

int viaPread() {
  std::vector<unsigned char> index(kSlots * 4, 0xFF);
  int fd = ::open("book.bin", O_RDONLY);
  ssize_t got = fd < 0 ? 0 : ::read(fd, index.data(), index.size());
  if (got != static_cast<ssize_t>(index.size())) line("Error, didn't load index.\n");
  line("Checking indexes...\n");
  int errors = 0;
  // pread leaves the descriptor's offset alone, so the position that ftell would give is tracked
  // by hand, starting just after the index.
  long long pos = got < 0 ? 0 : got;
  char scratch[kRecord];
  for (int k = 0; k < kSlots; ++k) {
    std::int32_t slot = slotAt(&index[4 * k]);
    if (slot == -1) continue;
    long n = 0;
    bool end = false;
    if (slot >= 0) {
      ssize_t r = ::pread(fd, scratch, kRecord, slot);
      n = r < 0 ? 0 : r;
      end = n < kRecord;
      // With slot 262200 in a file of 262210 bytes, n is 10 and pos becomes 262210. A negative
      // slot leaves pos where the previous read ended.
      pos = slot + n;
    }
    if (n < kRecord) {
      report(slot, n, end, pos);
      ++errors;
    }
  }
  if (fd >= 0) ::close(fd);
  return verdict(errors, got == static_cast<ssize_t>(index.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "stdio") == 0) return viaStdio();
  if (argc == 2 && std::strcmp(argv[1], "pread") == 0) return viaPread();
  std::fprintf(stderr, "usage: baseline stdio|pread\n");
  return 2;
}
