#!/bin/sh
# What of the reader the fuzzer's corpus reaches. Builds the fuzzer with
# clang's source-based coverage (the "coverage" preset, build-coverage/),
# runs every input of its corpus (check/run_fuzzer_corpus/, or the folders
# and files given) once, and prints the line and branch coverage of book/,
# then each branch of the plan, the segments, the stream and its I/O
# methods (book/read_plan.cc, book/segments.cc, book/read_stream.cc,
# book/method_*.cc, book/look_ahead.cc) and the reader threads' pool (book/reader_threads.cc) that
# no input took one way or the other, with its line. Those that no input can take
# are listed, with why, in doc/fuzz_coverage.md.
#
# Needs clang 14, its libFuzzer and LLVM 14's profile tools:
#   apt-get install clang-14 libclang-rt-14-dev llvm-14
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset coverage >/dev/null
cmake --build --preset coverage >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# The fuzzer works in a scratch folder of its own: it is given absolute
# paths, and writes its profile to one.
inputs=""
for arg in "${@:-$root/check/run_fuzzer_corpus}"; do
  inputs="$inputs $(cd "$(dirname "$arg")" && pwd)/$(basename "$arg")"
done
# shellcheck disable=SC2086 # the paths hold no spaces
if ! LLVM_PROFILE_FILE="$work/run-%p.profraw" build-coverage/run_fuzzer -runs=0 $inputs \
    >"$work/log" 2>&1; then
  cat "$work/log"
  echo "fuzz_coverage.sh: the fuzzer failed on an input" >&2
  exit 1
fi
grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" || true
llvm-profdata-14 merge -sparse -o "$work/all.profdata" "$work"/run-*.profraw
echo
llvm-cov-14 report build-coverage/run_fuzzer -instr-profile="$work/all.profdata" \
  "$root/book"
echo
echo "Branches taken only one way:"
llvm-cov-14 show build-coverage/run_fuzzer -instr-profile="$work/all.profdata" \
  -show-branches=count -use-color=false \
  "$root/book/read_plan.cc" "$root/book/segments.cc" "$root/book/read_stream.cc" \
  "$root/book/method_queue.cc" "$root/book/method_threads.cc" "$root/book/look_ahead.cc" \
  "$root/book/reader_threads.cc" |
  awk -v root="$root/" '
    /^\/.*:$/ { file = substr($0, length(root) + 1, length($0) - length(root) - 1); next }
    /^ *[0-9]+\|/ { split($0, part, "|"); line = part[1] + 0; text[line] = part[3]; next }
    /Branch \(/ && /(True|False): 0[],]/ {
      match($0, /Branch \([0-9]+:[0-9]+\)/)
      where = substr($0, RSTART + 8, RLENGTH - 9)
      split(where, lc, ":")
      source = text[lc[1] + 0]
      gsub(/^ +| +$/, "", source)
      match($0, /\[.*\]/)
      printf "  %s:%s  %s  %s\n", file, where, substr($0, RSTART, RLENGTH), source
    }'
