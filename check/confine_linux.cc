// Confinement on Linux: a Landlock domain that handles every access right
// the kernel's ABI knows and grants none, or, where the kernel refuses
// that, the most of it that the kernel takes. Its calls go through the
// table of system calls (book/system_posix.h), so that tests can refuse
// them or play a kernel of another ABI.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "book/system_posix.h"
#include "check/confine.h"

// LeakSanitizer's final check, where a sanitizer that has it is linked in
// (AddressSanitizer, or LeakSanitizer alone): a weak reference, null in
// every other build. The check it makes at exit lists the process's threads
// in /proc, which a confined process cannot open, so it is made before
// confining instead; it then makes no other at exit.
extern "C" __attribute__((weak)) void __lsan_do_leak_check();

namespace bookcheck {

namespace {

// The flag of landlock_create_ruleset(2) that asks for the ABI version.
constexpr unsigned kRulesetVersion = 1U << 0;

// The ruleset's attributes as of ABI 6. The kernel takes a prefix of it,
// its size saying how much: each ABI reads what it knows.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4
  std::uint64_t scoped;            // ABI 6
  bool operator==(const RulesetAttr&) const = default;
};

// Every file system access right of ABI 1: execute, write, read, list a
// folder, remove a folder or a file, make a character device, a folder, a
// regular file, a socket, a FIFO, a block device, a symbolic link.
constexpr std::uint64_t kFsRightsAbi1 = (std::uint64_t{1} << 13) - 1;
constexpr std::uint64_t kFsRefer = std::uint64_t{1} << 13;     // ABI 2: link or rename
constexpr std::uint64_t kFsTruncate = std::uint64_t{1} << 14;  // ABI 3
constexpr std::uint64_t kFsIoctlDev = std::uint64_t{1} << 15;  // ABI 5
constexpr std::uint64_t kNetBindTcp = std::uint64_t{1} << 0;   // ABI 4
constexpr std::uint64_t kNetConnectTcp = std::uint64_t{1} << 1;
constexpr std::uint64_t kScopeAbstractUnixSocket = std::uint64_t{1} << 0;  // ABI 6
constexpr std::uint64_t kScopeSignal = std::uint64_t{1} << 1;

// One ruleset to ask for: the rights it handles, and how many bytes of its
// attributes the kernel is given.
struct Ruleset {
  RulesetAttr attr{};
  std::size_t size = 0;
  bool operator==(const Ruleset&) const = default;
};

// Every right that ABI "abi" knows; a newer ABI gets all that this code
// knows.
Ruleset everyRightOf(int abi) {
  Ruleset r;
  r.size = offsetof(RulesetAttr, handledAccessNet);
  r.attr.handledAccessFs = kFsRightsAbi1;
  if (abi >= 2) r.attr.handledAccessFs |= kFsRefer;
  if (abi >= 3) r.attr.handledAccessFs |= kFsTruncate;
  if (abi >= 4) {
    r.attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    r.size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 5) r.attr.handledAccessFs |= kFsIoctlDev;
  if (abi >= 6) {
    r.attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    r.size = sizeof r.attr;
  }
  return r;
}

// The file system rights of "r" alone, in the attributes of ABI 1.
Ruleset fileSystemRightsOf(const Ruleset& r) {
  Ruleset fs;
  fs.attr.handledAccessFs = r.attr.handledAccessFs;
  fs.size = offsetof(RulesetAttr, handledAccessNet);
  return fs;
}

// Makes the ruleset with the most rights that the kernel of ABI "abi"
// takes, and returns its descriptor, or -1 when it takes none. A kernel
// takes a ruleset whole or not at all: one built without INET refuses the
// network rights (EAFNOSUPPORT), and any refuses a right it does not know
// (EINVAL). So each refusal is followed by a ruleset with fewer rights:
// every right of the ABI, its file system rights alone, those of ABI 1;
// one the same as the one before it is not asked for again.
int makeRuleset(int abi) {
  const Ruleset every = everyRightOf(abi);
  const Ruleset narrower[] = {every, fileSystemRightsOf(every), everyRightOf(1)};
  const Ruleset* asked = nullptr;
  for (const Ruleset& r : narrower) {
    if (asked != nullptr && r == *asked) continue;
    asked = &r;
    int fd = posixCalls.landlockCreateRuleset(&r.attr, r.size, 0);
    if (fd >= 0) return fd;
  }
  return -1;
}

}  // namespace

void confineProcess() {
  int saved = errno;  // a refusal is no error of the run's
  int abi = posixCalls.landlockCreateRuleset(nullptr, 0, kRulesetVersion);
  if (abi < 1) {  // ENOSYS: no Landlock; EOPNOTSUPP: turned off at boot
    errno = saved;
    return;
  }
  // No rule is added: every right handled is refused everywhere. Files
  // open already are not affected; Landlock checks a path when it is opened.
  int ruleset = makeRuleset(abi);
  if (ruleset < 0) {
    errno = saved;
    return;
  }
  // Without no_new_privs an unprivileged process may not restrict itself;
  // with it, no program that it could start would gain privileges either.
  if (posixCalls.setNoNewPrivs() == 0) {
    if (__lsan_do_leak_check != nullptr) __lsan_do_leak_check();
    posixCalls.landlockRestrictSelf(ruleset, 0);
  }
  posixCalls.close(ruleset);
  errno = saved;
}

}  // namespace bookcheck
