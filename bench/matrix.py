#!/usr/bin/env python3
"""Times bookcheck on a matrix of stores and books, with io_uring and with it
refused, and prints each point's ratio to the faster of `cat` and the
store's floor.

    bench/matrix.py [BUILD_DIR] [--stores S ...] [--books B ...] [--runs N]

Stores: "warm" and "cold" (the local disk, the book's pages kept or dropped
before every run), and "DELAY/AT_ONCE" (the FUSE store of bench/slow_fs.cc,
answering each read request after DELAY ms, AT_ONCE requests at a time; the
FUSE default is 12). Books: the sample books of samplebook ("full",
"scattered-MIB", "sparse"). The floor is the record extents read through
the page cache, 64 in flight (bench/floor.cc, "extents"); `cat` is not run
on the sparse book, which it would read whole, holes and all.

Each run of a point runs the commands (cat, floor, bookcheck, and
bookcheck with io_uring refused) in turn, in an order that alternates from
one run to the next, each timed from its start to the end of a blocking
wait for it; the medians of RUNS (5) runs are compared, and the spread
(fastest and slowest run over the median) of bookcheck's is shown.

io_uring is refused by the kernel's own switch where it has one (Linux
6.6 on, kernel.io_uring_disabled, set to 2 for each refused run only, and
put back as it was however the script ends but by SIGKILL). Elsewhere the
refused runs go through bench/no_uring, a wrapper whose seccomp filter
refuses io_uring_setup; the wrapper is timed around `true` too, and its own
cost (its median less that of `true`, about 2 ms here) is taken off the
refused column. That is an estimate: its filter also runs at every system
call of the program, and a warm book's time shifts by up to a tenth. Every
command must print what bookcheck prints on the local disk. The books live
in a temporary folder, and the FUSE store is mounted in it only while its
points are timed; both go however the script ends. Needs root (or a usable
/dev/fuse) for the FUSE stores, and the build's bookcheck, samplebook,
no_uring, floor and slow_fs.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

DEFAULT_STORES = ["cold", "warm", "0.2/12", "0.2/64", "2/12", "2/64", "20/12", "20/64"]
DEFAULT_BOOKS = ["full", "scattered-16", "scattered-64", "scattered-256", "sparse"]


def drop_pages(path):
    """Drops the file's pages from memory (posix_fadvise DONTNEED)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


SWITCH = "/proc/sys/kernel/io_uring_disabled"


class Refusal:
    """Refuses io_uring to the runs made within it: through the kernel's
    switch where "switch" was found usable, else not (the wrapper does)."""

    def __init__(self):
        self.saved = None
        try:
            with open(SWITCH) as f:
                saved = f.read().strip()
            with open(SWITCH, "w") as f:
                f.write(saved)
            self.saved = saved
        except OSError:
            pass

    def set(self, value):
        with open(SWITCH, "w") as f:
            f.write(value)

    def __enter__(self):
        if self.saved is not None:
            self.set("2")

    def __exit__(self, *_):
        if self.saved is not None:
            self.set(self.saved)


def timed(command, folder, out):
    """Runs "command" in "folder", its output to "out"; returns its time in
    seconds and its status. The wait blocks: no polling rounds it up."""
    start = time.perf_counter()
    child = subprocess.Popen(command, cwd=folder, stdout=out, stderr=subprocess.STDOUT)
    status = child.wait()
    return time.perf_counter() - start, status


class Store:
    """A FUSE store serving one book, mounted until closed."""

    def __init__(self, build, book, mountpoint, delay_ms, at_once):
        os.makedirs(mountpoint, exist_ok=True)
        self.mountpoint = mountpoint
        self.log = open(mountpoint + ".log", "ab")
        self.server = subprocess.Popen(
            [os.path.join(build, "slow_fs"), "--delay-us", str(round(float(delay_ms) * 1000)),
             "--in-flight", at_once,
             book, mountpoint], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=self.log)
        for _ in range(100):  # up to 10 s for the mount
            if os.path.exists(os.path.join(mountpoint, "book.bin")):
                return
            if self.server.poll() is not None:
                break
            time.sleep(0.1)
        self.close()
        sys.exit("matrix: slow_fs did not mount")

    def close(self):
        if self.server is None:
            return
        self.server.send_signal(signal.SIGTERM)
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            subprocess.run(["umount", "-l", self.mountpoint], stderr=subprocess.DEVNULL)
            self.server.kill()
            self.server.wait()
        self.server = None
        self.log.close()


def point(build, program, work, store, book, runs, refusal):
    """Times one point; returns the medians by command and bookcheck's
    spreads, with and without io_uring."""
    local = os.path.join(work, book)
    expected = subprocess.run([program], cwd=local, capture_output=True)
    folder = local
    served = None
    if "/" in store:
        # The store's own file is kept in memory: only the store is slow.
        subprocess.run([program] if book == "sparse" else ["cat", "book.bin"], cwd=local,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        delay, at_once = store.split("/")
        served = Store(build, os.path.join(local, "book.bin"), os.path.join(work, "mnt"), delay,
                       at_once)
        folder = served.mountpoint
    try:
        commands = {
            "cat": ["cat", "book.bin"],
            "floor": [os.path.join(build, "floor"), "extents"],
            "bookcheck": [program],
            "no-uring": [program],
        }
        if refusal.saved is None:
            commands["no-uring"] = [os.path.join(build, "no_uring"), program]
            # What the wrapper costs by itself (its own start and one more
            # exec), taken off the refused column.
            commands["true"] = ["true"]
            commands["no-uring true"] = [os.path.join(build, "no_uring"), "true"]
        if book == "sparse":
            del commands["cat"]

        def launch(name, runner, **how):
            if name != "no-uring":
                return runner(commands[name], **how)
            with refusal:
                return runner(commands[name], **how)

        # Every way prints what bookcheck prints on the local disk.
        for name in ("bookcheck", "no-uring"):
            got = launch(name, subprocess.run, cwd=folder, capture_output=True)
            if (got.stdout, got.returncode) != (expected.stdout, expected.returncode):
                sys.exit(f"matrix: {name} prints otherwise on {store}, {book}")
        times = {name: [] for name in commands}
        if store == "warm":
            subprocess.run(["cat", "book.bin"], cwd=local, stdout=subprocess.DEVNULL)
        names = list(commands)
        for run in range(runs):
            for name in names if run % 2 == 0 else reversed(names):
                if store != "warm":
                    drop_pages(os.path.join(folder, "book.bin"))
                with open(os.devnull, "wb") as null:
                    seconds, _ = launch(name, timed, folder=folder, out=null)
                times[name].append(seconds)
        medians = {name: statistics.median(t) for name, t in times.items()}
        if "true" in medians:
            wrapper = max(0.0, medians.pop("no-uring true") - medians.pop("true"))
            times["no-uring"] = [t - wrapper for t in times["no-uring"]]
            medians["no-uring"] -= wrapper
        spreads = {name: (min(times[name]) / medians[name], max(times[name]) / medians[name])
                   for name in ("bookcheck", "no-uring")}
        return medians, spreads
    finally:
        if served is not None:
            served.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--stores", nargs="+", default=DEFAULT_STORES)
    parser.add_argument("--books", nargs="+", default=DEFAULT_BOOKS)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "static", "bookcheck")
    if not os.access(program, os.X_OK):
        program = os.path.join(build, "bookcheck")
    needed = ["samplebook", "no_uring", "floor"]
    if any("/" in s for s in args.stores):
        needed.append("slow_fs")
    for exe in needed:
        if not os.access(os.path.join(build, exe), os.X_OK):
            sys.exit(f"matrix: build {build}/{exe} first (cmake --build {args.build})")

    refusal = Refusal()
    work = tempfile.mkdtemp(prefix="bookcheck-matrix.")
    # A signal ends the script through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    try:
        for book in args.books:
            subprocess.run([os.path.join(build, "samplebook"), book, os.path.join(work, book)],
                           check=True, stdout=subprocess.DEVNULL)
        os.sync()
        print("ratios to the faster of cat and the floor; medians of", args.runs,
              "runs, order alternating; (fastest-slowest) over the median; io_uring refused",
              "by kernel.io_uring_disabled" if refusal.saved is not None else
              "by bench/no_uring, its own cost taken off")
        print(f"{'store':8} {'book':14} {'base ms':>9}  {'io_uring':>20}  {'io_uring refused':>20}")
        for store in args.stores:
            for book in args.books:
                medians, spreads = point(build, program, work, store, book, args.runs, refusal)
                base = min(medians.get("cat", float("inf")), medians["floor"])
                cells = []
                for name in ("bookcheck", "no-uring"):
                    lo, hi = spreads[name]
                    cells.append(f"{medians[name] / base:5.2f}x ({lo:.2f}-{hi:.2f})")
                print(f"{store:8} {book:14} {base * 1000:9.1f}  {cells[0]:>20}  {cells[1]:>20}",
                      flush=True)
    finally:
        mnt = os.path.join(work, "mnt")
        if os.path.ismount(mnt):
            subprocess.run(["umount", "-l", mnt], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
