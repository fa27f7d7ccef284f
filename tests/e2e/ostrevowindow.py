"""The program under test, seen from outside: its window over the accessibility bus, used through
pointer and keyboard events, and its process."""

import os
import pathlib
import subprocess
import time

import desktop
from desktop import children, find, find_all, text_of, wait_until


def file_url(path):
    """The URL a file manager puts in a drag: percent-encoded, with the file:// scheme."""
    return pathlib.Path(path).as_uri()


def _split_icon(values):
    """Splits the _NET_WM_ICON cardinals into (width, height, ARGB pixels) images."""
    images = []
    while values:
        if len(values) < 2:
            raise AssertionError("_NET_WM_ICON ends inside an image header")
        width, height = values[0], values[1]
        pixels = values[2:2 + width * height]
        if width <= 0 or height <= 0 or len(pixels) != width * height:
            raise AssertionError(f"_NET_WM_ICON holds a malformed {width}x{height} image")
        images.append((width, height, pixels))
        values = values[2 + width * height:]
    return images


class ProgressDialog:
    """The dialog that a long run shows over the window, with its label and its progress bar."""

    def __init__(self, dialog):
        self.dialog = dialog
        self.bar = find(dialog, "progress bar")
        if self.bar is None:
            raise AssertionError("the progress dialog has no progress bar")
        # Seconds each read of the bar took: only a GUI thread that is free can answer.
        self.answer_times = []

    def label(self):
        return text_of(find(self.dialog, "label"))

    def value(self):
        """(current, minimum, maximum) of the bar."""
        started = time.monotonic()
        value = desktop.value_of(self.bar)
        self.answer_times.append(time.monotonic() - started)
        return value

    def wait_past(self, percent):
        wait_until(lambda: self.value()[0] > percent, f"the progress bar to pass {percent}")


class Ostrevo:
    def __init__(self, desk, program, close_window, args=(), hash_button="Hash and Save"):
        """hash_button: the name of the window's last control, in the language the program runs in."""
        self.desk = desk
        self.close_window = close_window
        # Qt joins the accessibility bus only when told to; no window manager or desktop runs here.
        env = dict(desk.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        # The frames of functions that have returned stay unusable, so that AddressSanitizer catches a
        # reference kept to a local of one: otherwise the next call may lay its own local there.
        env["ASAN_OPTIONS"] = ":".join(
            option for option in (env.get("ASAN_OPTIONS"), "detect_stack_use_after_return=1") if option
        )
        self.process = desk.spawn([program, *args], log="ostrevo", env=env)
        self.app = wait_until(self._application, "the program on the accessibility bus")
        self.window = wait_until(lambda: self._top_level("filler", "Ostrevo"), "the window 'Ostrevo'")
        wait_until(lambda: find(self.window, "push button", hash_button), "the window's controls")

    def _application(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with {self.process.returncode} before its window "
                                 f"showed:\n{self.log()}")
        for application in children(desktop.Atspi.get_desktop(0)):
            if application.get_process_id() == self.process.pid:
                return application
        return None

    def _top_level(self, role, name):
        # A dialog that was hidden may stay among the program's top levels; only one on screen counts.
        for top_level in self.top_levels():
            if top_level.get_role_name() == role and top_level.get_name() == name:
                return top_level
        return None

    def top_levels(self):
        """The program's top-level windows that are on screen."""
        return [top_level for top_level in children(self.app) if desktop.has_state(top_level, "SHOWING")]

    def open_files(self):
        """The paths of the files the program has open."""
        folder = f"/proc/{self.process.pid}/fd"
        paths = []
        for descriptor in os.listdir(folder):
            try:
                paths.append(os.readlink(os.path.join(folder, descriptor)))
            except FileNotFoundError:
                pass
        return paths

    def log(self):
        return self.desk.log_text(self.process)

    # Controls ------------------------------------------------------------------------------------

    def control(self, role, name, top_level=None):
        """The control of top_level (the window by default) with the given role and name."""
        found = find(top_level or self.window, role, name)
        if found is None:
            raise AssertionError(f"{(top_level or self.window).get_name()} has no {role} '{name}'")
        return found

    def click(self, text, top_level=None):
        """Clicks the push button labelled text in top_level (the window by default)."""
        self.desk.click(self.control("push button", text, top_level))

    def rows(self):
        return [item.get_name() for item in children(self.control("list", "Files to hash"))]

    def wait_for_rows(self, expected):
        wait_until(lambda: self.rows() == expected, f"the list to show {expected}, not {self.rows()}")

    def output_field(self):
        fields = find_all(self.window, "text")
        if len(fields) != 1:
            raise AssertionError(f"expected one text field in the window, found {len(fields)}")
        return fields[0]

    def type_output_path(self, path):
        field = self.output_field()
        # The keyboard may be with another program's window: a drag source's window takes it as it
        # opens for a drop, and no window manager gives it back. On a busy machine the click may also
        # come while the window is still being laid out. The typing waits until the field has it.
        self.take_focus()

        def field_focused():
            if self.focused() == ("text", "Output file"):
                return True
            self.desk.click(field)
            return False

        wait_until(field_focused, "the focus on the output field")
        self.desk.key("ctrl+a")
        self.desk.type_text(path)
        wait_until(lambda: text_of(field) == path, f"the output field to read {path}")

    def set_include_filename(self, checked):
        box = self.control("check box", "Include filename")
        if desktop.has_state(box, "CHECKED") != checked:
            self.desk.click(box)
        wait_until(lambda: desktop.has_state(box, "CHECKED") == checked, "the check box to change")

    def take_focus(self):
        """Gives the window the keyboard, as a window manager does with a window that opens."""
        self.desk.xdotool("windowfocus", "--sync", self.window_id())

    def focused(self, top_level=None):
        """(role, name) of the control with the keyboard focus in top_level (the window by default)."""
        # A group whose control has the focus is called focused too: the innermost one counts.
        innermost = None
        pending = children(top_level or self.window)
        while pending:
            node = pending.pop(0)
            if desktop.has_state(node, "FOCUSED"):
                innermost = node.get_role_name(), node.get_name()
            # Qt calls a list's current row focused whether or not the list has the focus.
            if node.get_role_name() != "list":
                pending[0:0] = children(node)
        return innermost

    def wait_for_focus(self, role, name, top_level=None):
        wait_until(lambda: self.focused(top_level) == (role, name), f"the focus on the {role} '{name}'")

    def drop(self, *payload, holding=None):
        """Drags payload from the drag source onto the list; returns the source's account of it."""
        return self.desk.drag(payload, desktop.centre(self.control("list", "Files to hash")), holding)

    # Top-level windows of the program ------------------------------------------------------------

    def wait_for_top_level(self, role, name):
        return wait_until(lambda: self._top_level(role, name), f"a {role} '{name}'")

    def wait_gone(self, role, name):
        wait_until(lambda: self._top_level(role, name) is None, f"the {role} '{name}' to close")

    def wait_for_progress(self):
        return ProgressDialog(self.wait_for_top_level("dialog", "Ostrevo"))

    def read_message(self, title, by_keyboard=False):
        """Waits for the message box titled title, returns its text and presses its OK button."""
        box = self.wait_for_top_level("alert", title)
        texts = [text_of(label) for label in find_all(box, "label")]
        text = "\n".join(t for t in texts if t)
        ok = find(box, "push button", "OK")
        if ok is None:
            raise AssertionError(f"the message box '{title}' has no OK button")
        if by_keyboard:
            self.wait_for_focus("push button", "OK", box)
            self.desk.key("space")
        else:
            self.desk.click(ok)
        self.wait_gone("alert", title)
        return text

    def choose_in_file_dialog(self, caption, name, by_keyboard=False):
        """Types name into "File name:" of the open Qt file dialog and accepts it."""
        dialog = self.wait_for_top_level("dialog", caption)
        field = wait_until(lambda: find(dialog, "text", "File name:"), "the dialog's 'File name:' field")
        if by_keyboard:
            self.wait_for_focus("text", "File name:", dialog)
        else:
            self.desk.click(field)
        self.desk.type_text(name)
        wait_until(lambda: text_of(field) == name, f"'File name:' to read {name}")
        self.desk.key("Return")
        self.wait_gone("dialog", caption)

    # The X window and the process ----------------------------------------------------------------

    def window_id(self):
        return self._x_window(dialog=False)

    def progress_window_id(self):
        return self._x_window(dialog=True)

    def _x_window(self, dialog):
        kind = "dialog" if dialog else "window"
        found = []

        def one():
            # A search fails as a whole when a window goes while it looks, as a progress dialog does
            # once its run has stopped; it is then made again.
            search = subprocess.run(
                ["xdotool", "search", "--all", "--onlyvisible", "--pid", str(self.process.pid),
                 "--name", "^Ostrevo$"],
                env=self.desk.env, capture_output=True, text=True, timeout=20,
            )
            # The progress dialog bears the window's title too; Qt makes it transient for the window.
            found[:] = [window for window in search.stdout.split() if self._is_transient(window) == dialog]
            return found[0] if len(found) == 1 else None

        try:
            return wait_until(one, f"one visible X {kind} named Ostrevo")
        except AssertionError:
            raise AssertionError(f"expected one visible X {kind} named Ostrevo, found {found}") from None

    def _is_transient(self, window):
        """Whether the X window is transient for another; None when it has gone meanwhile, as a progress
        dialog does once its run has stopped."""
        found = subprocess.run(["xprop", "-id", window, "WM_TRANSIENT_FOR"], env=self.desk.env,
                               capture_output=True, text=True, timeout=20)
        if found.returncode != 0:
            return None
        return found.stdout.startswith("WM_TRANSIENT_FOR(")

    def xprop(self, *args, window=None):
        return subprocess.run(
            ["xprop", "-id", window or self.window_id(), *args],
            env=self.desk.env, capture_output=True, text=True, timeout=20, check=True,
        ).stdout

    def icon_images(self):
        """The images of the window's _NET_WM_ICON as (width, height, ARGB pixels); none if unset."""
        output = self.xprop("-notype", "-len", "100000000", "-f", "_NET_WM_ICON", "32c", " $0+\n",
                            "_NET_WM_ICON")
        name, _, values = output.partition(" ")
        # An unset property reads "_NET_WM_ICON:  not found."
        if name != "_NET_WM_ICON":
            return []
        return _split_icon([int(value) for value in values.replace(",", " ").split()])

    def ask_to_close(self, window):
        """Asks the X window window of the program to close, as a window manager does."""
        subprocess.run([self.close_window, window], env=self.desk.env, timeout=20, check=True)

    def close(self):
        """Closes the window as a window manager does and returns the exit status of the process."""
        self.ask_to_close(self.window_id())
        try:
            return self.process.wait(timeout=desktop.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its window was closed") from None
