#!/usr/bin/python3
"""End-to-end scenarios: the built program in its own X server, used from outside as a person would.

Runs one scenario per process, since the accessibility library stays bound to the first desktop it
meets:
    scenarios.py --program P --drag-source D --close-window C --icon PNG --desktop-entry DESKTOP
        Scenarios.test_NAME
"""

import argparse
import contextlib
import hashlib
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
from desktop import descendants, has_state, wait_until  # noqa: E402
from ostrevowindow import Ostrevo, file_url  # noqa: E402
from scenariorunner import folder_in_memory, run_scenario, write_file  # noqa: E402
from slowmedium import SlowMedium  # noqa: E402

TOOLS = argparse.Namespace()
# Ends a stuck scenario from inside, so that its processes are stopped before the test runner's
# own timeout kills the driver.
SCENARIO_TIMEOUT = 150
# A file on slow media for a long run, sparse so that it takes no room on disk: at the medium's rate a
# run over it is still going when a scenario has looked at its progress and stopped it, on any machine.
LONG_RUN_SIZE = 512 << 20
LONG_RUN_RATE = 20
# A GUI thread that waited for the hashing would answer only once the run had ended, many seconds on.
ANSWER_LIMIT = 1.0
# The window's controls in the order Tab walks them.
TAB_ORDER = [
    ("list", "Files to hash"),
    ("push button", "Browse Files"),
    ("text", "Output file"),
    ("push button", "Browse Output"),
    ("check box", "Include filename"),
    ("push button", "Hash and Save"),
]



def sparse_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.truncate(size)
    return path


def folder_contents(folder):
    """Each file of folder by name, with its bytes."""
    contents = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as file:
            contents[name] = file.read()
    return contents


def sha256_of(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def read_text(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def icon_alpha(width, height):
    """The alpha channel of the program's icon file at the given size, by ImageMagick."""
    raw = subprocess.run(
        ["/usr/bin/convert", TOOLS.icon, "-resize", f"{width}x{height}!", "-depth", "8", "rgba:-"],
        capture_output=True, timeout=60, check=True,
    ).stdout
    return raw[3::4]


class Scenarios(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.desktop = self.enterContext(desktop.Desktop(drag_source=TOOLS.drag_source))
        self.addCleanup(self.show_logs)
        self.home = self.desktop.home

    def show_logs(self):
        # Shown by the test runner only when the scenario fails; a sanitizer's report lands here too.
        for name in sorted(os.listdir(self.desktop.logs)):
            with open(os.path.join(self.desktop.logs, name), errors="replace") as log:
                text = log.read()
            if text.strip():
                print(f"--- {name}\n{text}", file=sys.stderr)

    def long_run_file(self):
        """A file that takes long to hash, listed by the path that goes through the slow medium; and its
        path at the source, for changing it without paying the medium's rate."""
        medium = self.enterContext(SlowMedium(TOOLS.slowfs, os.path.join(self.desktop.root, "medium"), LONG_RUN_RATE))
        source = sparse_file(f"{medium.source}/Videos/recording.mkv", LONG_RUN_SIZE)
        return f"{medium.mounted}/Videos/recording.mkv", source

    def start(self, *args):
        return Ostrevo(self.desktop, TOOLS.program, TOOLS.close_window, args)

    def expect_clean_exit(self, ostrevo):
        self.assertEqual(ostrevo.close(), 0, "exit status after closing the window")
        self.assertNotIn("runtime error", ostrevo.log())
        self.assertNotIn("Sanitizer", ostrevo.log())

    def expect_report(self, output, files):
        self.assertEqual(read_text(output), "".join(f"{sha256_of(f)}  {f}\n" for f in files))
        check = subprocess.run(["sha256sum", "-c", output], capture_output=True, text=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout, "".join(f"{f}: OK\n" for f in files))

    def expect_stopped(self, ostrevo, listed, folder, kept):
        """After a run over listed was stopped: its dialog goes, the file is no longer read, no message
        follows, and the report's folder holds kept (names and bytes) with no file of the run left."""
        ostrevo.wait_gone("dialog", "Ostrevo")
        wait_until(lambda: listed not in ostrevo.open_files(), f"the program to close {listed}")
        wait_until(lambda: folder_contents(folder) == kept, f"{folder} to hold only {sorted(kept)}")
        self.assertEqual([(top.get_role_name(), top.get_name()) for top in ostrevo.top_levels()],
                         [("filler", "Ostrevo")])

    def expect_taken(self, outcome):
        status, result, finished = outcome
        self.assertEqual(status, "status accept", "the window's answer to a drag of URLs")
        # Told "move", a file manager deletes the originals of files that are only read.
        self.assertNotEqual(result, "result move")
        self.assertIsNotNone(finished)

    def test_drop_files_once_each_in_order(self):
        first = write_file(f"{self.home}/Pictures/holiday photo.jpg", b"\xff\xd8 not really a picture")
        second = write_file(f"{self.home}/Documents/Ünïcode notes.txt", "grüße\n".encode())
        third = write_file(f"{self.home}/a%20b.txt", b"a percent sign in the name\n")
        ostrevo = self.start()

        self.expect_taken(ostrevo.drop(file_url(first), file_url(second), file_url(first)))
        ostrevo.wait_for_rows([first, second])
        self.expect_taken(ostrevo.drop(file_url(third), file_url(second)))
        ostrevo.wait_for_rows([first, second, third])

        self.expect_clean_exit(ostrevo)

    def test_drag_payloads_without_local_files(self):
        local = write_file(f"{self.home}/kept.txt", b"kept\n")
        ostrevo = self.start()

        status, result, finished = ostrevo.drop("--text", local)
        self.assertEqual(status, "status refuse", "the window's answer to a drag of text only")
        self.assertEqual(result, "result ignore")
        self.assertIsNone(finished)
        self.assertEqual(ostrevo.rows(), [])

        # Web links are URLs, so the drag is taken; only the local file enters the list.
        self.expect_taken(ostrevo.drop("https://example.org/page.html"))
        self.expect_taken(ostrevo.drop("https://example.org/file.txt", file_url(local)))
        ostrevo.wait_for_rows([local])

        self.expect_clean_exit(ostrevo)

    def test_drags_taken_only_as_copies(self):
        shifted = write_file(f"{self.home}/shifted.txt", b"dragged with Shift held\n")
        moved = write_file(f"{self.home}/moved.txt", b"offered only to be moved\n")
        ostrevo = self.start()

        # Shift asks a file manager to move the files. They are only read, so the window takes a copy.
        status, result, finished = ostrevo.drop(file_url(shifted), holding="shift")
        self.assertEqual((status, result), ("status accept", "result copy"))
        self.assertIsNotNone(finished)
        ostrevo.wait_for_rows([shifted])

        # A source that would delete its files once taken is turned away.
        status, result, finished = ostrevo.drop("--move-only", file_url(moved))
        self.assertEqual((status, result, finished), ("status refuse", "result ignore", None))
        self.assertEqual(ostrevo.rows(), [shifted])

        self.expect_clean_exit(ostrevo)

    def test_browse_files_through_the_dialog(self):
        nested = write_file(f"{self.home}/Downloads/report.pdf", b"%PDF-1.4\n")
        beside = write_file(f"{self.home}/notes.txt", b"notes\n")
        ostrevo = self.start()

        ostrevo.click("Browse Files")
        ostrevo.choose_in_file_dialog("Select Files", nested)
        ostrevo.wait_for_rows([nested])

        # A bare name is taken in the folder the dialog opened in, which is the home folder.
        ostrevo.click("Browse Files")
        ostrevo.choose_in_file_dialog("Select Files", os.path.basename(beside))
        ostrevo.wait_for_rows([nested, beside])

        self.expect_clean_exit(ostrevo)

    def test_hash_and_save_report(self):
        files = [
            write_file(f"{self.home}/empty", b""),
            write_file(f"{self.home}/data/two words.bin", bytes(range(256)) * 4097),
            write_file(f"{self.home}/data/Ünïcode.txt", "grüße\n".encode()),
        ]
        output = f"{self.home}/reports/hashes.txt"
        os.makedirs(os.path.dirname(output))
        ostrevo = self.start()
        self.expect_taken(ostrevo.drop(*map(file_url, files)))
        ostrevo.wait_for_rows(files)
        ostrevo.type_output_path(output)

        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{output}")
        self.expect_report(output, files)

        ostrevo.set_include_filename(False)
        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{output}")
        self.assertEqual(read_text(output), "".join(f"{sha256_of(f)}\n" for f in files))

        self.expect_clean_exit(ostrevo)

    def test_refusals(self):
        listed = write_file(f"{self.home}/listed.txt", b"listed\n")
        ostrevo = self.start()

        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("No files"), "Please add some files first.")

        self.expect_taken(ostrevo.drop(file_url(listed)))
        ostrevo.wait_for_rows([listed])
        # The default path lies in a Documents folder this home does not have.
        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Error"), "Failed to open output file for writing.")
        missing = f"{self.home}/no such folder"
        ostrevo.type_output_path(f"{missing}/hashes.txt")
        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Error"), "Failed to open output file for writing.")
        for folder in (f"{self.home}/Documents", missing):
            self.assertFalse(os.path.exists(folder), f"{folder} was created")

        self.expect_clean_exit(ostrevo)

    def test_controls_named_and_in_tab_order(self):
        listed = write_file(f"{self.home}/listed.txt", b"listed\n")
        ostrevo = self.start()
        self.expect_taken(ostrevo.drop(file_url(listed)))
        ostrevo.wait_for_rows([listed])

        # A screen reader says what a control is by its name; without one it says only the role.
        focusable = [node for node in descendants(ostrevo.window) if has_state(node, "FOCUSABLE")]
        self.assertEqual([node.get_role_name() for node in focusable if not node.get_name().strip()], [],
                         "controls that take the focus but have no name")
        self.assertFalse(has_state(ostrevo.control("label", "Drop files here"), "FOCUSABLE"))
        # These two show no text of their own that tells what they are for.
        for role, name in TAB_ORDER[0], TAB_ORDER[2]:
            self.assertTrue(ostrevo.control(role, name).get_description().strip(), f"{role} '{name}'")

        ostrevo.take_focus()
        ostrevo.wait_for_focus(*TAB_ORDER[0])
        for control in TAB_ORDER[1:] + TAB_ORDER[:1]:
            self.desktop.key("Tab")
            ostrevo.wait_for_focus(*control)
        for control in reversed(TAB_ORDER):
            self.desktop.key("shift+Tab")
            ostrevo.wait_for_focus(*control)

        self.expect_clean_exit(ostrevo)

    def test_hash_and_save_with_the_keyboard_alone(self):
        chosen = write_file(f"{self.home}/Music/song.flac", bytes(range(256)) * 64)
        output = f"{self.home}/Documents/output-hash.txt"
        os.makedirs(os.path.dirname(output))
        ostrevo = self.start()

        ostrevo.take_focus()
        ostrevo.wait_for_focus("list", "Files to hash")
        self.desktop.key("Tab")
        ostrevo.wait_for_focus("push button", "Browse Files")
        self.desktop.key("space")
        ostrevo.choose_in_file_dialog("Select Files", chosen, by_keyboard=True)
        ostrevo.wait_for_rows([chosen])
        # A window manager gives the keyboard back to the window once its dialog has closed.
        ostrevo.take_focus()
        ostrevo.wait_for_focus("push button", "Browse Files")
        self.desktop.key("Tab", "Tab", "Tab", "Tab")
        ostrevo.wait_for_focus("push button", "Hash and Save")
        self.desktop.key("space")
        self.assertEqual(ostrevo.read_message("Success", by_keyboard=True), f"Hashes saved to:\n{output}")
        self.expect_report(output, [chosen])

        self.expect_clean_exit(ostrevo)

    def test_progress_of_a_long_run_and_cancel(self):
        listed, source = self.long_run_file()
        documents = f"{self.home}/Documents"
        previous = {"output-hash.txt": b"0123  the previous report\n"}
        write_file(f"{documents}/output-hash.txt", previous["output-hash.txt"])
        ostrevo = self.start()
        self.expect_taken(ostrevo.drop(file_url(listed)))
        ostrevo.wait_for_rows([listed])

        ostrevo.click("Hash and Save")
        progress = ostrevo.wait_for_progress()
        self.assertEqual(progress.label(), "Hashing file 1 of 1")
        self.assertEqual(progress.value()[1:], (0, 100))
        progress.wait_past(0)
        self.assertLess(max(progress.answer_times), ANSWER_LIMIT, "seconds to answer while hashing")
        ostrevo.click("Cancel", progress.dialog)
        self.expect_stopped(ostrevo, listed, documents, previous)

        # The same list, now short to hash.
        os.truncate(source, 4096)
        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{documents}/output-hash.txt")
        self.expect_report(f"{documents}/output-hash.txt", [listed])

        self.expect_clean_exit(ostrevo)

    def start_with_long_run_listed(self):
        """Starts the program with a file listed that takes long to hash; returns the program, the file
        and the folder of the default report."""
        listed, _ = self.long_run_file()
        documents = f"{self.home}/Documents"
        os.makedirs(documents)
        ostrevo = self.start()
        self.expect_taken(ostrevo.drop(file_url(listed)))
        ostrevo.wait_for_rows([listed])
        return ostrevo, listed, documents

    def test_long_runs_stopped_by_escape_or_closing(self):
        ostrevo, listed, documents = self.start_with_long_run_listed()

        def escape(progress):
            ostrevo.wait_for_focus("push button", "Cancel", progress.dialog)
            self.desktop.key("Escape")

        def close_dialog(progress):
            ostrevo.ask_to_close(ostrevo.progress_window_id())

        def close_window_then_cancel(progress):
            # Refused while the run goes on: the run carries on, and the window stays once it ends.
            ostrevo.ask_to_close(ostrevo.window_id())
            progress.wait_past(progress.value()[0])
            ostrevo.click("Cancel", progress.dialog)

        for stop in escape, close_dialog, close_window_then_cancel:
            with self.subTest(stop.__name__):
                ostrevo.click("Hash and Save")
                stop(ostrevo.wait_for_progress())
                self.expect_stopped(ostrevo, listed, documents, {})

        self.expect_clean_exit(ostrevo)

    def test_window_closed_while_a_run_stops_ends_the_program(self):
        ostrevo, _, documents = self.start_with_long_run_listed()
        ostrevo.click("Hash and Save")
        progress = ostrevo.wait_for_progress()
        ostrevo.wait_for_focus("push button", "Cancel", progress.dialog)
        self.desktop.key("Escape")
        # At once, while the run may still be stopping: the program ends once it has.
        self.expect_clean_exit(ostrevo)
        self.assertEqual(folder_contents(documents), {})

    @contextlib.contextmanager
    def held(self, ostrevo):
        """Holds the program still while the body sends it input, so that all of it waits in the X
        server's queue and reaches the program in order, at once, however busy the machine is."""
        os.kill(ostrevo.process.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(ostrevo.process.pid, signal.SIGCONT)

    def test_long_run_stopped_in_its_first_half_second(self):
        ostrevo, listed, documents = self.start_with_long_run_listed()
        window = ostrevo.window_id()

        # A keyboard user who changes their mind at once: Escape right after the Space that started the
        # run, in the half second before its dialog shows.
        ostrevo.take_focus()
        ostrevo.wait_for_focus("list", "Files to hash")
        self.desktop.key("Tab", "Tab", "Tab", "Tab", "Tab")
        ostrevo.wait_for_focus("push button", "Hash and Save")
        with self.held(ostrevo):
            self.desktop.key("space", "Escape")
        self.expect_stopped(ostrevo, listed, documents, {})

        # A close of the window as soon as the run has started stops it, and the program ends once it
        # has stopped.
        # Found before the program is held: finding it asks the program.
        x, y = desktop.centre(ostrevo.control("push button", "Hash and Save"))
        with self.held(ostrevo):
            self.desktop.xdotool("mousemove", str(x), str(y), "click", "1")
            ostrevo.ask_to_close(window)
        try:
            status = ostrevo.process.wait(timeout=desktop.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its window was closed") from None
        self.assertEqual(status, 0)
        self.assertEqual(folder_contents(documents), {})

    def test_short_run_shows_no_progress(self):
        files = [write_file(f"{self.home}/photos/{n}.jpg", bytes([n]) * 65536) for n in range(5)]
        output = f"{folder_in_memory(self)}/output-hash.txt"
        ostrevo = self.start()
        self.expect_taken(ostrevo.drop(*map(file_url, files)))
        ostrevo.wait_for_rows(files)
        ostrevo.type_output_path(output)

        with desktop.ActivationWatch() as watch:
            ostrevo.click("Hash and Save")
            wait_until(lambda: ("alert", "Success") in watch.windows(), "the Success box to open")
            # The click makes the window itself active.
            opened = [window for window in watch.windows() if window != ("filler", "Ostrevo")]
        self.assertEqual(opened, [("alert", "Success")])
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{output}")
        self.expect_report(output, files)

        self.expect_clean_exit(ostrevo)

    def test_process(self):
        ostrevo = self.start("--no-such-option", "extra")
        self.assertEqual(ostrevo.rows(), [], "arguments are not taken as files")
        self.assertIn("program specified minimum size: 550 by 380", ostrevo.xprop("WM_NORMAL_HINTS"))
        # Desktops match the window to its desktop entry, and so to its icon, by WM_CLASS.
        entry_name = os.path.basename(TOOLS.desktop_entry).removesuffix(".desktop")
        with open(TOOLS.desktop_entry, encoding="utf-8") as entry:
            startup_wm_class = next(line.split("=", 1)[1].strip() for line in entry
                                    if line.startswith("StartupWMClass="))
        self.assertEqual(ostrevo.xprop("WM_CLASS"),
                         f'WM_CLASS(STRING) = "{entry_name}", "{startup_wm_class}"\n')

        # Each image of the window's icon is the number sign of the icon file, at its size.
        images = ostrevo.icon_images()
        self.assertTrue(images, "the window has no icon")
        for width, height, pixels in images:
            with self.subTest(size=f"{width}x{height}"):
                expected = icon_alpha(width, height)
                alpha = [p >> 24 for p in pixels]
                difference = sum(abs(a - b) for a, b in zip(alpha, expected)) / len(alpha)
                self.assertLess(difference, 4, "mean difference of opacity from the icon file")
                opaque = [p & 0xFFFFFF for p in pixels if p >> 24 == 255]
                self.assertTrue(opaque, "the icon has no opaque pixels")
                self.assertLess(max(max(c >> 16, (c >> 8) & 255, c & 255) for c in opaque), 64,
                                "opaque pixels of the number sign are black")

        self.expect_clean_exit(ostrevo)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--close-window", required=True)
    parser.add_argument("--icon", required=True)
    parser.add_argument("--desktop-entry", required=True)
    # Empty where slowfs could not be built.
    parser.add_argument("--slowfs", default="")
    run_scenario(parser, TOOLS, SCENARIO_TIMEOUT)


if __name__ == "__main__":
    main()
