"""Helpers for runs of many host processes at once: the worker processes of
p11worker.py, what the fake platform expects them to see, and checks of
the shared database and of the module's logs afterwards."""

import json
import os
import pwd
import re
import signal
import sqlite3
import subprocess
import time

import zorvhost

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11worker.py")

LOCKED = "database is locked"


def expectations(fake, ids=None):
    """What a host should find: credential IDs, certificates and public keys."""
    creds = [c for c in fake.ctl.credentials() if ids is None or c["id"] in ids]
    return {"ids": [c["id"] for c in creds], "min_objects": 3 * len(creds),
            "certs": {c["id"]: c["certificate_der_b64"] for c in creds},
            "pubkeys": {c["id"]: c["public_key_pem"] for c in creds}}


class WorkerProc:
    """One p11worker.py process."""

    def __init__(self, env, name, steps=None, threads=None, duration=0, expect=None, extra_env=None,
                 steps_host="pykcs11"):
        self.env = env
        self.name = name
        base = os.path.join(env.tmp, "workers")
        os.makedirs(base, exist_ok=True)
        self.plan_path = os.path.join(base, name + ".plan.json")
        self.result_path = os.path.join(base, name + ".result.json")
        self.out_path = os.path.join(base, name + ".out")
        self.err_path = os.path.join(base, name + ".err")
        plan = {"module": env.module, "result": self.result_path, "steps": steps or [],
                "threads": threads or [], "duration": duration, "expect": expect or {},
                "steps_host": steps_host}
        with open(self.plan_path, "w") as f:
            json.dump(plan, f)
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen([zorvhost.PYTHON, WORKER, self.plan_path], env=env.host_env(extra_env),
                                         stdout=out, stderr=err, stdin=subprocess.DEVNULL)
        self.started = time.monotonic()

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def errors(self):
        with open(self.err_path, errors="replace") as f:
            return f.read()

    def wait_output(self, text, timeout):
        """Waits until the worker prints text; False when it did not in time."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.02)
        return False

    def open_gate(self, n, timeout=60):
        """Waits for the worker to reach its n-th gate step and lets it pass."""
        if not self.wait_output("gate %d\n" % n, timeout):
            raise AssertionError("worker %s never reached gate %d\n%s" % (self.name, n, self.errors()[-4000:]))
        with open("%s.gate%d" % (self.result_path, n), "w"):
            pass

    def kill(self):
        try:
            self.proc.send_signal(signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)

    def wait(self, timeout):
        """The result of a worker that ran to its end; raises otherwise."""
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("worker %s still running after %ss\n%s\n%s" % (
                self.name, timeout, self.output()[-2000:], self.errors()[-4000:]))
        if rc != 0 or not os.path.exists(self.result_path):
            raise AssertionError("worker %s ended with %s\nstdout:\n%s\nstderr:\n%s" % (
                self.name, rc, self.output()[-2000:], self.errors()[-6000:]))
        with open(self.result_path) as f:
            return json.load(f)


def run_steps(env, name, steps, expect=None, extra_env=None, timeout=300):
    """Runs steps in one worker; returns its result (steps with their answers)."""
    return WorkerProc(env, name, steps=steps, expect=expect, extra_env=extra_env).wait(timeout)


def failure_summary(results):
    """Failures of workers by operation and error text, with how often each came."""
    out = {}
    for r in results:
        for f in r["failures"]:
            key = "%s: %s" % (f["op"], f["error"].strip().splitlines()[-1] if f["error"].strip() else "")
            out[key] = out.get(key, 0) + 1
    return out


def integrity(db_path):
    con = sqlite3.connect(db_path, timeout=30)
    try:
        return [r[0] for r in con.execute("PRAGMA integrity_check")]
    finally:
        con.close()


def query(db_path, sql, args=()):
    """One statement, committed at once."""
    con = sqlite3.connect(db_path, timeout=30, isolation_level=None)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def write_lock_held(db_path):
    """Whether some connection holds the database's write lock right now."""
    con = sqlite3.connect(db_path, timeout=0, isolation_level=None)
    try:
        con.execute("BEGIN IMMEDIATE")
        con.execute("ROLLBACK")
        return False
    except sqlite3.OperationalError as e:
        if LOCKED in str(e):
            return True
        raise
    finally:
        con.close()


DECRYPT = os.path.join(zorvhost.SOURCE, "tests", "zorvkey", "store", "decrypt_fields.py")
MACHINE_ID_FILES = ("/etc/machine-id", "/var/lib/dbus/machine-id")


def stored_tokens(env):
    """The stored tokens, opened without the module's code; raises when a field does not open."""
    config = dict(query(env.db_path, "SELECT key, value FROM CONFIG"))
    if "argon2_salt" not in config:
        # No key was ever derived: a store that has held no token.
        if query(env.db_path, "SELECT COUNT(*) FROM OAUTH_TOKENS")[0][0] != 0:
            raise AssertionError("tokens stored without a salt")
        return []
    if config.get("key_source", "hardware") == "hardware":
        machine = ""
        for path in MACHINE_ID_FILES:
            if os.path.exists(path):
                with open(path) as f:
                    machine = f.read().strip()
            if machine:
                break
    else:
        machine = config["installation_id"]
    try:
        user = pwd.getpwuid(os.getuid()).pw_name
    except KeyError:
        user = env.env.get("USER") or env.env.get("USERNAME") or env.env.get("HOME") or ""
    p = subprocess.run([zorvhost.PYTHON, DECRYPT, env.db_path, machine, user], capture_output=True, text=True)
    if p.returncode != 0:
        raise AssertionError("stored tokens do not open: %s" % p.stderr[-2000:])
    return [json.loads(line) for line in p.stdout.splitlines() if line.strip()]


def log_lines(env, pattern):
    """Lines of the module's logs that match a regular expression."""
    rx = re.compile(pattern)
    return [line for line in env.log_text().splitlines() if rx.search(line)]


def refresh_grants(fake):
    return [r for r in fake.ctl.requests(route="/oauth/token")
            if isinstance(r.get("body"), dict) and r["body"].get("grant_type") == "refresh_token"]
