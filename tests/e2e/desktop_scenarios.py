#!/usr/bin/python3
"""End-to-end scenarios of what a long run tells the desktop: the lock that keeps the machine awake
(logind on a private system bus, mocked by python3-dbusmock), the progress on the taskbar entry (the
launcher-entry signal on the session bus), the attention a run asks for when it ends while the user is
elsewhere (under a window manager), and that a missing, hung or stuck bus holds nothing up.

Runs one scenario per process, since the accessibility library stays bound to the first desktop it
meets:
    desktop_scenarios.py --program P --drag-source D --close-window C DesktopScenarios.test_NAME
"""

import argparse
import contextlib
import fcntl
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import desktop  # noqa: E402
from desktop import find_all, text_of, wait_until  # noqa: E402
from ostrevowindow import Ostrevo, file_url  # noqa: E402
from scenariorunner import folder_in_memory, run_scenario, write_file  # noqa: E402
from slowmedium import SlowMedium  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

TOOLS = argparse.Namespace()
SCENARIO_TIMEOUT = 150
# A file on slow media for a long run, sparse so that it takes no room on disk: at the medium's rate a
# run over it is still going when a scenario has looked at its progress and stopped it, on any machine.
LONG_RUN_SIZE = 1 << 30
LONG_RUN_RATE = 20
# A GUI thread that waited for a bus or for the hashing would answer late.
ANSWER_LIMIT = 1.0
# The program asks for attention after a run of about ten seconds; these are well on either side.
LONG_RUN_SECONDS = 13
SHORT_RUN_SECONDS = 2
ATTENTION_SETTLE = 0.5
# A report that a FIFO whose reader reads nothing cannot take: the run waits until the reader reads.
BLOCKING_FILES = 200
PIPE_SIZE = 4096
INHIBIT_ARGUMENTS = ["sleep:idle", "Ostrevo", "Hashing files", "block"]
APP_URI = "application://ostrevo.desktop"
# A program that waited for a bus, or whose threads waited for one at exit, would take far longer.
EXIT_DEADLINE = 5.0
STUCK_BUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "stuckbus.py")


def sparse_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as file:
        file.truncate(size)
    return path


def bus_at(address):
    return Gio.DBusConnection.new_for_address_sync(
        address,
        Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)


class Logind:
    """python3-dbusmock's logind on a bus of its own, which the program takes for the system bus."""

    def __init__(self, desk):
        bus = desk.spawn(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                         log="system-bus", stdout=subprocess.PIPE)
        self.address = desktop._read_line(bus.stdout, desktop.DEFAULT_TIMEOUT, "the system bus address")
        desk.spawn(["/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"], log="logind",
                   env=dict(desk.env, DBUS_SYSTEM_BUS_ADDRESS=self.address))
        self.bus = bus_at(self.address)
        wait_until(self._up, "the mocked logind on the system bus")

    def _call(self, interface, method):
        return self.bus.call_sync("org.freedesktop.login1", "/org/freedesktop/login1", interface, method,
                                  None, None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]

    def _up(self):
        try:
            self.inhibitors()
            return True
        except GLib.Error:
            return False

    def inhibit_calls(self):
        """The arguments of every Inhibit call so far."""
        return [list(arguments) for _, method, arguments in self._call("org.freedesktop.DBus.Mock", "GetCalls")
                if method == "Inhibit"]

    def inhibitors(self):
        """The locks held now, as (what, who, why, mode); the mock drops one when its descriptor closes."""
        return [tuple(lock[:4]) for lock in self._call("org.freedesktop.login1.Manager", "ListInhibitors")]


class Portal:
    """The desktop portal's Inhibit on the session bus, mocked by python3-dbusmock, as a sandbox sees it."""

    NAME = "org.freedesktop.portal.Desktop"
    PATH = "/org/freedesktop/portal/desktop"
    REQUEST = "/org/freedesktop/portal/desktop/request/1_1/ostrevo"

    def __init__(self, desk):
        desk.spawn(["/usr/bin/python3", "-m", "dbusmock", "--session", self.NAME, self.PATH,
                    "org.freedesktop.portal.Inhibit"], log="portal")
        self.bus = bus_at(desk.env["DBUS_SESSION_BUS_ADDRESS"])
        wait_until(self._up, "the mocked portal on the session bus")
        self._mock(self.PATH, "AddMethod", GLib.Variant(
            "(sssss)", ("org.freedesktop.portal.Inhibit", "Inhibit", "sua{sv}", "o",
                        f"ret = dbus.ObjectPath('{self.REQUEST}')")))
        self._mock(self.PATH, "AddObject", GLib.Variant(
            "(ssa{sv}a(ssss))", (self.REQUEST, "org.freedesktop.portal.Request", {},
                                 [("Close", "", "", "")])))

    def _mock(self, path, method, arguments=None):
        return self.bus.call_sync(self.NAME, path, "org.freedesktop.DBus.Mock", method, arguments, None,
                                  Gio.DBusCallFlags.NONE, 5000, None).unpack()

    def _up(self):
        try:
            self._mock(self.PATH, "GetCalls")
            return True
        except GLib.Error:
            return False

    def calls(self, path, method):
        """The arguments of every call of method on the object at path so far."""
        return [list(arguments) for _, name, arguments in self._mock(path, "GetCalls")[0] if name == method]


class LauncherWatch:
    """Collects the launcher-entry signals on the session bus as (app_uri, properties)."""

    def __init__(self, address):
        self.bus = bus_at(address)
        self.heard = []
        self.subscription = self.bus.signal_subscribe(
            None, "com.canonical.Unity.LauncherEntry", "Update", None, None, Gio.DBusSignalFlags.NONE,
            self._heard)

    def _heard(self, _bus, _sender, _path, _interface, _signal, parameters):
        self.heard.append(tuple(parameters.unpack()))

    def signals(self):
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return list(self.heard)


class SilentBus:
    """A socket that takes connections into its backlog and never answers, as a hung bus daemon does."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.bind(path)
        self.socket.listen(64)
        self.address = f"unix:path={path}"

    def was_asked(self):
        """Whether a connection waits in the backlog, taken now."""
        self.socket.settimeout(0)
        try:
            self.socket.accept()[0].close()
            return True
        except BlockingIOError:
            return False

    def close(self):
        self.socket.close()


class StuckBus:
    """tests/stuckbus.py: a bus that answers the handshake's first line, or the whole handshake, and
    then never answers again, as a stuck bus daemon does."""

    def __init__(self, desk, name, answers):
        process = desk.spawn([sys.executable, STUCK_BUS, f"{desk.root}/{name}", answers], log=name,
                             stdout=subprocess.PIPE)
        self.lines = desktop.LineReader(process.stdout)
        self.address = self.lines.expect("listening ").split()[1]

    def wait_until_asked(self):
        self.lines.expect("connected")


class BlockedReport:
    """A FIFO for the report whose reader reads nothing until told to: a run over BLOCKING_FILES missing
    files then lasts until drain()."""

    def __init__(self, path):
        os.mkfifo(path)
        self.path = path
        self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        fcntl.fcntl(self.reader, fcntl.F_SETPIPE_SZ, PIPE_SIZE)
        self.read = b""
        self.thread = None
        # When the run that writes it was started.
        self.clicked = None

    def drain(self):
        """Reads the report from now on, in the background, until the program closes the FIFO."""
        def read_all():
            os.set_blocking(self.reader, True)
            while chunk := os.read(self.reader, 65536):
                self.read += chunk
        self.thread = threading.Thread(target=read_all, daemon=True)
        self.thread.start()

    def close(self):
        if self.thread:
            self.thread.join(timeout=desktop.DEFAULT_TIMEOUT)
        if self.reader is not None:
            os.close(self.reader)
            self.reader = None


class DesktopScenarios(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.desktop = self.enterContext(desktop.Desktop(drag_source=TOOLS.drag_source))
        self.addCleanup(self.show_logs)
        self.home = self.desktop.home
        self.documents = os.path.join(self.home, "Documents")
        os.makedirs(self.documents)

    def show_logs(self):
        for name in sorted(os.listdir(self.desktop.logs)):
            with open(os.path.join(self.desktop.logs, name), errors="replace") as log:
                text = log.read()
            if text.strip():
                print(f"--- {name}\n{text}", file=sys.stderr)

    def start(self, **environment):
        """Starts the program with environment on top of the desktop's; None removes a variable."""
        saved = dict(self.desktop.env)
        try:
            for name, value in environment.items():
                if value is None:
                    self.desktop.env.pop(name, None)
                else:
                    self.desktop.env[name] = value
            return Ostrevo(self.desktop, TOOLS.program, TOOLS.close_window)
        finally:
            self.desktop.env.clear()
            self.desktop.env.update(saved)

    def activate_after_the_progress_dialog(self, other):
        """Makes other the active window once the window manager has mapped the progress dialog, which
        takes the focus as it is mapped: on a busy machine that can come after the accessibility bus has
        shown the dialog, and after an activation made meanwhile."""
        wait_until(lambda: len(self.windows_named("Ostrevo")) >= 2, "the progress dialog on the screen")

        def activated():
            self.desktop.xdotool("windowactivate", "--sync", other)
            return self.desktop.xdotool("getactivewindow").strip() == other

        wait_until(activated, "the other window to be the active one")

    def windows_named(self, name):
        """The visible X windows titled name; xdotool fails when there is none yet."""
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"], env=self.desktop.env,
                              capture_output=True, text=True, timeout=20, check=False).stdout.split()

    def expect_clean_exit(self, ostrevo):
        self.assertEqual(ostrevo.close(), 0, "exit status after closing the window")
        self.check_log(ostrevo)

    def expect_prompt_clean_exit(self, ostrevo, window):
        """Closes the X window window of the program as a window manager does; the process must end
        soon, and cleanly."""
        ostrevo.ask_to_close(window)
        try:
            status = ostrevo.process.wait(timeout=EXIT_DEADLINE)
        except subprocess.TimeoutExpired:
            self.fail(f"the program still runs {EXIT_DEADLINE:g} s after its window was closed")
        self.assertEqual(status, 0, "exit status after closing the window")
        self.check_log(ostrevo)

    def check_log(self, ostrevo):
        self.assertNotIn("runtime error", ostrevo.log())
        self.assertNotIn("Sanitizer", ostrevo.log())

    def add_files(self, ostrevo, paths):
        listed = ostrevo.rows()
        status, _, _ = ostrevo.drop(*map(file_url, paths))
        self.assertEqual(status, "status accept")
        ostrevo.wait_for_rows(listed + [path for path in paths if path not in listed])

    def long_run(self, ostrevo):
        """Starts a run over one large file on slow media; returns its progress dialog once it is up."""
        if not hasattr(self, "medium"):
            self.medium = self.enterContext(
                SlowMedium(TOOLS.slowfs, os.path.join(self.desktop.root, "medium"), LONG_RUN_RATE))
        self.large = sparse_file(f"{self.medium.source}/Videos/recording.mkv", LONG_RUN_SIZE)
        self.add_files(ostrevo, [f"{self.medium.mounted}/Videos/recording.mkv"])
        ostrevo.click("Hash and Save")
        return ostrevo.wait_for_progress()

    def blocked_run(self, ostrevo):
        """Starts a run whose report goes to a FIFO that is not read yet; returns the FIFO."""
        # Long names, so that few lines fill the pipe.
        missing = [f"{self.home}/gone/{'m' * 200}-{n}" for n in range(BLOCKING_FILES)]
        self.add_files(ostrevo, missing)
        report = BlockedReport(f"{self.documents}/report.fifo")
        self.addCleanup(report.close)
        ostrevo.type_output_path(report.path)
        ostrevo.click("Hash and Save")
        report.clicked = time.monotonic()
        return report

    def cancel(self, ostrevo, progress):
        ostrevo.click("Cancel", progress.dialog)
        ostrevo.wait_gone("dialog", "Ostrevo")

    def short_run(self, ostrevo):
        """A run that ends before its dialog would show; the large file of a long run is made small."""
        if hasattr(self, "large"):
            os.truncate(self.large, 4096)
        small = write_file(f"{self.home}/small.txt", b"small\n")
        self.add_files(ostrevo, [small])
        output = f"{folder_in_memory(self)}/output-hash.txt"
        ostrevo.type_output_path(output)
        ostrevo.click("Hash and Save")
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{output}")

    # The lock that keeps the machine awake ------------------------------------------------------

    def test_long_run_holds_one_sleep_lock_until_cancelled(self):
        logind = Logind(self.desktop)
        ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=logind.address)
        progress = self.long_run(ostrevo)
        wait_until(logind.inhibitors, "the program to take a lock")
        self.assertEqual(logind.inhibit_calls(), [INHIBIT_ARGUMENTS])
        self.assertEqual(logind.inhibitors(), [tuple(INHIBIT_ARGUMENTS)])
        progress.wait_past(progress.value()[0])
        self.assertEqual(logind.inhibit_calls(), [INHIBIT_ARGUMENTS], "the lock is taken once a run")

        self.cancel(ostrevo, progress)
        wait_until(lambda: logind.inhibitors() == [], "the lock to be released")
        self.assertEqual(len(logind.inhibit_calls()), 1)
        self.expect_clean_exit(ostrevo)

    def test_long_run_holds_one_sleep_lock_until_it_ends(self):
        logind = Logind(self.desktop)
        ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=logind.address)
        report = self.blocked_run(ostrevo)
        ostrevo.wait_for_progress()
        wait_until(logind.inhibitors, "the program to take a lock")
        self.assertEqual(logind.inhibitors(), [tuple(INHIBIT_ARGUMENTS)])

        report.drain()
        self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{report.path}")
        wait_until(lambda: logind.inhibitors() == [], "the lock to be released")
        self.assertEqual(logind.inhibit_calls(), [INHIBIT_ARGUMENTS])
        self.expect_clean_exit(ostrevo)

    def test_long_run_without_logind_holds_the_portal_lock(self):
        portal = Portal(self.desktop)
        ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={self.desktop.root}/no-such-bus")
        progress = self.long_run(ostrevo)
        wait_until(lambda: portal.calls(Portal.PATH, "Inhibit"), "the program to ask the portal for a lock")
        # Window unknown; flags for suspending and for going idle.
        self.assertEqual(portal.calls(Portal.PATH, "Inhibit"), [["", 4 | 8, {"reason": "Hashing files"}]])
        self.assertEqual(portal.calls(Portal.REQUEST, "Close"), [])

        self.cancel(ostrevo, progress)
        wait_until(lambda: portal.calls(Portal.REQUEST, "Close"), "the portal's lock to be released")
        self.assertEqual(len(portal.calls(Portal.PATH, "Inhibit")), 1)
        self.expect_clean_exit(ostrevo)

    def test_short_run_takes_no_lock(self):
        logind = Logind(self.desktop)
        ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=logind.address)
        self.short_run(ostrevo)
        self.expect_clean_exit(ostrevo)
        self.assertEqual(logind.inhibit_calls(), [])

    def test_missing_or_hung_system_bus_delays_nothing(self):
        # The session bus stays: Qt's accessibility bridge, which drives the test, is found through it.
        # Nothing on it grants a lock, so neither bus gives one.
        silent = SilentBus(f"{self.desktop.root}/silent-system-bus")
        self.addCleanup(silent.close)
        buses = {
            "missing": f"unix:path={self.desktop.root}/no-such-bus",
            "hung": silent.address,
        }
        for name, address in buses.items():
            with self.subTest(system_bus=name):
                ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=address)
                progress = self.long_run(ostrevo)
                self.assertEqual(progress.label(), "Hashing file 1 of 1")
                started = progress.value()[0]
                progress.wait_past(started)
                self.assertLess(max(progress.answer_times), ANSWER_LIMIT, "seconds to answer while hashing")
                self.cancel(ostrevo, progress)
                self.short_run(ostrevo)
                self.expect_clean_exit(ostrevo)
        self.assertTrue(silent.was_asked(), "the hung bus was not tried")

    def test_stuck_system_bus_holds_up_neither_screen_reader_nor_exit(self):
        # The bus answers the handshake's first line, or all of it, and then nothing; the window is
        # closed while the run that asked it for a lock stops, and after the run.
        for answers in "first-line", "handshake":
            stuck = StuckBus(self.desktop, f"stuck-{answers}", answers)
            for close in "while stopping", "after":
                with self.subTest(answers=answers, close=close):
                    ostrevo = self.start(DBUS_SYSTEM_BUS_ADDRESS=stuck.address)
                    # Looked for before the run: while the progress dialog comes and goes, the search
                    # may miss the window.
                    window = ostrevo.window_id()
                    try:
                        progress = self.long_run(ostrevo)
                        stuck.wait_until_asked()
                        progress.wait_past(progress.value()[0])
                        self.assertEqual(progress.label(), "Hashing file 1 of 1")
                        self.assertLess(max(progress.answer_times), ANSWER_LIMIT,
                                        "seconds to answer while hashing")
                        if close == "after":
                            self.cancel(ostrevo, progress)
                        else:
                            ostrevo.wait_for_focus("push button", "Cancel", progress.dialog)
                            self.desktop.key("Escape")
                        self.expect_prompt_clean_exit(ostrevo, window)
                    finally:
                        desktop._end(ostrevo.process, grace=0)

    # The taskbar ---------------------------------------------------------------------------------

    def test_launcher_entry_follows_the_run(self):
        watch = LauncherWatch(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        ostrevo = self.start()
        progress = self.long_run(ostrevo)
        wait_until(lambda: len(watch.signals()) >= 3, "three launcher-entry updates")
        progress.wait_past(progress.value()[0])
        wait_until(lambda: len(watch.signals()) >= 6, "six launcher-entry updates")
        self.cancel(ostrevo, progress)
        wait_until(lambda: watch.signals()[-1][1].get("progress-visible") is False,
                   "the launcher entry to be cleared")

        heard = watch.signals()
        self.assertEqual({uri for uri, _ in heard}, {APP_URI})
        shown, cleared = heard[:-1], heard[-1][1]
        self.assertTrue(all(properties["progress-visible"] for _, properties in shown))
        fractions = [properties["progress"] for _, properties in shown]
        self.assertEqual(fractions, sorted(fractions), "the fractions only grow")
        self.assertGreater(fractions[-1], fractions[0])
        self.assertTrue(0 <= fractions[0] and fractions[-1] <= 1, fractions)
        self.assertFalse(cleared["progress-visible"])
        self.expect_clean_exit(ostrevo)

    def test_progress_dialog_tells_amount_speed_and_time_left(self):
        ostrevo = self.start()
        progress = self.long_run(ostrevo)
        labels = find_all(progress.dialog, "label")
        self.assertEqual([text_of(label) for label in labels[:1]], ["Hashing file 1 of 1"])
        details = labels[1]
        # Decimal units without a desktop that counts in binary ones; the estimate once the speed has
        # settled.
        wait_until(lambda: " left" in text_of(details), "an estimate of the time left")
        amount, speed, left = text_of(details).split(", ")
        done, total = amount.split(" of ")
        self.assertEqual(total, "1.1 GB")
        self.assertRegex(done, r"^\d+(\.\d)? [kMG]B$")
        self.assertRegex(speed, r"^\d+(\.\d)? [kMG]B/s$")
        self.assertRegex(left, r"^(about .+|less than a minute|a few seconds) left$")
        self.cancel(ostrevo, progress)
        self.expect_clean_exit(ostrevo)

    # Attention -----------------------------------------------------------------------------------

    def test_run_ending_elsewhere_asks_for_attention_only_when_long(self):
        # A window manager turns the program's request into the window's state, and gives the focus
        # to another window when asked to.
        self.desktop.spawn(["openbox", "--sm-disable"], log="openbox")
        ostrevo = self.start()
        self.desktop.spawn(["xmessage", "-title", "Elsewhere", "another program's window"], log="xmessage")
        elsewhere = wait_until(lambda: self.windows_named("Elsewhere"), "the other window")[0]
        window = ostrevo.window_id()
        # The taskbar entry asks too, for desktops where a window cannot.
        taskbar = LauncherWatch(self.desktop.env["DBUS_SESSION_BUS_ADDRESS"])
        for seconds, asks in (SHORT_RUN_SECONDS, False), (LONG_RUN_SECONDS, True):
            with self.subTest(seconds=seconds):
                heard_before = len(taskbar.signals())
                # Every change of the state, also one that the closing box's activation undoes.
                spy = subprocess.Popen(["xprop", "-spy", "-id", window, "_NET_WM_STATE", "WM_HINTS"],
                                       env=self.desktop.env, stdout=subprocess.PIPE, text=True)
                report = self.blocked_run(ostrevo)
                ostrevo.wait_for_progress()
                self.activate_after_the_progress_dialog(elsewhere)
                time.sleep(max(0, seconds - (time.monotonic() - report.clicked)))
                report.drain()
                ostrevo.wait_for_top_level("alert", "Success")
                # Room for the state to reach the window manager and come back.
                time.sleep(ATTENTION_SETTLE)
                spy.terminate()
                seen = spy.communicate(timeout=20)[0]
                self.assertEqual("_NET_WM_STATE_DEMANDS_ATTENTION" in seen or "urgency" in seen.lower(), asks,
                                 seen)
                self.assertEqual(ostrevo.read_message("Success"), f"Hashes saved to:\n{report.path}")
                urgent = [properties["urgent"] for _, properties in taskbar.signals()[heard_before:]
                          if "urgent" in properties]
                self.assertEqual(urgent[:1], [True] if asks else [], taskbar.signals()[heard_before:])
                if asks:
                    # Once the program is active again, the request is taken back.
                    self.desktop.xdotool("windowactivate", "--sync", window)
                    wait_until(lambda: [properties.get("urgent") for _, properties in taskbar.signals()
                                        [heard_before:] if "urgent" in properties] == [True, False],
                               "the taskbar entry to stop asking for attention")
                    asking = next(properties for _, properties in taskbar.signals()[heard_before:]
                                  if properties.get("urgent"))
                    self.assertFalse(asking["progress-visible"], "the progress leaves the entry with it")
                report.close()
                os.unlink(report.path)
        self.expect_clean_exit(ostrevo)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    parser.add_argument("--program", required=True)
    parser.add_argument("--drag-source", required=True)
    parser.add_argument("--close-window", required=True)
    # Empty where slowfs could not be built.
    parser.add_argument("--slowfs", default="")
    run_scenario(parser, TOOLS, SCENARIO_TIMEOUT)


if __name__ == "__main__":
    main()
