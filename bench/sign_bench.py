#!/usr/bin/python3
"""Signatures per second through the module against the fake platform on
loopback, beside the same platform calls made directly with libcurl.

Through the module: a PyKCS11 host in one process (tests/hosts/lib/p11steps.py)
signs COUNT times with an implicit credential whose activation is cached, so
every C_Sign costs the module's calls for details, extendTransaction and
signHash. Directly: bench/sign_direct_bench sends those three calls over
one kept-alive connection. The fake is bench/bench_fake.py (TCP_NODELAY),
over TLS.

usage: bench/sign_bench.py [--build DIR] [--count N] [--rounds R]
"""

import argparse
import base64
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "fakes", "platform"))
import fakectl  # noqa: E402

PYTHON = "/usr/bin/python3"
STEPS = os.path.join(SOURCE, "tests", "hosts", "lib", "p11steps.py")
DATA = b"benchmark document"

# name, credential, PKCS#11 mechanism, signAlgo, hashAlgo
KEYS = [
    ("RSA-2048 SHA256-RSA-PKCS", "cred-rsa-implicit", "CKM_SHA256_RSA_PKCS", "1.2.840.113549.1.1.11",
     "2.16.840.1.101.3.4.2.1"),
    ("P-256 ECDSA-SHA256", "cred-ec256", "CKM_ECDSA_SHA256", "1.2.840.10045.4.3.2", "2.16.840.1.101.3.4.2.1"),
]


def start_fake(state):
    os.makedirs(state, exist_ok=True)
    log = open(os.path.join(state, "stdout.log"), "ab")
    proc = subprocess.Popen([PYTHON, os.path.join(HERE, "bench_fake.py"), "--state-dir", state, "--tls",
                             "--parent-pid", str(os.getpid())], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    log.close()
    endpoint = os.path.join(state, "endpoint.json")
    deadline = time.time() + 60
    while not os.path.exists(endpoint):
        if proc.poll() is not None or time.time() > deadline:
            raise SystemExit("the fake did not start; see %s/stdout.log" % state)
        time.sleep(0.05)
    return proc, fakectl.FakeCtl(state)


def module_env(tmp, ctl):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_") and k != "LD_PRELOAD"}
    env.update({"HOME": os.path.join(tmp, "home"), "ZORV_HOME": os.path.join(tmp, "home", "zorv"),
                "ZORV_HOST": ctl.base_url, "ZORV_CA_FILE": ctl.endpoint["ca_file"],
                "ZORV_API_KEY": "test-api-key", "ZORV_USE_KELM_PROXY": "false", "NO_UI": "1"})
    return env


def summary(seconds):
    s = sorted(seconds)
    return {"median_ms": 1000 * statistics.median(s), "p90_ms": 1000 * s[int(0.9 * (len(s) - 1))],
            "per_s": len(s) / sum(s)}


def through_module(module, env, cid, mechanism, count):
    steps = [{"op": "login", "pin": "any"},
             {"op": "sign", "id": cid, "mechanism": mechanism, "data": DATA.hex()},  # authorises
             {"op": "sign_loop", "id": cid, "mechanism": mechanism, "data": DATA.hex(), "count": count}]
    out = subprocess.run([PYTHON, STEPS, module, json.dumps(steps)], env=env, capture_output=True, text=True,
                         check=True)
    results = json.loads(out.stdout.splitlines()[-1])
    if any(r["rv"] != 0 for r in results):
        raise SystemExit("signing through the module failed: %s" % results)
    return results[2]["seconds"]


def direct(binary, ctl, cid, sign_algo, hash_algo, count):
    digest = base64.b64encode(hashlib.sha256(DATA).digest()).decode()
    out = subprocess.run([binary, ctl.base_url, ctl.endpoint["ca_file"], "test-api-key", cid, sign_algo, hash_algo,
                          digest, str(count)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["seconds"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    module = os.path.join(a.build, "lib", "zorvkey.so")
    binary = os.path.join(a.build, "bench", "sign_direct_bench")

    with tempfile.TemporaryDirectory(prefix="sign-bench-") as tmp:
        proc, ctl = start_fake(os.path.join(tmp, "fake"))
        try:
            env = module_env(tmp, ctl)
            print("%-26s %14s %14s %14s %14s %7s" % ("key", "module ms", "module sig/s", "direct ms",
                                                    "direct sig/s", "ratio"))
            for name, cid, mechanism, sign_algo, hash_algo in KEYS:
                # One activation for every signature of the run.
                ctl.set_credential(id=cid, auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 6)
                module_s, direct_s = [], []
                for _ in range(a.rounds):
                    before = ctl.counts()
                    module_s += through_module(module, env, cid, mechanism, a.count)
                    calls = sum(ctl.counts().values()) - sum(before.values())
                    direct_s += direct(binary, ctl, cid, sign_algo, hash_algo, a.count)
                m, d = summary(module_s), summary(direct_s)
                print("%-26s %14.2f %14.1f %14.2f %14.1f %7.2f" % (name, m["median_ms"], m["per_s"], d["median_ms"],
                                                                   d["per_s"], m["median_ms"] / d["median_ms"]))
                print("%-26s p90 module %.2f ms, direct %.2f ms; platform calls per module run: %d" % (
                    "", m["p90_ms"], d["p90_ms"], calls))
        finally:
            ctl.shutdown()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
