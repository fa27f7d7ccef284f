"""The storage lab of scripts/benchmark: cold files on modelled devices, Ostrevo in turn with cat and
openssl on the same files, every device's requests traced, then the tables, the chart and the generated
part of docs/performance.md.

    lab.py WORK DRIVER DISKMODEL SLOWFS STORAGE_LAB DOCS

WORK holds what `storage-lab image WORK` made: the disk image, the share's folder, the lists of files and
extents.txt, every extent of the image's files (path, first block, physical block, blocks of 4 KiB)."""

import bisect
import collections
import dataclasses
import fcntl
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import (MIB, Driver, fail, gnuplot, load_average, markdown_table, mb_per_s, median,
                      replace_section, source_version, spread, target_text, text_table, timed, verdict)

RUNS = 3
BLOCK = 4096


@dataclasses.dataclass(frozen=True)
class Device:
    description: str
    # diskmodel's options and what the loop device's queue/rotational says; none for the share.
    model: tuple = ()
    rotational: int = 0
    share: tuple = ()


DEVICES = {
    "hdd": Device("one head, 8 ms seek, 150 MB/s, 50 us a request; rotational 1",
                  ("--seek-ms", "8", "--rate-mbps", "150", "--latency-us", "50", "--channels", "1"), 1),
    "usb": Device("35 MB/s, 200 us a request, one channel; rotational 1, as many sticks say",
                  ("--rate-mbps", "35", "--latency-us", "200", "--channels", "1"), 1),
    "ssd": Device("8 channels, 500 MB/s in all, 100 us a request; rotational 0",
                  ("--rate-mbps", "500", "--latency-us", "100", "--channels", "8"), 0),
    "share": Device("network file system (slowfs): 2 ms round trip a request, 110 MB/s a file",
                    share=("--latency-us", "2000", "--file-rate", "110")),
}


@dataclasses.dataclass(frozen=True)
class Peer:
    name: str
    argv: tuple
    # Side by side: one path a process, the paths on xargs's input.
    side_by_side: bool = False
    # The files in another order than the list's, from the list of this name.
    order: str = ""

    def command(self, paths):
        if self.side_by_side:
            return list(self.argv), b"".join(path.encode() + b"\0" for path in paths)
        return [*self.argv, *paths], None


CAT = Peer("cat", ("cat",))
CAT_PHYSICAL = Peer("cat, physical order", ("cat",), order="small-physical")
OPENSSL = Peer("openssl dgst", ("openssl", "dgst", "-sha256"))
XARGS = Peer("xargs -P16 openssl dgst", ("xargs", "-0", "-n", "1", "-P", "16", "openssl", "dgst", "-sha256"), True)

# The share's cases again on a machine of this many cores, every tool bound to the first of them: the
# share rewards more files in flight than a machine may have cores.
FEW_CORES = 4
FEW = f"0-{FEW_CORES - 1}"

# Every case of the lab: a key, what the tables call it, the device, the list of files, the peers, and
# the cores every tool is bound to (all where empty). Cases of one device follow each other, so that it
# is attached once. A new case is one row.
CASES = [
    ("hdd-batch", "hdd, 16 files of 64 MiB", "hdd", "batch", (CAT, OPENSSL, XARGS), ""),
    ("hdd-small", "hdd, 2,000 files of 64 KiB, written shuffled", "hdd", "small", (CAT, CAT_PHYSICAL), ""),
    ("hdd-one", "hdd, one file of 128 MiB", "hdd", "one", (CAT, OPENSSL), ""),
    ("usb-batch", "usb, 16 files of 16 MiB", "usb", "stick", (CAT, OPENSSL), ""),
    ("usb-one", "usb, one file of 128 MiB", "usb", "one", (CAT, OPENSSL), ""),
    ("ssd-batch", "ssd, 16 files of 64 MiB", "ssd", "batch", (CAT, OPENSSL, XARGS), ""),
    ("ssd-one", "ssd, one file of 128 MiB", "ssd", "one", (CAT, OPENSSL), ""),
    # cat and openssl one file after another would take some 10 and 17 s a run here, the share's speed
    # being a stream's.
    ("share-batch", "share, 16 files of 64 MiB", "share", "share-batch", (XARGS,), ""),
    # cat would take some 40 s a run here, ten round trips a file one file at a time.
    ("share-small", "share, 2,000 files of 64 KiB", "share", "share-small", (XARGS,), ""),
    ("share-batch-few", f"share, 16 files of 64 MiB, {FEW_CORES} cores", "share", "share-batch", (XARGS,), FEW),
    ("share-small-few", f"share, 2,000 files of 64 KiB, {FEW_CORES} cores", "share", "share-small", (XARGS,), FEW),
    ("share-one", "share, one file of 32 MiB", "share", "share-one", (CAT, OPENSSL), ""),
]


class Extents:
    """Which file of the image a byte of the disk belongs to."""

    def __init__(self, path, mount):
        spans = []
        for line in open(path):
            name, _, physical, blocks = line.split()
            spans.append((int(physical) * BLOCK, (int(physical) + int(blocks)) * BLOCK, f"{mount}/{name}"))
        spans.sort()
        self.starts = [span[0] for span in spans]
        self.spans = spans

    def file_at(self, offset):
        index = bisect.bisect_right(self.starts, offset) - 1
        if index >= 0 and offset < self.spans[index][1]:
            return self.spans[index][2]
        return None


@dataclasses.dataclass
class Trace:
    """What the device saw of one run."""
    requests: int = 0
    seeks: int = 0
    data_bytes: int = 0
    first_data_read: float = float("nan")
    max_in_flight: int = 0
    mean_in_flight: float = 0.0
    # The share of the run's time the device had a request to serve, and how many it had on average.
    busy: float = 0.0
    requests_in_flight: float = 0.0
    # Requests by kind (the share's log names them).
    kinds: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    # (seconds since the start, offset in MiB) of every data read, for the chart.
    points: list = dataclasses.field(default_factory=list)


def files_in_flight(spans):
    """The most files being read at one moment, and the mean over the time any was, of (first, last)
    moments of reading each file."""
    events = sorted([(start, 1) for start, _ in spans] + [(end, -1) for _, end in spans])
    current = most = 0
    weighted = covered = 0.0
    previous = None
    for moment, change in events:
        if previous is not None and current > 0:
            weighted += current * (moment - previous)
            covered += moment - previous
        current += change
        most = max(most, current)
        previous = moment
    return most, weighted / covered if covered else float(most)


def served(trace, requests, seconds):
    """Fills in how busy the device was from the (arrival, answer) moments of its requests."""
    busy = 0.0
    reached = float("-inf")
    for start, end in sorted(requests):
        busy += max(0.0, end - max(start, reached))
        reached = max(reached, end)
    trace.busy = busy / seconds
    trace.requests_in_flight = sum(end - start for start, end in requests) / seconds


def disk_trace(lines, extents, listed, started_at, seconds):
    trace = Trace()
    spans = {}
    requests = []
    for line in lines:
        arrived, kind, offset, length, sought, kept = line.split()
        arrived, offset, length, kept = float(arrived), int(offset), int(length), float(kept) / 1e6
        trace.requests += 1
        requests.append((arrived, arrived + kept))
        trace.seeks += int(sought)
        name = extents.file_at(offset) if kind == "r" else None
        if name in listed:
            trace.data_bytes += length
            first, last = spans.get(name, (arrived, arrived + kept))
            spans[name] = (min(first, arrived), max(last, arrived + kept))
            trace.points.append((arrived - started_at, offset / MIB))
    finish(trace, spans, started_at)
    served(trace, requests, seconds)
    return trace


def share_trace(lines, listed, started_at, seconds):
    """From the share's log, each line stamped when it arrived: reads of listed files, and every request
    from its start to its end."""
    trace = Trace()
    spans = {}
    pending = collections.defaultdict(collections.deque)
    requests = []
    for arrived, line in lines:
        fields = line.split(" ", 2)
        if len(fields) < 3:
            continue
        stage, op, path = fields
        if stage == "start":
            trace.requests += 1
            trace.kinds[op] += 1
            pending[(op, path)].append(arrived)
        elif pending[(op, path)]:
            requests.append((pending[(op, path)].popleft(), arrived))
        if op != "read" or path not in listed:
            continue
        first, last = spans.get(path, (arrived, arrived))
        spans[path] = (min(first, arrived), max(last, arrived))
    finish(trace, spans, started_at)
    served(trace, requests, seconds)
    return trace


def finish(trace, spans, started_at):
    if spans:
        trace.first_data_read = min(first for first, _ in spans.values()) - started_at
        trace.max_in_flight, trace.mean_in_flight = files_in_flight(spans.values())


class ShareLog:
    """The share's log through a FIFO, each line stamped with the wall-clock time it arrived; slowfs
    writes a line when a request arrives and when it is answered. The reading thread only stamps what it
    read and keeps it, and the lines are split when asked for: a thread that split and decoded them as
    they came fell behind a share that answers many requests at once (2,000 small files then took four
    times as long for every tool), since slowfs's requests wait while the FIFO is full. The FIFO holds
    1 MiB for the same reason."""

    def __init__(self, path):
        self.path = path
        self.chunks = []
        self.lock = threading.Lock()
        os.mkfifo(path)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        while True:
            with open(self.path, "rb", buffering=0) as log:
                fcntl.fcntl(log.fileno(), fcntl.F_SETPIPE_SZ, 1 << 20)
                while chunk := log.read(1 << 20):
                    now = time.time()
                    with self.lock:
                        self.chunks.append((now, chunk))

    def mark(self):
        with self.lock:
            return len(self.chunks)

    def since(self, mark):
        with self.lock:
            chunks = self.chunks[mark:]
        lines = []
        pending = b""
        for arrived, chunk in chunks:
            pending += chunk
            *whole, pending = pending.split(b"\n")
            lines += [(arrived, line.decode(errors="replace")) for line in whole]
        return lines


class Lab:
    def __init__(self, work, driver, diskmodel, slowfs, storage_lab):
        self.work = work
        self.driver = Driver(driver)
        self.diskmodel = diskmodel
        self.slowfs = slowfs
        self.storage_lab = storage_lab
        self.extents = Extents(os.path.join(work, "extents.txt"), os.path.join(work, "mnt"))
        self.share_log = None
        self.device = None
        # By case key and tool name: the seconds and the traces of every run.
        self.seconds = {}
        self.traces = {}
        self.sizes = {}

    def lab(self, *arguments):
        subprocess.run([self.storage_lab, *arguments], check=True)

    def attach(self, name):
        self.detach()
        device = DEVICES[name]
        if device.share:
            if self.share_log is None:
                self.share_log = ShareLog(os.path.join(self.work, "share.log"))
            self.lab("share-attach", self.work, self.slowfs, *device.share)
        else:
            self.lab("attach", self.work, self.diskmodel, str(device.rotational), *device.model)
        self.device = name

    def detach(self):
        if self.device is None:
            return
        self.lab("share-detach" if DEVICES[self.device].share else "detach", self.work)
        self.device = None

    def cold(self):
        self.lab("share-cold" if DEVICES[self.device].share else "cold", self.work)

    def paths(self, listed):
        return open(os.path.join(self.work, "lists", f"{listed}.list")).read().split()

    def trace_mark(self):
        if DEVICES[self.device].share:
            return self.share_log.mark()
        trace = os.path.join(self.work, "trace.txt")
        return os.path.getsize(trace) if os.path.exists(trace) else 0

    def trace_since(self, mark, listed, started_at, seconds):
        if DEVICES[self.device].share:
            share = os.path.join(self.work, "share")
            # slowfs names paths from its mount's root.
            return share_trace(self.share_log.since(mark), {path[len(share):] for path in listed}, started_at,
                               seconds)
        with open(os.path.join(self.work, "trace.txt")) as trace:
            trace.seek(mark)
            return disk_trace(trace.read().splitlines(), self.extents, set(listed), started_at, seconds)

    def record(self, key, tool, seconds, trace):
        self.seconds.setdefault(key, {}).setdefault(tool, []).append(seconds)
        self.traces.setdefault(key, {}).setdefault(tool, []).append(trace)

    def measure(self, key, device, listed, peers, cpus):
        if self.device != device:
            self.attach(device)
        paths = self.paths(listed)
        self.sizes[key] = sum(os.path.getsize(path) for path in paths)
        report = os.path.join(self.work, "report.txt")
        bound = ("taskset", "-c", cpus) if cpus else ()
        for _ in range(RUNS):
            self.cold()
            mark = self.trace_mark()
            seconds, _, _, _, clicked_at = self.driver.run("hash", os.path.join(self.work, "lists", f"{listed}.list"),
                                                           report, prefix=bound)
            self.record(key, "Ostrevo", seconds, self.trace_since(mark, paths, clicked_at, seconds))
            for peer in peers:
                ordered = self.paths(peer.order) if peer.order else paths
                argv, stdin = peer.command(ordered)
                self.cold()
                mark = self.trace_mark()
                seconds, started_at = timed([*bound, *argv], stdin=stdin)
                self.record(key, peer.name, seconds, self.trace_since(mark, paths, started_at, seconds))


def targets(lab):
    """Each target of the lab: case, what is compared, Ostrevo's figure, the reference's, the ratio,
    the target and whether it was met."""
    rows = []

    def seconds(key, tool):
        return median(lab.seconds[key][tool])

    def against(key, peer, op, threshold, shown=None):
        ours, theirs = seconds(key, "Ostrevo"), seconds(key, peer)
        value = theirs / ours
        rows.append((key, f"time against {shown or peer}", f"{ours:.2f} s", f"{theirs:.2f} s", f"{value:.2f}",
                     target_text(op, threshold), verdict(value, op, threshold)))

    def slower_of(key, *peers):
        slowest = max(peers, key=lambda peer: seconds(key, peer))
        against(key, slowest, ">=", 0.95, f"the slower of {' and '.join(peers)} ({slowest})")

    against("hdd-batch", "cat", ">=", 0.95)
    ours = median([trace.seeks for trace in lab.traces["hdd-batch"]["Ostrevo"]])
    theirs = median([trace.seeks for trace in lab.traces["hdd-batch"]["cat"]])
    rows.append(("hdd-batch", "seeks against cat's", f"{ours:.0f}", f"{theirs:.0f}", f"{ours / max(theirs, 1):.2f}",
                 target_text("<=", 2), verdict(ours / max(theirs, 1), "<=", 2)))
    against("hdd-batch", XARGS.name, ">=", 4)
    against("usb-batch", "cat", ">=", 0.95)
    against("hdd-small", "cat", ">=", 3, "cat in list order")
    against("hdd-small", CAT_PHYSICAL.name, ">=", 0.8)
    for key in ("share-batch", "share-small", "share-batch-few", "share-small-few"):
        against(key, XARGS.name, ">=", 1.1)
    first = median([trace.first_data_read for trace in lab.traces["share-small"]["Ostrevo"]]) * 1e3
    rows.append(("share-small", "first data read after the click", f"{first:.0f} ms", "-", "-",
                 target_text("<=", 50, " ms"), verdict(first, "<=", 50)))
    against("ssd-batch", XARGS.name, ">=", 1.0)
    for key in ("hdd-one", "usb-one", "ssd-one", "share-one"):
        slower_of(key, "cat", "openssl dgst")
    return rows


def main():
    work, driver, diskmodel, slowfs, storage_lab, docs = sys.argv[1:7]
    lab = Lab(work, driver, diskmodel, slowfs, storage_lab)
    measured = source_version()
    load_at_start = load_average()
    started = time.time()
    try:
        for key, name, device, listed, peers, cpus in CASES:
            print(f"{name}: Ostrevo, {', '.join(peer.name for peer in peers)}; {RUNS} cold runs of each", flush=True)
            lab.measure(key, device, listed, peers, cpus)
    finally:
        lab.detach()
    minutes = (time.time() - started) / 60
    load_at_end = load_average()

    tools = ["Ostrevo", CAT.name, CAT_PHYSICAL.name, OPENSSL.name, XARGS.name]
    case_header = ("case", *[f"{tool} (s, MB/s)" for tool in tools])
    case_rows = []
    for key, name, *_ in CASES:
        cells = []
        for tool in tools:
            runs = lab.seconds[key].get(tool)
            cells.append(f"{median(runs):.2f} ({mb_per_s(lab.sizes[key], median(runs)):.0f}); "
                         f"{spread(runs, digits=2)}" if runs else "-")
        case_rows.append((f"{name} (`{key}`)", *cells))
    trace_header = ("case", "tool", "requests", "seeks", "data read (MiB)", "files in flight, most",
                    "files in flight, mean", "device busy", "requests in flight, mean", "first data read (ms)")
    trace_rows = []
    for key, *_ in CASES:
        for tool, traces in lab.traces[key].items():
            trace_rows.append((key, tool, f"{median([t.requests for t in traces]):.0f}",
                               "-" if DEVICES[CASES_BY_KEY[key]].share else f"{median([t.seeks for t in traces]):.0f}",
                               "-" if DEVICES[CASES_BY_KEY[key]].share else
                               f"{median([t.data_bytes for t in traces]) / MIB:.0f}",
                               f"{median([t.max_in_flight for t in traces]):.0f}",
                               f"{median([t.mean_in_flight for t in traces]):.2f}",
                               f"{median([t.busy for t in traces]) * 100:.0f}%",
                               f"{median([t.requests_in_flight for t in traces]):.1f}",
                               f"{median([t.first_data_read for t in traces]) * 1e3:.0f}"))
    kinds = sorted({kind for key, *_ in CASES for traces in lab.traces[key].values() for kind in traces[-1].kinds})
    kinds_header = ("case", "tool", *kinds)
    kinds_rows = []
    for key, *_ in CASES:
        if not DEVICES[CASES_BY_KEY[key]].share:
            continue
        files = len(lab.paths(CASES_LISTS[key]))
        for tool, traces in lab.traces[key].items():
            kinds_rows.append((key, tool, *[f"{median([t.kinds[kind] for t in traces]) / files:.1f}" for kind in kinds]))
    target_header = ("case", "what", "Ostrevo", "reference", "ratio", "target", "result")
    target_rows = targets(lab)
    for header, rows in ((case_header, case_rows), (target_header, target_rows), (trace_header, trace_rows),
                         (kinds_header, kinds_rows)):
        print()
        print(text_table(header, rows))

    chart = os.path.join(work, "lab.dat")
    with open(chart, "w") as out:
        for key, *_ in CASES:
            out.write(key + " " + " ".join(
                f"{mb_per_s(lab.sizes[key], median(lab.seconds[key][tool])):.1f}" if tool in lab.seconds[key] else "-"
                for tool in tools) + "\n")
    points = {}
    for tool in ("Ostrevo", "cat"):
        points[tool] = os.path.join(work, f"trace-{tool}.dat")
        # The run of the median time, so that a run disturbed by other work on the machine is not the one shown.
        runs = lab.seconds["hdd-batch"][tool]
        middle = sorted(range(len(runs)), key=runs.__getitem__)[len(runs) // 2]
        with open(points[tool], "w") as out:
            out.write("".join(f"{t:.4f} {offset:.2f}\n" for t, offset in lab.traces["hdd-batch"][tool][middle].points))
    gnuplot(f"""
set terminal pngcairo size 1000,560 font "DejaVu Sans,10"
set output "{docs}/lab.png"
set title "Cold files on modelled devices: throughput of each tool (median of {RUNS} runs; higher is better)"
set datafile missing "-"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -30
set ylabel "MB/s (10^6 bytes per second)"
set logscale y
set yrange [1:*]
set grid ytics
set key top right
plot "{chart}" using 2:xtic(1) title "Ostrevo", "" using 3 title "cat, list order", \\
     "" using 4 title "cat, physical order", "" using 5 title "openssl dgst", "" using 6 title "xargs -P16 openssl dgst"

set output "{docs}/lab-trace.png"
set title "hdd, 16 files of 64 MiB: where each read of the files' data went on the disk (the run of the median time)"
unset logscale y
set style data points
set yrange [*:*]
set xtics norotate
set xrange [0:*]
set xlabel "seconds since the start"
set ylabel "offset on the disk (MiB)"
set key bottom right
plot "{points['Ostrevo']}" using 1:2 with points pt 7 ps 0.3 title "Ostrevo", \\
     "{points['cat']}" using 1:2 with points pt 7 ps 0.3 title "cat, one file after another"
""")

    device_rows = [(name, device.description) for name, device in DEVICES.items()]
    text = f"""## Storage lab: figures of the last run

Run of {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on commit {measured}, {minutes:.1f} minutes; every figure the median of
{RUNS} cold runs (remounted before each, and checked: no page of the lab's files cached), every tool in turn
on the same files in the same run; the cases "{FEW_CORES} cores" bind every tool to cores {FEW} (`taskset`), as on a
machine of {FEW_CORES} cores, where this one has {os.cpu_count()}. Load average when the lab started: {load_at_start}, when it ended:
{load_at_end}.

{markdown_table(("device", "model"), device_rows)}

![Throughput of each tool on each modelled device](lab.png)

Seconds (median), MB/s, and the fastest and slowest of the runs:

{markdown_table(case_header, case_rows)}

### Targets

Ratios are the reference's time over Ostrevo's (above 1, Ostrevo is faster), except for seeks.

{markdown_table(target_header, target_rows)}

### What the devices saw

Medians over the runs. Requests and seeks are all that reached the device during the run, metadata
included (for the share: requests of every kind); data read and files in flight count reads of the listed
files only. A file is in flight from its first read until its last one was answered; "most" is 1 where the
files were read one at a time, "mean" is over the time any listed file was being read. The first data read
is timed from the click (Ostrevo) or the tool's start.

{markdown_table(trace_header, trace_rows)}

"Device busy" is the share of the run's time in which the device had at least one request, "requests in
flight" the mean number it had (its channels, and for the share its round trips, overlap them). The
share's requests per listed file, by kind (the share caches neither names nor attributes, so each
look-up, stat and read reaches it and pays its round trip):

{markdown_table(kinds_header, kinds_rows)}

![Where the reads went on the hdd, Ostrevo against cat](lab-trace.png)
"""
    replace_section(os.path.join(docs, "performance.md"), "storage lab", text)


CASES_BY_KEY = {key: device for key, _, device, *_ in CASES}
CASES_LISTS = {key: listed for key, _, _, listed, *_ in CASES}

if __name__ == "__main__":
    main()
