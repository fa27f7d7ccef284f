"""The page-cache section of scripts/benchmark: every case over files already in memory, Ostrevo in turn
with the reference tools on the same files, then the table of targets, the charts and the generated part
of docs/performance.md.

    cache.py WORK DRIVER DOCS RUNS

WORK holds the fixtures that scripts/benchmark made (set-SIZE/ folders with their set-SIZE.list)."""

import dataclasses
import os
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


@dataclasses.dataclass(frozen=True)
class Hash:
    """"Hash and Save" over a fixture set's list, with the peers timed in turn on the same files."""
    fixture: str
    peers: tuple = ()
    workers: int = 0
    # The set's list cut to its first this many paths.
    first: int = 0
    heavy: bool = False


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


# Every case of the section: a key, what the tables call it, and what is measured. A new case is one row.
CASES = [
    ("big", "one 1 GiB file", Hash(f"set-{GIB}", (openssl(), sha256sum()))),
    ("small", "20,000 files of 4 KiB", Hash("set-4096", (openssl(), sha256sum(), sha256sum_side_by_side(CORES)))),
    *[(f"size-{size}", f"{size_name(size)} files, 128 MiB", Hash(f"set-{size}", (openssl(), sha256sum())))
      for size in CHART_SIZES[1:9]],
    ("batch", "16 files of 256 MiB", Hash("set-batch", (openssl(), openssl_side_by_side(CORES)))),
    *[(f"workers-{workers}", f"16 files of 256 MiB, {workers} workers",
       Hash("set-batch", (openssl_side_by_side(workers),), workers=workers, heavy=True))
      for workers in SCALING_WORKERS],
    ("half", "50,000 files of 1 byte", Hash("set-long", first=50000)),
    ("long", "100,000 files of 1 byte", Hash("set-long")),
    ("drop-100k", "drop of 100,000 paths", Drop(100000)),
    ("drop-200k", "drop of 200,000 paths", Drop(200000)),
    ("drops", "300 drops of 1,000 paths", Drops(300, 1000)),
    ("idle-1m", "idle window, 1,000,000 paths", Idle(1000000)),
    ("idle-2m", "idle window, 2,000,000 paths", Idle(2000000)),
    ("rss-huge", "peak memory, 2 GiB file", PeakResident("huge")),
    ("rss-empty", "peak memory, empty file", PeakResident("empty")),
]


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
    def __init__(self, work, driver, runs):
        self.work = work
        self.driver = Driver(driver)
        self.runs = runs
        self.heavy_runs = min(runs, 3)
        self.results = Results()
        self.references = {}
        self.bytes = {}

    def fixture_files(self, fixture, first=0):
        paths = open(os.path.join(self.work, f"{fixture}.list")).read().split()
        return paths[:first] if first else paths

    def reference(self, fixture, paths):
        """sha256sum's lines for PATHS, side by side, in list order."""
        key = (fixture, len(paths))
        if key not in self.references:
            folder = os.path.join(self.work, fixture)
            names = [os.path.relpath(path, folder) for path in paths]
            argv, stdin = sha256sum_side_by_side(CORES).command(names)
            output = subprocess.run(argv, cwd=folder, input=stdin, capture_output=True, check=True).stdout
            lines = {line.split(b"  ", 1)[1]: line for line in output.splitlines()}
            self.references[key] = [lines[name.encode()] for name in names]
        return self.references[key]

    def check_report(self, fixture, paths, report):
        folder = os.path.join(self.work, fixture).encode() + b"/"
        lines = [line.replace(b"  " + folder, b"  ", 1) for line in open(report, "rb").read().splitlines()]
        if lines != self.reference(fixture, paths):
            fail(f"the program's report for {fixture} differs from sha256sum's output")

    def measure_hash(self, key, case):
        paths = self.fixture_files(case.fixture, case.first)
        folder = os.path.join(self.work, case.fixture)
        names = [os.path.relpath(path, folder) for path in paths]
        self.bytes[key] = sum(os.path.getsize(path) for path in paths)
        listed = os.path.join(self.work, f"{key}.list")
        with open(listed, "w") as out:
            out.write("".join(path + "\n" for path in paths))
        report = os.path.join(self.work, "report.txt")
        options = ["--workers", case.workers] if case.workers else []
        for _ in range(self.heavy_runs if case.heavy else self.runs):
            seconds, gap, idle_kib, peak_kib, _ = self.driver.run("hash", *options, listed, report)
            self.check_report(case.fixture, paths, report)
            self.results.add(key, "ostrevo", seconds)
            self.results.add(key, "gap", gap)
            self.results.add(key, "extra_kib", peak_kib - idle_kib)
            for peer in case.peers:
                argv, stdin = peer.command(names)
                self.results.add(key, peer.name, timed(argv, cwd=folder, stdin=stdin)[0])

    def measure(self, key, case):
        if isinstance(case, Hash):
            self.measure_hash(key, case)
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


def openssl_speed(*options):
    output = subprocess.run(["openssl", "speed", *options, "-evp", "sha256", "-bytes", "1048576", "-seconds", "3",
                             "-mr"], capture_output=True, text=True).stdout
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
    against("small", "20,000 files of 4 KiB", "sha256sum", ">=", 4)
    against("small", "20,000 files of 4 KiB", f"xargs -P {CORES} sha256sum", ">=", 1.0)
    workers = min(CORES, 16)
    against("batch", "16 files of 256 MiB", "openssl dgst", ">=", 0.5 * workers)
    against("batch", "16 files of 256 MiB", f"xargs -P {CORES} openssl dgst", ">=", 1.0)
    gap = max(r.runs("batch", "gap"))
    absolute("window answering, batch", f"longest gap {gap * 1e3:.1f} ms", spread(r.runs("batch", "gap"), " s"),
             "10 ms timer", gap * 1e3, "<=", 50, " ms")
    extra = max(r.runs("batch", "extra_kib")) / 1024
    absolute("peak memory, batch", f"+{extra:.1f} MiB", spread(r.runs("batch", "extra_kib"), " KiB", 0),
             "the idle window", extra, "<=", 4 + 2 * workers, f" MiB more ({workers} workers)")
    growth("long", "100,000 files of 1 byte", "half", "50,000 files", "<=", 2.2)
    extra = max(r.runs("long", "extra_kib")) / 1024
    absolute("peak memory, 100,000 files", f"+{extra:.1f} MiB", spread(r.runs("long", "extra_kib"), " KiB", 0),
             f"the window with the list; 50,000 files: +{max(r.runs('half', 'extra_kib')) / 1024:.1f} MiB",
             extra, "<=", 40, " MiB more")
    gap = max(r.runs("long", "gap"))
    absolute("window answering, 100,000 files", f"longest gap {gap * 1e3:.1f} ms",
             spread(r.runs("long", "gap"), " s"), "10 ms timer", gap * 1e3, "<=", 50, " ms")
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
    huge, empty = r.median("rss-huge", "ostrevo"), r.median("rss-empty", "ostrevo")
    extra = (huge - empty) / 1024
    rows.append(("peak memory, 2 GiB file", f"{huge:.0f} KiB", spread(r.runs("rss-huge", "ostrevo"), " KiB", 0),
                 f"empty file: {empty:.0f} KiB", f"+{extra:.2f} MiB", target_text("<", 4, " MiB more"),
                 verdict(extra, "<", 4)))
    return rows


def main():
    work, driver, docs, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    bench = Bench(work, driver, runs)
    measured = source_version()
    load_at_start = load_average()
    print("Single-core limit: openssl speed -evp sha256 -bytes 1048576", flush=True)
    limit_mbps = openssl_speed()
    print(f"All cores at once: openssl speed -multi {CORES}", flush=True)
    multi_mbps = openssl_speed("-multi", str(CORES))
    for key, name, case in CASES:
        runs_of_case = bench.heavy_runs if getattr(case, "heavy", False) or isinstance(case, Idle) else runs
        print(f"{name}, {runs_of_case if not isinstance(case, PeakResident) else 3} runs", flush=True)
        bench.measure(key, case)
    load_at_end = load_average()

    header = ("case", "Ostrevo (median)", "Ostrevo's runs", "reference (median)", "ratio", "target", "result")
    rows = target_rows(bench, limit_mbps)
    print()
    print(text_table(header, rows))
    r = bench.results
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
            key = "big" if size == GIB else "small" if size == 4096 else f"size-{size}"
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
