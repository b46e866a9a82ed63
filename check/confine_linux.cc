// Confinement on Linux: a Landlock domain that handles every access right
// the kernel's ABI knows and grants none. Its calls go through the table of
// system calls (book/system_posix.h), so that tests can refuse them.

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "book/system_posix.h"
#include "check/confine.h"

#if __has_include(<linux/landlock.h>)
#include <linux/landlock.h>
#endif

// Built with AddressSanitizer, LeakSanitizer checks for leaks when the
// process ends, listing its threads in /proc, which a confined process
// cannot open: the check is made before confining instead (the tests that
// run the check inside their own process, unconfined, leave nothing
// unchecked).
#if defined(__SANITIZE_ADDRESS__)
#define BOOKCHECK_LEAK_CHECK_AT_EXIT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BOOKCHECK_LEAK_CHECK_AT_EXIT 1
#endif
#endif
#ifdef BOOKCHECK_LEAK_CHECK_AT_EXIT
#include <sanitizer/lsan_interface.h>
#endif

// The C library's headers may be older than the kernel: what they lack is
// defined here, with the values of the kernel's ABI, which never change.
#ifndef LANDLOCK_CREATE_RULESET_VERSION
#define LANDLOCK_CREATE_RULESET_VERSION (1U << 0)
#endif

namespace bookcheck {

namespace {

// The ruleset's attributes as of ABI 6. The kernel takes a prefix of it,
// its size saying how much: each ABI reads what it knows.
struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // ABI 4
  std::uint64_t scoped;            // ABI 6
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

}  // namespace

void confineProcess() {
  int saved = errno;  // a refusal is no error of the run's
  int abi = posixCalls.landlockCreateRuleset(nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  if (abi < 1) {  // ENOSYS: no Landlock; EOPNOTSUPP: turned off at boot
    errno = saved;
    return;
  }
  RulesetAttr attr{};
  std::size_t size = offsetof(RulesetAttr, handledAccessNet);
  attr.handledAccessFs = kFsRightsAbi1;
  if (abi >= 2) attr.handledAccessFs |= kFsRefer;
  if (abi >= 3) attr.handledAccessFs |= kFsTruncate;
  if (abi >= 4) {
    attr.handledAccessNet = kNetBindTcp | kNetConnectTcp;
    size = offsetof(RulesetAttr, scoped);
  }
  if (abi >= 5) attr.handledAccessFs |= kFsIoctlDev;
  if (abi >= 6) {
    attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
    size = sizeof attr;
  }
  // No rule is added: every right handled is refused everywhere. Files
  // open already are not affected; Landlock checks a path when it is opened.
  int ruleset = posixCalls.landlockCreateRuleset(&attr, size, 0);
  if (ruleset < 0) {
    errno = saved;
    return;
  }
  // Without no_new_privs an unprivileged process may not restrict itself;
  // with it, no program that it could start would gain privileges either.
  if (posixCalls.setNoNewPrivs() == 0) {
#ifdef BOOKCHECK_LEAK_CHECK_AT_EXIT
    __lsan_do_leak_check();
#endif
    posixCalls.landlockRestrictSelf(ruleset, 0);
  }
  posixCalls.close(ruleset);
  errno = saved;
}

}  // namespace bookcheck
