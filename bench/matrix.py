#!/usr/bin/env python3
"""Times bookcheck on a matrix of stores and books, with io_uring and with it
refused, and prints each point's ratio to the faster of `cat` and the
store's floor.

    bench/matrix.py [BUILD_DIR] [--stores S ...] [--books B ...] [--runs N]
                    [--cpus LIST] [--ablate]

Stores: "warm" and "cold" (the local disk, the book's pages kept or dropped
before every run), and "DELAY/AT_ONCE" (the FUSE store of bench/slow_fs.cc,
answering each read request after DELAY ms, AT_ONCE requests at a time; the
FUSE default is 12). Books: the sample books of samplebook ("full",
"scattered-MIB", "sparse"). The floor is the record extents read through
the page cache, 64 in flight (bench/floor.cc, "extents"); `cat` is not run
on the sparse book, which it would read whole, holes and all.

The file systems that users have, each named KIND-cold or KIND-warm: the
same books read through that file system, their pages dropped before every
run (cold) or kept (warm). Each kind is set up once for the stores of it
that come one after the other in --stores, and taken down before the next
kind and however the script ends.
  overlay   a container's overlayfs: the books' folder on the local disk is
            the lower dir, with an empty upper and work dir beside it,
            `mount -t overlay`, the books read through the merged dir.
            Dropping a book's pages through the merged dir drops those of
            the lower file, which holds them. Taken down by unmounting it.
  xfs       an image file (sparse, sized for the books: twice their length,
  btrfs     holes and all, and 512 MiB more, 1 GiB at least) made with
            mkfs.xfs or mkfs.btrfs, its pages dropped, attached to a loop
            device in direct-I/O mode (`losetup --direct-io=on`, so that the
            image's own pages on the local disk never serve a cold read),
            mounted, and the books copied in with `cp --sparse=always` (the
            sparse book keeps its holes: the copy is checked to take no more
            blocks than the book does, give or take 16 MiB).
  squashfs  a read-only image made by mksquashfs (gzip, 128 KiB blocks;
            holes are kept as holes) from the books' folder, on a loop
            device in direct-I/O mode, mounted read-only. These three are
            taken down by unmounting, detaching the loop device (waiting up
            to 5 s for it to let go) and removing the image.
  sshfs     a network file system over loopback: a private sshd on
            127.0.0.1 and a free port, with a host key, a client key, its
            authorized_keys and a config of its own made in the temporary
            folder (StrictModes off, since the folder is in /tmp); the
            books' folder on the local disk mounted through it by sshfs with
            that key, StrictHostKeyChecking=no, the known hosts file in the
            temporary folder and an empty config (-F): nothing of the
            system's sshd or of ~/.ssh is read or written. sshd needs
            /run/sshd, made if missing and removed after. Cold drops the
            pages at both ends: the mount's, and those of the local file
            that the server reads. Warm keeps the server's; sshfs, mounted
            as by default (no kernel_cache), drops the client's at every
            open, so a warm run still asks the server for every read. Taken
            down by unmounting (sshfs then ends), waiting for the
            connection's sshd to end, and ending the listening sshd.
  nfs       not set up: the kernel this was written on has neither the NFS
            server nor the NFS client (no nfsd, nfs or nfs4 in
            /proc/filesystems, `mount -t nfsd` knows no such type, and the
            kernel loads no modules), so asking for an nfs store ends the
            script with a message.
Before a cold point on the local disk or any of these stores, one run of
bookcheck after the book's pages are dropped must have read from the block
device under the store (its sectors read in /sys/block/DEV/stat), or the
script ends: cold means the reads go to the store. Tools are not installed:
a missing one ends the script naming its Debian package. Needs root for
these stores.

Each run of a point runs the commands (cat, floor, bookcheck, and
bookcheck with io_uring refused) in turn, in an order that alternates from
one run to the next, each timed from its start to the end of a blocking
wait for it; the medians of RUNS (5) runs are compared, and the spread
(fastest and slowest run over the median) of bookcheck's is shown.
--cpus LIST runs every command of a point, timed or checked, under
`taskset -c LIST` (cpus 0,1 to see a machine of two cores), taskset's own
exec timed with each of them; the stores' servers are not pinned.

--ablate times BUILD/ablated instead: `ablated --list` names the reader's
mechanisms, `ablated NAME` checks ./book.bin with that one turned off and
`ablated none` with none. Each run times `ablated none` and every `ablated
NAME`, each with io_uring and with it refused, in the alternating order
above; each point prints the medians of `ablated none`, with and without
io_uring, and their spreads, then each NAME's median over none's (with
io_uring / refused: above 1.00 the mechanism pays there), and the widest
spread of all the commands. cat, the floor and bookcheck are not timed
then, but every variant must print what bookcheck prints.

io_uring is refused by the kernel's own switch where it has one (Linux
6.6 on, kernel.io_uring_disabled, set to 2 for each refused run only, and
put back as it was however the script ends but by SIGKILL). Elsewhere the
refused runs go through bench/no_uring, a wrapper whose seccomp filter
refuses io_uring_setup; the wrapper is timed around `true` too, and its own
cost (its median less that of `true`, about 2 ms here) is taken off the
refused column. That is an estimate: its filter also runs at every system
call of the program, and a warm book's time shifts by up to a tenth. The
script will not start where kernel.io_uring_disabled is 2 already. Every
command must print what bookcheck prints on the local disk, and every timed
run end as that check did (cat and the floor with 0). The books live
in a temporary folder, and the FUSE store is mounted in it only while its
points are timed; the stores' mounts, loop devices, servers and images go
however the script ends (SIGTERM, SIGHUP and SIGINT too, with lazy
unmounts and a sweep of whatever is still mounted in the folder or
attached from it), but by SIGKILL. Needs root (or a usable /dev/fuse) for
the FUSE stores, and the build's bookcheck, samplebook, no_uring, floor and
slow_fs.
"""

import argparse
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

DEFAULT_STORES = ["cold", "warm", "0.2/12", "0.2/64", "2/12", "2/64", "20/12", "20/64"]
DEFAULT_BOOKS = ["full", "scattered-16", "scattered-64", "scattered-256", "sparse"]
KINDS = ["overlay", "xfs", "btrfs", "squashfs", "sshfs"]
MIB = 1 << 20
# The tools each kind of store needs, with the Debian package of each.
TOOLS = {
    "overlay": [("mount", "mount")],
    "xfs": [("losetup", "mount"), ("mkfs.xfs", "xfsprogs")],
    "btrfs": [("losetup", "mount"), ("mkfs.btrfs", "btrfs-progs")],
    "squashfs": [("losetup", "mount"), ("mksquashfs", "squashfs-tools")],
    "sshfs": [("sshfs", "sshfs"), ("sshd", "openssh-server"), ("ssh-keygen", "openssh-client")],
}
NFS_MISSING = ("matrix: no nfs store: this kernel has neither the NFS server nor the NFS "
               "client (no nfsd or nfs in /proc/filesystems, no modules to load), so NFS "
               "is left out")
SIGNALS = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)


def drop_pages(path):
    """Drops the file's pages from memory (posix_fadvise DONTNEED)."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def block_stat(path):
    """The stat file of the block device that holds "path", if it has one."""
    dev = os.stat(path).st_dev
    stat = f"/sys/dev/block/{os.major(dev)}:{os.minor(dev)}/stat"
    return stat if os.path.exists(stat) else None


def sectors_read(stat):
    with open(stat) as f:
        return int(f.read().split()[2])


def run(command, capture_output=True, check=False, **how):
    """subprocess.run, but for a child always waited for: on Ctrl-C too, so
    that none still holds a mount when it is taken down. Keeps the output of
    setup and teardown commands unless told otherwise."""
    how.setdefault("stdin", subprocess.DEVNULL)
    if capture_output:
        how.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with subprocess.Popen(command, **how) as child:
        try:
            out, err = child.communicate()
        except BaseException:
            child.kill()
            child.wait()
            raise
    if check and child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command, out, err)
    return subprocess.CompletedProcess(command, child.returncode, out, err)


def must(command, what):
    """Runs a setup command; ends the script, with its output, if it fails."""
    done = run(command)
    if done.returncode != 0:
        sys.stderr.buffer.write(done.stdout + done.stderr)
        sys.exit(f"matrix: {what} failed: {' '.join(command)}")
    return done.stdout.decode()


def unmount(path):
    """Unmounts "path", lazily if it is busy."""
    if os.path.ismount(path) and run(["umount", path]).returncode != 0:
        run(["umount", "-l", path])


def detach(image):
    """Detaches every loop device attached to "image", waiting up to 5 s for
    one still held (a lazy unmount's file system) to let go."""
    if not os.path.exists(image):
        return

    def attached():
        return [line.split(":", 1)[0]
                for line in run(["losetup", "-j", image]).stdout.decode().splitlines()]

    for device in attached():
        run(["losetup", "-d", device])
    if not wait_for(lambda: not attached(), None, 5):
        print(f"matrix: {', '.join(attached())} still held: it detaches itself once freed",
              file=sys.stderr)


def sweep(work):
    """Unmounts whatever is still mounted in "work", deepest first, and
    detaches the loop devices attached to files in it."""
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].replace("\\040", " ") for line in f]
    for path in sorted((p for p in points if p.startswith(work + "/")), key=len, reverse=True):
        unmount(path)
    try:
        listed = run(["losetup", "-n", "-l", "-O", "NAME,BACK-FILE"]).stdout.decode()
    except FileNotFoundError:
        return
    for line in listed.splitlines():
        name, _, back = line.strip().partition(" ")
        if back.strip().startswith(work + "/"):
            run(["losetup", "-d", name])


def wait_for(ready, server, seconds=10):
    """Waits until ready() holds, while "server" runs; says whether it did."""
    for _ in range(seconds * 10):
        if ready():
            return True
        if server is not None and server.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def stop(process):
    """Ends a server started by this script: SIGTERM, then SIGKILL."""
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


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
    try:
        status = child.wait()
    except BaseException:
        child.kill()
        child.wait()
        raise
    return time.perf_counter() - start, status


class SlowFs:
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
            run(["umount", "-l", self.mountpoint])
            self.server.kill()
            self.server.wait()
        self.server = None
        self.log.close()


class Local:
    """The books where samplebook made them, on the temporary folder's disk."""

    def __init__(self, work, books):
        self.root = books
        self.device = block_stat(books)

    def open(self):
        pass

    def drops(self, book):
        return [os.path.join(self.root, book, "book.bin")]

    def close(self):
        pass


class Overlay(Local):
    """The books' folder as the lower dir of an overlayfs, read through the
    merged dir; the pages are the lower file's, on the local disk."""

    def __init__(self, work, books):
        super().__init__(work, books)
        self.books = books
        self.base = os.path.join(work, "overlay")
        self.root = os.path.join(work, "mnt-overlay")

    def open(self):
        for name in ("upper", "work"):
            os.makedirs(os.path.join(self.base, name))
        os.makedirs(self.root)
        must(["mount", "-t", "overlay", "bookcheck-overlay", "-o",
              f"lowerdir={self.books},upperdir={self.base}/upper,workdir={self.base}/work",
              self.root], "mounting the overlay")

    def close(self):
        unmount(self.root)


class LoopFs(Local):
    """A file system image on a loop device in direct-I/O mode, holding a
    copy of the books (squashfs: made from them, read-only)."""

    def __init__(self, work, books, kind):
        self.kind = kind
        self.books = books
        self.image = os.path.join(work, kind + ".img")
        self.root = os.path.join(work, "mnt-" + kind)
        self.device = None
        self.loop = None

    def open(self):
        os.makedirs(self.root)
        names = sorted(os.listdir(self.books))
        if self.kind == "squashfs":
            must(["mksquashfs", self.books, self.image, "-noappend", "-quiet", "-no-progress"],
                 "mksquashfs")
        else:
            # Sized by the books' lengths, holes and all: while a sparse
            # book is copied, xfs takes room past its end ahead of the writes.
            size = sum(os.stat(os.path.join(self.books, b, "book.bin")).st_size for b in names)
            with open(self.image, "wb") as f:
                f.truncate(max(1024 * MIB, 2 * size + 512 * MIB))
            must(["mkfs." + self.kind, "-q", self.image], "mkfs." + self.kind)
        # The pages written in making the image go: only the device serves it.
        os.sync()
        drop_pages(self.image)
        self.loop = must(["losetup", "--find", "--show", "--direct-io=on", self.image],
                         "losetup").strip()
        name = os.path.basename(self.loop)
        with open(f"/sys/block/{name}/loop/dio") as f:
            if f.read().strip() != "1":
                sys.exit(f"matrix: {self.loop} did not take direct I/O: a cold {self.kind} "
                         "read would come from the image's pages")
        self.device = f"/sys/block/{name}/stat"
        must(["mount"] + (["-o", "ro"] if self.kind == "squashfs" else []) +
             [self.loop, self.root], "mounting " + self.kind)
        if self.kind == "squashfs":
            return
        for book in names:
            must(["cp", "-r", "--sparse=always", os.path.join(self.books, book), self.root],
                 "copying " + book)
            source = os.stat(os.path.join(self.books, book, "book.bin")).st_blocks * 512
            copy = os.stat(os.path.join(self.root, book, "book.bin")).st_blocks * 512
            if copy > source + 16 * MIB:
                sys.exit(f"matrix: the copy of {book} on {self.kind} takes {copy // MIB} MiB, "
                         f"the book {source // MIB} MiB: not kept sparse")
        os.sync()

    def close(self):
        unmount(self.root)
        if self.kind == "btrfs" and self.loop and shutil.which("btrfs"):
            run(["btrfs", "device", "scan", "--forget", self.loop])
        self.loop = None
        detach(self.image)
        if os.path.exists(self.image):
            os.remove(self.image)


class Sshfs(Local):
    """The books' folder served by a private sshd on loopback and mounted
    through sshfs."""

    def __init__(self, work, books):
        super().__init__(work, books)
        self.books = books
        self.base = os.path.join(work, "sshfs")
        self.root = os.path.join(work, "mnt-sshfs")
        self.server = self.client = None
        self.made_run_dir = False
        self.logs = []

    def open(self):
        os.makedirs(self.base, mode=0o700)
        os.makedirs(self.root)
        base = self.base
        for key in ("host_key", "client_key"):
            must(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{base}/{key}"],
                 "ssh-keygen")
        shutil.copy(f"{base}/client_key.pub", f"{base}/authorized_keys")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        with open(f"{base}/sshd_config", "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {port}\nHostKey {base}/host_key\n"
                    f"AuthorizedKeysFile {base}/authorized_keys\nPidFile {base}/sshd.pid\n"
                    "PermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                    "Subsystem sftp internal-sftp\n")
        open(f"{base}/ssh_config", "w").close()
        if not os.path.isdir("/run/sshd"):
            os.makedirs("/run/sshd", mode=0o755)
            self.made_run_dir = True
        sshd = shutil.which("sshd")  # sshd wants its full path
        log = open(f"{base}/sshd.log", "ab")
        self.logs.append(log)
        self.server = subprocess.Popen([sshd, "-D", "-e", "-f", f"{base}/sshd_config"],
                                       stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       start_new_session=True)

        def listening():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", port)) == 0

        if not wait_for(listening, self.server):
            sys.exit(f"matrix: sshd did not start (see {base}/sshd.log)")
        log = open(f"{base}/sshfs.log", "ab")
        self.logs.append(log)
        user = pwd.getpwuid(os.getuid()).pw_name
        options = ",".join([f"port={port}", f"IdentityFile={base}/client_key",
                            "IdentitiesOnly=yes", "BatchMode=yes", "StrictHostKeyChecking=no",
                            f"UserKnownHostsFile={base}/known_hosts"])
        self.client = subprocess.Popen(
            ["sshfs", "-f", f"{user}@127.0.0.1:{self.books}", self.root,
             "-F", f"{base}/ssh_config", "-o", options],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        first = os.path.join(self.root, sorted(os.listdir(self.books))[0])
        if not wait_for(lambda: os.path.exists(first), self.client):
            with open(f"{base}/sshfs.log", "rb") as f:
                sys.stderr.buffer.write(f.read())
            sys.exit("matrix: sshfs did not mount")

    def drops(self, book):
        # The mount's pages and those of the file the server reads.
        return [os.path.join(self.root, book, "book.bin"),
                os.path.join(self.books, book, "book.bin")]

    def close(self):
        unmount(self.root)
        stop(self.client)
        self.client = None
        server, pidfile = self.server, f"{self.base}/sshd.pid"
        if server is not None:
            # The connection's own sshd goes once sshfs has gone.
            wait_for(lambda: not sessions(server.pid), None, 5)
            for pid in sessions(server.pid):
                os.kill(pid, signal.SIGTERM)
            stop(server)
            self.server = None
        elif os.path.exists(pidfile):  # started, but not yet known here
            try:
                with open(pidfile) as f:
                    pid = int(f.read().strip())
                with open(f"/proc/{pid}/cmdline", "rb") as f:  # ours, by its config
                    if f"{self.base}/sshd_config".encode() in f.read():
                        os.kill(pid, signal.SIGTERM)
            except (OSError, ValueError):
                pass
        if os.path.exists(pidfile):
            os.remove(pidfile)
        for log in self.logs:
            log.close()
        self.logs = []
        if self.made_run_dir:
            os.rmdir("/run/sshd")
            self.made_run_dir = False


def sessions(parent):
    """The processes whose parent is "parent"."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    if int(f.read().rpartition(")")[2].split()[1]) == parent:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def make_store(kind, work, books):
    if kind == "overlay":
        return Overlay(work, books)
    if kind == "sshfs":
        return Sshfs(work, books)
    if kind in ("xfs", "btrfs", "squashfs"):
        return LoopFs(work, books, kind)
    return Local(work, books)


def parse_store(name):
    """A store's kind ("local", "fuse" or one of KINDS) and whether it is
    cold."""
    if name in ("cold", "warm"):
        return "local", name == "cold"
    if "/" in name:
        return "fuse", True
    kind, _, temp = name.rpartition("-")
    if kind == "nfs" or name == "nfs":
        sys.exit(NFS_MISSING)
    if kind not in KINDS or temp not in ("cold", "warm"):
        sys.exit(f"matrix: no store {name}: cold, warm, DELAY/AT_ONCE, or KIND-cold and "
                 f"KIND-warm for KIND in {', '.join(KINDS)}")
    return kind, temp == "cold"


class Bench:
    """What every point shares."""

    def __init__(self, build, program, books, runs, refusal, pin, ablated):
        self.build, self.program, self.books, self.runs = build, program, books, runs
        self.refusal, self.pin, self.ablated = refusal, pin, ablated


def point(bench, place, store, book):
    """Times one point; returns the medians and the times of every command.
    The commands are named as in the columns: "bookcheck" and "no-uring",
    or with --ablate, "NAME" and "NAME refused" for "none" and each NAME."""
    build, program, refusal = bench.build, bench.program, bench.refusal
    local = os.path.join(bench.books, book)
    expected = run([program], cwd=local)
    kind, cold = parse_store(store)
    served = None
    if kind == "fuse":
        # The store's own file is kept in memory: only the store is slow.
        run([program] if book == "sparse" else ["cat", "book.bin"], cwd=local)
        delay, at_once = store.split("/")
        served = SlowFs(build, os.path.join(local, "book.bin"),
                        os.path.join(os.path.dirname(bench.books), "mnt"), delay, at_once)
        folder = served.mountpoint
        drops, device = [os.path.join(folder, "book.bin")], None
    else:
        folder = os.path.join(place.root, book)
        drops, device = (place.drops(book), place.device) if cold else ([], None)
    try:
        # Each command: its arguments, and whether io_uring is refused to it.
        commands = {"bookcheck": ([program], False), "no-uring": ([program], True)}
        if bench.ablated is None:
            commands = {"cat": (["cat", "book.bin"], False),
                        "floor": ([os.path.join(build, "floor"), "extents"], False),
                        **commands}
            if book == "sparse":
                del commands["cat"]
            checked = ["bookcheck", "no-uring"]
        else:
            ablated = os.path.join(build, "ablated")
            for name in ["none"] + bench.ablated:
                commands[name] = ([ablated, name], False)
                commands[name + " refused"] = ([ablated, name], True)
            checked = list(commands)
        if refusal.saved is None:
            for name, (argv, refused) in list(commands.items()):
                if refused:
                    commands[name] = ([os.path.join(build, "no_uring")] + argv, True)
            # What the wrapper costs by itself (its own start and one more
            # exec), taken off the refused columns.
            commands["true"] = (["true"], False)
            commands["no-uring true"] = ([os.path.join(build, "no_uring"), "true"], False)
        # With --ablate, bookcheck itself is only checked.
        untimed = ("bookcheck", "no-uring") if bench.ablated is not None else ()
        names = [name for name in commands if name not in untimed]

        def launch(name, runner, **how):
            argv, refused = commands[name]
            if not refused:
                return runner(bench.pin + argv, **how)
            with refusal:
                return runner(bench.pin + argv, **how)

        # Every way prints what bookcheck prints on the local disk; a cold
        # run reads from the store's device.
        for name in checked:
            if device is not None and name == "bookcheck":
                for path in drops:
                    drop_pages(path)
                before = sectors_read(device)
            got = launch(name, run, cwd=folder)
            if (got.stdout, got.returncode) != (expected.stdout, expected.returncode):
                sys.exit(f"matrix: {name} prints otherwise on {store}, {book}")
            if device is not None and name == "bookcheck" and sectors_read(device) == before:
                sys.exit(f"matrix: a cold run on {store} read nothing from {device}: its "
                         "pages were not dropped")
        times = {name: [] for name in names}
        if store == "warm":
            run(["cat", "book.bin"], cwd=local)
        elif not cold:
            run(["cat", "book.bin"] if book != "sparse" else [program], cwd=folder)
        for run_ in range(bench.runs):
            for name in names if run_ % 2 == 0 else reversed(names):
                for path in drops:
                    drop_pages(path)
                with open(os.devnull, "wb") as null:
                    seconds, status = launch(name, timed, folder=folder, out=null)
                # A run that failed was timed for nothing.
                if status != (expected.returncode if name in checked else 0):
                    sys.exit(f"matrix: {name} exited {status} on {store}, {book}")
                times[name].append(seconds)
        medians = {name: statistics.median(t) for name, t in times.items()}
        if "true" in medians:
            wrapper = max(0.0, medians.pop("no-uring true") - medians.pop("true"))
            for name in medians:
                if commands[name][1]:
                    times[name] = [t - wrapper for t in times[name]]
                    medians[name] -= wrapper
        return medians, times
    finally:
        if served is not None:
            served.close()


def spread(times, median):
    return min(times) / median, max(times) / median


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--stores", nargs="+", default=DEFAULT_STORES)
    parser.add_argument("--books", nargs="+", default=DEFAULT_BOOKS)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cpus", help="run every command under taskset -c CPUS")
    parser.add_argument("--ablate", action="store_true",
                        help="time BUILD/ablated with each mechanism off against none")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    program = os.path.join(build, "static", "bookcheck")
    if not os.access(program, os.X_OK):
        program = os.path.join(build, "bookcheck")
    kinds = [parse_store(s)[0] for s in args.stores]
    needed = ["samplebook", "no_uring", "floor"]
    if "fuse" in kinds:
        needed.append("slow_fs")
    if args.ablate:
        needed.append("ablated")
    for exe in needed:
        if not os.access(os.path.join(build, exe), os.X_OK):
            sys.exit(f"matrix: build {build}/{exe} first (cmake --build {args.build})")
    # The tools of the stores live in sbin, which a user's PATH may lack.
    os.environ["PATH"] = path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    tools = [tool for kind in dict.fromkeys(kinds) for tool in TOOLS.get(kind, [])]
    if args.cpus:
        tools.append(("taskset", "util-linux"))
    for tool, package in tools:
        if shutil.which(tool, path=path) is None:
            sys.exit(f"matrix: needs {tool} (apt-get install {package})")
    with open("/proc/filesystems") as f:
        known = f.read().split()
    for kind in dict.fromkeys(kinds):
        wanted = {"sshfs": "fuse"}.get(kind, kind)
        if kind in KINDS and wanted not in known:
            sys.exit(f"matrix: this kernel has no {wanted} file system")
    if any(kind in KINDS for kind in kinds) and os.geteuid() != 0:
        sys.exit("matrix: the file system stores need root")
    pin = []
    if args.cpus:
        pin = ["taskset", "-c", args.cpus]
        if run(pin + ["true"], capture_output=False).returncode != 0:
            sys.exit(f"matrix: taskset -c {args.cpus} fails")
    mechanisms = None
    if args.ablate:
        listed = run([os.path.join(build, "ablated"), "--list"], text=True, check=True).stdout
        mechanisms = [line.strip() for line in listed.splitlines() if line.strip()]
        if not mechanisms or "none" in mechanisms:
            sys.exit("matrix: ablated --list names no mechanism, or names one none")

    refusal = Refusal()
    if refusal.saved == "2":
        sys.exit("matrix: kernel.io_uring_disabled is 2 already: io_uring would be refused "
                 "to every run")
    work = tempfile.mkdtemp(prefix="bookcheck-matrix.")
    books = os.path.join(work, "books")
    # A signal ends the script through the cleanup below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    opened = []  # the stores set up, taken down however the script ends
    try:
        for book in args.books:
            run([os.path.join(build, "samplebook"), book, os.path.join(books, book)], check=True)
        os.sync()
        bench = Bench(build, program, books, args.runs, refusal, pin, mechanisms)
        pinned = f"; every command under taskset -c {args.cpus}" if args.cpus else "; not pinned"
        how = ("by kernel.io_uring_disabled" if refusal.saved is not None else
               "by bench/no_uring, its own cost taken off")
        if mechanisms is None:
            print("ratios to the faster of cat and the floor; medians of", args.runs,
                  "runs, order alternating; (fastest-slowest) over the median; io_uring refused",
                  how + pinned)
            print(f"{'store':13} {'book':14} {'base ms':>9}  {'io_uring':>20}  "
                  f"{'io_uring refused':>20}")
        else:
            print("ablated NAME over ablated none, with io_uring/refused (above 1.00 the "
                  "mechanism pays); medians of", args.runs, "runs, order alternating;",
                  "(fastest-slowest) over the median; io_uring refused", how + pinned)
            widths = [max(len(name), 11) for name in mechanisms]
            heads = "  ".join(f"{name:>{w}}" for name, w in zip(mechanisms, widths))
            print(f"{'store':13} {'book':14} {'none ms':>20} {'refused ms':>20}  {heads}  "
                  "(widest spread)")
        place = None
        for store in args.stores:
            kind = parse_store(store)[0]
            if place is None or place.kind != kind:
                if place is not None:
                    place.close()
                place = make_store(kind, work, books)
                place.kind = kind
                opened.append(place)
                place.open()
            for book in args.books:
                medians, times = point(bench, place, store, book)
                if mechanisms is None:
                    base = min(medians.get("cat", float("inf")), medians["floor"])
                    cells = []
                    for name in ("bookcheck", "no-uring"):
                        lo, hi = spread(times[name], medians[name])
                        cells.append(f"{medians[name] / base:5.2f}x ({lo:.2f}-{hi:.2f})")
                    print(f"{store:13} {book:14} {base * 1000:9.1f}  {cells[0]:>20}  "
                          f"{cells[1]:>20}", flush=True)
                    continue
                cells = []
                for name in ("none", "none refused"):
                    lo, hi = spread(times[name], medians[name])
                    cells.append(f"{medians[name] * 1000:.1f} ({lo:.2f}-{hi:.2f})")
                ratios = [f"{medians[n] / medians['none']:.2f}x/"
                          f"{medians[n + ' refused'] / medians['none refused']:.2f}x"
                          .rjust(w) for n, w in zip(mechanisms, widths)]
                spreads = [spread(times[n], medians[n]) for n in medians]
                widest = (min(s[0] for s in spreads), max(s[1] for s in spreads))
                print(f"{store:13} {book:14} {cells[0]:>20} {cells[1]:>20}  "
                      f"{'  '.join(ratios)}  ({widest[0]:.2f}-{widest[1]:.2f})", flush=True)
    finally:
        # Nothing stops the teardown half way.
        for number in SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        for place in reversed(opened):
            try:
                place.close()
            except Exception as error:  # the sweep below still runs
                print(f"matrix: taking down {place.kind}: {error}", file=sys.stderr)
        mnt = os.path.join(work, "mnt")
        if os.path.ismount(mnt):
            run(["umount", "-l", mnt])
        sweep(work)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(130)
