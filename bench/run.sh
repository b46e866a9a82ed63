#!/bin/sh
# Times bookcheck on four large books against `cat` and against the
# straightforward checks in baseline.cc, side by side in one run, and prints
# the medians and their ratios, the bytes read from the sparse book and the
# peak memory of each run. "bookcheck-no-uring" is bookcheck with io_uring
# refused (bench/no_uring.cc), so that it reads the fallback way.
#
#   bench/run.sh [BUILD_DIR]    (default: build; needs hyperfine and GNU time)
#
# The books (about 2.6 MiB, a 2 GiB sparse file taking some 260 MiB of disk
# and a 1 GiB file) live in a temporary folder removed at the end. The 1 GiB
# book is timed cold: its pages are dropped from memory before every run.
set -eu

build=$(cd "${1:-build}" && pwd)
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install hyperfine time)" >&2; exit 2; }
done
for exe in bookcheck samplebook baseline no_uring; do
  [ -x "$build/$exe" ] || { echo "bench: build $build/$exe first (cmake --build $build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/bookcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
for book in full sparse large failing; do "$build/samplebook" "$book" "$work/$book"; done
sync  # let writeback of the new books finish before anything is timed

# Every way of checking must print the same bytes with the same status.
same_output() {
  cd "$work/$1"
  s=0; "$build/bookcheck" >"$work/a.out" 2>&1 || s=$?; echo "status $s" >>"$work/a.out"
  s=0; "$build/baseline" "$2" >"$work/b.out" 2>&1 || s=$?; echo "status $s" >>"$work/b.out"
  s=0; "$build/no_uring" "$build/bookcheck" >"$work/c.out" 2>&1 || s=$?; echo "status $s" >>"$work/c.out"
  cd - >/dev/null
  cmp -s "$work/a.out" "$work/b.out" || { echo "bench: bookcheck and baseline $2 differ on $1" >&2; exit 1; }
  cmp -s "$work/a.out" "$work/c.out" || { echo "bench: bookcheck differs without io_uring on $1" >&2; exit 1; }
}

# time_book BOOK SHELL NAME=COMMAND...: prints each command's median and its
# ratio to the first command's median. With SHELL "none" the commands run
# without a shell, their output going to /dev/null; with "sh" they run in a
# shell (for redirections), whose start-up hyperfine subtracts. With PREPARE
# set, that command runs before every timed run, and there are 5 of them
# instead of 3 warm-up runs and at least 30 timed ones.
time_book() {
  book=$1
  shell=$2
  shift 2
  echo
  echo "== $book book: $(wc -c <"$work/$book/book.bin") bytes"
  count=$#
  for pair in "$@"; do set -- "$@" -n "${pair%%=*}" "${pair#*=}"; done
  shift "$count"
  if [ -n "${PREPARE:-}" ]; then
    set -- --runs 5 --prepare "$PREPARE" "$@"
  else
    set -- --warmup 3 --min-runs 30 "$@"
  fi
  (cd "$work/$book" && hyperfine --style none --ignore-failure \
    --shell "$shell" --export-csv "$work/$book.csv" "$@" >/dev/null 2>"$work/hyperfine.log") ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
  awk -F, 'NR == 2 { base = $4; first = $1 }
           NR > 1 { printf "  %-18s median %8.2f ms  %5.2fx %s\n", $1, $4 * 1000, $4 / base, first }' \
    "$work/$book.csv"
}

same_output full stdio
same_output full pread
same_output sparse pread
same_output large pread
same_output failing stdio
same_output failing pread

err="$work/err.txt"
time_book full none "cat=cat book.bin" "bookcheck=$build/bookcheck" \
  "stdio=$build/baseline stdio" "pread=$build/baseline pread"
time_book sparse none "pread=$build/baseline pread" "bookcheck=$build/bookcheck" \
  "bookcheck-no-uring=$build/no_uring $build/bookcheck"
# Cold: every run starts with none of the book's pages in memory.
PREPARE="dd if=book.bin iflag=nocache count=0 status=none"
time_book large none "pread=$build/baseline pread" "cat=cat book.bin" \
  "bookcheck=$build/bookcheck" "bookcheck-no-uring=$build/no_uring $build/bookcheck"
PREPARE=
time_book failing sh "stdio=$build/baseline stdio >/dev/null 2>$err" \
  "bookcheck=$build/bookcheck >/dev/null 2>$err" "pread=$build/baseline pread >/dev/null 2>$err"

echo
echo "== bytes read from the sparse book (rchar of /proc/self/io, all of the process)"
(cd "$work/sparse" && sh -c '
  rchar() { awk "/^rchar/ { print \$2 }" /proc/$$/io; }
  before=$(rchar); "$1" >/dev/null 2>&1; after=$(rchar)
  echo "  bookcheck read $((after - before)) bytes"' sh "$build/bookcheck")

echo
echo "== peak resident memory"
for book in full sparse large failing; do
  (cd "$work/$book" && /usr/bin/time -f "  $book: %M KiB" "$build/bookcheck" >/dev/null 2>"$err" || true; tail -n 1 "$err")
done
