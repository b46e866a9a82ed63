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
# Then the slow store: the full book, books of 64 and 256 MiB as above and
# the sparse book, each served by slow_fs (bench/slow_fs.cc, built with the
# tests where libfuse3 is found), a FUSE file system that answers each read
# request after SLOW_DELAY_MS ms (2), up to 64 at once, through the page
# cache, as a network file system does. Every run is cold; the medians of
# SLOW_RUNS runs (5) are shown with their spread, against the faster of
# `cat` and the store's floor ("floor extents": the record extents joined
# as the reader joins them, read through the page cache, 64 in flight). One
# pread per slot waits for the store at most records, one at a time (some
# 25 s a run at 64 MiB; 65,536 waits, over 130 s, on the sparse book): it
# is timed only on the books that SLOW_PREAD names ("full"). Under each
# command, what the store was asked in one more run: read requests, their
# sizes, and how many waited at once.
#
# PARTS="local slow" (the default) chooses the parts: PARTS=slow times only
# the slow store. The books (some 1.4 GiB, and a 2 GiB sparse file taking
# some 260 MiB of disk) live in a temporary folder removed at the end, the
# slow store mounted in it only while its table is timed and unmounted
# however the script ends. It takes a few minutes. Set SIZES to time other
# books of the curve: SIZES="16 64".
set -eu

build=$(cd "${1:-build}" && pwd)
parts=${PARTS:-local slow}
want() { case " $parts " in *" $1 "*) return 0 ;; esac; return 1; }
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: needs $tool (apt-get install hyperfine time)" >&2; exit 2; }
done
for exe in bookcheck samplebook baseline no_uring floor; do
  [ -x "$build/$exe" ] || { echo "bench: build $build/$exe first (cmake --build $build)" >&2; exit 2; }
done
if want slow && { [ ! -x "$build/slow_fs" ] || [ ! -w /dev/fuse ]; }; then
  echo "bench: no slow store here: it needs $build/slow_fs (libfuse3: apt-get install libfuse3-dev fuse3) and a usable /dev/fuse" >&2
  [ "$parts" = slow ] && exit 2
  parts=local
fi
sizes=${SIZES:-16 64 256 1024}
slow_delay=${SLOW_DELAY_MS:-2}
slow_runs=${SLOW_RUNS:-5}
slow_pread=${SLOW_PREAD:-full}
# The program that `cmake --install` and the packages ship: the static one,
# where the toolchain can make it (it starts some 0.6 ms sooner than one
# that loads the C library).
program=$build/bookcheck
[ -x "$build/static/bookcheck" ] && program=$build/static/bookcheck

work=$(mktemp -d "${TMPDIR:-/tmp}/bookcheck-bench.XXXXXX")
mnt=$work/mnt
server=""
job=""
# waited PID: waits for the command started last, and gives its status. A
# signal to the script stops the wait at once, and the trap then ends the
# command, which a command run in the foreground would delay until it ends.
waited() {
  job=$1
  st=0
  wait "$job" || st=$?
  job=""
  return "$st"
}
# Stops the slow store's server, which unmounts it, within 5 s; else takes
# the mount away lazily and ends the server.
unmount() {
  [ -n "$server" ] || return 0
  kill -TERM "$server" 2>/dev/null || true
  i=0
  while kill -0 "$server" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
  if kill -0 "$server" 2>/dev/null; then
    umount -l "$mnt" 2>/dev/null || fusermount3 -u -z "$mnt" 2>/dev/null || true
    kill -KILL "$server" 2>/dev/null || true
  fi
  wait "$server" 2>/dev/null || true
  server=""
}
cleanup() {
  if [ -n "$job" ]; then
    pkill -TERM -P "$job" 2>/dev/null || true
    kill -TERM "$job" 2>/dev/null || true
  fi
  unmount
  if [ -d "$mnt" ] && mountpoint -q "$mnt"; then
    echo "bench: $mnt is still mounted: $work is left" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP
books=""
if want local; then
  books="full sparse failing"
  for size in $sizes; do books="$books scattered-$size"; done
fi
slow_books="full scattered-64 scattered-256 sparse"
all_books=$books
if want slow; then
  for book in $slow_books; do
    case " $all_books " in *" $book "*) ;; *) all_books="$all_books $book" ;; esac
  done
fi
for book in $all_books; do "$build/samplebook" "$book" "$work/$book"; done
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

# time_book BOOK SHELL NAME=COMMAND...: runs the commands in the book's
# folder and writes their times in seconds to $work/times.csv. With SHELL
# "none" they run without a shell, their output going to /dev/null; with
# "sh" in a shell (for redirections), whose start-up hyperfine subtracts.
# With PREPARE set, that command runs before each of RUNS (5) timed runs;
# else there are 3 warm-up runs and at least 20 timed ones. DIR, if set,
# is the folder they run in instead.
time_book() {
  book=$1
  shell=$2
  shift 2
  count=$#
  for pair in "$@"; do set -- "$@" -n "${pair%%=*}" "${pair#*=}"; done
  shift "$count"
  if [ -n "${PREPARE:-}" ]; then
    set -- --runs "${RUNS:-5}" --prepare "$PREPARE" "$@"
  else
    set -- --warmup 3 --min-runs 20 "$@"
  fi
  (cd "${DIR:-$work/$book}" && exec hyperfine --style none --ignore-failure \
    --shell "$shell" --export-csv "$work/times.csv" "$@" >/dev/null 2>"$work/hyperfine.log") &
  waited "$!" || { cat "$work/hyperfine.log" >&2; exit 1; }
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

if want local; then
  for book in $books; do same_output "$book" pread; done
  same_output full stdio
  same_output failing stdio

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
fi

# The slow store. mount_slow BOOK: serves $work/BOOK/book.bin, its pages
# brought into memory first (the sparse book's: those of its records), as
# $mnt/book.bin.
mount_slow() {
  if [ "$1" = sparse ]; then
    (cd "$work/$1" && "$program" >/dev/null 2>&1) || true
  else
    cat "$work/$1/book.bin" >/dev/null
  fi
  mkdir -p "$mnt"
  "$build/slow_fs" --delay-ms "$slow_delay" "$work/$1/book.bin" "$mnt" \
    </dev/null >/dev/null 2>>"$work/slow_fs.log" &
  server=$!
  i=0
  while [ ! -e "$mnt/book.bin" ] && kill -0 "$server" 2>/dev/null && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ -e "$mnt/book.bin" ] || { echo "bench: slow_fs did not mount" >&2; cat "$work/slow_fs.log" >&2; exit 1; }
}

# asked: the line in which the store says what it was asked since it was
# last asked.
asked() {
  before=$(grep -c "since last asked" "$work/slow_fs.log" || true)
  kill -USR1 "$server"
  i=0
  while [ "$(grep -c "since last asked" "$work/slow_fs.log" || true)" -le "$before" ] &&
    [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  tail -n 1 "$work/slow_fs.log" | sed 's/^slow_fs since last asked: //'
}

# run_asked BOOK NAME=COMMAND...: runs each command once more, cold, on the
# mounted store; writes what the store was asked for it to $work/asked.txt,
# and checks that every way of checking prints what bookcheck prints on the
# local disk.
run_asked() {
  book=$1
  shift
  (cd "$work/$book" && { s=0; "$program" >"$work/l.out" 2>&1 || s=$?; echo "status $s" >>"$work/l.out"; })
  : >"$work/asked.txt"
  for pair in "$@"; do
    out=/dev/null
    case ${pair%%=*} in bookcheck* | pread) out=$work/m.out ;; esac
    asked >/dev/null
    (cd "$mnt" && $cold && exec ${pair#*=}) >"$out" 2>&1 &
    s=0
    waited "$!" || s=$?
    echo "status $s" >>"$out"
    printf '%s\t%s\n' "${pair%%=*}" "$(asked)" >>"$work/asked.txt"
    [ "$out" = /dev/null ] || cmp -s "$work/l.out" "$out" ||
      { echo "bench: ${pair%%=*} prints otherwise on the slow store, $book" >&2; exit 1; }
  done
}

# slow_report TITLE BASE...: prints each command's median, the fastest and
# slowest run, its ratio to the faster of the commands named BASE, and
# what the store was asked for it.
slow_report() {
  title=$1
  shift
  awk -F, -v title="$title" -v bases="$*" -v asked="$work/asked.txt" '
    BEGIN {
      n = split(bases, b, " "); for (i = 1; i <= n; i++) isbase[b[i]] = 1
      while ((getline line < asked) > 0) { tab = index(line, "\t"); store[substr(line, 1, tab - 1)] = substr(line, tab + 1) }
    }
    NR > 1 { name[NR] = $1; t[NR] = $4; lo[NR] = $7; hi[NR] = $8
             if ($1 in isbase && (best == "" || $4 < best)) best = $4 }
    END {
      printf "  %s\n", title
      for (i = 2; i <= NR; i++) {
        printf "    %-20s %9.1f ms  (%.1f-%.1f)  %6.2fx best\n", name[i], t[i] * 1000, lo[i] * 1000, hi[i] * 1000, t[i] / best
        if (name[i] in store) printf "      store: %s\n", store[name[i]]
      }
    }' "$work/times.csv"
}

if want slow; then
  want local && echo
  echo "== slow store: FUSE, each read request answered after $slow_delay ms, up to 64 at once,"
  echo "   through the page cache; every run cold; medians of $slow_runs runs (fastest-slowest),"
  echo "   against the faster of cat and the floor (the record extents, 64 in flight)"
  echo "  load before: $(cat /proc/loadavg)"
  for book in $slow_books; do
    mount_slow "$book"
    [ "$book" != full ] || cmp -s "$mnt/book.bin" "$work/full/book.bin" ||
      { echo "bench: the slow store serves other bytes than its book" >&2; exit 1; }
    set -- "floor=$build/floor extents" "bookcheck=$program" \
      "bookcheck-no-uring=$build/no_uring $program"
    case " $slow_pread " in *" $book "*) set -- "pread=$build/baseline pread" "$@" ;; esac
    [ "$book" = sparse ] || set -- "cat=cat book.bin" "$@"
    PREPARE=$cold DIR=$mnt RUNS=$slow_runs time_book "$book" none "$@"
    run_asked "$book" "$@"
    case $book in
      full) title="full book: 2,359,296 bytes, 65,536 records side by side" ;;
      sparse) title="sparse book: 2 GiB with holes, 65,536 records 32 KiB apart (not read whole by cat)" ;;
      *) title="${book#scattered-} MiB of real bytes, 65,536 records at random offsets" ;;
    esac
    slow_report "$title" cat floor
    unmount
  done
  echo "  load after: $(cat /proc/loadavg)"
fi
