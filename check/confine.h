// Giving up, once the book is open, everything that a check does not need.
// Each platform has its own source file (confine_linux.cc,
// confine_windows.cc, confine_other.cc); the build picks one.
#ifndef BOOKCHECK_CHECK_CONFINE_H_
#define BOOKCHECK_CHECK_CONFINE_H_

namespace bookcheck {

// Confines the process for the rest of its life, as far as the system
// allows, so that a book crafted to take over the program can make it do
// little but read the book and write the two standard streams.
//
// Call it once the book is open, and before any other thread starts: what
// was open before keeps working (the book, the standard streams, whatever
// they are: a terminal, a file, a pipe, /dev/null), threads started after
// it are confined too and may be started freely, and reads of the open
// book, in flight or not, go on as before. What goes:
// - Linux (Landlock, by the kernel's ABI version, with no_new_privs): no
//   file can be opened, created, written, truncated, renamed, removed,
//   executed or listed by path; no TCP port bound or connected (ABI 4);
//   no abstract Unix socket or signal reaches a process outside (ABI 6).
//   A kernel that refuses some of these rights (one built without INET
//   refuses the network rights) gets the file system rights of its ABI
//   alone, or else those of ABI 1.
// - Windows: the process runs at Low integrity (it can open no file of the
//   user's for writing), in a job that allows no child process, with no
//   dynamic code, no remote or Low-labelled images, and strict handle
//   checks.
// - Elsewhere: nothing yet.
// Best effort: where the system lacks a means (an older kernel, one with
// Landlock turned off, wine, older Windows) or refuses a step, that step
// is skipped and the check runs on as before. It prints nothing and fails
// nothing: the output never depends on it.
void confineProcess();

}  // namespace bookcheck

#endif  // BOOKCHECK_CHECK_CONFINE_H_
