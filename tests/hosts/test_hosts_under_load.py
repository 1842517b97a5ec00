"""Many host processes, each with several threads, use one database at once,
while new ones start, others end, and (in key mode) some are killed.

ZORV_LOAD_SECONDS sets how long the hosts run (CI runs 60 s per mode).
"""

import os
import random
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import hostload  # noqa: E402
import zorvhost  # noqa: E402

PROCESSES = 16
SECONDS = float(os.environ.get("ZORV_LOAD_SECONDS", "60"))
RSA = "cred-rsa-implicit"
EC = "cred-ec256"
BOB = "cred-rsa-bob"
# Access tokens that are always due, so every use takes the write lock, and
# that the one holding it renews 10 s after they were issued.
SHORT_LIFETIME = 130


def thread_mix(sign_ids):
    """The threads of one host: PyKCS11 ones and ones whose calls overlap inside the module."""
    signs = [{"op": "sign", "id": cid, "mech": "ECDSA_SHA256" if cid == EC else "SHA256_RSA_PKCS"}
             for cid in sign_ids]
    return [
        {"host": "pykcs11", "ops": [{"op": "find"}, {"op": "find_tmpl", "class": "cert", "id": RSA},
                                    {"op": "attrs"}]},
        {"host": "pykcs11", "ops": signs[:1] + [{"op": "attrs"}]},
        {"host": "ctypes", "ops": [{"op": "find"}, {"op": "attrs"}, {"op": "find_tmpl", "class": "priv", "id": EC}]},
        {"host": "ctypes", "ops": signs},
        {"host": "ctypes", "ops": [{"op": "attrs"}, {"op": "find_tmpl", "class": "pub", "id": RSA}]},
        {"host": "ctypes", "ops": list(reversed(signs)) + [{"op": "find"}]},
    ]


class HostsUnderLoad(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("load")
        self.fake = zorvhost.Fake(self.tmp)
        self.fake.make_implicit(EC)

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def run_hosts(self, env, sign_ids, extra_env=None, kill_some=False):
        """Half of the hosts run the whole time; the others end after a few
        seconds and new ones take their place, so that processes set up,
        load and sync while the rest are busy. With kill_some, every third
        of those is killed with SIGKILL instead."""
        expect = hostload.expectations(self.fake)
        threads = thread_mix(sign_ids)
        steady = [hostload.WorkerProc(env, "steady%02d" % n, threads=threads, duration=SECONDS, expect=expect,
                                      extra_env=extra_env)
                  for n in range(PROCESSES // 2)]
        deadline = time.monotonic() + SECONDS
        rnd = random.Random(PROCESSES)
        finishing = []
        running = []  # (worker, when to kill it or None)
        killed = 0
        while time.monotonic() < deadline - 3:
            still = []
            for w, kill_at in running:
                if w.proc.poll() is not None:
                    continue
                if kill_at is not None and time.monotonic() >= kill_at:
                    w.kill()
                    killed += 1
                    continue
                still.append((w, kill_at))
            running = still
            while len(running) < PROCESSES - len(steady):
                left = deadline - time.monotonic()
                n = len(finishing) + killed + len(running)
                w = hostload.WorkerProc(env, "churn%03d" % n, threads=threads,
                                        duration=max(1.0, min(left, rnd.uniform(2, 8))), expect=expect,
                                        extra_env=extra_env)
                if kill_some and n % 3 == 2:
                    running.append((w, time.monotonic() + rnd.uniform(0.3, 3)))
                else:
                    finishing.append(w)
                    running.append((w, None))
            time.sleep(0.05)
        for w, kill_at in running:
            if kill_at is not None:
                w.kill()
        workers = steady + finishing
        results = [w.wait(SECONDS + 180) for w in workers]
        self.assertEqual(hostload.failure_summary(results), {})
        counts = {}
        for r in results:
            for op, n in r["counts"].items():
                counts[op] = counts.get(op, 0) + n
        for op in ("find", "find_tmpl", "attrs", "sign"):
            self.assertGreater(counts.get(op, 0), 0, counts)
        self.assertEqual(killed > 0, kill_some)
        sys.stderr.write("%d processes, %d at a time, %d of them killed, for %ss: %s\n" % (
            len(workers) + killed, PROCESSES, killed, SECONDS, counts))
        return counts

    def check_store(self, env, objects, tokens):
        self.assertEqual(hostload.integrity(env.db_path), ["ok"])
        self.assertEqual(hostcheck.duplicate_rows(env), [])
        self.assertEqual(hostload.query(env.db_path, "SELECT COUNT(*) FROM PKCS11_OBJECT")[0][0], objects)
        self.assertEqual(hostload.query(env.db_path, "SELECT COUNT(*) FROM OAUTH_TOKENS")[0][0], tokens)
        statuses = hostload.query(env.db_path, "SELECT DISTINCT CKA_CERT_STATUS FROM PKCS11_OBJECT")
        self.assertEqual(statuses, [("ACTIVE",)])
        self.assertEqual(hostload.log_lines(env, hostload.LOCKED)[:5], [])

    def test_key_mode_hosts_some_killed_while_they_work(self):
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        self.run_hosts(env, [RSA, EC], kill_some=True)
        self.check_store(env, 3 * len(self.fake.ctl.credentials()), 0)
        self.assertEqual(env.dialog_runs(), [])

    # No host is killed here: a host killed after the identity provider
    # renewed a token, before the module stored the answer, would take the
    # renewed refresh token with it.
    def test_oauth_mode_hosts_with_tokens_due_while_they_run(self):
        self.fake.ctl.options(access_token_lifetime=SHORT_LIFETIME)
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")
        seeded = hostload.run_steps(env, "seed", [{"op": "login", "pin": "KELM_ALL_REGIONS"},
                                                  {"op": "login", "pin": "fake-us/bob"}])
        self.assertEqual(seeded["failures"], [])
        dialogs = len(env.dialog_runs())
        self.fake.ctl.clear_requests()
        # A dialog now would be a fault: the stand-in may not sign in.
        self.run_hosts(env, [RSA, EC, BOB], extra_env={"ZORV_FAKE_LOGIN_MODE": ""})
        self.check_store(env, 3 * len(self.fake.ctl.credentials()), 2)
        self.assertEqual(len(env.dialog_runs()), dialogs)
        # One process renews a due token; the others find it renewed.
        grants = hostload.refresh_grants(self.fake)
        self.assertGreater(len(grants), 0)
        self.assertEqual([g["status"] for g in grants if g["status"] != 200], [])
        self.assertLessEqual(len(grants), 2 * (SECONDS // 10 + 2))


if __name__ == "__main__":
    unittest.main()
