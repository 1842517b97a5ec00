#!/usr/bin/python3
"""Load on the agent's signing server: wrk against POST /sign and GET /ready
from many connections for a bounded time, with the server's descriptors and
memory before and after, beside signing through the bridge directly.

The server runs in tests/zorvagent/server's agentserver_host over zorvkey in
API-key mode against the fake platform (bench/bench_fake.py, TLS), with an
implicit credential whose activation is cached; the buckets are opened wide
(RATE_LIMIT_CAPACITY, RATE_LIMIT_REFILL_RATE) so that the figures show the
server, not its limits. Directly: the same host with --direct signs COUNT
times through the bridge in one thread.

usage: bench/agent_server_bench.py [--build DIR] [--seconds S] [--connections C] [--rounds R]
"""

import argparse
import base64
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import sign_bench  # noqa: E402

CREDENTIAL = "cred-ec256"
ALGORITHM = "ecdsa-sha256"


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def wrk(port, path, seconds, connections, script):
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", "-s", script,
                          "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    total = int(re.search(r"(\d+) requests in", out).group(1))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    return {"rps": rps, "requests": total, "non2xx": int(non2xx.group(1)) if non2xx else 0,
            "p50": p50.group(1) if p50 else "?", "p99": p99.group(1) if p99 else "?"}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(sign_bench.SOURCE, "build", "default"))
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--count", type=int, default=1000)
    a = ap.parse_args()
    module = os.path.join(a.build, "lib", "zorvkey.so")
    host = os.path.join(a.build, "tests", "zorvagent", "server", "agentserver_host")

    with tempfile.TemporaryDirectory(prefix="agent-server-bench-") as tmp:
        proc, ctl = sign_bench.start_fake(os.path.join(tmp, "fake"))
        server = None
        try:
            ctl.set_credential(id=CREDENTIAL, auth_mode="implicit", pin=None, otp=None, scal="1", multisign=10 ** 7)
            env = sign_bench.module_env(tmp, ctl)
            env.update({"RATE_LIMIT_CAPACITY": "1e9", "RATE_LIMIT_REFILL_RATE": "1e9", "ZORV_LOG_LEVEL": "error"})

            direct = subprocess.run([host, "--module", module, "--direct", str(a.count), "--credential", CREDENTIAL,
                                     "--algorithm", ALGORITHM], env=env, capture_output=True, text=True, check=True)
            direct_rps = a.count / json.loads(direct.stdout)["seconds"]

            server = subprocess.Popen([host, "--module", module, "--port", "0"], env=env, stdout=subprocess.PIPE,
                                      text=True)
            port = int(server.stdout.readline().split()[1])
            digest = base64.b64encode(hashlib.sha256(b"benchmark").digest()).decode()
            body = json.dumps({"digest": digest, "credentialID": CREDENTIAL, "algorithm": ALGORITHM})
            status, reply = request(port, "POST", "/sign", body)
            if status != 200:
                raise SystemExit("warm-up signature failed: %d %s" % (status, reply))
            time.sleep(0.5)
            fds0, rss0 = fd_count(server.pid), rss_kib(server.pid)

            script = os.path.join(tmp, "sign.lua")
            with open(script, "w") as f:
                f.write('wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n'
                        % json.dumps(body))
            ready = os.path.join(tmp, "ready.lua")
            with open(ready, "w") as f:
                f.write("-- GET as given\n")

            print("direct through the bridge: %.1f sig/s (%d signatures)" % (direct_rps, a.count))
            print("%-8s %5s %10s %10s %8s %8s %8s %6s %10s" % ("route", "round", "req/s", "requests", "non-2xx",
                                                                  "p50", "p99", "fds", "rss KiB"))
            for r in range(a.rounds):
                for path, s in (("/sign", script), ("/ready", ready)):
                    w = wrk(port, path, a.seconds, a.connections, s)
                    time.sleep(1.0)
                    print("%-8s %5d %10.1f %10d %8d %8s %8s %6d %10d" % (path, r + 1, w["rps"], w["requests"],
                                                                          w["non2xx"], w["p50"], w["p99"],
                                                                          fd_count(server.pid), rss_kib(server.pid)))
            time.sleep(1.0)
            fds1, rss1 = fd_count(server.pid), rss_kib(server.pid)
            print("descriptors: %d before, %d after; RSS: %d KiB before, %d KiB after" % (fds0, fds1, rss0, rss1))
            if server.poll() is not None:
                raise SystemExit("the server died")
            if fds1 != fds0:
                raise SystemExit("descriptor leak: %d -> %d" % (fds0, fds1))
        finally:
            if server is not None and server.poll() is None:
                server.terminate()
                server.wait(timeout=10)
            ctl.shutdown()
            proc.wait(timeout=10)


if __name__ == "__main__":
    main()
