"""The program under test, seen from outside: its window over the accessibility bus, used through
pointer and keyboard events, and its process."""

import pathlib
import subprocess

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


class Ostrevo:
    def __init__(self, desk, program, close_window, args=()):
        self.desk = desk
        self.close_window = close_window
        # Qt joins the accessibility bus only when told to; no window manager or desktop runs here.
        env = dict(desk.env, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
        self.process = desk.spawn([program, *args], log="ostrevo", env=env)
        self.app = wait_until(self._application, "the program on the accessibility bus")
        self.window = wait_until(lambda: self._top_level("filler", "Ostrevo"), "the window 'Ostrevo'")
        wait_until(lambda: find(self.window, "push button", "Hash and Save"), "the window's controls")

    def _application(self):
        if self.process.poll() is not None:
            raise AssertionError(f"the program ended with {self.process.returncode} before its window "
                                 f"showed:\n{self.log()}")
        for application in children(desktop.Atspi.get_desktop(0)):
            if application.get_process_id() == self.process.pid:
                return application
        return None

    def _top_level(self, role, name):
        for top_level in children(self.app):
            if top_level.get_role_name() == role and top_level.get_name() == name:
                return top_level
        return None

    def log(self):
        return self.desk.log_text(self.process)

    # Controls ------------------------------------------------------------------------------------

    def control(self, role, name):
        found = find(self.window, role, name)
        if found is None:
            raise AssertionError(f"the window has no {role} '{name}'")
        return found

    def click(self, text):
        self.desk.click(self.control("push button", text))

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
        self.desk.click(field)
        self.desk.key("ctrl+a")
        self.desk.type_text(path)
        wait_until(lambda: text_of(field) == path, f"the output field to read {path}")

    def set_include_filename(self, checked):
        box = self.control("check box", "Include filename")
        if desktop.is_checked(box) != checked:
            self.desk.click(box)
        wait_until(lambda: desktop.is_checked(box) == checked, "the check box to change")

    def drop(self, *payload):
        """Drags payload from the drag source onto the list; returns the source's account of it."""
        return self.desk.drag(payload, desktop.centre(self.control("list", "Files to hash")))

    # Top-level windows of the program ------------------------------------------------------------

    def wait_for_top_level(self, role, name):
        return wait_until(lambda: self._top_level(role, name), f"a {role} '{name}'")

    def wait_gone(self, role, name):
        wait_until(lambda: self._top_level(role, name) is None, f"the {role} '{name}' to close")

    def read_message(self, title):
        """Waits for the message box titled title, returns its text and presses its OK button."""
        box = self.wait_for_top_level("alert", title)
        texts = [text_of(label) for label in find_all(box, "label")]
        text = "\n".join(t for t in texts if t)
        ok = find(box, "push button", "OK")
        if ok is None:
            raise AssertionError(f"the message box '{title}' has no OK button")
        self.desk.click(ok)
        self.wait_gone("alert", title)
        return text

    def choose_in_file_dialog(self, caption, name):
        """Types name into "File name:" of the open Qt file dialog and accepts it."""
        dialog = self.wait_for_top_level("dialog", caption)
        field = wait_until(lambda: find(dialog, "text", "File name:"), "the dialog's 'File name:' field")
        self.desk.click(field)
        self.desk.type_text(name)
        wait_until(lambda: text_of(field) == name, f"'File name:' to read {name}")
        self.desk.key("Return")
        self.wait_gone("dialog", caption)

    # The X window and the process ----------------------------------------------------------------

    def window_id(self):
        ids = self.desk.xdotool(
            "search", "--all", "--onlyvisible", "--pid", str(self.process.pid), "--name", "^Ostrevo$"
        ).split()
        if len(ids) != 1:
            raise AssertionError(f"expected one visible X window named Ostrevo, found {ids}")
        return ids[0]

    def xprop(self, *args):
        return subprocess.run(
            ["xprop", "-id", self.window_id(), *args],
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

    def close(self):
        """Closes the window as a window manager does and returns the exit status of the process."""
        subprocess.run([self.close_window, self.window_id()], env=self.desk.env, timeout=20, check=True)
        try:
            return self.process.wait(timeout=desktop.DEFAULT_TIMEOUT)
        except subprocess.TimeoutExpired:
            raise AssertionError("the program did not end after its window was closed") from None
