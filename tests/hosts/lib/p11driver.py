"""An in-process PKCS#11 host (PyKCS11) that a test steers call by call.

Hosts like pkcs11-tool load the module once per run; some behaviour only
shows within one process (throttles, cooldowns, a failed set-up). This
program loads the module, reads one JSON request per line on standard
input and answers one JSON line each on standard output:

    {"op": "find", "template": [["CKA_CLASS", "CKO_CERTIFICATE"]]}
    -> {"rv": 0, "objects": [{"handle": 2, "class": "CKO_CERTIFICATE", "label": "cred-ec256", "id": "..."}]}

Every answer carries "rv", the PKCS#11 return code of the call (0 on
success). Tests use it through the Driver class:

    with Driver(env) as p11:
        p11.check("open")
        p11.check("login", pin="KELM_ALL_REGIONS")
        objects = p11.check("find")["objects"]
"""

import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"


class Driver:
    """One host process with the module loaded, for one ModuleEnv."""

    def __init__(self, env, load=True, extra_env=None):
        self.env = env
        self.stderr_path = os.path.join(env.tmp, "p11driver-%d.stderr" % id(self))
        self._stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([PYTHON, os.path.abspath(__file__), env.module],
                                     env=env.host_env(extra_env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, text=True, bufsize=1)
        self.pid = self.proc.pid
        if load:
            self.check("load")

    def call(self, op, timeout=None, **args):
        """Sends one request; returns the answer (a dict with "rv")."""
        request = dict(args)
        request["op"] = op
        try:
            self.proc.stdin.write(json.dumps(request) + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise AssertionError("host process ended before %r:\n%s" % (op, self.stderr()))
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait(timeout=30)
            raise AssertionError("host process ended (status %s) during %r:\n%s" % (
                self.proc.returncode, op, self.stderr()))
        return json.loads(line)

    def check(self, op, **args):
        """Like call, but fails unless the call answered CKR_OK."""
        out = self.call(op, **args)
        if out["rv"] != 0:
            raise AssertionError("%s %r answered 0x%x: %s" % (op, args, out["rv"], out.get("error", "")))
        return out

    def stderr(self):
        if not self._stderr.closed:
            self._stderr.flush()
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def log_text(self):
        """This process's own module log."""
        out = []
        for path in self.env.log_files():
            if path.endswith("-%d.log" % self.pid):
                with open(path, errors="replace") as f:
                    out.append(f.read())
        return "".join(out)

    def close(self):
        """Ends the process (the module is finalised on the way); returns its status."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write(json.dumps({"op": "quit"}) + "\n")
                self.proc.stdin.close()
            except (BrokenPipeError, ValueError):
                pass
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        if not self._stderr.closed:
            self._stderr.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, exc_type, *exc):
        status = self.close()
        # A host that dies on the way out (a sanitizer report, a crash in
        # C_Finalize) fails the test too.
        if exc_type is None and status != 0:
            raise AssertionError("host process ended with status %s:\n%s" % (status, self.stderr()))


# ---- the host side, run as a program -------------------------------------------------------


def _serve(module):
    import PyKCS11
    from PyKCS11 import LowLevel

    lib = PyKCS11.PyKCS11Lib()
    state = {"session": None}

    def attr(name):
        return getattr(PyKCS11, name) if isinstance(name, str) else name

    def template_of(pairs):
        out = []
        for name, value in pairs or []:
            a = attr(name)
            if isinstance(value, str) and value.startswith("CK"):
                value = attr(value)
            elif isinstance(value, str) and a in (PyKCS11.CKA_ID,):
                value = bytes.fromhex(value)
            out.append((a, value))
        return out

    def text(v):
        if isinstance(v, (list, tuple)):
            return bytes(v).decode("utf-8", "replace")
        return v

    def op_load(req):
        lib.load(module)
        return {}

    def op_initialize(req):
        return {"rv": lib.lib.C_Initialize()}

    def op_finalize(req):
        return {"rv": lib.lib.C_Finalize()}

    def op_open(req):
        slots = lib.getSlotList(tokenPresent=True)
        if not slots:
            return {"rv": -1, "error": "no slot with a token"}
        state["session"] = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        return {"slot": slots[0]}

    def op_close_session(req):
        state["session"].closeSession()
        state["session"] = None
        return {}

    def op_login(req):
        state["session"].login(req["pin"])
        return {}

    def op_logout(req):
        state["session"].logout()
        return {}

    def op_find(req):
        s = state["session"]
        objects = []
        for o in s.findObjects(template_of(req.get("template"))):
            cls, label, cid = s.getAttributeValue(o, [PyKCS11.CKA_CLASS, PyKCS11.CKA_LABEL, PyKCS11.CKA_ID])
            objects.append({"handle": o.value(), "class": PyKCS11.CKO[cls] if cls in PyKCS11.CKO else cls,
                            "label": text(label), "id": bytes(cid).hex() if cid is not None else None})
        return {"objects": objects}

    def op_sign(req):
        s = state["session"]
        keys = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                              (PyKCS11.CKA_ID, bytes.fromhex(req["id"]))])
        if not keys:
            return {"rv": -1, "error": "no private key with that id"}
        mechanism = PyKCS11.Mechanism(attr(req["mechanism"]), None)
        signature = s.sign(keys[0], bytes.fromhex(req["data"]), mechanism)
        return {"signature": bytes(signature).hex()}

    ops = {k[3:]: v for k, v in locals().items() if k.startswith("op_")}
    for line in sys.stdin:
        if not line.strip():
            continue
        req = json.loads(line)
        if req["op"] == "quit":
            break
        try:
            out = ops[req["op"]](req)
            out.setdefault("rv", 0)
        except PyKCS11.PyKCS11Error as e:
            out = {"rv": e.value, "error": str(e)}
        except Exception as e:  # a fault of the test itself, reported to it
            out = {"rv": -1, "error": "%s: %s" % (type(e).__name__, e)}
        sys.stdout.write(json.dumps(out) + "\n")
        sys.stdout.flush()
    del LowLevel


if __name__ == "__main__":
    _serve(sys.argv[1])
