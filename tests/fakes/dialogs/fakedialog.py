"""What the stand-in dialog programs share: the run recorder and the script.

ZORV_FAKE_DIALOG_LOG names a file that gets one JSON line per run:
    {"program", "pid", "args", "stdin", "env"}
("env" holds the variables beginning with ZORV_, and HOME, DISPLAY,
WAYLAND_DISPLAY, SSH_TTY, NO_UI, HEADLESS).

ZORV_FAKE_DIALOG_SCRIPT names a JSON file with canned answers by program:
    {"pinsheet": {"stderr": "...", "delay": 1.5, "stdout": "...", "exit": 0}}
A program with an entry writes "stderr", waits "delay" seconds, writes
"stdout" and ends with "exit" (each optional). Without an entry it behaves
as the real program does when nobody is at the screen.
"""

import json
import os
import sys
import time

RECORDED = ("HOME", "DISPLAY", "WAYLAND_DISPLAY", "SSH_TTY", "NO_UI", "HEADLESS")


def _text(raw):
    return raw.decode("utf-8", "backslashreplace")


def read_stdin():
    """All of standard input as text ("" when it is a terminal)."""
    if sys.stdin is None or os.isatty(0):
        return ""
    return _text(sys.stdin.buffer.read())


def record(program, stdin_text):
    path = os.environ.get("ZORV_FAKE_DIALOG_LOG")
    if not path:
        return
    env = {k: v for k, v in os.environ.items() if k.startswith("ZORV_") or k in RECORDED}
    entry = {"program": program, "pid": os.getpid(),
             "args": [_text(os.fsencode(a)) for a in sys.argv[1:]],
             "stdin": stdin_text, "env": env}
    # One write of one line: runs that overlap keep their lines whole.
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, (json.dumps(entry) + "\n").encode())
    finally:
        os.close(fd)


def scripted(program, mode=None):
    """The canned answer for a program: "<program>:<mode>" wins over "<program>"."""
    path = os.environ.get("ZORV_FAKE_DIALOG_SCRIPT")
    if not path or not os.path.exists(path):
        return None
    with open(path) as f:
        script = json.load(f)
    if mode is not None and program + ":" + mode in script:
        return script[program + ":" + mode]
    return script.get(program)


def play(entry):
    if entry.get("stderr"):
        sys.stderr.write(entry["stderr"])
        sys.stderr.flush()
    if entry.get("delay"):
        time.sleep(entry["delay"])
    sys.stdout.write(entry.get("stdout", ""))
    sys.stdout.flush()
    sys.exit(entry.get("exit", 0))
