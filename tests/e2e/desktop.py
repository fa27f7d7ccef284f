"""A private X desktop for end-to-end tests, and the means to drive a program in it from outside.

Each Desktop has its own X server (Xvfb), session bus and accessibility bus, so that tests can run in
parallel without seeing each other. Controls are found by their texts over the accessibility bus
(AT-SPI), and used by pointer and keyboard events sent through the X server's XTEST extension
(xdotool), as a person would use them. Every process a Desktop starts is stopped when it stops, also
when a test fails or the driver is killed.
"""

import ctypes
import os
import queue
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402

# Imported once the buses exist: the AT-SPI library binds to the session bus it finds first.
Atspi = None

# Marks every process of one desktop, including those the buses start on their own, so that they can
# be found and stopped even though they left our process tree.
SESSION_MARK = "OSTREVO_E2E_SESSION"

SCREEN = "1280x800x24"
DEFAULT_TIMEOUT = 30.0

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_driver():
    """Runs in each child before exec: a driver killed by the test runner takes its processes along."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_until(condition, what, timeout=DEFAULT_TIMEOUT, interval=0.05):
    """Polls condition until it returns a true value and returns that value.

    Errors from the accessibility bus count as "not yet": a window that is still being built, or a
    program busy in its GUI thread, answers late or not at all.
    """
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except GLib.Error as error:
            last_error = error
        if time.monotonic() > deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}{detail}")
        time.sleep(interval)


def _read_line(stream, timeout, what):
    ready, _, _ = select.select([stream], [], [], timeout)
    if not ready:
        raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
    line = stream.readline()
    if not line:
        raise AssertionError(f"{what}: the process closed its output")
    return line.decode().strip()


class LineReader:
    """Collects the output lines of a helper process, to wait for the one that tells what it did."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in stream:
            self.lines.put(raw.decode().rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix, timeout=DEFAULT_TIMEOUT):
        """Returns the next line that starts with prefix, skipping others."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            try:
                line = self.lines.get(timeout=max(remaining, 0))
            except queue.Empty:
                raise AssertionError(
                    f"timed out after {timeout:g} s waiting for '{prefix}'; seen {self.seen}"
                ) from None
            if line is None:
                raise AssertionError(f"output ended before '{prefix}'; seen {self.seen}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line


# Accessibility tree helpers --------------------------------------------------------------------

def children(accessible):
    found = []
    for index in range(accessible.get_child_count()):
        child = accessible.get_child_at_index(index)
        if child is not None:
            found.append(child)
    return found


def descendants(accessible):
    pending = children(accessible)
    while pending:
        node = pending.pop(0)
        yield node
        pending[0:0] = children(node)


def find_all(accessible, role, name=None):
    return [
        node
        for node in descendants(accessible)
        if node.get_role_name() == role and (name is None or node.get_name() == name)
    ]


def find(accessible, role, name=None):
    matches = find_all(accessible, role, name)
    return matches[0] if matches else None


def text_of(accessible):
    """The text a control shows: its text content where it has one, else its accessible name."""
    try:
        return Atspi.Text.get_text(accessible, 0, Atspi.Text.get_character_count(accessible))
    except (GLib.Error, TypeError, NotImplementedError):
        return accessible.get_name()


def has_state(accessible, state):
    """Whether accessible is in the state named state ("CHECKED", "FOCUSED", ...)."""
    return accessible.get_state_set().contains(getattr(Atspi.StateType, state))


def value_of(accessible):
    """(current, minimum, maximum) of a control with a value, such as a progress bar."""
    return (Atspi.Value.get_current_value(accessible), Atspi.Value.get_minimum_value(accessible),
            Atspi.Value.get_maximum_value(accessible))


def centre(accessible):
    extents = Atspi.Component.get_extents(accessible, Atspi.CoordType.SCREEN)
    if extents.width <= 0 or extents.height <= 0:
        raise AssertionError(f"{accessible.get_role_name()} '{accessible.get_name()}' is not on screen")
    return extents.x + extents.width // 2, extents.y + extents.height // 2


class ActivationWatch:
    """Hears of every window that becomes active, as a screen reader does, even of one that closes
    before it could be looked at. Heard (role, name) pairs pile up while windows() is called."""

    def __init__(self):
        self.heard = []
        self.listener = Atspi.EventListener.new(self._heard)
        self.listener.register("window:activate")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.listener.deregister("window:activate")

    def _heard(self, event):
        try:
            self.heard.append((event.source.get_role_name(), event.source.get_name()))
        except GLib.Error:
            self.heard.append(("window closed before it was asked", ""))

    def windows(self):
        """What has been heard so far: events are taken in only while this runs."""
        context = GLib.MainContext.default()
        while context.iteration(False):
            pass
        return list(self.heard)


class Desktop:
    """An X server with session and accessibility buses, and the processes started on it."""

    def __init__(self, drag_source=None, root=None):
        """root, a folder that must not exist yet, gives the files of the desktop fixed paths."""
        self.drag_source = drag_source
        self.mark = uuid.uuid4().hex
        if root:
            os.makedirs(root, mode=0o700)
            self.root = root
        else:
            self.root = tempfile.mkdtemp(prefix="ostrevo-e2e-")
        self.home = os.path.join(self.root, "home")
        self.runtime_dir = os.path.join(self.root, "runtime")
        self.logs = os.path.join(self.root, "logs")
        for folder in (self.home, self.runtime_dir, self.logs):
            os.makedirs(folder, mode=0o700)
        self.processes = []
        # Stops what is left should the driver itself be killed: the accessibility bus outlives its
        # launcher, and no process of ours is left to end it.
        self.guard = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--guard", self.mark, self.root],
            stdin=subprocess.PIPE, start_new_session=True,
        )
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime_dir,
            SESSION_MARK: self.mark,
        }
        # The sanitizers' settings reach the program under test; no desktop settings do, so that Qt
        # uses its own dialogs and style whatever desktop the tests are started from.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

    # Lifecycle ----------------------------------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._start_x_server()
        self._start_buses()
        global Atspi
        os.environ["DISPLAY"] = self.env["DISPLAY"]
        os.environ["XAUTHORITY"] = self.env["XAUTHORITY"]
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = self.env["DBUS_SESSION_BUS_ADDRESS"]
        os.environ.pop("AT_SPI_BUS_ADDRESS", None)
        from gi.repository import Atspi as atspi

        Atspi = atspi
        Atspi.init()
        # Calls wait for a program that is busy hashing; wait_until retries after this.
        Atspi.set_timeout(5000, 20000)

    def _start_x_server(self, attempts=10):
        # Servers starting and stopping side by side can report a display and then lose it to another
        # one, or end. Only a server that knows this desktop's cookie, and stays up, is taken.
        cookie = secrets.token_hex(16)
        server_auth = os.path.join(self.root, "server.xauth")
        # The server takes every cookie in its file, whatever display the entry names.
        self._xauth(server_auth, ":0", cookie)
        self.env["XAUTHORITY"] = os.path.join(self.root, "client.xauth")
        for _ in range(attempts):
            server, display = self._launch_x_server(server_auth)
            if display:
                if os.path.exists(self.env["XAUTHORITY"]):
                    os.remove(self.env["XAUTHORITY"])
                self._xauth(self.env["XAUTHORITY"], display, cookie)
                self.env["DISPLAY"] = display
                if wait_until(lambda: server.poll() is not None or self._x_server_answers(),
                              "the X server") and server.poll() is None:
                    return
            _end(server)
            self.processes.remove(server)
        raise AssertionError(f"no X server came up in {attempts} attempts")

    def _launch_x_server(self, server_auth):
        read_end, write_end = os.pipe()
        try:
            server = self.spawn(
                # Without -noreset the server resets whenever its last client leaves, and refuses
                # connections meanwhile.
                ["Xvfb", "-displayfd", str(write_end), "-auth", server_auth, "-screen", "0", SCREEN,
                 "-nolisten", "tcp", "-noreset"],
                log="xvfb",
                pass_fds=(write_end,),
            )
        finally:
            os.close(write_end)
        with os.fdopen(read_end, "rb") as display_number:
            try:
                return server, ":" + _read_line(display_number, DEFAULT_TIMEOUT, "Xvfb's display")
            except AssertionError:
                return server, None

    def _x_server_answers(self):
        return subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env, capture_output=True,
                              timeout=20, check=False).returncode == 0

    def _xauth(self, path, display, cookie):
        subprocess.run(["xauth", "-q", "-f", path, "add", display, "MIT-MAGIC-COOKIE-1", cookie],
                       env=self.env, capture_output=True, timeout=20, check=True)

    def _start_buses(self):
        bus = self.spawn(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
            log="dbus",
            stdout=subprocess.PIPE,
        )
        self.env["DBUS_SESSION_BUS_ADDRESS"] = _read_line(bus.stdout, DEFAULT_TIMEOUT, "the bus address")
        self.spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], log="at-spi")
        wait_until(self._accessibility_bus_up, "the accessibility bus")

    def _accessibility_bus_up(self):
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
             "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"],
            env=self.env, capture_output=True, text=True, timeout=10, check=False,
        )
        return "boolean true" in reply.stdout

    def accessibility_bus_address(self):
        """The address of the accessibility bus, as the session bus gives it to a screen reader."""
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"],
            env=self.env, capture_output=True, text=True, timeout=10, check=True,
        )
        return reply.stdout.strip()

    def spawn(self, args, log, env=None, **options):
        """Starts a process of this desktop, its standard error (and output, unless piped) to a log."""
        log_file = open(os.path.join(self.logs, log + ".log"), "ab")
        options.setdefault("stdout", log_file)
        process = subprocess.Popen(
            args,
            env=env or self.env,
            stdin=subprocess.DEVNULL,
            stderr=log_file,
            preexec_fn=_die_with_driver,
            **options,
        )
        log_file.close()
        process.log = os.path.join(self.logs, log + ".log")
        self.processes.append(process)
        return process

    def stop(self):
        for process in reversed(self.processes):
            _end(process)
        _stop_marked(self.mark, self.root)
        if self.guard.poll() is None:
            self.guard.stdin.close()
            self.guard.wait(timeout=DEFAULT_TIMEOUT)

    def log_text(self, process):
        with open(process.log, errors="replace") as log:
            return log.read()

    # Input --------------------------------------------------------------------------------------

    def xdotool(self, *args):
        return subprocess.run(
            ["xdotool", *args], env=self.env, capture_output=True, text=True, timeout=20, check=True
        ).stdout

    def click(self, accessible):
        x, y = centre(accessible)
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "5", "--", text)

    def key(self, *keys):
        self.xdotool("key", *keys)

    def drag(self, payload, to, holding=None):
        """Drags payload (arguments of the drag source) from the drag source to the point to, with
        the key holding (such as "shift") held down from the press to the release.

        Returns the drag source's lines for the target's first answer ("status ..."), for what
        exec() returned ("result ...") and, unless the drop was refused, for the end ("finished ...").
        """
        source = self.spawn([self.drag_source, *payload], log="dragsource", stdout=subprocess.PIPE)
        lines = LineReader(source.stdout)
        _, x, y = lines.expect("ready ").split()
        if holding:
            self.xdotool("keydown", holding)
        self.xdotool("mousemove", x, y, "mousedown", "1")
        lines.expect("exec started")
        # In steps, as a hand moves, and a little around the target once there.
        start_x, start_y = int(x), int(y)
        steps = []
        for step in range(1, 11):
            steps += ["mousemove", str(start_x + (to[0] - start_x) * step // 10),
                      str(start_y + (to[1] - start_y) * step // 10)]
        for dx, dy in ((3, 0), (3, 3), (0, 3), (0, 0)):
            steps += ["mousemove", str(to[0] + dx), str(to[1] + dy)]
        self.xdotool(*steps)
        # Released before the target has answered, the drop would be cancelled by the source.
        status = lines.expect("status ")
        self.xdotool("mouseup", "1")
        if holding:
            self.xdotool("keyup", holding)
        result = lines.expect("result ")
        finished = lines.expect("finished ") if result != "result ignore" else None
        exit_code = source.wait(timeout=DEFAULT_TIMEOUT)
        if exit_code != 0:
            raise AssertionError(f"the drag source ended with {exit_code}; its output: {lines.seen}")
        return status, result, finished


def _end(process, grace=10):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdout, process.stderr):
        if stream:
            stream.close()


def _stop_marked(mark, root):
    """Kills every process of the desktop marked mark and removes its folder root."""
    marker = f"{SESSION_MARK}={mark}".encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    os.kill(int(entry), signal.SIGKILL)
        except OSError:
            pass
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__" and sys.argv[1:2] == ["--guard"]:
    # The guard of one desktop: waits for its driver to close the pipe, or to die, then cleans up.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    sys.stdin.buffer.read()
    _stop_marked(sys.argv[2], sys.argv[3])
