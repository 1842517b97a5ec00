"""The fake assistant service on its fixed port, for the token's tests."""

import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.normpath(os.path.join(HERE, "..", "fakes", "kelm", "fake_kelm.py"))
PORT = 8900


class FakeAssistant:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="ovra-fake-")
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", FAKE, "--state-dir", self.dir, "--port", str(PORT),
             "--parent-pid", str(os.getpid())], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("the fake assistant did not start (is port %d taken?)" % PORT)
        self.base = json.loads(line)["base_url"]
        self.keys = os.path.join(self.dir, "keys")

    def call(self, method, route, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + "/_fake/" + route, data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def options(self, **changes):
        return self.call("POST", "options", changes)

    def reset(self):
        from importlib import util
        found = util.spec_from_file_location("fake_kelm", FAKE)
        mod = util.module_from_spec(found)
        found.loader.exec_module(mod)
        self.call("POST", "options", mod.DEFAULT_OPTIONS)
        self.call("DELETE", "requests")

    def requests(self, path=None):
        entries = self.call("GET", "requests")["requests"]
        return [e for e in entries if path is None or e["path"] == path]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def run(args, env=None, timeout=120, input_bytes=None):
    return subprocess.run(args, env=env, timeout=timeout, capture_output=True, input=input_bytes)
