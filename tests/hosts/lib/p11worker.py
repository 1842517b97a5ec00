#!/usr/bin/python3
"""A PKCS#11 host process for load, kill and fault runs.

    p11worker.py PLAN.json

It loads the module once and drives it from several threads. PyKCS11 keeps
Python's interpreter lock while it is inside the module, so its threads
never overlap inside a call; threads of the "ctypes" kind call the module's
exported entry points through ctypes, which lets go of that lock, so those
calls really run at the same time. Both kinds share the one loaded module.

The plan (JSON):
    {"module": path, "result": path,
     "steps": [op, ...],                     run first, in order, on the main thread
     "threads": [{"host": "pykcs11"|"ctypes", "ops": [op, ...]}, ...],
     "duration": seconds,                   the threads loop over their ops until then
     "expect": {"ids": [credential ids], "min_objects": n,
                "certs": {id: base64 DER}, "pubkeys": {id: PEM}}}

An op is one of
    {"op": "find"}                 empty template; "count": n wants exactly n
                                   objects, else at least "min_objects"
    {"op": "find_tmpl", "class": "cert"|"pub"|"priv", "id": ...}
                                   exactly one match
    {"op": "attrs"}                reads and checks the attributes of one
                                   found object
    {"op": "sign", "id": ..., "mech": "SHA256_RSA_PKCS"|"ECDSA_SHA256"}
                                   checks the signature with the platform's
                                   public key
    {"op": "login", "pin": ...}
    {"op": "sleep", "seconds": s}
    {"op": "gate"}                 prints "gate N" (N counts from 1) and waits
                                   until the file RESULT.gateN exists, so that
                                   a test can change the platform between steps
A step may add "expect_rv" (a CKR name): it passes when it fails with that
code.

Before each step the worker prints "step N OP" on standard output. The
result file gets {"counts": {op: n}, "failures": [...], "steps": [...],
"max_rss_kb": the process's peak resident size}.
"""

import base64
import ctypes
import json
import os
import random
import resource
import sys
import threading
import time
import traceback

import PyKCS11
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

CKA_CLASS = 0x0
CKA_LABEL = 0x3
CKA_VALUE = 0x11
CKA_ID = 0x102
CKA_KEY_TYPE = 0x100
CKA_MODULUS = 0x120
CKA_EC_POINT = 0x181
CKO_CERTIFICATE = 1
CKO_PUBLIC_KEY = 2
CKO_PRIVATE_KEY = 3
CLASSES = {"cert": CKO_CERTIFICATE, "pub": CKO_PUBLIC_KEY, "priv": CKO_PRIVATE_KEY}
MECHANISMS = {"SHA256_RSA_PKCS": 0x40, "ECDSA_SHA256": 0x1044}
CKF_SERIAL_SESSION = 0x4
CKF_RW_SESSION = 0x2
CKU_USER = 1
CKR_OK = 0
CKR_BUFFER_TOO_SMALL = 0x150
CKR_CRYPTOKI_ALREADY_INITIALIZED = 0x191
UNAVAILABLE = ctypes.c_ulong(-1).value


class P11Failure(Exception):
    def __init__(self, rv, where):
        super().__init__("%s: %s" % (where, rv_name(rv)))
        self.rv = rv


class CheckFailure(Exception):
    pass


def rv_name(rv):
    name = PyKCS11.CKR.get(rv)
    return name if isinstance(name, str) else "0x%x" % rv


# -- the two hosts ---------------------------------------------------------------

class CK_ATTRIBUTE(ctypes.Structure):
    _fields_ = [("type", ctypes.c_ulong), ("pValue", ctypes.c_void_p), ("ulValueLen", ctypes.c_ulong)]


class CK_MECHANISM(ctypes.Structure):
    _fields_ = [("mechanism", ctypes.c_ulong), ("pParameter", ctypes.c_void_p), ("ulParameterLen", ctypes.c_ulong)]


class CtypesHost:
    """One session over the module's exported C entry points."""

    lib = None

    @classmethod
    def load(cls, module):
        if cls.lib is None:
            cls.lib = ctypes.CDLL(module)
            for name in ("C_Initialize", "C_GetSlotList", "C_OpenSession", "C_CloseSession", "C_Login",
                         "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue",
                         "C_SignInit", "C_Sign"):
                getattr(cls.lib, name).restype = ctypes.c_ulong
            rv = cls.lib.C_Initialize(None)
            if rv not in (CKR_OK, CKR_CRYPTOKI_ALREADY_INITIALIZED):
                raise P11Failure(rv, "C_Initialize")
        return cls.lib

    def __init__(self, module):
        self.lib = self.load(module)
        count = ctypes.c_ulong(0)
        self.check(self.lib.C_GetSlotList(ctypes.c_ubyte(1), None, ctypes.byref(count)), "C_GetSlotList")
        slots = (ctypes.c_ulong * max(1, count.value))()
        self.check(self.lib.C_GetSlotList(ctypes.c_ubyte(1), slots, ctypes.byref(count)), "C_GetSlotList")
        self.session = ctypes.c_ulong(0)
        self.check(self.lib.C_OpenSession(ctypes.c_ulong(slots[0]), ctypes.c_ulong(CKF_SERIAL_SESSION | CKF_RW_SESSION),
                                          None, None, ctypes.byref(self.session)), "C_OpenSession")

    @staticmethod
    def check(rv, where):
        if rv != CKR_OK:
            raise P11Failure(rv, where)

    def close(self):
        self.lib.C_CloseSession(self.session)

    def login(self, pin):
        data = pin.encode()
        self.check(self.lib.C_Login(self.session, ctypes.c_ulong(CKU_USER), ctypes.c_char_p(data),
                                    ctypes.c_ulong(len(data))), "C_Login")

    def find(self, template):
        keep = []
        attrs = (CK_ATTRIBUTE * max(1, len(template)))()
        for i, (t, v) in enumerate(template):
            if isinstance(v, bool):
                raw = bytes([1 if v else 0])
            elif isinstance(v, int):
                raw = v.to_bytes(ctypes.sizeof(ctypes.c_ulong), sys.byteorder)
            else:
                raw = bytes(v)
            buf = ctypes.create_string_buffer(raw, len(raw))
            keep.append(buf)
            attrs[i].type, attrs[i].pValue, attrs[i].ulValueLen = t, ctypes.cast(buf, ctypes.c_void_p), len(raw)
        self.check(self.lib.C_FindObjectsInit(self.session, attrs if template else None,
                                              ctypes.c_ulong(len(template))), "C_FindObjectsInit")
        found = []
        chunk = (ctypes.c_ulong * 16)()
        n = ctypes.c_ulong(0)
        try:
            while True:
                self.check(self.lib.C_FindObjects(self.session, chunk, ctypes.c_ulong(16), ctypes.byref(n)),
                           "C_FindObjects")
                found.extend(chunk[i] for i in range(n.value))
                if n.value < 16:
                    break
        finally:
            rv = self.lib.C_FindObjectsFinal(self.session)
        self.check(rv, "C_FindObjectsFinal")
        return found

    def attrs(self, handle, types):
        attrs = (CK_ATTRIBUTE * len(types))()
        for i, t in enumerate(types):
            attrs[i].type, attrs[i].pValue, attrs[i].ulValueLen = t, None, 0
        self.check(self.lib.C_GetAttributeValue(self.session, ctypes.c_ulong(handle), attrs,
                                                ctypes.c_ulong(len(types))), "C_GetAttributeValue")
        bufs = []
        for i in range(len(types)):
            if attrs[i].ulValueLen == UNAVAILABLE:
                bufs.append(None)
                continue
            b = ctypes.create_string_buffer(max(1, attrs[i].ulValueLen))
            bufs.append(b)
            attrs[i].pValue = ctypes.cast(b, ctypes.c_void_p)
        self.check(self.lib.C_GetAttributeValue(self.session, ctypes.c_ulong(handle), attrs,
                                                ctypes.c_ulong(len(types))), "C_GetAttributeValue")
        return [None if b is None else b.raw[:attrs[i].ulValueLen] for i, b in enumerate(bufs)]

    def sign(self, handle, mech, data):
        m = CK_MECHANISM(mech, None, 0)
        self.check(self.lib.C_SignInit(self.session, ctypes.byref(m), ctypes.c_ulong(handle)), "C_SignInit")
        n = ctypes.c_ulong(0)
        self.check(self.lib.C_Sign(self.session, data, ctypes.c_ulong(len(data)), None, ctypes.byref(n)), "C_Sign")
        out = ctypes.create_string_buffer(max(1, n.value))
        self.check(self.lib.C_Sign(self.session, data, ctypes.c_ulong(len(data)), out, ctypes.byref(n)), "C_Sign")
        return out.raw[:n.value]


class PyKCS11Host:
    """One PyKCS11 session."""

    lib = None
    lock = threading.Lock()

    def __init__(self, module):
        with PyKCS11Host.lock:
            if PyKCS11Host.lib is None:
                lib = PyKCS11.PyKCS11Lib()
                lib.load(module)
                PyKCS11Host.lib = lib
        lib = PyKCS11Host.lib
        self.session = self.call(lambda: lib.openSession(lib.getSlotList()[0],
                                                         PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION))

    @staticmethod
    def call(fn):
        try:
            return fn()
        except PyKCS11.PyKCS11Error as e:
            raise P11Failure(e.value, str(e)) from None

    def close(self):
        self.call(self.session.closeSession)

    def login(self, pin):
        self.call(lambda: self.session.login(pin))

    def find(self, template):
        return [h.value() for h in self.call(lambda: self.session.findObjects(template))]

    def attrs(self, handle, types):
        obj = PyKCS11.CK_OBJECT_HANDLE(self.session)
        obj.assign(handle)
        values = self.call(lambda: self.session.getAttributeValue(obj, types, allAsBinary=True))
        return [None if v is None else bytes(v) for v in values]

    def sign(self, handle, mech, data):
        obj = PyKCS11.CK_OBJECT_HANDLE(self.session)
        obj.assign(handle)
        return bytes(self.call(lambda: self.session.sign(obj, data, PyKCS11.Mechanism(mech, None))))


HOSTS = {"ctypes": CtypesHost, "pykcs11": PyKCS11Host}


# -- the operations ------------------------------------------------------------------

class Worker:
    def __init__(self, plan):
        self.plan = plan
        self.module = plan["module"]
        expect = plan.get("expect", {})
        self.ids = set(expect.get("ids", []))
        self.min_objects = expect.get("min_objects", 0)
        self.certs = {k: base64.b64decode(v) for k, v in expect.get("certs", {}).items()}
        self.pubkeys = {k: serialization.load_pem_public_key(v.encode()) for k, v in expect.get("pubkeys", {}).items()}
        self.lock = threading.Lock()
        self.counts = {}
        self.failures = []
        self.steps = []
        self.gates = 0
        self.started = time.monotonic()

    def count(self, op):
        with self.lock:
            self.counts[op] = self.counts.get(op, 0) + 1

    def fail(self, op, error):
        with self.lock:
            self.failures.append({"op": op, "error": error, "t": round(time.monotonic() - self.started, 3),
                                  "thread": threading.current_thread().name})

    def run_op(self, host, spec):
        op = spec["op"]
        if op == "find":
            found = host.find([])
            if "count" in spec and len(found) != spec["count"]:
                raise CheckFailure("found %d objects, want %d" % (len(found), spec["count"]))
            if "count" not in spec and len(found) < self.min_objects:
                raise CheckFailure("found %d objects, want at least %d" % (len(found), self.min_objects))
            return {"found": len(found)}
        if op == "find_tmpl":
            found = host.find([(CKA_CLASS, CLASSES[spec["class"]]), (CKA_ID, spec["id"].encode())])
            if len(found) != 1:
                raise CheckFailure("template for %s %s found %d objects" % (spec["class"], spec["id"], len(found)))
            return {"found": 1}
        if op == "attrs":
            found = host.find([])
            if not found:
                raise CheckFailure("no object to read")
            handle = random.choice(found)
            cls, cid, label = host.attrs(handle, [CKA_CLASS, CKA_ID, CKA_LABEL])
            if cid is None or cid != label:
                raise CheckFailure("object %d: CKA_ID %r differs from CKA_LABEL %r" % (handle, cid, label))
            if self.ids and cid.decode() not in self.ids:
                raise CheckFailure("object %d: unknown credential %r" % (handle, cid))
            klass = int.from_bytes(cls, sys.byteorder)
            if klass == CKO_CERTIFICATE and cid.decode() in self.certs:
                (value,) = host.attrs(handle, [CKA_VALUE])
                if value != self.certs[cid.decode()]:
                    raise CheckFailure("certificate %s differs from the platform's" % cid.decode())
            return {"handle": handle}
        if op == "sign":
            cid = spec["id"]
            keys = host.find([(CKA_CLASS, CKO_PRIVATE_KEY), (CKA_ID, cid.encode())])
            if len(keys) != 1:
                raise CheckFailure("private key %s: %d objects" % (cid, len(keys)))
            data = os.urandom(48)
            sig = host.sign(keys[0], MECHANISMS[spec["mech"]], data)
            self.verify(cid, spec["mech"], data, sig)
            return {"signature_len": len(sig)}
        if op == "login":
            host.login(spec["pin"])
            return {}
        if op == "sleep":
            time.sleep(spec["seconds"])
            return {}
        if op == "gate":
            self.gates += 1
            path = "%s.gate%d" % (self.plan["result"], self.gates)
            print("gate %d" % self.gates, flush=True)
            deadline = time.monotonic() + 120
            while not os.path.exists(path):
                if time.monotonic() > deadline:
                    raise CheckFailure("gate %d was never opened" % self.gates)
                time.sleep(0.01)
            return {}
        raise ValueError("unknown op %r" % op)

    def verify(self, cid, mech, data, sig):
        key = self.pubkeys.get(cid)
        if key is None:
            return
        try:
            if isinstance(key, rsa.RSAPublicKey):
                key.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
            else:
                half = len(sig) // 2
                der = encode_dss_signature(int.from_bytes(sig[:half], "big"), int.from_bytes(sig[half:], "big"))
                key.verify(der, data, ec.ECDSA(hashes.SHA256()))
        except Exception as e:
            raise CheckFailure("signature of %s does not verify: %r" % (cid, e)) from None

    def loop(self, spec, deadline):
        try:
            host = HOSTS[spec.get("host", "pykcs11")](self.module)
        except Exception as e:
            self.fail("open", repr(e))
            return
        ops = spec["ops"]
        i = random.randrange(len(ops))
        while time.monotonic() < deadline:
            op = ops[i % len(ops)]
            i += 1
            try:
                self.run_op(host, op)
                self.count(op["op"])
            except (P11Failure, CheckFailure) as e:
                self.fail(op["op"], str(e))
            except Exception:
                self.fail(op["op"], traceback.format_exc())
        try:
            host.close()
        except Exception as e:
            self.fail("close", repr(e))

    def run(self):
        steps = self.plan.get("steps", [])
        host = None
        if steps:
            host = HOSTS[self.plan.get("steps_host", "pykcs11")](self.module)
        for n, spec in enumerate(steps):
            print("step %d %s" % (n, spec["op"]), flush=True)
            t0 = time.monotonic()
            entry = {"op": spec["op"]}
            try:
                entry.update(self.run_op(host, spec))
                entry["rv"] = "CKR_OK"
            except P11Failure as e:
                entry["rv"] = rv_name(e.rv)
                entry["error"] = str(e)
            except CheckFailure as e:
                entry["rv"] = "CKR_OK"
                entry["error"] = str(e)
            entry["elapsed"] = round(time.monotonic() - t0, 3)
            want = spec.get("expect_rv", "CKR_OK")
            entry["passed"] = entry["rv"] == want and (want != "CKR_OK" or "error" not in entry)
            self.steps.append(entry)
            if not entry["passed"]:
                self.fail(spec["op"], entry.get("error") or "answered %s, want %s" % (entry["rv"], want))
        threads = []
        deadline = time.monotonic() + self.plan.get("duration", 0)
        for n, spec in enumerate(self.plan.get("threads", [])):
            t = threading.Thread(target=self.loop, args=(spec, deadline), name="t%d-%s" % (n, spec.get("host")))
            t.start()
            threads.append(t)
        print("threads started", flush=True)
        for t in threads:
            t.join()
        result = {"counts": self.counts, "failures": self.failures, "steps": self.steps, "pid": os.getpid(),
                  "max_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
        with open(self.plan["result"], "w") as f:
            json.dump(result, f)
        print("done", flush=True)


def main():
    with open(sys.argv[1]) as f:
        plan = json.load(f)
    Worker(plan).run()


if __name__ == "__main__":
    main()
