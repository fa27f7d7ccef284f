"""A folder on slow media for a scenario: slowfs (tests/slowfs) shows a source folder at a mount point
and reads every open file at a set rate, so that a run over a file there lasts as long as the scenario
needs on any machine, however fast."""

import os
import subprocess
import unittest

from desktop import wait_until


def _is_slowfs_mount(point):
    with open("/proc/self/mountinfo", encoding="utf-8", errors="replace") as mounts:
        for line in mounts:
            fields = line.split()
            separator = fields.index("-")
            if fields[4] == point and fields[separator + 1] == "fuse.slowfs":
                return True
    return False


class SlowMedium:
    """Mounts for as long as the object is entered; source is reached without slowfs, mounted through
    it."""

    def __init__(self, slowfs, top, megabytes_per_second):
        if not slowfs:
            raise unittest.SkipTest("slowfs is not built here (it needs libfuse3-dev)")
        if not os.path.exists("/dev/fuse"):
            raise unittest.SkipTest("no FUSE here: /dev/fuse is missing")
        self.slowfs = slowfs
        self.source = os.path.join(top, "source")
        self.mounted = os.path.join(top, "mount")
        self.errors = os.path.join(top, "slowfs.err")
        self.rate = megabytes_per_second
        self.process = None

    def __enter__(self):
        os.makedirs(self.source)
        os.makedirs(self.mounted)
        with open(self.errors, "wb") as errors:
            self.process = subprocess.Popen(
                [self.slowfs, "--file-rate", str(self.rate), self.source, self.mounted],
                stdout=subprocess.DEVNULL, stderr=errors,
            )
        wait_until(lambda: self.process.poll() is not None or _is_slowfs_mount(self.mounted),
                   f"slowfs to mount {self.mounted}")
        if self.process.poll() is not None:
            with open(self.errors, encoding="utf-8", errors="replace") as errors:
                raise AssertionError(f"slowfs did not mount {self.mounted}: {errors.read().strip()}")
        return self

    def __exit__(self, *_):
        # slowfs unmounts as it ends; a mount the program still holds goes once it lets go.
        self.process.terminate()
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        if _is_slowfs_mount(self.mounted):
            subprocess.run(["umount", "-l", self.mounted], check=False, timeout=20)
