#!/usr/bin/python3
"""Signatures per second through the module against the fake platform on
loopback, beside the same platform calls made directly with libcurl.

Through the module: the C++ host bench/p11_bench_host (mode "sign") signs
COUNT times in one process with an implicit credential whose activation is
cached, so every C_Sign costs the module's calls for details,
extendTransaction and signHash. Directly: bench/sign_direct_bench sends
those three calls over one kept-alive connection. The fake is
bench/bench_fake.py (TCP_NODELAY), over TLS.

Beside the wall time, both report the CPU time (user + system, all threads)
their process spent over the COUNT signatures: the host adds next to
nothing, so the module's figure is the module's own CPU per signature.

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
DATA = b"benchmark document"

# name, credential, PKCS#11 mechanism, signAlgo, hashAlgo
KEYS = [
    ("RSA-2048 SHA256-RSA-PKCS", "cred-rsa-implicit", 0x40, "1.2.840.113549.1.1.11", "2.16.840.1.101.3.4.2.1"),
    ("P-256 ECDSA-SHA256", "cred-ec256", 0x1044, "1.2.840.10045.4.3.2", "2.16.840.1.101.3.4.2.1"),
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


def through_module(host, module, env, cid, mechanism, count):
    out = subprocess.run([host, "sign", module, "--pin", "any", "--first-id", cid, "--mechanism", str(mechanism),
                          "--count", str(count)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit("signing through the module failed: %s" % out.stderr)
    r = json.loads(out.stdout)
    return r["seconds"], r["loop_cpu_s"] / count


def direct(binary, ctl, cid, sign_algo, hash_algo, count):
    digest = base64.b64encode(hashlib.sha256(DATA).digest()).decode()
    out = subprocess.run([binary, ctl.base_url, ctl.endpoint["ca_file"], "test-api-key", cid, sign_algo, hash_algo,
                          digest, str(count)], capture_output=True, text=True, check=True)
    r = json.loads(out.stdout)
    return r["seconds"], r["cpu_s"] / count


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    module = os.path.join(a.build, "lib", "zorvkey.so")
    binary = os.path.join(a.build, "bench", "sign_direct_bench")
    host = os.path.join(a.build, "bench", "p11_bench_host")

    with tempfile.TemporaryDirectory(prefix="sign-bench-") as tmp:
        proc, ctl = start_fake(os.path.join(tmp, "fake"))
        try:
            env = module_env(tmp, ctl)
            print("%-26s %10s %10s %10s %10s %7s %12s %12s %9s" % (
                "key", "module ms", "sig/s", "direct ms", "sig/s", "ratio", "module CPU", "direct CPU",
                "CPU ratio"))
            for name, cid, mechanism, sign_algo, hash_algo in KEYS:
                # One activation for every signature of the run.
                ctl.set_credential(id=cid, auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 6)
                module_s, direct_s, module_cpu, direct_cpu = [], [], [], []
                for _ in range(a.rounds):
                    before = ctl.counts()
                    seconds, cpu = through_module(host, module, env, cid, mechanism, a.count)
                    module_s += seconds
                    module_cpu.append(cpu)
                    calls = sum(ctl.counts().values()) - sum(before.values())
                    seconds, cpu = direct(binary, ctl, cid, sign_algo, hash_algo, a.count)
                    direct_s += seconds
                    direct_cpu.append(cpu)
                m, d = summary(module_s), summary(direct_s)
                mc, dc = statistics.median(module_cpu), statistics.median(direct_cpu)
                print("%-26s %10.2f %10.1f %10.2f %10.1f %7.2f %9.3f ms %9.3f ms %9.2f" % (
                    name, m["median_ms"], m["per_s"], d["median_ms"], d["per_s"], m["median_ms"] / d["median_ms"],
                    1000 * mc, 1000 * dc, mc / dc))
                print("%-26s p90 module %.2f ms, direct %.2f ms; CPU per round module %s ms, direct %s ms; "
                      "platform calls per module run: %d" % (
                          "", m["p90_ms"], d["p90_ms"], " ".join("%.3f" % (1000 * c) for c in module_cpu),
                          " ".join("%.3f" % (1000 * c) for c in direct_cpu), calls))
        finally:
            ctl.shutdown()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
