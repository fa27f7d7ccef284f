#!/usr/bin/python3
"""End-to-end scenarios on Wayland: the built program natively on a headless weston, with Qt's
Wayland platform, used through the accessibility bus.

These are the scenarios that need no input seat, which headless weston does not offer: the window
and its named controls, the two file dialogs, a report written through "Hash and Save" and a long
run's progress dialog with its Cancel. Drags, the Tab order and the keyboard scenarios need a pointer
and a keyboard; they run on X only, in tests/e2e.

Runs one scenario per process, since the accessibility library stays bound to the first desktop it
meets:
    scenarios.py --program P --desktop-entry DESKTOP Scenarios.test_NAME
Exits with 77 (skipped) when weston cannot start on this machine.
"""

import argparse
import hashlib
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import waylanddesktop  # noqa: E402
from desktop import descendants, find, has_state, text_of, wait_until  # noqa: E402
from waylanddesktop import WaylandDesktop, WaylandOstrevo, set_text  # noqa: E402
from scenariorunner import run_scenario, write_file  # noqa: E402
from slowmedium import SlowMedium  # noqa: E402

TOOLS = argparse.Namespace()
SCENARIO_TIMEOUT = 150
# Sparse, so that it takes no room on disk, and on slow media (tests/slowfs), read at a set rate: a run
# over it still goes on for many seconds when the scenario has looked at its progress and stopped it,
# on any machine.
LONG_RUN_SIZE = 512 << 20
LONG_RUN_RATE = 20
# A GUI thread that waited for the hashing would answer only once the run had ended.
ANSWER_LIMIT = 1.0
# The window's controls, each named for a screen reader.
CONTROLS = [
    ("list", "Files to hash"),
    ("push button", "Browse Files"),
    ("text", "Output file"),
    ("push button", "Browse Output"),
    ("check box", "Include filename"),
    ("push button", "Hash and Save"),
]



def folder_contents(folder):
    contents = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as file:
            contents[name] = file.read()
    return contents


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


class Scenarios(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.desktop = self.enterContext(WaylandDesktop())
        self.addCleanup(self.show_logs)
        self.home = self.desktop.home

    def show_logs(self):
        # Shown by the test runner only when the scenario fails; a sanitizer's report lands here too.
        for name in sorted(os.listdir(self.desktop.logs)):
            with open(os.path.join(self.desktop.logs, name), errors="replace") as log:
                text = log.read()
            if text.strip():
                print(f"--- {name}\n{text[-20000:]}", file=sys.stderr)

    def start(self, **options):
        return WaylandOstrevo(self.desktop, TOOLS.program, **options)

    def expect_alive(self, ostrevo):
        """The program still runs, with nothing from the sanitizers; the desktop stops it."""
        self.assertIsNone(ostrevo.process.poll(), f"the program ended:\n{ostrevo.log()[-5000:]}")
        self.assertNotIn("runtime error", ostrevo.log())
        self.assertNotIn("Sanitizer", ostrevo.log())

    def add_through_dialog(self, ostrevo, path, rows):
        ostrevo.click("Browse Files")
        ostrevo.choose_in_file_dialog("Select Files", path)
        ostrevo.wait_for_rows(rows)

    def expect_report(self, output, files):
        with open(output, encoding="utf-8") as report:
            self.assertEqual(report.read(), "".join(f"{sha256_of(f)}  {f}\n" for f in files))
        check = subprocess.run(["sha256sum", "-c", output], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, "".join(f"{f}: OK\n" for f in files))

    def test_window_starts_with_named_controls(self):
        # The client's side of the Wayland protocol goes to the log: what the window tells the
        # compositor about itself.
        ostrevo = self.start(extra_env={"WAYLAND_DEBUG": "client"})
        log = ostrevo.log()
        # Desktops match the window to its desktop entry, and so to its icon, by the xdg app id.
        entry = os.path.basename(TOOLS.desktop_entry).removesuffix(".desktop")
        self.assertEqual(re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', log), [entry])
        self.assertIn('set_title("Ostrevo")', log)

        for role, name in CONTROLS:
            ostrevo.control(role, name)
        focusable = [node for node in descendants(ostrevo.window) if has_state(node, "FOCUSABLE")]
        self.assertEqual([node.get_role_name() for node in focusable if not node.get_name().strip()], [],
                         "controls that take the focus but have no name")
        for role, name in CONTROLS[0], CONTROLS[2]:
            self.assertTrue(ostrevo.control(role, name).get_description().strip(), f"{role} '{name}'")
        self.assertEqual(text_of(ostrevo.output_field()), f"{self.home}/Documents/output-hash.txt")
        self.expect_alive(ostrevo)

    def test_browse_files_and_output_open_their_dialogs(self):
        chosen = write_file(f"{self.home}/Downloads/report.pdf", b"%PDF-1.4\n")
        output = f"{self.home}/reports/hashes.txt"
        os.makedirs(os.path.dirname(output))
        ostrevo = self.start()

        self.add_through_dialog(ostrevo, chosen, [chosen])

        ostrevo.click("Browse Output")
        ostrevo.choose_in_file_dialog("Select Output File", output, accept="Save")
        wait_until(lambda: text_of(ostrevo.output_field()) == output, f"the output field to read {output}")
        self.assertFalse(os.path.exists(output), "choosing the report wrote it")
        self.expect_alive(ostrevo)

    def test_hash_and_save_report(self):
        files = [
            write_file(f"{self.home}/data/two words.bin", bytes(range(256)) * 4097),
            write_file(f"{self.home}/data/Ünïcode.txt", "grüße\n".encode()),
        ]
        output = f"{self.home}/reports/hashes.txt"
        os.makedirs(os.path.dirname(output))
        ostrevo = self.start()
        self.add_through_dialog(ostrevo, files[0], files[:1])
        self.add_through_dialog(ostrevo, files[1], files)
        set_text(ostrevo.output_field(), output)

        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{output}")
        self.expect_report(output, files)
        self.expect_alive(ostrevo)

    def test_progress_of_a_long_run_and_cancel(self):
        medium = self.enterContext(SlowMedium(TOOLS.slowfs, os.path.join(self.desktop.root, "medium"),
                                              LONG_RUN_RATE))
        os.makedirs(f"{medium.source}/Videos")
        with open(f"{medium.source}/Videos/recording.mkv", "wb") as file:
            file.truncate(LONG_RUN_SIZE)
        listed = f"{medium.mounted}/Videos/recording.mkv"
        documents = f"{self.home}/Documents"
        previous = {"output-hash.txt": b"0123  the previous report\n"}
        write_file(f"{documents}/output-hash.txt", previous["output-hash.txt"])
        ostrevo = self.start()
        self.add_through_dialog(ostrevo, listed, [listed])

        ostrevo.click("Hash and Save")
        progress = ostrevo.wait_for_progress()
        self.assertEqual(progress.label(), "Hashing file 1 of 1")
        self.assertEqual(progress.value()[1:], (0, 100))
        progress.wait_past(0)
        self.assertLess(max(progress.answer_times), ANSWER_LIMIT, "seconds to answer while hashing")

        ostrevo.click("Cancel", progress.dialog)
        # The dialog stays, saying so, until the run has stopped, and then goes. A dialog on its way
        # out may have lost its label already.
        def stopping_or_gone():
            dialogs = [top for top in ostrevo.top_levels()
                       if (top.get_role_name(), top.get_name()) == ("dialog", "Ostrevo")]
            if not dialogs:
                return True
            label = find(dialogs[0], "label")
            return label is not None and text_of(label) == "Stopping…"

        wait_until(stopping_or_gone, "the progress dialog to say 'Stopping…' or to go")
        ostrevo.wait_gone("dialog", "Ostrevo")
        wait_until(lambda: listed not in ostrevo.open_files(), f"the program to close {listed}")
        wait_until(lambda: folder_contents(documents) == previous,
                   f"{documents} to hold only the previous report")
        self.assertEqual([(top.get_role_name(), top.get_name()) for top in ostrevo.top_levels()],
                         [("filler", "Ostrevo")])
        self.expect_alive(ostrevo)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--desktop-entry", required=True)
    # Empty where slowfs could not be built.
    parser.add_argument("--slowfs", default="")

    def check_compositor():
        # Weston's start is tried before the scenario, so that a machine where it cannot run skips the
        # test instead of failing it.
        try:
            waylanddesktop.check_compositor()
        except waylanddesktop.CompositorUnavailable as reason:
            print(f"skipped: {reason}", file=sys.stderr)
            sys.exit(waylanddesktop.SKIP)

    run_scenario(parser, TOOLS, SCENARIO_TIMEOUT, check_compositor)


if __name__ == "__main__":
    main()
