#!/bin/sh
# Times bookcheck against `cat` and against the straightforward checks in
# baseline.cc, side by side in one run, and prints medians and ratios.
#
#   bench/run.sh [BUILD_DIR]    (default: build; needs hyperfine and GNU time)
#
# First the cost curve: books of 16, 64, 256 MiB and 1 GiB of real bytes,
# each with 65,536 records at random offsets, warm (in memory) and cold
# (their pages dropped before every run with posix_fadvise(DONTNEED), which
# `dd iflag=nocache` does), each command against the faster of `cat
# book.bin` and one pread per slot ("best"), and the cold ones also against
# the disk's floor for the record pages ("floor": each page that holds
# record bytes read once with direct I/O, 64 in flight, in file order).
# "bookcheck-no-uring" is bookcheck with io_uring refused
# (bench/no_uring.cc), as in a sandbox that blocks it. Then the 2.3 MB full
# book, the 2 GiB sparse book and an index whose 65,536 slots all fail, the
# bytes read from the sparse book and every run's peak memory.
#
# The books (some 1.4 GiB, and a 2 GiB sparse file taking some 260 MiB of
# disk) live in a temporary folder removed at the end. It takes a few
# minutes. Set SIZES to time other books of the curve: SIZES="16 64".
set -eu

build=$(cd "${1:-build}" && pwd)
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install hyperfine time)" >&2; exit 2; }
done
for exe in bookcheck samplebook baseline no_uring floor; do
  [ -x "$build/$exe" ] || { echo "bench: build $build/$exe first (cmake --build $build)" >&2; exit 2; }
done
sizes=${SIZES:-16 64 256 1024}
# The program that `cmake --install` and the packages ship: the static one,
# where the toolchain can make it (it starts some 0.6 ms sooner than one
# that loads the C library).
program=$build/bookcheck
[ -x "$build/static/bookcheck" ] && program=$build/static/bookcheck

work=$(mktemp -d "${TMPDIR:-/tmp}/bookcheck-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
books="full sparse failing"
for size in $sizes; do books="$books scattered-$size"; done
for book in $books; do "$build/samplebook" "$book" "$work/$book"; done
sync  # let writeback of the new books finish before anything is timed

# Every way of checking must print the same bytes with the same status.
same_output() {
  cd "$work/$1"
  s=0; "$program" >"$work/a.out" 2>&1 || s=$?; echo "status $s" >>"$work/a.out"
  s=0; "$build/baseline" "$2" >"$work/b.out" 2>&1 || s=$?; echo "status $s" >>"$work/b.out"
  s=0; "$build/no_uring" "$program" >"$work/c.out" 2>&1 || s=$?; echo "status $s" >>"$work/c.out"
  cd - >/dev/null
  cmp -s "$work/a.out" "$work/b.out" || { echo "bench: bookcheck and baseline $2 differ on $1" >&2; exit 1; }
  cmp -s "$work/a.out" "$work/c.out" || { echo "bench: bookcheck differs without io_uring on $1" >&2; exit 1; }
}
for book in $books; do same_output "$book" pread; done
same_output full stdio
same_output failing stdio

# time_book BOOK SHELL NAME=COMMAND...: runs the commands in the book's
# folder and writes their medians in seconds to $work/BOOK.csv. With SHELL
# "none" they run without a shell, their output going to /dev/null; with
# "sh" in a shell (for redirections), whose start-up hyperfine subtracts.
# With PREPARE set, that command runs before each of 5 timed runs; else
# there are 3 warm-up runs and at least 20 timed ones.
time_book() {
  book=$1
  shell=$2
  shift 2
  count=$#
  for pair in "$@"; do set -- "$@" -n "${pair%%=*}" "${pair#*=}"; done
  shift "$count"
  if [ -n "${PREPARE:-}" ]; then
    set -- --runs 5 --prepare "$PREPARE" "$@"
  else
    set -- --warmup 3 --min-runs 20 "$@"
  fi
  (cd "$work/$book" && hyperfine --style none --ignore-failure \
    --shell "$shell" --export-csv "$work/times.csv" "$@" >/dev/null 2>"$work/hyperfine.log") ||
    { cat "$work/hyperfine.log" >&2; exit 1; }
}

# report TITLE BASE...: prints each command's median and its ratio to the
# faster of the commands named BASE (and, for "floor", to floor too).
report() {
  title=$1
  shift
  awk -F, -v title="$title" -v bases="$*" '
    BEGIN { n = split(bases, b, " "); for (i = 1; i <= n; i++) isbase[b[i]] = 1 }
    NR > 1 { name[NR] = $1; t[NR] = $4; if ($1 in isbase && (best == "" || $4 < best)) best = $4
             if ($1 == "floor") floor = $4 }
    END {
      printf "  %s\n", title
      for (i = 2; i <= NR; i++) {
        printf "    %-20s %9.2f ms  %6.2fx best", name[i], t[i] * 1000, t[i] / best
        if (floor != "") printf "  %6.2fx floor", t[i] / floor
        printf "\n"
      }
    }' "$work/times.csv"
}

cold="dd if=book.bin iflag=nocache count=0 status=none"
echo "== cost curve: 65,536 records at random offsets in books of real bytes"
for size in $sizes; do
  book=scattered-$size
  PREPARE="" time_book "$book" none "cat=cat book.bin" "pread=$build/baseline pread" \
    "bookcheck=$program" "bookcheck-no-uring=$build/no_uring $program"
  report "$size MiB, warm" cat pread
  PREPARE=$cold time_book "$book" none "cat=cat book.bin" "pread=$build/baseline pread" \
    "floor=$build/floor" "bookcheck=$program" \
    "bookcheck-no-uring=$build/no_uring $program"
  report "$size MiB, cold" cat pread
done

echo
echo "== other books"
PREPARE="" time_book full none "cat=cat book.bin" "bookcheck=$program" \
  "bookcheck-no-uring=$build/no_uring $program" \
  "stdio=$build/baseline stdio" "pread=$build/baseline pread"
report "full book: 2,359,296 bytes, 65,536 records side by side, warm" cat
PREPARE="" time_book sparse none "pread=$build/baseline pread" "bookcheck=$program" \
  "bookcheck-no-uring=$build/no_uring $program"
report "sparse book: 2 GiB with holes, 65,536 records 32 KiB apart, warm" pread
err="$work/err.txt"
PREPARE="" time_book failing sh "stdio=$build/baseline stdio >/dev/null 2>$err" \
  "pread=$build/baseline pread >/dev/null 2>$err" "bookcheck=$program >/dev/null 2>$err" \
  "bookcheck-no-uring=$build/no_uring $program >/dev/null 2>$err"
report "failing book: the index alone, every slot past the end" stdio pread

echo
echo "== bytes read from the sparse book (rchar of /proc/self/io, all of the process)"
(cd "$work/sparse" && sh -c '
  rchar() { awk "/^rchar/ { print \$2 }" /proc/$$/io; }
  before=$(rchar); "$1" "$2" >/dev/null 2>&1; after=$(rchar)
  echo "  bookcheck without io_uring read $((after - before)) bytes"' sh "$build/no_uring" "$program")

echo
echo "== peak resident memory"
for book in $books; do
  for way in "" "$build/no_uring"; do
    (cd "$work/$book" && /usr/bin/time -f "  $book${way:+, no io_uring}: %M KiB" $way "$program" \
      >/dev/null 2>"$err" || true; tail -n 1 "$err")
  done
done
