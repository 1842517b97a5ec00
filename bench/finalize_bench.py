#!/usr/bin/python3
"""How long C_Finalize takes while a call to the local assistant hangs.

A PyKCS11 host (a fresh process per round) loads the module in key mode
against the fake platform, with the assistant's address pointing at a
loopback peer that accepts and never answers. Its first search starts the
background refresh of the proxy settings, whose request then hangs; once
the peer holds that connection the host times C_Finalize. The peer also
notes when the module closed the connection.

usage: bench/finalize_bench.py [--build DIR] [--rounds N]
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from sign_bench import PYTHON, module_env, start_fake  # noqa: E402


class SilentPeer:
    """Accepts, reads and never answers; records when each client hung up."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.closed_at = None
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            conn, _ = self.sock.accept()
            self.accepted.set()
            while conn.recv(4096):
                pass
            self.closed_at = time.monotonic()
            conn.close()


def host(module, marker):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[0])
    session.findObjects([])
    deadline = time.monotonic() + 30
    while not os.path.exists(marker):
        if time.monotonic() > deadline:
            raise SystemExit("the assistant's request never arrived")
        time.sleep(0.005)
    start = time.monotonic()
    lib.lib.C_Finalize()
    print("%.6f %.6f" % (start, time.monotonic()))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(os.path.dirname(HERE), "build", "default"))
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--host", nargs=2, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.host:
        host(*a.host)
        return
    module = os.path.join(a.build, "lib", "zorvkey.so")

    with tempfile.TemporaryDirectory(prefix="finalize-bench-") as tmp:
        proc, ctl = start_fake(os.path.join(tmp, "fake"))
        try:
            finalize_ms, close_ms = [], []
            for i in range(a.rounds):
                peer = SilentPeer()
                marker = os.path.join(tmp, "accepted-%d" % i)
                env = module_env(os.path.join(tmp, "run-%d" % i), ctl)
                env.update({"ZORV_USE_KELM_PROXY": "true", "KELM_HOST": "127.0.0.1", "KELM_PORT": str(peer.port)})
                child = subprocess.Popen([PYTHON, os.path.abspath(__file__), "--host", module, marker], env=env,
                                         stdout=subprocess.PIPE, text=True)
                if not peer.accepted.wait(30):
                    child.kill()
                    raise SystemExit("the module never called the assistant")
                open(marker, "w").close()
                out, _ = child.communicate(timeout=60)
                start, end = map(float, out.split())
                finalize_ms.append(1000 * (end - start))
                if peer.closed_at is not None:
                    close_ms.append(1000 * (peer.closed_at - start))
            print("C_Finalize ms: median %.1f, min %.1f, max %.1f (%d rounds)" % (
                statistics.median(finalize_ms), min(finalize_ms), max(finalize_ms), len(finalize_ms)))
            if close_ms:
                print("connection closed after ms: median %.1f, max %.1f" % (statistics.median(close_ms),
                                                                            max(close_ms)))
        finally:
            ctl.shutdown()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
