"""A private Wayland desktop for end-to-end tests: Debian's weston with its headless backend, with the
same session and accessibility buses as the X desktop of tests/e2e, and the program on it.

Headless weston offers no input seat: nothing can be clicked, typed or dragged. Controls are used
through the accessibility bus instead, by the actions a screen reader offers ("Press" on a button) and
by setting a field's text. Scenarios that need a pointer or a keyboard (drags, Tab order, Escape) stay
with the X desktop of tests/e2e.
"""

import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))

import desktop  # noqa: E402
from desktop import find, find_all, text_of, wait_until  # noqa: E402
from ostrevowindow import Ostrevo  # noqa: E402

# What CTest takes as a skipped test: only when weston itself cannot start here.
SKIP = 77
SOCKET = "wayland-ostrevo"


class CompositorUnavailable(Exception):
    """Weston is missing or ends before it listens: there is no Wayland desktop to test on."""


class WaylandDesktop(desktop.Desktop):
    """Weston on no real output, its own runtime folder and buses, and the processes started on it."""

    def start(self):
        self._start_compositor()
        self._start_buses()
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        for name in ("AT_SPI_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY"):
            os.environ.pop(name, None)
        from gi.repository import Atspi

        desktop.Atspi = Atspi
        Atspi.init()
        # Calls wait for a program that is busy hashing; wait_until retries after this.
        Atspi.set_timeout(5000, 20000)

    def _start_compositor(self, attempts=3):
        if shutil.which("weston") is None:
            raise CompositorUnavailable("weston is not installed")
        socket = os.path.join(self.runtime_dir, SOCKET)
        for _ in range(attempts):
            # No idle time: the shell would lock the screen after five minutes of no input.
            compositor = self.spawn(
                ["weston", "--backend=headless-backend.so", f"--socket={SOCKET}", "--idle-time=0",
                 "--no-config"],
                log="weston",
            )
            deadline = time.monotonic() + desktop.DEFAULT_TIMEOUT
            while compositor.poll() is None and not os.path.exists(socket) and time.monotonic() < deadline:
                time.sleep(0.05)
            if compositor.poll() is None and os.path.exists(socket):
                self.env["WAYLAND_DISPLAY"] = SOCKET
                return
            desktop._end(compositor)
            self.processes.remove(compositor)
            if os.path.exists(socket):
                os.remove(socket)
        raise CompositorUnavailable(f"weston did not start in {attempts} attempts:\n"
                                    + self.log_text(compositor))


def check_compositor():
    """Raises CompositorUnavailable unless weston starts here. Only the compositor is started, so
    that the accessibility library meets no bus before the scenario's own."""
    probe = WaylandDesktop()
    try:
        probe._start_compositor()
    finally:
        probe.stop()


# Controls through the accessibility bus -------------------------------------------------------

def act(accessible, action):
    """Does the named action of accessible ("Press" for a button), as a screen reader does."""
    names = [desktop.Atspi.Action.get_action_name(accessible, index)
             for index in range(desktop.Atspi.Action.get_n_actions(accessible))]
    lowered = [name.lower() for name in names]
    if action.lower() not in lowered:
        raise AssertionError(f"{accessible.get_role_name()} '{accessible.get_name()}' offers {names}, "
                             f"not {action}")
    desktop.Atspi.Action.do_action(accessible, lowered.index(action.lower()))


def set_text(field, text):
    """Puts text into a text field, as a screen reader's editing commands do."""
    desktop.Atspi.EditableText.set_text_contents(field, text)
    wait_until(lambda: text_of(field) == text, f"the field to read {text}")


class WaylandOstrevo(Ostrevo):
    """The program under test on the Wayland desktop: Qt's Wayland platform, and every control used
    through the accessibility bus rather than by pointer or keyboard."""

    def __init__(self, desk, program, args=(), extra_env=None):
        self.desk = desk
        self.close_window = None
        # Qt 6.4 crashes in QWaylandInputDevice::textInput() when a line edit paints in a dialog on a
        # compositor without a seat, unless its input method is one of its own.
        env = dict(desk.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="wayland",
                   QT_IM_MODULE="compose", **(extra_env or {}))
        env["ASAN_OPTIONS"] = ":".join(
            option for option in (env.get("ASAN_OPTIONS"), "detect_stack_use_after_return=1") if option
        )
        self.process = desk.spawn([program, *args], log="ostrevo", env=env)
        self.app = wait_until(self._application, "the program on the accessibility bus")
        self.window = wait_until(lambda: self._top_level("filler", "Ostrevo"), "the window 'Ostrevo'")
        wait_until(lambda: find(self.window, "push button", "Hash and Save"), "the window's controls")

    def click(self, text, top_level=None):
        """Presses the push button labelled text in top_level (the window by default)."""
        act(self.control("push button", text, top_level), "Press")

    def read_message(self, title, by_keyboard=False):
        """Waits for the message box titled title, returns its text and presses its OK button."""
        if by_keyboard:
            raise AssertionError("there is no keyboard on this desktop")
        box = self.wait_for_top_level("alert", title)
        text = "\n".join(t for t in (text_of(label) for label in find_all(box, "label")) if t)
        ok = find(box, "push button", "OK")
        if ok is None:
            raise AssertionError(f"the message box '{title}' has no OK button")
        act(ok, "Press")
        self.wait_gone("alert", title)
        return text

    def choose_in_file_dialog(self, caption, name, accept="Open", by_keyboard=False):
        """Puts name into "File name:" of the open Qt file dialog and presses its accept button."""
        if by_keyboard:
            raise AssertionError("there is no keyboard on this desktop")
        dialog = self.wait_for_top_level("dialog", caption)
        field = wait_until(lambda: find(dialog, "text", "File name:"), "the dialog's 'File name:' field")
        desktop.Atspi.EditableText.set_text_contents(field, name)
        # Given a whole path at once, the dialog goes to its folder and keeps the last part.
        wait_until(lambda: text_of(field) in (name, os.path.basename(name)), f"'File name:' to read {name}")
        button = wait_until(lambda: find(dialog, "push button", accept), f"the dialog's '{accept}' button")
        wait_until(lambda: desktop.has_state(button, "ENABLED"), f"'{accept}' to be enabled")
        act(button, "Press")
        self.wait_gone("dialog", caption)

    def alive(self):
        """Whether the program still runs, with no sanitizer report in its log."""
        log = self.log()
        return self.process.poll() is None and "runtime error" not in log and "Sanitizer" not in log
