"""The page-cache section of scripts/benchmark: every case over files already in memory, Ostrevo in turn
with the reference tools on the same files, then the table of targets, the charts and the generated part
of docs/performance.md.

    cache.py WORK DRIVER DOCS RUNS LIMIT [TMPFS]

WORK, a folder on a disk's file system, holds the fixtures that scripts/benchmark made (set-SIZE/ folders
with their set-SIZE.list). LIMIT is the practical limit's program (bench/hashlimit.cpp). TMPFS, an empty
folder on a tmpfs, gets copies of the fixtures of the cases measured there, made when the first of them
starts, once the cases on the disk are over (both at once may not fit in memory); without it those cases
are left out."""

import dataclasses
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (GIB, MIB, Driver, fail, gnuplot, load_average, machine_rows, markdown_table, mb_per_s,
                      median, replace_section, source_version, spread, target_text, text_table, timed, verdict)

CORES = os.cpu_count()
CHART_SIZES = [4096, 16384, 65536, 262144, MIB, 4 * MIB, 16 * MIB, 64 * MIB, 256 * MIB, GIB]
SCALING_WORKERS = [1, 2, 4, 8, 16]


@dataclasses.dataclass(frozen=True)
class Peer:
    """A reference tool over the files of a folder, named relative to it, as a user would script it."""
    name: str
    argv: tuple
    # Side by side: the names go to xargs on its input, this many to a process.
    per_process: int = 0

    def command(self, names):
        if self.per_process:
            return list(self.argv), b"".join(name.encode() + b"\0" for name in names)
        return [*self.argv, "--", *names], None

    def seconds(self, bench, files, check):
        argv, stdin = self.command(files.names)
        return timed(argv, cwd=files.folder, stdin=stdin)[0]


@dataclasses.dataclass(frozen=True)
class Limit:
    """The practical limit: bench/hashlimit.cpp's plain loop over the list, a thread per core, timed by
    itself from its first thread's start to its last one's end; with safe_open, the same loop opening
    each file as a careful tool must. Its digests are checked in its first run of every case."""
    name: str = "practical limit"
    safe_open: bool = False

    def seconds(self, bench, files, check):
        argv = [bench.limit, "--threads", str(CORES), *(["--safe-open"] if self.safe_open else [])]
        digests = os.path.join(bench.work, "limit-digests.txt")
        if check:
            argv += ["--digests", digests]
        with open(files.listed, "rb") as listed:
            result = subprocess.run(argv, stdin=listed, capture_output=True)
        if result.returncode != 0:
            fail(f"hashlimit over {files.listed} failed: {result.stderr.decode(errors='replace')[-500:]}")
        if check:
            bench.check_lines(files, digests, "the practical limit's digests")
        return float(result.stdout.split()[0])


@dataclasses.dataclass(frozen=True)
class OneCore:
    """One core hashing buffers of 1 MiB already in its caches (`openssl speed`), as the seconds it
    would take over the case's bytes."""
    name: str = "one core, openssl speed"

    def seconds(self, bench, files, check):
        return files.size / (openssl_speed(seconds=2) * 1e6)


def openssl():
    return Peer("openssl dgst", ("openssl", "dgst", "-sha256"))


def sha256sum():
    return Peer("sha256sum", ("sha256sum",))


def openssl_side_by_side(processes):
    return Peer(f"xargs -P {processes} openssl dgst",
                ("xargs", "-0", "-n", "1", "-P", str(processes), "openssl", "dgst", "-sha256"), 1)


def sha256sum_side_by_side(processes):
    return Peer(f"xargs -P {processes} sha256sum",
                ("xargs", "-0", "-n", "1000", "-P", str(processes), "sha256sum"), 1000)


def xargs(tool, per_process):
    """TOOL side by side as users script it, a process per core at a time and PER_PROCESS files each."""
    argv = ("sha256sum",) if tool == "sha256sum" else ("openssl", "dgst", "-sha256")
    return Peer(f"xargs -P {CORES} -n {per_process} {tool}",
                ("xargs", "-0", "-n", str(per_process), "-P", str(CORES), *argv), per_process)


@dataclasses.dataclass(frozen=True)
class Files:
    """The files of one case as every tool is given them."""
    fixture: str
    folder: str
    paths: list
    names: list
    listed: str
    size: int


@dataclasses.dataclass(frozen=True)
class Hash:
    """"Hash and Save" over a fixture set's list, with the peers timed in turn on the same files."""
    fixture: str
    peers: tuple = ()
    workers: int = 0
    # The set's list cut to its first this many paths.
    first: int = 0
    heavy: bool = False
    # Where the files are: "disk" (the work folder) or "tmpfs".
    on: str = "disk"


@dataclasses.dataclass(frozen=True)
class Futex:
    """The futex calls of "Hash and Save" over a set's list, counted by the kernel's tracepoints from just
    before the click until the run is over."""
    fixture: str
    on: str = "disk"


@dataclasses.dataclass(frozen=True)
class Drop:
    paths: int


@dataclasses.dataclass(frozen=True)
class Drops:
    drops: int
    paths: int


@dataclasses.dataclass(frozen=True)
class Idle:
    paths: int


@dataclasses.dataclass(frozen=True)
class PeakResident:
    fixture: str


def size_name(size):
    return f"{size // GIB} GiB" if size >= GIB else f"{size // MIB} MiB" if size >= MIB else f"{size // 1024} KiB"


# The cases measured against the practical limit, on tmpfs and on the disk: a key, what the tables call
# it, the set, the reference of the ratio, the peers, and the least ratio aimed at. Their keys in the
# results are MEDIUM-KEY.
SMALL_PEERS = (xargs("sha256sum", 64), xargs("openssl dgst", 64))
LARGE_PEERS = (xargs("sha256sum", 1), xargs("openssl dgst", 1))
# Where a file's system calls are most of its cost, the limit with the safe open tells that open's own
# share of the gap from the program's.
SAFE_LIMIT = Limit("practical limit, safe open", safe_open=True)
LIMIT_CASES = [
    ("4k", "20,000 files of 4 KiB", "set-4096", Limit(), (SAFE_LIMIT, *SMALL_PEERS), 0.85),
    ("1b", "100,000 files of 1 byte", "set-long", Limit(), (SAFE_LIMIT, *SMALL_PEERS), 0.85),
    ("mib", "2,000 files of 1 MiB", "set-1048576", Limit(), SMALL_PEERS, 0.95),
    ("batch32", "32 files of 256 MiB", "set-batch", Limit(), LARGE_PEERS, 0.95),
    # sha256sum would take some 7 s a run over this file.
    ("huge", "one 2 GiB file", "set-huge", OneCore(), (Limit(), openssl()), 0.95),
]
MEDIA = ("tmpfs", "disk")


def limit_cases(on, extra_peers=None):
    extra_peers = extra_peers or {}
    return [(f"{on}-{key}", f"{name}, {on}",
             Hash(fixture, (reference, *peers, *extra_peers.get(key, ())), on=on))
            for key, name, fixture, reference, peers, _ in LIMIT_CASES]


# Every case of the section: a key, what the tables call it, and what is measured. A new case is one row.
# They run in this order: the cases on tmpfs last, when their copies of the fixtures are made.
CASES = [
    ("big", "one 1 GiB file", Hash(f"set-{GIB}", (openssl(), sha256sum()))),
    *[(f"size-{size}", f"{size_name(size)} files, 128 MiB",
       Hash(f"set-{size}", (openssl(), sha256sum()), first=128 * MIB // size if size < 128 * MIB else 0))
      for size in CHART_SIZES[1:9]],
    ("batch", "16 files of 256 MiB", Hash("set-batch", (openssl(), openssl_side_by_side(CORES)), first=16)),
    *[(f"workers-{workers}", f"16 files of 256 MiB, {workers} workers",
       Hash("set-batch", (openssl_side_by_side(workers),), workers=workers, heavy=True, first=16))
      for workers in SCALING_WORKERS],
    ("half", "50,000 files of 1 byte", Hash("set-long", first=50000)),
    # The 4 KiB files on the disk are also the chart's first point and the case of the older targets.
    *limit_cases("disk", {"4k": (openssl(), sha256sum(), sha256sum_side_by_side(CORES))}),
    ("futex-disk", "futex calls, 20,000 files of 4 KiB, disk", Futex("set-4096")),
    ("drop-100k", "drop of 100,000 paths", Drop(100000)),
    ("drop-200k", "drop of 200,000 paths", Drop(200000)),
    ("drops", "300 drops of 1,000 paths", Drops(300, 1000)),
    ("idle-1m", "idle window, 1,000,000 paths", Idle(1000000)),
    ("idle-2m", "idle window, 2,000,000 paths", Idle(2000000)),
    ("rss-huge", "peak memory, 2 GiB file", PeakResident("set-huge")),
    ("rss-empty", "peak memory, empty file", PeakResident("empty")),
    *limit_cases("tmpfs"),
    ("futex-tmpfs", "futex calls, 20,000 files of 4 KiB, tmpfs", Futex("set-4096", "tmpfs")),
]
FUTEX_RUNS = 3


class Results:
    """The runs of every case, by case key and by what was measured ("ostrevo", a peer's name, "gap",
    "extra_kib", ...), each a list with one value a run."""

    def __init__(self):
        self.values = {}

    def add(self, key, what, value):
        self.values.setdefault(key, {}).setdefault(what, []).append(value)

    def runs(self, key, what):
        return self.values[key][what]

    def median(self, key, what):
        return median(self.runs(key, what))


class Bench:
    def __init__(self, work, driver, runs, limit, tmpfs):
        self.work = work
        self.roots = {"disk": work, "tmpfs": tmpfs}
        self.driver = Driver(driver)
        self.limit = limit
        self.runs = runs
        self.heavy_runs = min(runs, 3)
        self.results = Results()
        self.references = {}
        self.bytes = {}

    def fixture_files(self, fixture, first=0, on="disk"):
        root = self.roots[on]
        if on == "tmpfs" and not os.path.exists(os.path.join(root, fixture)):
            self.copy_to_tmpfs(fixture)
        paths = open(os.path.join(root, f"{fixture}.list")).read().split()
        return paths[:first] if first else paths

    def copy_to_tmpfs(self, fixture):
        subprocess.run(["cp", "-r", os.path.join(self.work, fixture), self.roots["tmpfs"]], check=True)
        source = os.path.join(self.work, fixture) + "/"
        target = os.path.join(self.roots["tmpfs"], fixture) + "/"
        with open(os.path.join(self.roots["tmpfs"], f"{fixture}.list"), "w") as out:
            out.writelines(target + path[len(source):] + "\n"
                           for path in open(os.path.join(self.work, f"{fixture}.list")).read().split())

    def case_files(self, key, fixture, first=0, on="disk"):
        paths = self.fixture_files(fixture, first, on)
        folder = os.path.join(self.roots[on], fixture)
        listed = os.path.join(self.roots[on], f"{key}.list")
        with open(listed, "w") as out:
            out.write("".join(path + "\n" for path in paths))
        return Files(fixture, folder, paths, [os.path.relpath(path, folder) for path in paths], listed,
                     sum(os.path.getsize(path) for path in paths))

    def warm(self, files):
        """Reads the case's files, so that they are in the page cache even where other cases' files took
        their place. Done before each tool's run: a machine may drop pages of files read seconds ago
        while it has memory to spare (this one's did, a few hundred of 100,000 tiny files within a
        minute), and a file of a disk that says it spins and is not in memory waits for that disk's
        queue."""
        subprocess.run(["xargs", "-0", "-n", "64", "-P", str(CORES), "cat"], cwd=files.folder,
                       input=b"".join(name.encode() + b"\0" for name in files.names), stdout=subprocess.DEVNULL,
                       check=True)

    def reference(self, files):
        """sha256sum's lines for the case's files, side by side, in list order, named relative to their
        folder."""
        key = (files.fixture, len(files.paths))
        if key not in self.references:
            argv, stdin = sha256sum_side_by_side(CORES).command(files.names)
            output = subprocess.run(argv, cwd=files.folder, input=stdin, capture_output=True, check=True).stdout
            lines = {line.split(b"  ", 1)[1]: line for line in output.splitlines()}
            self.references[key] = [lines[name.encode()] for name in files.names]
        return self.references[key]

    def check_lines(self, files, report, what):
        folder = files.folder.encode() + b"/"
        lines = [line.replace(b"  " + folder, b"  ", 1) for line in open(report, "rb").read().splitlines()]
        if lines != self.reference(files):
            fail(f"{what} for {files.fixture} differ from sha256sum's output")

    def measure_hash(self, key, case):
        files = self.case_files(key, case.fixture, case.first, case.on)
        self.bytes[key] = files.size
        report = os.path.join(self.roots[case.on], "report.txt")
        options = ["--workers", case.workers] if case.workers else []
        for run in range(self.heavy_runs if case.heavy else self.runs):
            self.warm(files)
            seconds, gap, idle_kib, peak_kib, _ = self.driver.run("hash", *options, files.listed, report)
            self.check_lines(files, report, "the program's report lines")
            self.results.add(key, "ostrevo", seconds)
            self.results.add(key, "gap", gap)
            self.results.add(key, "extra_kib", peak_kib - idle_kib)
            for peer in case.peers:
                self.warm(files)
                self.results.add(key, peer.name, peer.seconds(self, files, check=run == 0))

    def measure_futex(self, key, case):
        files = self.case_files(key, case.fixture, on=case.on)
        report = os.path.join(self.roots[case.on], "report.txt")
        for _ in range(FUTEX_RUNS):
            self.warm(files)
            calls, errors = futex_calls(self.driver.path, files.listed, report, os.path.join(self.work, "futex.txt"))
            self.check_lines(files, report, "the program's report lines")
            self.results.add(key, "calls", calls)
            self.results.add(key, "errors", errors)
        self.bytes[key] = len(files.paths)

    def measure(self, key, case):
        if isinstance(case, Hash):
            self.measure_hash(key, case)
        elif isinstance(case, Futex):
            self.measure_futex(key, case)
        elif isinstance(case, Drop):
            for _ in range(self.runs):
                handled, painted = self.driver.run("drop", case.paths, os.path.join(self.work, "drop"))
                self.results.add(key, "ostrevo", painted)
                self.results.add(key, "handled", handled)
        elif isinstance(case, Drops):
            for _ in range(self.runs):
                total, tenth, last = self.driver.run("drops", case.drops, case.paths,
                                                     os.path.join(self.work, "drops"))
                self.results.add(key, "ostrevo", total)
                self.results.add(key, "tenth", tenth)
                self.results.add(key, "last", last)
        elif isinstance(case, Idle):
            for _ in range(self.heavy_runs):
                before, after = self.driver.run("idle", case.paths)
                self.results.add(key, "bytes_per_path", (after - before) * 1024 / case.paths)
                self.results.add(key, "resident_kib", after)
        elif isinstance(case, PeakResident):
            listed = os.path.join(self.work, f"{case.fixture}.list")
            for _ in range(3):
                result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "/dev/stdout", self.driver.path,
                                         "hash", listed, os.path.join(self.work, "report.txt")],
                                        capture_output=True, text=True)
                if result.returncode != 0:
                    fail(f"ostrevo_bench hash {listed} failed:\n{result.stderr[-2000:]}")
                self.results.add(key, "ostrevo", int(result.stdout.split()[-1]))


def futex_calls(driver, listed, report, summary):
    """The futex calls, and how many of them failed, of one run of "Hash and Save" over LISTED, counted by
    the kernel's tracepoints from once the window is ready for the click until the run is over. strace
    would stop the program at every system call and make each look-up slow, and a run that finds its
    disk's look-ups slow decides differently (on a disk that says it spins, the run thread then looks
    every path up alone and wakes a worker for each)."""
    program = subprocess.Popen([driver, "hash", "--hold", listed, report], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def expect(word):
        line = program.stdout.readline().strip()
        if line != word:
            program.kill()
            fail(f"ostrevo_bench hash --hold said {line!r}, not {word!r}:\n{program.stderr.read()[-2000:]}")

    expect("ready")
    # Counters on a process are inherited by the threads it starts afterwards: the run's threads.
    counter = subprocess.Popen(["perf", "stat", "-x,", "-o", summary, "-e", "syscalls:sys_enter_futex",
                                "-e", "syscalls:sys_exit_futex", "--filter", "ret < 0", "-p", str(program.pid)],
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not perf_attached(counter.pid, program.pid, 2):
        if time.monotonic() > deadline or counter.poll() is not None:
            counter.kill()
            program.kill()
            fail("perf could not count the driver's system calls (it needs root, or kernel.perf_event_paranoid"
                 " at -1)")
        time.sleep(0.01)
    program.stdin.write("\n")
    program.stdin.flush()
    program.stdout.readline()
    expect("done")
    counter.send_signal(signal.SIGINT)
    counter.wait()
    program.stdin.write("\n")
    program.stdin.close()
    if program.wait() != 0:
        fail(f"ostrevo_bench hash --hold failed:\n{program.stderr.read()[-2000:]}")
    # perf stat -x,'s lines: count, unit, event, and more; the exits counted are the failed calls.
    counts = {}
    for line in open(summary):
        fields = line.strip().split(",")
        if len(fields) > 2 and fields[2].startswith("syscalls:"):
            if not fields[0].isdigit():
                fail(f"perf could not count {fields[2]}: {fields[0]}")
            counts[fields[2]] = int(fields[0])
    return counts.get("syscalls:sys_enter_futex", 0), counts.get("syscalls:sys_exit_futex", 0)


def perf_attached(counter, pid, events):
    """Whether perf stat COUNTER counts EVENTS events on every thread of process PID: it holds a
    descriptor for each."""
    try:
        held = sum(1 for fd in os.listdir(f"/proc/{counter}/fd")
                   if os.readlink(f"/proc/{counter}/fd/{fd}") == "anon_inode:[perf_event]")
        return held >= events * len(os.listdir(f"/proc/{pid}/task"))
    except OSError:
        return False


def openssl_speed(*options, seconds=3):
    output = subprocess.run(["openssl", "speed", *options, "-evp", "sha256", "-bytes", "1048576", "-seconds",
                             str(seconds), "-mr"], capture_output=True, text=True).stdout
    # The machine-readable result is in bytes per second, after the last colon of its +F line.
    return next(float(line.split(":")[-1]) for line in output.splitlines() if line.startswith("+F:")) / 1e6


def seconds_and_rate(seconds, size):
    return f"{seconds:.3f} s ({mb_per_s(size, seconds):.0f} MB/s)" if size else f"{seconds:.3f} s"


def target_rows(bench, limit_mbps):
    """The table of targets: case, Ostrevo's median, its runs, the reference, the ratio, the target, and
    whether it was met. Ratios are the reference's time over Ostrevo's (above 1, Ostrevo is faster),
    except for growth and the fraction of the single-core limit."""
    r = bench.results
    rows = []

    def against(key, name, peer, op, threshold):
        size = bench.bytes[key]
        ours, theirs = r.median(key, "ostrevo"), r.median(key, peer)
        value = theirs / ours
        rows.append((name, seconds_and_rate(ours, size), spread(r.runs(key, "ostrevo")),
                     f"{peer}: {seconds_and_rate(theirs, size)}", f"{value:.2f}", target_text(op, threshold),
                     verdict(value, op, threshold)))

    def growth(key, name, smaller, smaller_name, op, threshold, what="ostrevo"):
        ours, theirs = r.median(key, what), r.median(smaller, what)
        value = ours / theirs
        rows.append((name, f"{ours:.3f} s", spread(r.runs(key, what)), f"{smaller_name}: {theirs:.3f} s",
                     f"{value:.2f}", target_text(op, threshold), verdict(value, op, threshold)))

    def absolute(name, shown, runs, reference, value, op, threshold, unit):
        rows.append((name, shown, runs, reference, "-", target_text(op, threshold, unit),
                     verdict(value, op, threshold)))

    against("big", "one 1 GiB file", "openssl dgst", ">=", 1.0)
    against("big", "one 1 GiB file", "sha256sum", ">=", 3)
    big_mbps = mb_per_s(GIB, r.median("big", "ostrevo"))
    rows.append(("one 1 GiB file", f"{big_mbps:.0f} MB/s", spread(r.runs("big", "ostrevo"), " s"),
                 f"single-core limit: {limit_mbps:.0f} MB/s", f"{big_mbps / limit_mbps:.2f}",
                 target_text(">=", 0.95), verdict(big_mbps / limit_mbps, ">=", 0.95)))
    against("disk-4k", "20,000 files of 4 KiB", "sha256sum", ">=", 4)
    against("disk-4k", "20,000 files of 4 KiB", f"xargs -P {CORES} sha256sum", ">=", 1.0)
    workers = min(CORES, 16)
    against("batch", "16 files of 256 MiB", "openssl dgst", ">=", 0.5 * workers)
    against("batch", "16 files of 256 MiB", f"xargs -P {CORES} openssl dgst", ">=", 1.0)
    gap = max(r.runs("batch", "gap"))
    absolute("window answering, batch", f"longest gap {gap * 1e3:.1f} ms", spread(r.runs("batch", "gap"), " s"),
             "10 ms timer", gap * 1e3, "<=", 50, " ms")
    extra = max(r.runs("batch", "extra_kib")) / 1024
    absolute("peak memory, batch", f"+{extra:.1f} MiB", spread(r.runs("batch", "extra_kib"), " KiB", 0),
             "the idle window", extra, "<=", 4 + 2 * workers, f" MiB more ({workers} workers)")
    growth("disk-1b", "100,000 files of 1 byte", "half", "50,000 files", "<=", 2.2)
    extra = max(r.runs("disk-1b", "extra_kib")) / 1024
    absolute("peak memory, 100,000 files", f"+{extra:.1f} MiB", spread(r.runs("disk-1b", "extra_kib"), " KiB", 0),
             f"the window with the list; 50,000 files: +{max(r.runs('half', 'extra_kib')) / 1024:.1f} MiB",
             extra, "<=", 40, " MiB more")
    gap = max(r.runs("disk-1b", "gap"))
    absolute("window answering, 100,000 files", f"longest gap {gap * 1e3:.1f} ms",
             spread(r.runs("disk-1b", "gap"), " s"), "10 ms timer", gap * 1e3, "<=", 50, " ms")
    drop = r.median("drop-100k", "ostrevo")
    absolute("drop of 100,000 paths", f"{drop:.3f} s", spread(r.runs("drop-100k", "ostrevo")), "-", drop, "<", 1,
             " s")
    growth("drop-200k", "drop of 200,000 paths", "drop-100k", "the drop of 100,000", "<=", 2.2)
    total = r.median("drops", "ostrevo")
    absolute("300 drops of 1,000 paths", f"{total:.3f} s", spread(r.runs("drops", "ostrevo")), "-", total, "<", 5,
             " s")
    last, tenth = r.median("drops", "last"), r.median("drops", "tenth")
    rows.append(("300th of the 300 drops", f"{last * 1e3:.1f} ms", spread(r.runs("drops", "last"), " s"),
                 f"the 10th: {tenth * 1e3:.1f} ms", f"{last / tenth:.2f}", target_text("<=", 2),
                 verdict(last / tenth, "<=", 2)))
    for key, count in (("idle-1m", "1,000,000"), ("idle-2m", "2,000,000")):
        per_path = r.median(key, "bytes_per_path")
        absolute(f"memory per listed path, {count}", f"{per_path:.0f} bytes",
                 spread(r.runs(key, "bytes_per_path"), " bytes", 0),
                 f"idle window: {r.median(key, 'resident_kib') / 1024:.0f} MiB resident", per_path, "<=", 300,
                 " bytes")
    calls = r.median("futex-disk", "calls")
    per_ten = calls / bench.bytes["futex-disk"] * 10
    absolute("futex calls, 20,000 files of 4 KiB, disk", f"{calls:.0f} ({per_ten:.2f} per 10 files)",
             spread(r.runs("futex-disk", "calls"), "", 0), f"of them failed: {r.median('futex-disk', 'errors'):.0f}",
             per_ten, "<=", 1, " per 10 files")
    huge, empty = r.median("rss-huge", "ostrevo"), r.median("rss-empty", "ostrevo")
    extra = (huge - empty) / 1024
    rows.append(("peak memory, 2 GiB file", f"{huge:.0f} KiB", spread(r.runs("rss-huge", "ostrevo"), " KiB", 0),
                 f"empty file: {empty:.0f} KiB", f"+{extra:.2f} MiB", target_text("<", 4, " MiB more"),
                 verdict(extra, "<", 4)))
    return rows


def disk_description(folder):
    """The file system and device of FOLDER, and whether the device says it spins."""
    found = subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE", "-T", folder], capture_output=True,
                           text=True).stdout.split()
    if len(found) < 2:
        return "unknown"
    source, kind = found[0], found[1]
    name = os.path.basename(source)
    for queue in (f"/sys/class/block/{name}/queue", f"/sys/class/block/{name}/../queue"):
        if os.path.exists(f"{queue}/rotational"):
            return f"{kind} on {source}, `rotational` {open(f'{queue}/rotational').read().strip()}"
    return f"{kind} on {source}"


def short_time(values):
    return f"{median(values):.3f} s ({spread(values)})"


def limit_rows(bench):
    """Ostrevo against the practical limit (the 2 GiB file against one core), by case and medium, with
    the fastest of the peers; and every tool's figures. Ratios are the reference's time over Ostrevo's."""
    r = bench.results
    rows, tools = [], []
    for key, name, _, reference, peers, threshold in LIMIT_CASES:
        for on in MEDIA:
            measured = f"{on}-{key}"
            if measured not in r.values:
                continue
            ours = r.median(measured, "ostrevo")
            value = r.median(measured, reference.name) / ours
            users = [peer.name for peer in peers if isinstance(peer, Peer)]
            best = min(users, key=lambda peer: r.median(measured, peer))
            rows.append((name, on, short_time(r.runs(measured, "ostrevo")),
                         f"{reference.name}: {short_time(r.runs(measured, reference.name))}", f"{value:.2f}",
                         target_text(">=", threshold), verdict(value, ">=", threshold),
                         f"{best}: {short_time(r.runs(measured, best))}",
                         f"{r.median(measured, best) / ours:.2f}"))
            for tool in ("ostrevo", *[peer.name for peer in (reference, *peers)]):
                if tool in r.values[measured]:
                    tools.append((name, on, "Ostrevo" if tool == "ostrevo" else tool, short_time(r.runs(measured, tool)),
                                  f"{mb_per_s(bench.bytes[measured], r.median(measured, tool)):.0f}",
                                  f"{r.median(measured, tool) / ours:.2f}"))
    return rows, tools


def main():
    work, driver, docs, runs, limit = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    tmpfs = sys.argv[6] if len(sys.argv) > 6 else ""
    bench = Bench(work, driver, runs, limit, tmpfs)
    r = bench.results
    measured = source_version()
    load_at_start = load_average()
    print("Single-core limit: openssl speed -evp sha256 -bytes 1048576", flush=True)
    limit_mbps = openssl_speed()
    print(f"All cores at once: openssl speed -multi {CORES}", flush=True)
    multi_mbps = openssl_speed("-multi", str(CORES))
    for key, name, case in CASES:
        if getattr(case, "on", "disk") == "tmpfs" and not tmpfs:
            continue
        runs_of_case = bench.heavy_runs if getattr(case, "heavy", False) or isinstance(case, Idle) else runs
        shown_runs = 3 if isinstance(case, PeakResident) else FUTEX_RUNS if isinstance(case, Futex) else runs_of_case
        print(f"{name}, {shown_runs} runs", flush=True)
        bench.measure(key, case)
    load_at_end = load_average()

    header = ("case", "Ostrevo (median)", "Ostrevo's runs", "reference (median)", "ratio", "target", "result")
    rows = target_rows(bench, limit_mbps)
    print()
    print(text_table(header, rows))
    limit_header = ("case", "on", "Ostrevo (median; runs)", "reference (median; runs)", "ratio", "target", "result",
                    "fastest peer (median; runs)", "the peer's time over Ostrevo's")
    tools_header = ("case", "on", "tool", "median (runs)", "MB/s", "time over Ostrevo's")
    ratio_rows, tool_rows = limit_rows(bench)
    print()
    print(text_table(limit_header, ratio_rows))
    futex_text = ", ".join(
        f"{on}: {r.median(f'futex-{on}', 'calls'):.0f} ({spread(r.runs(f'futex-{on}', 'calls'), '', 0)}), "
        f"{r.median(f'futex-{on}', 'errors'):.0f} of them failed"
        for on in MEDIA if f"futex-{on}" in r.values)
    print(f"futex calls over 20,000 files of 4 KiB, median of {FUTEX_RUNS} runs: {futex_text}")
    scaling = [(workers, f"{mb_per_s(bench.bytes[f'workers-{workers}'], r.median(f'workers-{workers}', 'ostrevo')):.0f}",
                f"{mb_per_s(bench.bytes[f'workers-{workers}'], r.median(f'workers-{workers}', f'xargs -P {workers} openssl dgst')):.0f}",
                f"{limit_mbps * workers:.0f}") for workers in SCALING_WORKERS]
    scaling_header = ("workers", "Ostrevo (MB/s)", "`xargs -n 1 -P workers openssl dgst` (MB/s)",
                      "single-core limit x workers (MB/s)")
    print()
    print(text_table(scaling_header, scaling))

    throughput = os.path.join(work, "throughput.dat")
    with open(throughput, "w") as out:
        for size in CHART_SIZES:
            key = "big" if size == GIB else "disk-4k" if size == 4096 else f"size-{size}"
            out.write(f"{size} " + " ".join(f"{mb_per_s(bench.bytes[key], r.median(key, what)):.0f}"
                                              for what in ("ostrevo", "openssl dgst", "sha256sum")) + "\n")
    scaling_data = os.path.join(work, "scaling.dat")
    with open(scaling_data, "w") as out:
        out.write("".join(" ".join(map(str, row)) + "\n" for row in scaling))
    gnuplot(f"""
set terminal pngcairo size 900,540 font "DejaVu Sans,10"
set output "{docs}/throughput.png"
set title "SHA-256 throughput against file size (page cache warm, median of {runs} runs)"
set logscale x 2
set xrange [3000:1.5e9]
set xtics ("4 KiB" 4096, "16 KiB" 16384, "64 KiB" 65536, "256 KiB" 262144, "1 MiB" 1048576, "4 MiB" 4194304, "16 MiB" 16777216, "64 MiB" 67108864, "256 MiB" 268435456, "1 GiB" 1073741824)
set xlabel "file size"
set ylabel "MB/s (10^6 bytes per second)"
set yrange [0:*]
set grid
set key right center
plot "{throughput}" using 1:2 with linespoints lw 2 title "Ostrevo (Hash and Save)", \\
     "" using 1:3 with linespoints lw 2 title "openssl dgst -sha256", \\
     "" using 1:4 with linespoints lw 2 title "sha256sum", \\
     {limit_mbps:.0f} with lines dashtype 2 title "single-core limit (openssl speed)"

set output "{docs}/scaling.png"
set title "16 files of 256 MiB against the number of workers (page cache warm, median of {bench.heavy_runs} runs)"
set xrange [0.8:20]
set xtics ("1" 1, "2" 2, "4" 4, "8" 8, "16" 16)
set xlabel "workers (threads of the run; processes of xargs -P)"
set key left top
plot "{scaling_data}" using 1:2 with linespoints lw 2 title "Ostrevo (the run with N workers)", \\
     "" using 1:3 with linespoints lw 2 title "xargs -n 1 -P workers openssl dgst -sha256", \\
     "" using 1:4 with lines dashtype 2 title "single-core limit x workers"
""")

    drop_length = len(os.path.join(work, "drop")) + 21
    text = f"""## Page cache: figures of the last run

Figures of the last run of `scripts/benchmark` ({time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}), on
commit {measured}, median of {runs} runs of each case ({bench.heavy_runs} for the scaling series and the idle window), every tool run
in turn with the others on the same files in the same run, page cache warm. Load average when the section
started: {load_at_start}, when it ended: {load_at_end} (the machine may have been shared with other work).
`N` is the number of cores, {CORES} here; "Hash and Save" uses as many workers unless the row says otherwise.

### Against the machine's limit

The practical limit is a plain loop (`bench/hashlimit.cpp`) on {CORES} threads, each taking the next file
of the list, opening it, `fstat`, reading it 1 MiB at a time into a page-aligned buffer and hashing it
(OpenSSL's EVP SHA-256), without any of the program's checks; it times itself from its first thread's start
to its last one's end. For the small files, the same loop with `--safe-open` ("practical limit, safe
open") opens each file as the program must: each thread with a descriptor table of its own, the path
resolved without opening what it names (`O_PATH`), `fstat`, the regular file reopened through the
thread's `/proc/thread-self/fd`, and `fstat` again after the reading; what is left between it and Ostrevo
is the program's own work around the files. The 2 GiB file is measured against one core's `openssl speed
-evp sha256 -bytes 1048576` (the seconds its rate would take over the file). Every tool runs in turn with Ostrevo in each of
the {runs} runs, on a tmpfs and on a folder of the disk's file
system ({disk_description(work)}), page cache warm. The peers are what users run: `xargs -0 -P {CORES} -n 64`
(`-n 1` for the large files) over `sha256sum` and `openssl dgst -sha256`, timed as whole commands.

{markdown_table(limit_header, ratio_rows)}

`futex` calls of the whole driver process from just before the click until the run is over (`perf stat`
on the tracepoints of every thread), median of {FUTEX_RUNS} runs over 20,000 files of 4 KiB: {futex_text}.

Every tool's figures:

{markdown_table(tools_header, tool_rows)}

### Targets

{markdown_table(header, rows)}

Single-core limit, `openssl speed -evp sha256 -bytes 1048576`: {limit_mbps:.0f} MB/s; all {CORES} cores
hashing buffers already in their caches (`openssl speed -multi {CORES}`): {multi_mbps:.0f} MB/s. The gaps
of the window and the memory during a run are the worst of the runs. The drop handler alone returned after
{r.median('drop-100k', 'handled'):.3f} s for 100,000 paths and {r.median('drop-200k', 'handled'):.3f} s for
200,000 (paths of {drop_length} characters); the rest of the drop figures is the list laying out and
painting its rows. The idle window's paths are about 50 bytes each
(`/media/user/archive/photos/summer/IMG_NNNNNNN.jpg`).

### Scaling

![Throughput of the batch against the number of workers](scaling.png)

{markdown_table(scaling_header, scaling)}

### Throughput against file size

![Throughput of Ostrevo, openssl dgst and sha256sum against file size](throughput.png)

### Machine

{markdown_table(("", ""), machine_rows())}
"""
    replace_section(os.path.join(docs, "performance.md"), "page cache", text)


if __name__ == "__main__":
    main()
