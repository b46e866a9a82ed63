#!/usr/bin/env python3
"""Mutation run: seeds single-token faults into the product's sources and
lists those the test suite does not catch.

usage: tools/mutate.py [--count N] [--seed S] [--jobs J] [--list] [--keep DIR]
                       [--require 'io_uring fuse']

Works on a copy of the source tree (the tracked files as they are now, under
a temporary folder), never on the tree itself. Faults go into book/ and
check/ (never into *_test.cc): a comparison flipped or shifted by one, && and
|| swapped, a number changed by one, true and false swapped, a statement
dropped. For each fault of a random sample of --count (all with --count 0)
it rebuilds the Release build and runs the whole suite; a fault that passes
there is tried in the sanitizer build too, the suite run as CI runs it
(--require, by default BOOKCHECK_TEST_REQUIRE). A fault that does not build
is not counted. Prints each survivor, then the figures. Slow: about half a
minute a fault on two cores. Needs what the test suite needs.
"""

import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SWAPS = [(" < ", " <= "), (" <= ", " < "), (" > ", " >= "), (" >= ", " > "),
         (" == ", " != "), (" != ", " == "), (" && ", " || "), (" || ", " && "),
         ("true", "false"), ("false", "true"), (" + 1", " - 1"), (" - 1", " + 1")]
NUMBER = re.compile(r"(?<![\w.])(\d+)(?![\w.])")


def code_part(line):
    """The line without a trailing // comment (strings are rare enough here)."""
    at = line.find("//")
    return line if at < 0 else line[:at]


def mutants(path, lines):
    """Yields (line number, new line, description) for every fault in a file."""
    in_comment = False
    for i, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("/*"):
            in_comment = True
        if in_comment:
            in_comment = "*/" not in stripped
            continue
        if stripped.startswith(("//", "#")) or not stripped:
            continue
        code = code_part(line)
        rest = line[len(code):]
        if '"' in code:
            continue  # output texts are checked byte for byte anyway
        for old, new in SWAPS:
            start = 0
            while True:
                at = code.find(old, start)
                if at < 0:
                    break
                if old in ("true", "false") and (re.match(r"\w", code[at + len(old):at + len(old) + 1] or " ")
                                                 or (at > 0 and re.match(r"\w", code[at - 1]))):
                    start = at + 1
                    continue
                yield i, code[:at] + new + code[at + len(old):] + rest, f"'{old.strip()}' -> '{new.strip()}'"
                start = at + 1
        for m in NUMBER.finditer(code):
            n = int(m.group(1))
            for v in ({n + 1, n - 1} if n > 0 else {1}):
                yield i, code[:m.start()] + str(v) + code[m.end():] + rest, f"{n} -> {v}"
        inside = path.endswith(".cc") and line.startswith("  ")  # in a function's body
        if (inside and stripped.endswith(";") and not stripped.startswith(("return", "}"))
                and "(" in stripped and "=" not in stripped.split("(")[0]):
            indent = line[:len(line) - len(line.lstrip())]
            yield i, indent + "\n", "statement dropped"
        if stripped.startswith(("++", "--")) or re.match(r"^[\w.\[\]>-]+ (\+|-)= ", stripped):
            indent = line[:len(line) - len(line.lstrip())]
            yield i, indent + "\n", "update dropped"


def run(cmd, cwd, log, timeout):
    try:
        return subprocess.run(cmd, cwd=cwd, stdout=log, stderr=subprocess.STDOUT,
                              timeout=timeout).returncode == 0
    except subprocess.TimeoutExpired:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=60, help="faults to try (0: all)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sample")
    parser.add_argument("--jobs", type=int, default=2, help="parallel builds and tests")
    parser.add_argument("--list", action="store_true", help="only list the faults")
    parser.add_argument("--keep", help="work in this folder and keep it")
    parser.add_argument("--require", default=os.environ.get("BOOKCHECK_TEST_REQUIRE", ""),
                        help="what the tests must not skip for want of, as CI sets it "
                             "(BOOKCHECK_TEST_REQUIRE; e.g. 'io_uring fuse')")
    args = parser.parse_args()

    files = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True,
                           check=True).stdout.split()
    sources = sorted(f for f in files if f.startswith(("book/", "check/"))
                     and f.endswith((".cc", ".h")) and not f.endswith("_test.cc")
                     and not f.endswith(("_windows.cc", "_none.cc")))
    all_faults = []
    for f in sources:
        with open(os.path.join(ROOT, f)) as src:
            lines = src.readlines()
        all_faults += [(f, i, new, what) for i, new, what in mutants(f, lines)]
    random.Random(args.seed).shuffle(all_faults)
    chosen = all_faults if args.count == 0 else all_faults[:args.count]
    if args.list:
        for f, i, new, what in chosen:
            print(f"{f}:{i + 1}: {what}: {new.strip()}")
        print(f"{len(chosen)} of {len(all_faults)} faults")
        return 0

    work = args.keep or tempfile.mkdtemp(prefix="bookcheck-mutate.")
    os.makedirs(work, exist_ok=True)
    for f in files:
        os.makedirs(os.path.dirname(os.path.join(work, f)) or work, exist_ok=True)
        shutil.copy2(os.path.join(ROOT, f), os.path.join(work, f))
    log = open(os.path.join(work, "mutate.log"), "w")
    builds = {}
    for preset in ("default", "sanitize"):
        build = os.path.join(work, "build" if preset == "default" else "build-sanitize")
        if not run(["cmake", "--preset", preset], work, log, 600) or \
           not run(["cmake", "--build", build, "-j", str(args.jobs)], work, log, 1800):
            print(f"the unchanged tree does not build ({preset}): see {work}/mutate.log")
            return 2
        builds[preset] = build
    env_test = dict(os.environ, ASAN_OPTIONS="detect_leaks=1:abort_on_error=1",
                    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1",
                    BOOKCHECK_TEST_REQUIRE=args.require)

    def passes(preset):
        build = builds[preset]
        if not run(["cmake", "--build", build, "-j", str(args.jobs)], work, log, 1800):
            return None
        result = subprocess.run(["ctest", "--test-dir", build, "-j", str(args.jobs),
                                 "--stop-on-failure", "--timeout", "120"], cwd=work, stdout=log,
                                stderr=subprocess.STDOUT, env=env_test)
        return result.returncode == 0

    built = caught = 0
    survivors = []
    started = time.time()
    for n, (f, i, new, what) in enumerate(chosen, 1):
        path = os.path.join(work, f)
        with open(path) as src:
            original = src.readlines()
        changed = list(original)
        changed[i] = new
        with open(path, "w") as out:
            out.writelines(changed)
        print(f"[{n}/{len(chosen)}] {f}:{i + 1}: {what}", end="", flush=True)
        log.write(f"\n==== {f}:{i + 1}: {what}: {new.strip()}\n")
        log.flush()
        verdict = passes("default")
        if verdict is not None and verdict:
            verdict = passes("sanitize")
        with open(path, "w") as out:
            out.writelines(original)
        os.utime(path)  # a fresh time, so that the next build redoes it
        if verdict is None:
            print(": does not build")
            continue
        built += 1
        if verdict:
            survivors.append(f"{f}:{i + 1}: {what}: {new.strip() or '(line dropped)'}")
            print(": SURVIVED")
        else:
            caught += 1
            print(": caught")
    for preset in builds:  # leave both builds as the tree is
        run(["cmake", "--build", builds[preset], "-j", str(args.jobs)], work, log, 1800)
    print(f"\n{len(survivors)} survivors:")
    for s in survivors:
        print("  " + s)
    if built:
        print(f"\n{caught} of {built} faults that built caught ({100 * caught / built:.0f}%), "
              f"in {time.time() - started:.0f} s; work folder {work}")
    if not args.keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
