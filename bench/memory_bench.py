#!/usr/bin/python3
"""Memory of the programs that stay running and sign, at rest and after
many signatures: does it grow with them?

- zorvkey in a host that keeps it loaded: bench/p11_bench_host memory, API-key
  mode against the fake platform (bench/bench_fake.py, TLS), an implicit
  P-256 credential whose activation is cached; C_SignInit and C_Sign per
  signature.
- zorvcard in a token service that keeps it loaded: bench/ctk_sign_bench
  through the token host, signing through the scripted agent
  (tests/fakes/agent/scripted_agent.py) with a real P-256 key.
- OvraExtension in the same token service, after OvraToken's sync has
  published the fake assistant's certificates (tests/fakes/kelm).

"At rest" is the process once started and ready to sign (module loaded and
its first search made; plug-in, token and session made); the process then
signs COUNT times and reports its resident set (VmRSS), its peak (VmHWM),
the heap in use (mallinfo2) and its threads at checkpoints, and its RSS
once malloc_trim has returned the allocator's free memory. The one-shot
programs (ctkhost for one request, OvraToken sync) are sampled for their
peak, for scale.

Runs in its own network namespace when it can (tests/support/in-netns), so
that the agent's and the assistant's fixed ports are its own.

usage: bench/memory_bench.py [--build DIR] [--count N] [--only zorvkey,zorvcard,ovra]
"""

import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "ovra"))
from sign_bench import module_env, start_fake  # noqa: E402
from ovra_fixture import FakeAssistant  # noqa: E402

PYTHON = "/usr/bin/python3"
AGENT = os.path.join(SOURCE, "tests", "fakes", "agent", "scripted_agent.py")
ZORVCARD_DRIVER = "com.velkor.zorv.zorvagent.token"
ZORVCARD_INSTANCE = "ZORV-TOKEN-001"


def run(cmd, env=None, timeout=3600):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), r.returncode, r.stderr[-2000:]))
    return r.stdout


def sampled_peak_kb(cmd, env):
    """The peak resident set of a short-lived program, read from
    /proc/PID/status every few milliseconds (the kernel's peak is per
    memory image, so the last reading is close to the end's)."""
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    peak = 0
    while p.poll() is None:
        try:
            with open("/proc/%d/status" % p.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.002)
    err = p.stderr.read().decode(errors="replace")
    if p.returncode != 0:
        raise SystemExit("%s failed (%d): %s" % (" ".join(cmd), p.returncode, err))
    return peak


# ---- zorvkey ----------------------------------------------------------------

def zorvkey(build, count, tmp):
    proc, ctl = start_fake(os.path.join(tmp, "fake"))
    try:
        env = module_env(tmp, ctl)
        ctl.set_credential(id="cred-ec256", auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 7)
        out = run([os.path.join(build, "bench", "p11_bench_host"), "memory", os.path.join(build, "lib", "zorvkey.so"),
                   "--pin", "any", "--first-id", "cred-ec256", "--mechanism", "0x1044", "--count", str(count)],
                  env=env)
        return json.loads(out)
    finally:
        ctl.shutdown()
        proc.wait(timeout=10)


# ---- zorvcard ---------------------------------------------------------------

class SessionBus:
    """A session bus of our own, and the agent's sync-state notice posted on
    it every half second: the plug-in waits briefly before a signature
    until it has heard the agent's state once, as it would at its start."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_fd],
                                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.address = f.readline().strip()
        if not self.address:
            raise SystemExit("dbus-daemon did not start")
        self.stop_flag = threading.Event()
        self.poster = threading.Thread(target=self._post, daemon=True)
        self.poster.start()

    def _post(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        while not self.stop_flag.wait(0.5):
            subprocess.run(["gdbus", "emit", "--session", "--object-path", "/org/zorv/DistributedNotifications",
                            "--signal", "org.zorv.DistributedNotifications.Notification",
                            "'com.velkor.zorv.syncStateChanged'", "'{\"status\":\"idle\"}'"], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        self.stop_flag.set()
        self.poster.join(timeout=10)
        self.bus.terminate()
        self.bus.wait(timeout=10)


def zorvcard(build, count, tmp):
    bus = SessionBus()
    try:
        return zorvcard_on_bus(build, count, tmp, bus.address)
    finally:
        bus.stop()


def zorvcard_on_bus(build, count, tmp, bus):
    res = os.path.join(build, "Resources")
    env = dict(os.environ, ZORV_CTK_STORE=os.path.join(tmp, "store"), HOME=tmp, DBUS_SESSION_BUS_ADDRESS=bus)
    key = os.path.join(tmp, "p256.key")
    cert = os.path.join(tmp, "p256.der")
    run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key])
    run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", "/CN=p256-1", "-days", "30", "-outform", "DER",
         "-out", cert])
    run([os.path.join(res, "ctksim"), "register", "--plugin", os.path.join(build, "lib", "zorvcard.so")], env=env)
    path = os.path.join(tmp, "store", ZORVCARD_DRIVER + ".json")
    with open(path) as f:
        doc = json.load(f)
    with open(cert, "rb") as f:
        der = f.read()
    items = [{"kind": "certificate", "objectID": "p256-1", "label": "p256-1",
              "certificate": base64.b64encode(der).decode()},
             {"kind": "key", "objectID": "p256-1", "label": "p256-1", "canSign": True, "keyType": "ECSECPrimeRandom",
              "keySizeInBits": 256, "constraints": {"signData": "NONE"}, "publicKeyHash": "00" * 20,
              "canDecrypt": False, "canPerformKeyExchange": False, "isSuitableForLogin": False}]
    record = {"dylibPath": os.path.join(build, "lib", "zorvkey.so"), "tokenID": ZORVCARD_DRIVER,
              "appVersion": "1.0", "createdAt": "2026-01-01T00:00:00Z"}
    doc["tokenConfigurations"][ZORVCARD_INSTANCE] = {
        "keychainItems": items, "configurationData": base64.b64encode(json.dumps(record).encode()).decode()}
    with open(path, "w") as f:
        json.dump(doc, f)
    log = os.path.join(tmp, "agent.log")
    agent = subprocess.Popen([PYTHON, AGENT, "--log", log, "--key=p256-1=" + key], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        for _ in range(400):
            if os.path.exists(log) and "listening" in open(log).read():
                break
            time.sleep(0.05)
        else:
            raise SystemExit("the scripted agent did not start")
        sign_args = ["--instance", ZORVCARD_INSTANCE, "--key", "p256-1", "--alg", "ECDSASignatureDigestX962SHA256"]
        digest = os.path.join(tmp, "digest")
        with open(digest, "wb") as f:
            f.write(bytes(range(32)))
        one_shot = sampled_peak_kb([os.path.join(res, "ctkhost"), "sign", *sign_args, "--in", digest, "--out",
                                    os.path.join(tmp, "sig")], env)
        out = json.loads(run([os.path.join(build, "bench", "ctk_sign_bench"), "--store", os.path.join(tmp, "store"),
                              *sign_args, "--count", str(count)], env=env))
        with open(log) as f:
            signs = sum(1 for line in f if '"path": "/sign"' in line and '"request"' in line)
        out["one_shot_ctkhost_peak_kb"] = one_shot
        out["agent_sign_requests"] = signs
        return out
    finally:
        agent.terminate()
        agent.wait(timeout=10)


# ---- OvraExtension ----------------------------------------------------------

def ovra(build, count, tmp):
    env = dict(os.environ, ZORV_CTK_STORE=os.path.join(tmp, "store"), HOME=tmp)
    env.pop("ZORV_PLUGINKIT_FAILURES", None)
    fake = FakeAssistant()
    try:
        token = os.path.join(build, "OvraToken.app", "Contents", "MacOS", "OvraToken")
        sync_peak = sampled_peak_kb([token, "sync"], env)
        fake.call("DELETE", "requests")
        out = json.loads(run([os.path.join(build, "bench", "ctk_sign_bench"), "--store", os.path.join(tmp, "store"),
                              "--instance", "ovratoken", "--key", "ec1", "--alg", "ECDSASignatureDigestX962SHA256",
                              "--count", str(count)], env=env))
        out["one_shot_sync_peak_kb"] = sync_peak
        out["assistant_requests"] = len(fake.requests())
        return out
    finally:
        fake.stop()
        shutil.rmtree(fake.dir, ignore_errors=True)


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def mb(kb):
    return "%.1f" % (kb / 1024.0)


def report(name, r):
    points = r["points"]
    rest, last = points[0], points[-1]
    print("%s: at rest RSS %s MB (peak %s, heap %s MB, %d threads); after %d signatures RSS %s MB (peak %s, heap %s MB,"
          " %d threads); after trim %s MB; %.2f ms per signature" % (
              name, mb(rest["rss_kb"]), mb(rest["peak_rss_kb"]), mb(rest["heap_in_use_kb"]), rest.get("threads", 0),
              last["signatures"], mb(last["rss_kb"]), mb(last["peak_rss_kb"]), mb(last["heap_in_use_kb"]),
              last.get("threads", 0), mb(r["rss_after_trim_kb"]), 1000 * last["seconds"] / last["signatures"]))
    print("  " + ", ".join("%d: %s MB / heap %s MB" % (p["signatures"], mb(p["rss_kb"]), mb(p["heap_in_use_kb"]))
                           for p in points))
    extra = {k: v for k, v in r.items() if k not in ("points",) and not k.endswith("_ms")
             and not k.startswith("first_search")}
    print("  " + json.dumps(extra))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--only", default="zorvkey,zorvcard,ovra")
    ap.add_argument("--json", help="also write every figure here")
    a = ap.parse_args()
    if os.environ.get("ZORV_BENCH_NETNS") != "1":
        os.environ["ZORV_BENCH_NETNS"] = "1"
        os.execv("/bin/sh", ["/bin/sh", os.path.join(SOURCE, "tests", "support", "in-netns"), sys.executable]
                 + sys.argv)
    build = os.path.abspath(a.build)
    benches = {"zorvkey": zorvkey, "zorvcard": zorvcard, "ovra": ovra}
    results = {}
    loads = [load_average()]
    for name in a.only.split(","):
        tmp = tempfile.mkdtemp(prefix="memory-bench-")
        try:
            results[name] = benches[name](build, a.count, tmp)
        finally:
            shutil.rmtree(tmp, ignore_errors=True)
        loads.append(load_average())
        report(name, results[name])
    print("load average (1 min) %.1f to %.1f during the run" % (min(loads), max(loads)))
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"load": loads, "results": results}, f, indent=1)


if __name__ == "__main__":
    main()
