"""Two hosts that search again and again at the same time on one database:
every run lists every object, and the shared store never holds a row
twice. In OAuth mode each run also renews the account's token, which the
platform rotates, so the two must never both spend one refresh token."""

import os
import re
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import zorvhost  # noqa: E402

RUNS = 12


class ConcurrentHosts(zorvhost.FakePerClass):
    NAME = "concurrent"

    def loop_in_two_hosts(self, env, expected, sync_every_run=False):
        """Runs pkcs11-tool -O RUNS times in each of two threads; returns the failures.
        With sync_every_run, each run starts past the shared sync windows."""
        failures = []
        lock = threading.Lock()
        start = threading.Barrier(2)

        def loop(worker):
            start.wait()
            for i in range(RUNS):
                if sync_every_run:
                    hostcheck.end_sync_windows(env)
                p = env.pkcs11_tool("-O", check=False)
                labels = re.findall(r"^\s*label:\s+(\S+)$", p.stdout, re.M)
                got = {label: labels.count(label) for label in labels}
                if p.returncode != 0 or got != expected:
                    with lock:
                        failures.append("worker %d run %d: status %s, listed %s\n%s" % (
                            worker, i, p.returncode, got, p.stderr))

        threads = [threading.Thread(target=loop, args=(w,)) for w in (1, 2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return failures

    def test_key_mode_hosts(self):
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        everything = {c["id"]: 3 for c in self.fake.ctl.credentials()}
        self.assertEqual(self.loop_in_two_hosts(env, everything), [])
        self.assertEqual(hostcheck.duplicate_rows(env), [])
        self.assertEqual(len(hostcheck.object_rows(env)), 3 * len(everything))

    def test_oauth_mode_hosts_renewing_one_token(self):
        self.fake.ctl.options(access_token_lifetime=60)
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")
        env.pkcs11_tool("--login", "--pin", "KELM_ALL_REGIONS", "-O")
        alice = {cid: 3 for cid in hostcheck.owned_by(self.fake, "alice")}
        self.fake.ctl.clear_requests()

        self.assertEqual(self.loop_in_two_hosts(env, alice, sync_every_run=True), [])
        self.assertEqual(hostcheck.duplicate_rows(env), [])
        self.assertEqual(hostcheck.statuses(env), {cid: {"ACTIVE"} for cid in alice})
        renewals = hostcheck.on_route(self.fake.ctl.requests(), hostcheck.TOKEN)
        self.assertGreaterEqual(len(renewals), RUNS)
        self.assertEqual([r["status"] for r in renewals if r["status"] != 200], [])
        spent = [r["body"]["refresh_token"] for r in renewals]
        self.assertEqual(len(spent), len(set(spent)))
        self.assertEqual(hostcheck.accounts(env), [("alice", "fake-eu")])


if __name__ == "__main__":
    unittest.main()
