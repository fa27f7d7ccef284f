"""What the scenario scripts share: writing their files, and running the one scenario a command line
names, ended from inside when it takes too long so that its desktop is stopped on the way out."""

import os
import shutil
import signal
import sys
import tempfile
import unittest


def write_file(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.write(content)
    return path


def folder_in_memory(test):
    """A folder on a tmpfs, removed after the test. A run that must end before its progress dialog
    shows writes its report there: on a disk that another job keeps busy, making a small report durable
    alone may take most of a second."""
    folder = tempfile.mkdtemp(prefix="ostrevo-e2e-", dir="/dev/shm")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return folder


def run_scenario(parser, tools, timeout, before=None):
    """Parses the command line into tools (the scenario's name last) and runs that scenario; before,
    when given, runs first, once the time limit is set."""
    parser.add_argument("scenario")
    parser.parse_args(namespace=tools)

    def out_of_time(*_):
        raise TimeoutError(f"the scenario took longer than {timeout} s")

    def stopped(*_):
        raise RuntimeError("the scenario was stopped")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.signal(signal.SIGTERM, stopped)
    signal.alarm(timeout)
    if before:
        before()
    unittest.main(argv=[sys.argv[0], tools.scenario], verbosity=2)
