#!/usr/bin/python3
"""A PKCS#11 host that runs several calls in one process, for tests.

    p11steps.py MODULE STEPS

STEPS is a JSON list; the host runs the steps in order in one session and
prints one JSON line: the list of their results.

    {"op": "login", "pin": "x"}                        -> {"rv"}
    {"op": "labels"}                                   -> {"rv", "labels": [...]} of every object
    {"op": "sign", "id": "cred-rsa-pss", "mechanism": "CKM_SHA256_RSA_PKCS",
     "data": HEX, "pss": [hashAlg, mgf, sLen]}         -> {"rv", "signature": HEX}
    {"op": "sign_sizes", "id", "mechanism", "data", "final": false, "pss"}
        -> {"rv", "calls": [{"rv", "len", "signature"}...]}: the size query,
           then a buffer one byte short, then a large one, then once more
           (C_Sign, or C_SignUpdate and C_SignFinal with "final")
    {"op": "sign_loop", "id", "mechanism", "data", "count": N}
        -> {"rv", "seconds": [...]} the time of each signature

rv is the PKCS#11 return value (0 for success). Steps after a failing
login still run; a step's failure never ends the host.
"""

import ctypes
import json
import sys
import time

import PyKCS11

CK_ULONG = ctypes.c_ulong


class CK_MECHANISM(ctypes.Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p), ("ulParameterLen", CK_ULONG)]


class CK_RSA_PKCS_PSS_PARAMS(ctypes.Structure):
    _fields_ = [("hashAlg", CK_ULONG), ("mgf", CK_ULONG), ("sLen", CK_ULONG)]


def mechanism_number(name):
    return name if isinstance(name, int) else PyKCS11.CKM[name]


class Host:
    def __init__(self, module):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        # The same loaded module: its C_ entries serve the raw calls that
        # PyKCS11 cannot make (a buffer of a chosen size).
        self.raw = ctypes.CDLL(module)
        self.raw.C_SignInit.argtypes = [CK_ULONG, ctypes.POINTER(CK_MECHANISM), CK_ULONG]
        self.raw.C_Sign.argtypes = [CK_ULONG, ctypes.c_char_p, CK_ULONG, ctypes.c_void_p, ctypes.POINTER(CK_ULONG)]
        self.raw.C_SignUpdate.argtypes = [CK_ULONG, ctypes.c_char_p, CK_ULONG]
        self.raw.C_SignFinal.argtypes = [CK_ULONG, ctypes.c_void_p, ctypes.POINTER(CK_ULONG)]
        for f in (self.raw.C_SignInit, self.raw.C_Sign, self.raw.C_SignUpdate, self.raw.C_SignFinal):
            f.restype = CK_ULONG
        slot = self.lib.getSlotList(tokenPresent=True)[0]
        self.session = self.lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    def key(self, cid):
        found = self.session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, cid.encode())])
        if not found:
            raise LookupError("no private key with CKA_ID %s" % cid)
        return found[0]

    def mechanism(self, step):
        number = mechanism_number(step["mechanism"])
        if step.get("pss"):
            return PyKCS11.RSA_PSS_Mechanism(number, *step["pss"])
        return PyKCS11.Mechanism(number, None)

    # -- steps --

    def login(self, step):
        self.session.login(step.get("pin", ""))
        return {}

    def labels(self, step):
        return {"labels": [self.session.getAttributeValue(h, [PyKCS11.CKA_LABEL])[0]
                           for h in self.session.findObjects([])]}

    def sign(self, step):
        sig = self.session.sign(self.key(step["id"]), bytes.fromhex(step["data"]), self.mechanism(step))
        return {"signature": bytes(sig).hex()}

    def sign_loop(self, step):
        key = self.key(step["id"])
        mech = self.mechanism(step)
        data = bytes.fromhex(step["data"])
        seconds = []
        for _ in range(step["count"]):
            start = time.perf_counter()
            self.session.sign(key, data, mech)
            seconds.append(time.perf_counter() - start)
        return {"seconds": seconds}

    def sign_sizes(self, step):
        key = self.key(step["id"]).value()
        h = self.session.session.value()
        mech = CK_MECHANISM(mechanism_number(step["mechanism"]), None, 0)
        params = None
        if step.get("pss"):
            params = CK_RSA_PKCS_PSS_PARAMS(*step["pss"])
            mech.pParameter = ctypes.cast(ctypes.pointer(params), ctypes.c_void_p)
            mech.ulParameterLen = ctypes.sizeof(params)
        rv = self.raw.C_SignInit(h, ctypes.byref(mech), key)
        if rv != 0:
            return {"rv": rv}
        data = bytes.fromhex(step["data"])
        final = step.get("final", False)
        if final:
            rv = self.raw.C_SignUpdate(h, data, len(data))
            if rv != 0:
                return {"rv": rv}

        def call(size):
            n = CK_ULONG(0 if size is None else size)
            buf = None if size is None else ctypes.create_string_buffer(size)
            if final:
                got = self.raw.C_SignFinal(h, buf, ctypes.byref(n))
            else:
                got = self.raw.C_Sign(h, data, len(data), buf, ctypes.byref(n))
            out = {"rv": got, "len": n.value}
            if buf is not None and got == 0:
                out["signature"] = buf.raw[:n.value].hex()
            return out

        calls = [call(None)]
        needed = calls[0]["len"]
        calls.append(call(max(needed - 1, 0)))
        calls.append(call(needed + 100))
        calls.append(call(needed + 100))
        return {"calls": calls}


def main():
    host = Host(sys.argv[1])
    results = []
    for step in json.loads(sys.argv[2]):
        try:
            out = getattr(host, step["op"])(step)
            out.setdefault("rv", 0)
        except PyKCS11.PyKCS11Error as e:
            out = {"rv": e.value}
        results.append(out)
    print(json.dumps(results), flush=True)


if __name__ == "__main__":
    main()
