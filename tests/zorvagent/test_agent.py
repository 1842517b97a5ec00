"""zorvagent as a user runs it: zorvkey in key mode against the fake
signing platform, the token extension's driver registered by ctksim, a
private session bus (CTest runs this file under dbus-run-session).

The module loads all credentials once per process in key mode into its
shared database, and answers every search from that database: a host
(pkcs11-tool) started after a credential was added on the platform puts it
there, and a credential gone from the database (as an account removal
leaves it) is gone from the module's next search.
"""

import base64
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
import zorvhost  # noqa: E402

AGENT = os.environ["ZORV_AGENT"]
CTKSIM = os.environ["ZORV_CTKSIM"]
DRIVER = "com.velkor.zorv.zorvagent.token"
TOKEN = "ZORV-TOKEN-001"
KEEP = ("cred-rsa-implicit", "cred-ec256")
LOG_NAME = "BrightsealVurorizSignerAgentLogs.log"
SHORT_INTERVAL = "2"


class AgentRun(zorvhost.FakePerClass):
    NAME = "zorvagent"

    def setUp(self):
        super().setUp()
        for c in self.fake.ctl.credentials():
            if c["id"] not in KEEP:
                self.fake.ctl.remove_credential(c["id"])
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        self.module_path = os.path.join(self.env.base, "lib", "zorvkey.so")
        os.makedirs(os.path.dirname(self.module_path))
        os.symlink(self.env.module, self.module_path)
        self.home = os.path.join(self.tmp, "user")
        self.write_agent_config({"ZORV_P11_BASE_PATH": self.env.base})
        self.store = os.path.join(self.tmp, "ctk")
        self.agent_env = self.env.host_env({
            "HOME": self.home, "ZORV_CTK_STORE": self.store, "SYNC_INTERVAL": SHORT_INTERVAL,
            "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug"})
        self.ctksim("register", DRIVER)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr_file.close()

    # -- helpers --

    def write_agent_config(self, config):
        d = os.path.join(self.home, ".scrivane", "config")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "zorvkey.json"), "w") as f:
            json.dump(config, f)

    def ctksim(self, *args):
        return subprocess.run([CTKSIM, "--store", self.store] + list(args), capture_output=True, text=True,
                              check=True).stdout

    def dump(self):
        return json.loads(self.ctksim("dump"))

    def jq(self, expression):
        """jq over ctksim's dump; the value as JSON."""
        out = subprocess.run(["jq", "-c", expression], input=self.ctksim("dump"), capture_output=True, text=True,
                             check=True).stdout
        return json.loads(out)

    def token(self):
        return self.dump()["drivers"].get(DRIVER, {}).get("tokenConfigurations", {}).get(TOKEN)

    def start(self, extra_env=None):
        env = dict(self.agent_env)
        for k, v in (extra_env or {}).items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        n = len(self.procs)
        err = open(os.path.join(self.tmp, "agent%d.stderr" % n), "w+")
        p = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        p.stderr_file = err
        self.procs.append(p)
        return p

    @staticmethod
    def stderr_of(p):
        p.stderr_file.seek(0)
        return p.stderr_file.read()

    def log_text(self):
        path = os.path.join(self.home, ".scrivane", "logs", "ctk", LOG_NAME)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def wait_for(self, check, timeout, what, every=0.1):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(every)
        self.fail("timed out waiting for %s\n--- agent log ---\n%s" % (what, self.log_text()[-6000:]))

    def wait_logged(self, text, timeout=60, count=1):
        return self.wait_for(lambda: self.log_text().count(text) >= count, timeout, repr(text))

    def item_ids(self):
        t = self.token()
        if not t:
            return None
        return [(i["kind"], i["objectID"]) for i in t.get("keychainItems", [])]

    def ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:19847/ready", timeout=5) as r:
                return json.loads(r.read()).get("ready") is True
        except OSError:
            return False

    def refresh_module_database(self):
        # A process started past the shared sync window of the agent's load.
        with self.env.db() as db:
            db.execute("DELETE FROM CONFIG WHERE key LIKE 'sync_completed%'")
        self.env.pkcs11_tool("-O")

    def stop(self, p, sig=signal.SIGTERM):
        p.send_signal(sig)
        return p.wait(timeout=30)

    def sync_state(self):
        with open(os.path.join(self.home, ".scrivane", "helper", "ctk", "sync_state.json")) as f:
            return f.read()

    # -- tests --

    def test_publishes_the_credentials_keeps_them_in_step_and_removes_them_at_shutdown(self):
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='org.zorv.DistributedNotifications'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        monitored = []

        def read_monitor():
            for line in monitor.stdout:
                monitored.append(line)
        reader = threading.Thread(target=read_monitor, daemon=True)
        reader.start()
        time.sleep(0.5)
        agent = self.start()
        self.wait_logged("Step 9/9: Starting sync service...")
        for step in range(1, 10):
            self.assertIn("] Step %d/9: " % step, self.log_text())
        self.wait_for(lambda: self.item_ids() and len(self.item_ids()) == 4, 60, "four token items")
        self.wait_for(self.ready, 30, "/ready to answer true")

        items = self.jq('.drivers["%s"].tokenConfigurations["%s"].keychainItems' % (DRIVER, TOKEN))
        self.assertEqual([i["kind"] for i in items], ["certificate", "key", "certificate", "key"])
        self.assertEqual(sorted({i["objectID"] for i in items}), sorted(KEEP))
        for cert, key in zip(items[0::2], items[1::2]):
            self.assertEqual(cert["objectID"], key["objectID"])
            self.assertEqual(base64.b64decode(cert["certificate"]), self.fake.cert_der(cert["objectID"]))
            self.assertEqual((key["canSign"], key["canDecrypt"], key["canPerformKeyExchange"],
                              key["isSuitableForLogin"]), (True, False, False, False))
        record = self.jq('.drivers["%s"].tokenConfigurations["%s"].configurationDataJSON' % (DRIVER, TOKEN))
        self.assertEqual(sorted(record), ["appVersion", "createdAt", "dylibPath", "tokenID"])
        self.assertEqual(record["dylibPath"], self.module_path)
        self.assertEqual(record["tokenID"], DRIVER)
        self.assertRegex(record["createdAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

        # A credential added on the platform appears, a removed one goes.
        self.fake.ctl.set_credential(id="cred-added", owner="alice", key_type="p256", auth_mode="implicit")
        self.refresh_module_database()
        self.wait_for(lambda: ("key", "cred-added") in (self.item_ids() or []), 3 * float(SHORT_INTERVAL) + 10,
                      "the added credential")
        with self.env.db() as db:
            removed = db.execute("DELETE FROM PKCS11_OBJECT WHERE OBJECT_ID = ?", ("cred-ec256",)).rowcount
        self.assertGreater(removed, 0)
        self.wait_for(lambda: ("key", "cred-ec256") not in (self.item_ids() or []), 3 * float(SHORT_INTERVAL) + 10,
                      "the removed credential to go")

        # Runs come every SYNC_INTERVAL: the file is seen in both states.
        seen = {}

        def both_states():
            state = json.loads(self.sync_state())
            seen.setdefault(state["status"], state)
            return len(seen) == 2
        # A run of a stored token is over in tens of milliseconds: look often.
        self.wait_for(both_states, 10 * float(SHORT_INTERVAL), "the sync state in both states", every=0.005)
        self.assertEqual(sorted(seen["idle"]), ["lastUpdated", "operation", "status"])
        self.assertEqual(sorted(seen["in_progress"]), ["lastUpdated", "operation", "startedAt", "status"])
        self.assertEqual({s["operation"] for s in seen.values()}, {"none"})

        self.assertEqual(self.stop(agent), 0)
        log = self.log_text()
        for line in ("SHUTDOWN: SIGTERM received", "  ✓ Sync service stopped", "  ✓ HTTP server stopped",
                     "    ✓ Token configuration removed from ctkd daemon", "  ✓ Token configuration removed",
                     "Brightseal Vuroriz Signer Agent terminated gracefully"):
            self.assertIn("] " + line + "\n", log)
        self.assertIsNone(self.token())

        # The agent's last notices reach the monitor through the bus on their
        # own time, maybe after the agent has gone: wait for one pair a run.
        runs = log.count("performSyncSteps() - STARTING")

        def seen_notices():
            return re.findall(r'\{\\?"status\\?":\\?"(\w+)\\?"\}', "".join(monitored))
        self.wait_for(lambda: len(seen_notices()) >= 2 * runs, 30, "the monitor to see %d notices" % (2 * runs))
        monitor.terminate()
        monitor.wait(timeout=10)
        reader.join(timeout=10)
        out = "".join(monitored)
        notices = seen_notices()
        self.assertGreaterEqual(len(notices), 4, out)
        self.assertEqual(notices[0::2], ["syncing"] * (len(notices) // 2 + len(notices) % 2), notices)
        self.assertEqual(notices[1::2], ["idle"] * (len(notices) // 2), notices)
        self.assertEqual(len(notices), 2 * log.count("performSyncSteps() - STARTING"), notices)

    def test_a_second_instance_exits_zero_naming_the_first(self):
        first = self.start()
        self.wait_logged("Step 9/9: Starting sync service...")
        second = self.start()
        self.assertEqual(second.wait(timeout=30), 0)
        self.assertIn("Another instance (PID %d) is already running. Exiting duplicate (PID %d)."
                      % (first.pid, second.pid), self.stderr_of(second))
        self.assertEqual(self.stop(first), 0)

    def test_sigint_then_sigterm_shut_down_once(self):
        agent = self.start()
        self.wait_logged("Step 9/9: Starting sync service...")
        agent.send_signal(signal.SIGINT)
        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=30), 0)
        log = self.log_text()
        self.assertEqual(log.count("] SHUTDOWN: "), 1, log)
        self.assertIn("] SHUTDOWN: SIGINT received (Ctrl+C)\n", log)
        self.assertEqual(log.count("terminated gracefully"), 1)

    def test_sigterm_while_waiting_for_the_network_shuts_down_without_a_sync_service(self):
        agent = self.start({"ZORV_NETWORK_PATH": "down"})
        self.wait_logged("  ⏳ Waiting for network connectivity...")
        self.assertEqual(self.stop(agent), 0)
        log = self.log_text()
        self.assertNotIn("Step 9/9", log)
        self.assertIn("]   ✓ Sync service stopped\n", log)
        self.assertIn("]     No token configuration found for 'ZORV-TOKEN-001'\n", log)

    def test_leftovers_of_a_killed_agent_are_found_and_removed_at_the_next_start(self):
        agent = self.start()
        self.wait_for(lambda: self.item_ids() and len(self.item_ids()) == 4, 60, "four token items")
        agent.kill()
        agent.wait()
        self.assertIsNotNone(self.token())
        again = self.start()
        self.wait_logged("Step 5/9: ", count=2)
        log = self.log_text()
        self.assertRegex(log, r"\]   │ ⚠️  Found [12] stale item\(s\) — previous session did NOT terminate cleanly\n")
        self.assertIn("│ [STALE] Token configuration in ctkd: 'ZORV-TOKEN-001' → REMOVED\n", log)
        self.assertEqual(self.stop(again), 0)
        self.assertIsNone(self.token())

    def test_no_module_is_a_critical_failure_with_a_non_zero_status(self):
        os.remove(os.path.join(self.home, ".scrivane", "config", "zorvkey.json"))
        agent = self.start({"ZORV_LIBRARY_PATH": None})
        self.assertNotEqual(agent.wait(timeout=60), 0)
        self.assertIn("] " + "  ✗ PKCS#11 library not found - cannot continue\n", self.log_text())
        self.assertIn("CRITICAL: ZORV PKCS#11 Library Not Found", self.stderr_of(agent))

    def test_a_module_that_does_not_load_is_a_critical_failure_with_a_non_zero_status(self):
        junk = os.path.join(self.tmp, "junk.so")
        with open(junk, "w") as f:
            f.write("not a shared object")
        agent = self.start({"ZORV_LIBRARY_PATH": junk})
        self.assertNotEqual(agent.wait(timeout=60), 0)
        self.assertIn("]   ✗ Library verification failed\n", self.log_text())
        self.assertIn("CRITICAL: ZORV PKCS#11 Library Verification Failed", self.stderr_of(agent))

    def test_a_lock_held_by_flock_gives_the_duplicate_line_with_its_pid(self):
        lock_dir = os.path.join(self.home, ".scrivane", "helper", "ctk")
        os.makedirs(lock_dir, exist_ok=True)
        lock = os.path.join(lock_dir, "zorvagent.lock")
        with open(lock, "w") as f:
            f.write("4242\n")
        holder = subprocess.Popen(["flock", lock, "sleep", "30"])
        try:
            time.sleep(0.5)
            agent = self.start()
            self.assertEqual(agent.wait(timeout=30), 0)
            self.assertIn("Another instance (PID 4242) is already running", self.stderr_of(agent))
        finally:
            holder.kill()
            holder.wait()


if __name__ == "__main__":
    unittest.main()
