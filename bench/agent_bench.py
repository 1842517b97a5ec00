#!/usr/bin/python3
"""The signer agent as a user runs it: zorvagent with zorvkey in API-key mode
against the fake platform (bench/bench_fake.py, TLS on loopback), the token
extension's driver registered with ctksim, a session bus of its own.

Three parts (--parts, default all):

sign    POST /sign through the agent against C_Sign through the bridge
        (bench/bridge_sign_bench, threads of one process) and through
        pkcs11-tool (one process per signature), at each --clients count of
        concurrent clients: signatures per second and the median and 99th
        percentile latency. The credential is an implicit P-256 one
        (ECDSA-SHA256) whose activation is cached for every signature of a
        run; the agent's token buckets are opened wide so that the figures
        show the agent rather than its limits.
start   For each --sizes N: a platform with N credentials; from the agent's
        exec to /ready answering true, and to the token configuration
        holding N keys. Cold: an empty module database (the agent's first
        sync loads every credential from the platform). Warm: the module's
        database already loaded within its shared sync window.
memory  The agent's resident (Rss) and peak (VmHWM) memory, descriptors and
        log files at rest after its first sync, then after every
        --memory-step signatures through /sign (8 clients) up to
        --memory-signatures; then another agent's memory across --syncs
        periodic syncs (SYNC_INTERVAL=1) of --sync-size credentials.

Everything runs in a private network namespace (tests/support/in-netns)
under dbus-run-session, so the agent's fixed port 127.0.0.1:19847 and the
session bus are this run's own. Needs root for the namespace; without it
the port is shared with whatever else runs on the machine.

usage: bench/agent_bench.py [--build DIR] [--parts sign,start,memory]
           [--clients 1,8] [--count N] [--tool-count N] [--sizes 10,100,1000]
           [--runs R] [--memory-signatures N] [--memory-step N] [--sync-size N] [--syncs N]
"""

import argparse
import base64
import contextlib
import hashlib
import http.client
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import run_benchmarks  # noqa: E402
import sign_bench  # noqa: E402

PYTHON = "/usr/bin/python3"
DRIVER = "com.velkor.zorv.zorvagent.token"
TOKEN = "ZORV-TOKEN-001"
PORT = 19847
CREDENTIAL = "cred-ec256"
ALGORITHM = "ecdsa-sha256"
INSIDE = "ZORV_AGENT_BENCH_INSIDE"


def log(text):
    print("[%s] %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def proc_status(pid):
    """KiB; VmRSS is the kernel's approximate counter, Rss of smaps_rollup
    the exact one."""
    out = {}
    for name, keys in (("status", ("VmRSS", "VmHWM")), ("smaps_rollup", ("Rss",))):
        with open("/proc/%d/%s" % (pid, name)) as f:
            for line in f:
                key, _, value = line.partition(":")
                if key in keys:
                    out[key] = int(value.split()[0])
    out["fds"] = len(os.listdir("/proc/%d/fd" % pid))
    return out


def log_bytes(root):
    """Bytes of the log files under root."""
    total = 0
    for d, _, files in os.walk(root):
        total += sum(os.path.getsize(os.path.join(d, f)) for f in files if f.endswith(".log"))
    return total


def percentiles(latencies_ms):
    s = sorted(latencies_ms)
    if not s:
        return 0.0, 0.0

    def at(p):
        return s[min(len(s) - 1, int(p * (len(s) - 1) + 0.5))]
    return at(0.50), at(0.99)


def run_clients(clients, count, one):
    """count calls of one() from clients threads; (seconds, latencies in ms)."""
    lock = threading.Lock()
    state = {"next": 0, "error": None}
    latencies = []

    def worker():
        mine = []
        while True:
            with lock:
                if state["next"] >= count or state["error"]:
                    break
                state["next"] += 1
            t0 = time.perf_counter()
            try:
                one()
            except Exception as e:  # noqa: BLE001 - the first failure ends the run
                with lock:
                    state["error"] = state["error"] or e
                break
            mine.append(1000 * (time.perf_counter() - t0))
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=worker) for _ in range(clients)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - t0
    if state["error"]:
        raise SystemExit("a client failed: %s" % state["error"])
    return seconds, latencies


class Agent:
    """The agent's home, module settings, token store and process."""

    def __init__(self, tmp, build, ctl, extra_env=None):
        self.tmp = tmp
        self.build = build
        self.home = os.path.join(tmp, "user")
        self.store = os.path.join(tmp, "ctk")
        config = os.path.join(self.home, ".scrivane", "config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "zorvkey.json"), "w") as f:
            json.dump({"ZORV_P11_BASE_PATH": build}, f)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("ZORV_") and k not in ("LD_PRELOAD", INSIDE)}
        env.update({"HOME": self.home, "ZORV_HOME": os.path.join(self.home, "zorv"),
                    "ZORV_HOST": ctl.base_url, "ZORV_CA_FILE": ctl.endpoint["ca_file"],
                    "ZORV_API_KEY": "test-api-key", "ZORV_USE_KELM_PROXY": "false", "NO_UI": "1",
                    "ZORV_CTK_STORE": self.store, "ZORV_NETWORK_PATH": "up",
                    # No periodic sync within a run: each would compete with the signatures.
                    "SYNC_INTERVAL": "86400",
                    "RATE_LIMIT_CAPACITY": "1e9", "RATE_LIMIT_REFILL_RATE": "1e9",
                    "MAX_CONCURRENT_SIGNING": "1000"})
        env.update(extra_env or {})
        self.env = env
        # The module takes ZORV_HOME only when it is a directory.
        os.makedirs(env["ZORV_HOME"], exist_ok=True)
        self.module = os.path.join(build, "lib", "zorvkey.so")
        subprocess.run([os.path.join(build, "Resources", "ctksim"), "--store", self.store, "register", DRIVER,
                        "--plugin", os.path.join(build, "lib", "zorvcard.so")], env=env, check=True,
                       capture_output=True)
        self.driver_file = os.path.join(self.store, DRIVER + ".json")
        self.proc = None
        self.runs = 0

    def forget_module_database(self):
        shutil.rmtree(self.env["ZORV_HOME"])
        os.makedirs(self.env["ZORV_HOME"])

    def start(self):
        self.runs += 1
        out = open(os.path.join(self.tmp, "agent%d.out" % self.runs), "w")
        t0 = time.perf_counter()
        self.proc = subprocess.Popen([os.path.join(self.build, "Resources", "zorvagent")], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        return t0

    def stop(self):
        if self.proc is None or self.proc.poll() is not None:
            return None
        t0 = time.perf_counter()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise SystemExit("the agent did not stop within 60 s of SIGTERM")
        return time.perf_counter() - t0

    def alive(self):
        if self.proc.poll() is not None:
            raise SystemExit("the agent ended with status %s; see %s" % (self.proc.returncode, self.tmp))

    def ready(self):
        try:
            c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
            c.request("GET", "/ready", headers={"Host": "127.0.0.1:%d" % PORT})
            r = c.getresponse()
            body = r.read()
            c.close()
            return r.status == 200 and json.loads(body).get("ready") is True
        except (OSError, ValueError):
            return False

    def published_keys(self):
        try:
            with open(self.driver_file) as f:
                driver = json.load(f)
        except (OSError, ValueError):
            return 0
        token = (driver.get("tokenConfigurations") or {}).get(TOKEN) or {}
        return sum(1 for i in token.get("keychainItems") or [] if i.get("kind") == "key")

    def wait(self, check, timeout, what, step=0.002):
        deadline = time.perf_counter() + timeout
        while time.perf_counter() < deadline:
            if check():
                return time.perf_counter()
            self.alive()
            time.sleep(step)
        raise SystemExit("timed out waiting for %s; see %s" % (what, self.tmp))


def sign_body(digest):
    return json.dumps({"digest": base64.b64encode(digest).decode(), "credentialID": CREDENTIAL,
                       "algorithm": ALGORITHM})


def post_sign(body):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=300)
    c.request("POST", "/sign", body=body, headers={"Host": "127.0.0.1:%d" % PORT,
                                                    "Content-Type": "application/json"})
    r = c.getresponse()
    data = r.read()
    c.close()
    if r.status != 200:
        raise RuntimeError("/sign answered %d: %s" % (r.status, data[:200]))
    if not json.loads(data).get("signature"):
        raise RuntimeError("/sign answered without a signature: %s" % data[:200])


@contextlib.contextmanager
def ready_agent(tmp, name, build):
    """The fake holding the benchmark's implicit credential and an agent that
    has published its keys, both stopped on the way out."""
    proc, ctl = sign_bench.start_fake(os.path.join(tmp, "fake-" + name))
    agent = None
    try:
        ctl.set_credential(id=CREDENTIAL, auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 8)
        agent = Agent(os.path.join(tmp, "agent-" + name), build, ctl)
        agent.start()
        agent.wait(agent.ready, 120, "/ready")
        agent.wait(lambda: agent.published_keys() > 0, 120, "the token's keys", step=0.05)
        yield ctl, agent
    finally:
        if agent is not None:
            agent.stop()
        ctl.shutdown()
        proc.wait(timeout=10)


# ---- sign --------------------------------------------------------------------

def part_sign(args, tmp, build):
    rows = []
    with ready_agent(tmp, "sign", build) as (ctl, agent):
        body = sign_body(hashlib.sha256(b"agent benchmark").digest())
        post_sign(body)  # authorises the credential for the whole run
        before = sum(ctl.counts().values())
        post_sign(body)
        calls_of_one = sum(ctl.counts().values()) - before

        message = os.path.join(tmp, "message.txt")
        with open(message, "wb") as f:
            f.write(b"agent benchmark")
        tool = ["pkcs11-tool", "--module", agent.module, "--login", "--pin", "any", "--sign",
                "--id", CREDENTIAL.encode().hex(), "-m", "ECDSA-SHA256", "-i", message]

        def one_tool():
            p = subprocess.run(tool + ["-o", os.devnull], env=agent.env, capture_output=True)
            if p.returncode != 0:
                raise RuntimeError("pkcs11-tool failed: %s" % p.stderr.decode(errors="replace")[-400:])

        for clients in args.clients:
            for r in range(args.runs):
                load = os.getloadavg()[0]
                before = sum(ctl.counts().values())
                seconds, lat = run_clients(clients, args.count, lambda: post_sign(body))
                calls = sum(ctl.counts().values()) - before
                rows.append(("agent POST /sign", clients, r, len(lat), seconds, lat, calls, load))

                load = os.getloadavg()[0]
                before = sum(ctl.counts().values())
                p = subprocess.run([os.path.join(build, "bench", "bridge_sign_bench"), "--module", agent.module,
                                    "--credential", CREDENTIAL, "--algorithm", ALGORITHM, "--count",
                                    str(args.count), "--threads", str(clients)],
                                   env=agent.env, capture_output=True, text=True)
                if p.returncode != 0:
                    raise SystemExit("bridge_sign_bench failed: %s" % p.stderr)
                b = json.loads(p.stdout)
                # The host's one authorising signature before the timed ones.
                calls = sum(ctl.counts().values()) - before - calls_of_one
                rows.append(("bridge C_Sign", clients, r, b["signatures"], b["seconds"],
                             (b["p50_ms"], b["p99_ms"]), calls, load))

                load = os.getloadavg()[0]
                before = sum(ctl.counts().values())
                seconds, lat = run_clients(clients, args.tool_count, one_tool)
                calls = sum(ctl.counts().values()) - before
                rows.append(("pkcs11-tool --sign", clients, r, len(lat), seconds, lat, calls, load))
                for row in rows[-3:]:
                    log("%-20s clients=%d run=%d: %.1f sig/s" % (row[0], row[1], row[2] + 1, row[3] / row[4]))

    print("\n### Signing: agent, bridge, pkcs11-tool\n")
    print("| path | clients | run | signatures | sig/s | p50 | p99 | platform calls per signature | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, clients, r, n, seconds, lat, calls, load in rows:
        p50, p99 = lat if isinstance(lat, tuple) else percentiles(lat)
        print("| %s | %d | %d | %d | %.1f | %.2f ms | %.2f ms | %.2f | %.1f |" % (
            name, clients, r + 1, n, n / seconds, p50, p99, calls / n, load))


# ---- start -------------------------------------------------------------------

def part_start(args, tmp, build):
    rows = []
    for n in args.sizes:
        fake = run_benchmarks.BenchFake(os.path.join(tmp, "fake-%d" % n), n)
        agent = None
        try:
            agent = Agent(os.path.join(tmp, "agent-%d" % n), build, fake.ctl)
            for kind in ["cold"] * args.runs + ["warm"] * args.runs:
                if kind == "cold":
                    agent.forget_module_database()
                load = os.getloadavg()[0]
                before = sum(fake.ctl.counts().values())
                t0 = agent.start()
                ready = agent.wait(agent.ready, 600, "/ready") - t0
                published = agent.wait(lambda: agent.published_keys() == n, 1200, "%d keys" % n) - t0
                rss = proc_status(agent.proc.pid)
                stopped = agent.stop()
                calls = sum(fake.ctl.counts().values()) - before
                rows.append((n, kind, ready, published, stopped, rss, calls, load))
                log("N=%d %s: ready %.3f s, published %.3f s, stop %.3f s" % (n, kind, ready, published, stopped))
        finally:
            if agent is not None:
                agent.stop()
            fake.stop()

    print("\n### Start and publishing\n")
    print("| N | database | exec to /ready true | exec to N keys published | SIGTERM to exit | "
          "RSS after publishing | peak RSS | platform calls | load |")
    print("|---|---|---|---|---|---|---|---|---|")
    for n, kind, ready, published, stopped, rss, calls, load in rows:
        print("| %d | %s | %.1f ms | %.1f ms | %.1f ms | %.1f MB | %.1f MB | %d | %.1f |" % (
            n, kind, 1000 * ready, 1000 * published, 1000 * stopped, rss["VmRSS"] / 1024, rss["VmHWM"] / 1024,
            calls, load))
    print("\nMedians:\n")
    print("| N | database | /ready | published |")
    print("|---|---|---|---|")
    for n in args.sizes:
        for kind in ("cold", "warm"):
            sel = [r for r in rows if r[0] == n and r[1] == kind]
            print("| %d | %s | %.1f ms | %.1f ms |" % (n, kind, 1000 * statistics.median(r[2] for r in sel),
                                                       1000 * statistics.median(r[3] for r in sel)))


# ---- memory ------------------------------------------------------------------

def part_memory(args, tmp, build):
    rows = []
    with ready_agent(tmp, "memory", build) as (ctl, agent):
        time.sleep(2)
        rows.append((0, proc_status(agent.proc.pid), log_bytes(agent.home), os.getloadavg()[0]))
        body = sign_body(hashlib.sha256(b"agent memory").digest())
        done = 0
        while done < args.memory_signatures:
            step = min(args.memory_step, args.memory_signatures - done)
            run_clients(8, step, lambda: post_sign(body))
            done += step
            time.sleep(1)
            rows.append((done, proc_status(agent.proc.pid), log_bytes(agent.home), os.getloadavg()[0]))
            log("after %d signatures: %s" % (done, rows[-1][1]))
        for d, _, files in os.walk(agent.home):
            for f in files:
                if f.endswith(".log"):
                    path = os.path.join(d, f)
                    log("%s: %d bytes" % (os.path.relpath(path, agent.home), os.path.getsize(path)))

    sync_rows = memory_across_syncs(args, tmp, build)

    print("\n### Agent memory\n")
    print("| signatures | Rss (smaps_rollup) | VmHWM (peak) | descriptors | log files | load |")
    print("|---|---|---|---|---|---|")
    for done, st, logs, load in rows:
        print("| %d | %.2f MB | %.2f MB | %d | %.1f MB | %.1f |" % (done, st["Rss"] / 1024, st["VmHWM"] / 1024,
                                                                  st["fds"], logs / 1e6, load))
    print("\nAcross periodic syncs of %d credentials:\n" % args.sync_size)
    print("| syncs | Rss (smaps_rollup) | VmHWM (peak) | descriptors | load |")
    print("|---|---|---|---|---|")
    for done, st, load in sync_rows:
        print("| %d | %.2f MB | %.2f MB | %d | %.1f |" % (done, st["Rss"] / 1024, st["VmHWM"] / 1024, st["fds"],
                                                          load))


def memory_across_syncs(args, tmp, build):
    """The agent's memory after each of its first --syncs periodic syncs of
    --sync-size credentials (every sync replaces the token's items)."""
    fake = run_benchmarks.BenchFake(os.path.join(tmp, "fake-syncs"), args.sync_size)
    agent = None
    rows = []
    try:
        agent = Agent(os.path.join(tmp, "agent-syncs"), build, fake.ctl, {"SYNC_INTERVAL": "1"})
        agent.start()
        agent.wait(lambda: agent.published_keys() == args.sync_size, 1200, "the token's keys", step=0.05)

        agent_log = os.path.join(agent.home, ".scrivane", "logs", "ctk", "BrightsealVurorizSignerAgentLogs.log")

        def syncs():
            try:
                with open(agent_log, errors="replace") as f:
                    return f.read().count("Certificates synced to token successfully")
            except OSError:
                return 0
        for done in range(1, args.syncs + 1):
            agent.wait(lambda: syncs() >= done, 600, "sync %d" % done, step=0.05)
            if done in (1, 2, 5) or done % 10 == 0 or done == args.syncs:
                rows.append((done, proc_status(agent.proc.pid), os.getloadavg()[0]))
                log("after sync %d: %s" % (done, rows[-1][1]))
        agent.stop()
    finally:
        if agent is not None:
            agent.stop()
        fake.stop()
    return rows


def ints(text):
    return [int(x) for x in text.split(",") if x]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "rel"))
    ap.add_argument("--parts", default="sign,start,memory")
    ap.add_argument("--clients", type=ints, default=[1, 8])
    ap.add_argument("--count", type=int, default=1000, help="signatures per run through the agent and the bridge")
    ap.add_argument("--tool-count", type=int, default=200, help="pkcs11-tool signatures per run")
    ap.add_argument("--sizes", type=ints, default=[10, 100, 1000])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--memory-signatures", type=int, default=10000)
    ap.add_argument("--memory-step", type=int, default=2500)
    ap.add_argument("--sync-size", type=int, default=1000, help="credentials of the periodic-sync memory run")
    ap.add_argument("--syncs", type=int, default=30)
    args = ap.parse_args()
    build = os.path.abspath(args.build)

    if os.environ.get(INSIDE) != "1":
        # A network namespace and a session bus of the run's own.
        env = dict(os.environ, **{INSIDE: "1"})
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        cmd = [os.path.join(SOURCE, "tests", "support", "in-netns"), "dbus-run-session", "--", PYTHON,
               os.path.abspath(__file__)] + sys.argv[1:]
        sys.exit(subprocess.run(cmd, env=env).returncode)

    parts = args.parts.split(",")
    print("## measured %s, %d CPUs, 1-minute load average %.1f at the start, build %s" % (
        time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), os.cpu_count(), os.getloadavg()[0], build))
    with tempfile.TemporaryDirectory(prefix="agent-bench-") as tmp:
        if "sign" in parts:
            part_sign(args, tmp, build)
        if "start" in parts:
            part_start(args, tmp, build)
        if "memory" in parts:
            part_memory(args, tmp, build)
    print("\n1-minute load average %.1f at the end" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
