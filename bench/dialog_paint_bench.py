#!/usr/bin/python3
"""Time from start to a painted window of the three dialogs (pinsheet,
dropsheet, loginsheet) under Xvfb with openbox (tests/dialogs/xsession.py).

What "painted" means: the program's top-level window with the dialog's
title is viewable (mapped under the window manager) AND its pixels, read
from the X server with XGetImage, show the dialog's finished page. Each run
captures the window every few milliseconds from the moment it is viewable
until its pixels have stayed unchanged for a while; the last capture is the
finished page. The run is painted at the first capture that differs from
the finished page in less than 2 % of the page's drawn bytes (bytes that
differ from the page's background colour): a blank or half-drawn window
does not pass, a blinking caret does not hold it back. Also reported: the
time to the window being viewable and to its first capture with anything
drawn on it (more than one colour).

Cold and warm: each dialog runs in several X sessions (Xvfb, its own
session bus, openbox), several starts one after the other in each. Every
other session gets a fresh, empty HOME and XDG directories (WebKit's caches
and data); the sessions between reuse the previous session's. The first
start of a session is "cold" with a fresh profile and "new session" with a
used one; the following starts are "warm". The operating system's file
cache is warm in all of them (dropping it would slow the whole shared
machine).

Runs in its own network namespace when it can (tests/support/in-netns),
so that pinsheet's fixed page port is its own.

usage: bench/dialog_paint_bench.py [--build DIR] [--sessions S] [--runs-per-session R] [--dialogs a,b,c]
"""

import argparse
import ctypes
import ctypes.util
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "dialogs"))
from xsession import XSession, have_tools  # noqa: E402

IDENTITIES = json.dumps([{"env_key": "prod", "user_name": "alice", "display_name": "Production"},
                         {"env_key": "test", "user_name": "bob", "display_name": "Test"}])
ENVIRONMENTS = json.dumps({
    "prod": {"display_name": "Production", "api_host": "https://api.invalid", "auth_url": "http://127.0.0.1:9/auth",
             "token_url": "http://127.0.0.1:9/token", "client_id": "zorv-login",
             "redirect_uri": "http://127.0.0.1:8779/callback", "scope": "openid offline_access"}})

# name, program, arguments, standard input, window title
DIALOGS = {
    "pinsheet": ("pinsheet", ["input", "PIN", "300", "pin-only", "5", "true", "3", "true"], "",
                 "Authorise signature"),
    "dropsheet": ("dropsheet", [], IDENTITIES, "Unsync credential"),
    "loginsheet": ("loginsheet", [], ENVIRONMENTS, "Sync Credentials"),
}

SETTLE_S = 1.5      # unchanged this long: the page is finished
LIMIT_S = 30.0      # a run that paints nothing by then fails
PAINTED_SHARE = 0.02


# ---- the X server through Xlib -------------------------------------------

class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int)]


IS_VIEWABLE = 2
Z_PIXMAP = 2
ALL_PLANES = 0xFFFFFFFF

_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)


class Display:
    """A connection of our own to the test display: finds the window by its
    title and reads its pixels without starting a program per look."""

    def __init__(self, name):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
        x.XGetImage.restype = ctypes.POINTER(XImage)
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        # A window that goes away between two calls is an X error, which
        # Xlib's default handler answers by ending the process.
        self._handler = _ERROR_HANDLER(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self.dpy = x.XOpenDisplay(name.encode())
        if not self.dpy:
            raise SystemExit("cannot open display %s" % name)
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay(self.dpy)

    def _children(self, w):
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, w, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                 ctypes.byref(n)):
            return []
        out = [kids[i] for i in range(n.value)]
        if kids:
            self.x.XFree(kids)
        return out

    def _name(self, w):
        name = ctypes.c_char_p()
        if not self.x.XFetchName(self.dpy, w, ctypes.byref(name)) or not name.value:
            return None
        text = name.value.decode(errors="replace")
        self.x.XFree(name)
        return text

    def attributes(self, w):
        a = XWindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, w, ctypes.byref(a)):
            return None
        return a

    def viewable_window(self, title):
        """The viewable window titled title (top levels and their frames'
        children), or None."""
        stack = list(self._children(self.root))
        depth = {w: 1 for w in stack}
        while stack:
            w = stack.pop()
            if self._name(w) == title:
                a = self.attributes(w)
                if a is not None and a.map_state == IS_VIEWABLE:
                    return w
            if depth[w] < 2:
                for c in self._children(w):
                    depth[c] = depth[w] + 1
                    stack.append(c)
        return None

    def pixels(self, w):
        """The window's pixels as bytes (32 bits each), or None."""
        a = self.attributes(w)
        if a is None or a.map_state != IS_VIEWABLE:
            return None
        img = self.x.XGetImage(self.dpy, w, 0, 0, a.width, a.height, ALL_PLANES, Z_PIXMAP)
        if not img:
            return None
        i = img.contents
        data = ctypes.string_at(i.data, i.bytes_per_line * i.height)
        self.x.XDestroyImage(img)
        return _rgb_only(data)


_MASK = None


def _rgb_only(data):
    """The pixels without their unused fourth bytes, which may hold anything."""
    global _MASK
    n = len(data)
    if _MASK is None or _MASK[0] != n:
        _MASK = (n, int.from_bytes(b"\xff\xff\xff\x00" * (n // 4), "little"))
    return (int.from_bytes(data, "little") & _MASK[1]).to_bytes(n, "little")


def differing_bytes(a, b):
    if len(a) != len(b):
        return max(len(a), len(b))
    x = (int.from_bytes(a, "little") ^ int.from_bytes(b, "little")).to_bytes(len(a), "little")
    return len(x) - x.count(0)


def background(frame):
    """The most common pixel value (sampled)."""
    counts = {}
    for i in range(0, len(frame) - 3, 4 * 97):
        px = frame[i:i + 4]
        counts[px] = counts.get(px, 0) + 1
    return max(counts, key=counts.get)


def single_colour(frame):
    return frame == frame[:4] * (len(frame) // 4)


# ---- one run -------------------------------------------------------------

def one_run(x, display, build, name, profile):
    program, args, stdin_text, title = DIALOGS[name]
    env = {"HOME": profile, "XDG_CACHE_HOME": os.path.join(profile, ".cache"),
           "XDG_DATA_HOME": os.path.join(profile, ".local", "share"),
           "XDG_CONFIG_HOME": os.path.join(profile, ".config")}
    cmd = [os.path.join(build, "Resources", program)] + args
    t0 = time.monotonic()
    p = x.start(cmd, stdin_text=stdin_text, extra_env=env)
    try:
        wid = None
        while wid is None:
            if time.monotonic() - t0 > LIMIT_S or p.proc.poll() is not None:
                raise RuntimeError("%s: no window (%s)" % (name, p.stderr_text().strip()))
            wid = display.viewable_window(title)
            if wid is None:
                time.sleep(0.002)
        viewable = time.monotonic() - t0
        frames = []
        last_change = time.monotonic()
        while True:
            now = time.monotonic()
            frame = display.pixels(wid)
            if frame is None:
                raise RuntimeError("%s: the window went away" % name)
            if frames and differing_bytes(frame, frames[-1][1]) > 0.002 * len(frame):
                last_change = now
            frames.append((now - t0, frame))
            if now - last_change > SETTLE_S and any(not single_colour(f) for _, f in frames):
                break
            if now - t0 > LIMIT_S:
                raise RuntimeError("%s: the window did not settle" % name)
            time.sleep(0.003)
    finally:
        p.kill()
    final = frames[-1][1]
    bg = background(final)
    drawn = differing_bytes(bg * (len(final) // 4), final)
    first_drawn = next(t for t, f in frames if not single_colour(f))
    painted = next(t for t, f in frames if differing_bytes(f, final) <= PAINTED_SHARE * drawn)
    return {"viewable_ms": 1000 * viewable, "first_drawn_ms": 1000 * first_drawn, "painted_ms": 1000 * painted,
            "captures": len(frames), "drawn_share": drawn / len(final)}


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--sessions", type=int, default=6)
    ap.add_argument("--runs-per-session", type=int, default=4)
    ap.add_argument("--dialogs", default="pinsheet,dropsheet,loginsheet")
    ap.add_argument("--json", help="also write every run's figures here")
    a = ap.parse_args()
    if os.environ.get("ZORV_BENCH_NETNS") != "1":
        os.environ["ZORV_BENCH_NETNS"] = "1"
        os.execv("/bin/sh", ["/bin/sh", os.path.join(SOURCE, "tests", "support", "in-netns"), sys.executable]
                 + sys.argv)
    if not have_tools():
        raise SystemExit("needs Xvfb, openbox, xdotool, xprop, wmctrl and imagemagick")
    names = a.dialogs.split(",")
    kinds = ("cold", "new session", "warm")
    results = {n: {k: [] for k in kinds} for n in names}
    loads = [load_average()]
    profiles = {}
    try:
        for s in range(a.sessions):
            for name in names:
                fresh = s % 2 == 0
                if fresh:
                    if name in profiles:
                        shutil.rmtree(profiles[name], ignore_errors=True)
                    profiles[name] = tempfile.mkdtemp(prefix="paint-bench-")
                with XSession() as x:
                    display = Display(x.display)
                    try:
                        for r in range(a.runs_per_session):
                            run = one_run(x, display, a.build, name, profiles[name])
                            kind = "warm" if r > 0 else "cold" if fresh else "new session"
                            results[name][kind].append(run)
                    finally:
                        display.close()
                loads.append(load_average())
    finally:
        for p in profiles.values():
            shutil.rmtree(p, ignore_errors=True)
    print("load average (1 min) %.1f to %.1f during the run" % (min(loads), max(loads)))
    print("%-11s %-11s %4s %12s %14s %12s %20s" % ("dialog", "start", "runs", "viewable ms", "first drawn ms",
                                                  "painted ms", "painted range ms"))
    for name in names:
        for kind in kinds:
            runs = results[name][kind]
            if not runs:
                continue
            med = {k: statistics.median(r[k] for r in runs) for k in ("viewable_ms", "first_drawn_ms", "painted_ms")}
            lo, hi = min(r["painted_ms"] for r in runs), max(r["painted_ms"] for r in runs)
            print("%-11s %-11s %4d %12.0f %14.0f %12.0f %9.0f - %-9.0f" % (
                name, kind, len(runs), med["viewable_ms"], med["first_drawn_ms"], med["painted_ms"], lo, hi))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"load": loads, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
