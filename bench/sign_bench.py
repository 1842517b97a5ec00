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

The CPU ratio is taken from side-by-side rounds (--cpu-rounds): the module,
the module with its info lines off (ZORV_LOG_LEVEL=error) and the direct
client sign at the same time, so that the speed swings of a shared machine
hit all three alike; the wall times come from the rounds run one after the
other.

usage: bench/sign_bench.py [--build DIR] [--count N] [--rounds R] [--cpu-rounds R]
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


def module_argv(host, module, cid, mechanism, count):
    return [host, "sign", module, "--pin", "any", "--first-id", cid, "--mechanism", str(mechanism),
            "--count", str(count)]


def direct_argv(binary, ctl, cid, sign_algo, hash_algo, count):
    digest = base64.b64encode(hashlib.sha256(DATA).digest()).decode()
    return [binary, ctl.base_url, ctl.endpoint["ca_file"], "test-api-key", cid, sign_algo, hash_algo, digest,
            str(count)]


def start(argv, env=None):
    return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, what, cpu_key, count):
    out, err = proc.communicate()
    if proc.returncode != 0:
        raise SystemExit("%s failed: %s" % (what, err))
    r = json.loads(out)
    return r["seconds"], r[cpu_key] / count


def through_module(host, module, env, cid, mechanism, count):
    return finish(start(module_argv(host, module, cid, mechanism, count), env), "signing through the module",
                  "loop_cpu_s", count)


def direct(binary, ctl, cid, sign_algo, hash_algo, count):
    return finish(start(direct_argv(binary, ctl, cid, sign_algo, hash_algo, count)), "the direct client", "cpu_s",
                  count)


def side_by_side(host, module, binary, env, ctl, cid, mechanism, sign_algo, hash_algo, count):
    """CPU per signature of the module, the module with info lines off and
    the direct client, all three signing at the same time."""
    module_run = module_argv(host, module, cid, mechanism, count)
    procs = [
        (start(module_run, env), "signing through the module", "loop_cpu_s"),
        (start(module_run, dict(env, ZORV_LOG_LEVEL="error")), "signing through the quiet module", "loop_cpu_s"),
        (start(direct_argv(binary, ctl, cid, sign_algo, hash_algo, count)), "the direct client", "cpu_s"),
    ]
    return [finish(p, what, key, count)[1] for p, what, key in procs]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--cpu-rounds", type=int, default=5)
    a = ap.parse_args()
    module = os.path.join(a.build, "lib", "zorvkey.so")
    binary = os.path.join(a.build, "bench", "sign_direct_bench")
    host = os.path.join(a.build, "bench", "p11_bench_host")

    with tempfile.TemporaryDirectory(prefix="sign-bench-") as tmp:
        proc, ctl = start_fake(os.path.join(tmp, "fake"))
        try:
            env = module_env(tmp, ctl)
            print("%-26s %10s %10s %10s %10s %7s %12s %12s %9s %9s" % (
                "key", "module ms", "sig/s", "direct ms", "sig/s", "ratio", "module CPU", "direct CPU",
                "CPU ratio", "quiet"))
            for name, cid, mechanism, sign_algo, hash_algo in KEYS:
                # One activation for every signature of the run.
                ctl.set_credential(id=cid, auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 6)
                module_s, direct_s, module_cpu, direct_cpu = [], [], [], []
                for _ in range(a.rounds):
                    before = ctl.counts()
                    seconds, _ = through_module(host, module, env, cid, mechanism, a.count)
                    module_s += seconds
                    calls = sum(ctl.counts().values()) - sum(before.values())
                    seconds, _ = direct(binary, ctl, cid, sign_algo, hash_algo, a.count)
                    direct_s += seconds
                # The CPU figures: side by side, each ratio within its own round.
                ratios, quiet_ratios = [], []
                for _ in range(a.cpu_rounds):
                    mod, quiet, dir_ = side_by_side(host, module, binary, env, ctl, cid, mechanism, sign_algo,
                                                    hash_algo, a.count)
                    module_cpu.append(mod)
                    direct_cpu.append(dir_)
                    ratios.append(mod / dir_)
                    quiet_ratios.append(quiet / dir_)
                m, d = summary(module_s), summary(direct_s)
                mc, dc = statistics.median(module_cpu), statistics.median(direct_cpu)
                print("%-26s %10.2f %10.1f %10.2f %10.1f %7.2f %9.3f ms %9.3f ms %9.2f %9.2f" % (
                    name, m["median_ms"], m["per_s"], d["median_ms"], d["per_s"], m["median_ms"] / d["median_ms"],
                    1000 * mc, 1000 * dc, statistics.median(ratios), statistics.median(quiet_ratios)))
                print("%-26s p90 module %.2f ms, direct %.2f ms; CPU ratio per side-by-side round %s, info lines "
                      "off %s; platform calls per module run: %d" % (
                          "", m["p90_ms"], d["p90_ms"], " ".join("%.2f" % r for r in ratios),
                          " ".join("%.2f" % r for r in quiet_ratios), calls))
        finally:
            ctl.shutdown()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
