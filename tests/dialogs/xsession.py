"""A private X display for tests of the real dialog windows.

    with XSession(artefacts_dir) as x:
        p = x.start([pinsheet, "input", "T", "300", "pin-only", "5", "true", "3", "true"])
        wid = x.wait_window("Authorise signature")
        x.type_into(wid, "1234\\n")

Xvfb picks a free display number itself (-displayfd); openbox gives the
windows their frames and close buttons. Everything started here is
stopped at the end.
"""

import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import threading
import time

ARTEFACTS = os.environ.get("ZORV_ARTEFACTS", "")
_LIBC = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # A test killed at its time limit takes its display server along.
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class XSession:
    def __init__(self, name="dialogs"):
        self.name = name
        self.procs = []
        self.display = None

    # -- lifecycle --

    def __enter__(self):
        # A display that goes away under us (another run ending its own
        # server of the same number) is tried again on a fresh one.
        for attempt in range(3):
            try:
                return self._start()
            except AssertionError:
                if attempt == 2:
                    raise
                self.procs = []
        return self

    def _start(self):
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x900x24", "-nolisten",
                                 "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                preexec_fn=_die_with_parent)
        os.close(write_fd)
        self.procs.append(xvfb)
        number = b""
        deadline = time.time() + 20
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_fd], [], [], max(0.1, deadline - time.time()))
            if not ready:
                raise RuntimeError("Xvfb did not report a display")
            chunk = os.read(read_fd, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended before it reported a display")
            number += chunk
        os.close(read_fd)
        self.display = ":" + number.decode().strip()
        self.env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
        self.env["DISPLAY"] = self.display
        self.env["GDK_BACKEND"] = "x11"
        self.env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        # A session bus of our own: without one GTK's accessibility bridge
        # autolaunches a bus that outlives the test, and waits for it.
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self._start_bus()
        import tempfile
        self.wm_log = tempfile.TemporaryFile()
        wm = subprocess.Popen(["openbox"], env=self.env, stdout=self.wm_log, stderr=subprocess.STDOUT,
                              preexec_fn=_die_with_parent)
        self.procs.append(wm)
        # openbox is ready when it owns the window-manager selection.
        try:
            self.wait(lambda: wm.poll() is not None or
                      "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(["xprop", "-root"], check=False), 20,
                      "openbox did not start")
            if wm.poll() is not None:
                raise AssertionError("openbox ended with %s" % wm.returncode)
        except (AssertionError, subprocess.TimeoutExpired) as e:
            # A display too loaded to answer xprop is given up like one
            # that went away: __enter__ tries a fresh one.
            self.wm_log.seek(0)
            self.__exit__(None, None, None)
            raise AssertionError("%s on %s: %s" % (e, self.display, self.wm_log.read().decode(errors="replace")))
        return self

    def _read_line(self, fd, what):
        data = b""
        deadline = time.time() + 20
        while not data.endswith(b"\n"):
            ready, _, _ = select.select([fd], [], [], max(0.1, deadline - time.time()))
            if not ready:
                raise AssertionError("%s reported nothing" % what)
            chunk = os.read(fd, 256)
            if not chunk:
                raise AssertionError("%s ended before it reported" % what)
            data += chunk
        os.close(fd)
        return data.decode().strip()

    def _start_bus(self):
        read_fd, write_fd = os.pipe()
        env = {k: v for k, v in self.env.items() if k not in ("LD_PRELOAD", "DBUS_SESSION_BUS_ADDRESS")}
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_fd],
                               pass_fds=(write_fd,), env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        os.close(write_fd)
        self.procs.append(bus)
        return self._read_line(read_fd, "dbus-daemon")

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    # -- helpers --

    def run(self, cmd, check=True, timeout=30):
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError("%s failed (%d): %s" % (cmd, p.returncode, p.stderr))
        return p.stdout

    @staticmethod
    def wait(predicate, timeout, what):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if predicate():
                return
            time.sleep(0.1)
        raise AssertionError(what)

    def start(self, cmd, stdin_text=None, extra_env=None):
        """A dialog program on this display; its standard error is collected
        (Program.stderr_text()) while it runs."""
        env = dict(self.env)
        env.update(extra_env or {})
        return Program(cmd, env, stdin_text)

    def window_ids(self, title):
        out = self.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(title)], check=False)
        return [int(w) for w in out.split()]

    def wait_window(self, title, timeout=30):
        ids = []

        def found():
            ids[:] = self.window_ids(title)
            return bool(ids)
        self.wait(found, timeout, "no window titled %r" % title)
        return ids[0]

    def geometry(self, wid):
        out = self.run(["xdotool", "getwindowgeometry", str(wid)])
        m = re.search(r"Geometry: (\d+)x(\d+)", out)
        return int(m.group(1)), int(m.group(2))

    def size_hints(self, wid):
        """(min, max) sizes from WM_NORMAL_HINTS."""
        out = self.run(["xprop", "-id", str(wid), "WM_NORMAL_HINTS"])
        lo = re.search(r"minimum size: (\d+) by (\d+)", out)
        hi = re.search(r"maximum size: (\d+) by (\d+)", out)
        return (tuple(map(int, lo.groups())) if lo else None, tuple(map(int, hi.groups())) if hi else None)

    def activate(self, wid):
        self.run(["xdotool", "windowactivate", "--sync", str(wid)])

    def type_text(self, wid, text):
        self.activate(wid)
        self.run(["xdotool", "type", "--delay", "40", text])

    def key(self, wid, *keys):
        self.activate(wid)
        self.run(["xdotool", "key"] + list(keys))

    def close_with_wm(self, title):
        """Closes the window as its close button does (WM_DELETE_WINDOW)."""
        self.run(["wmctrl", "-c", title])

    def screenshot(self, name):
        """The whole screen as a PNG under the artefacts folder; its path."""
        if not ARTEFACTS:
            return None
        os.makedirs(ARTEFACTS, exist_ok=True)
        path = os.path.join(ARTEFACTS, name + ".png")
        self.run(["import", "-window", "root", path])
        return path


class Program:
    def __init__(self, cmd, env, stdin_text):
        self.proc = subprocess.Popen(cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        self._err = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()
        if stdin_text is not None:
            self.proc.stdin.write(stdin_text.encode())
        self.proc.stdin.close()

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._lock:
                self._err.append(line.decode(errors="replace"))

    def stderr_text(self):
        with self._lock:
            return "".join(self._err)

    def wait_stderr(self, needle, timeout=30):
        XSession.wait(lambda: needle in self.stderr_text(), timeout,
                      "no %r on standard error; got:\n%s" % (needle, self.stderr_text()))

    def finish(self, timeout=30):
        """(exit status, standard output, standard error)."""
        out = self.proc.stdout.read()
        code = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._close()
        return code, out.decode(), self.stderr_text()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        self._close()

    def _close(self):
        for f in (self.proc.stdout, self.proc.stderr):
            if f and not f.closed:
                f.close()


def have_tools():
    return all(shutil.which(t) for t in ("Xvfb", "openbox", "xdotool", "xprop", "wmctrl", "import"))


# -- a desktop session for the module's real dialogs --

PIN_TITLE = "Authorise signature"
# What makes the module ask on the terminal rather than in a window.
NOT_DESKTOP = ("NO_UI", "HEADLESS", "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "WAYLAND_DISPLAY")


class XSessionPerClass:
    """Mixin for a test class: one private display for the whole class
    (cls.x), started after the other class fixtures, stopped before them."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.x = XSession().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.x.__exit__(None, None, None)
        super().tearDownClass()


def install_dialog(resources, name, program, stderr_log):
    """Resources/<name>: a two-line wrapper that runs the built program
    with its standard error appended to stderr_log. Standard output, the
    answer, goes to the module untouched."""
    wrapper = os.path.join(resources, name)
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nexec "%s" "$@" 2>>"%s"\n' % (program, stderr_log))
    os.chmod(wrapper, 0o755)


def quiet_launcher(tmp):
    """A bin directory whose xdg-open does nothing."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir)
    os.symlink(shutil.which("true"), os.path.join(bindir, "xdg-open"))
    return bindir


def as_desktop(env, x, bindir):
    """Turns the environment dict env into a desktop session on x's display
    and bus, with bindir first on the path; returns env."""
    for name in NOT_DESKTOP:
        env.pop(name, None)
    env.update({"DISPLAY": x.display, "GDK_BACKEND": "x11",
                "DBUS_SESSION_BUS_ADDRESS": x.env["DBUS_SESSION_BUS_ADDRESS"],
                "PATH": bindir + ":" + env.get("PATH", "/usr/bin:/bin")})
    return env


def pin_prompts(stderr_log):
    """How many pinsheet pages have asked for their token information: a
    window whose page is ready to be typed into."""
    if not os.path.exists(stderr_log):
        return 0
    with open(stderr_log, errors="replace") as f:
        return f.read().count("[pinsheet] /api/token-info")
