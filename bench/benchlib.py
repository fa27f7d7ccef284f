"""What the benchmark's sections share: timing commands, medians, tables, and the generated parts of
docs/performance.md, which a run replaces between their marker comments and nowhere else."""

import os
import re
import statistics
import subprocess
import sys
import time

MIB = 1024 * 1024
GIB = 1024 * MIB


def fail(message):
    sys.exit(f"benchmark: {message}")


def timed(argv, cwd=None, stdin=None, stdout=subprocess.DEVNULL):
    """Runs ARGV and returns the wall-clock seconds it took, process start included, and the wall-clock
    time it was started at (for the traces of devices)."""
    started_at = time.time()
    start = time.perf_counter()
    result = subprocess.run(argv, cwd=cwd, input=stdin, stdout=stdout, stderr=subprocess.PIPE)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        fail(f"{' '.join(argv[:4])} ... failed: {result.stderr.decode(errors='replace')[-500:]}")
    return seconds, started_at


class Driver:
    """bench/ostrevo_bench, whose own messages (the offscreen platform's warnings) are shown only when it
    fails."""

    def __init__(self, path):
        self.path = path

    def run(self, *arguments, prefix=()):
        """Runs the driver with ARGUMENTS, under the command PREFIX (such as taskset) if given, and returns
        the figures it printed."""
        result = subprocess.run([*prefix, self.path, *map(str, arguments)], capture_output=True, text=True)
        if result.returncode != 0:
            fail(f"ostrevo_bench {' '.join(map(str, arguments))} failed:\n{result.stderr[-2000:]}")
        return [float(field) for field in result.stdout.split()]


def median(values):
    return statistics.median(values)


def spread(values, unit="", digits=3):
    return f"{min(values):.{digits}f}..{max(values):.{digits}f}{unit}"


def mb_per_s(size, seconds):
    return size / seconds / 1e6


def verdict(value, op, threshold):
    met = value >= threshold if op == ">=" else value <= threshold if op == "<=" else value < threshold
    return "met" if met else "MISSED"


def target_text(op, threshold, unit=""):
    words = {">=": "at least", "<=": "at most", "<": "under"}[op]
    return f"{words} {threshold:g}{unit}"


def text_table(header, rows):
    widths = [max(len(str(cell)) for cell in column) for column in zip(header, *rows)]
    lines = []
    for row in [header, *rows]:
        lines.append("  ".join(str(cell).ljust(width) for cell, width in zip(row, widths)).rstrip())
    return "\n".join(lines)


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def replace_section(document, name, text):
    """Puts TEXT between the markers of the generated section NAME of DOCUMENT, leaving everything
    outside them as it is; a section not yet in the document is added at its end."""
    begin = f"<!-- generated: {name} (scripts/benchmark rewrites this part) -->"
    end = f"<!-- end of generated: {name} -->"
    content = open(document).read() if os.path.exists(document) else "# Performance\n"
    block = f"{begin}\n{text.strip()}\n{end}"
    pattern = re.compile(re.escape(begin) + r".*?" + re.escape(end), re.S)
    if pattern.search(content):
        content = pattern.sub(lambda _: block, content)
    else:
        content = content.rstrip("\n") + "\n\n" + block + "\n"
    with open(document, "w") as out:
        out.write(content)


def gnuplot(script):
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def machine_rows():
    def output(argv):
        try:
            return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
        except OSError:
            return "unknown"

    cpu = next((line.split(":", 1)[1].strip() for line in output(["lscpu"]).splitlines()
                if line.startswith("Model name")), "unknown")
    memory = next(int(line.split()[1]) for line in open("/proc/meminfo") if line.startswith("MemTotal:"))
    return [
        ("CPU", cpu),
        ("cores", os.cpu_count()),
        ("memory", f"{memory / 1048576:.0f} GiB"),
        ("kernel", " ".join(os.uname()[i] for i in (0, 2))),
        ("Qt", output(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"]) or "unknown"),
        ("OpenSSL", output(["openssl", "version"])),
        ("coreutils (sha256sum, cat)", output(["dpkg-query", "-W", "-f=${Version}", "coreutils"])),
    ]


def source_version():
    """The commit the tree is at when a section starts, for its generated part to name."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    result = subprocess.run(["git", "-C", top, "log", "-1", "--format=%h"], capture_output=True, text=True)
    return result.stdout.strip() or "unknown"


def load_average():
    return " ".join(open("/proc/loadavg").read().split()[:3])
