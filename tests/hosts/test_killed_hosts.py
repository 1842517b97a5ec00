"""Host processes killed with SIGKILL in the middle of the module's work
leave a database that the next process opens, reads and carries on with:
intact, without duplicate rows, and with the account's token still usable."""

import os
import random
import sqlite3
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import hostload  # noqa: E402
import zorvhost  # noqa: E402

ROUNDS = 10
RSA = "cred-rsa-implicit"
SIGN = {"op": "sign", "id": RSA, "mech": "SHA256_RSA_PKCS"}
# A dialog in a follow-up process would be a fault: the stand-in may not sign in.
NO_DIALOG = {"ZORV_FAKE_LOGIN_MODE": ""}


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class KilledHosts(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("killed")
        self.fake = zorvhost.Fake(self.tmp)
        self.rnd = random.Random(9)

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def oauth_env(self):
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")
        r = hostload.run_steps(env, "seed", [{"op": "login", "pin": "KELM_ALL_REGIONS"}, {"op": "find"}])
        self.assertEqual(r["failures"], [])
        self.alice = hostload.expectations(self.fake, [c["id"] for c in self.fake.ctl.credentials()
                                                       if c["owner"] == "alice"])
        return env

    def check_intact(self, env, round_no, tokens=1):
        self.assertEqual(hostload.integrity(env.db_path), ["ok"], round_no)
        self.assertEqual(hostcheck.duplicate_rows(env), [], round_no)
        self.assertFalse(hostload.write_lock_held(env.db_path), round_no)
        # Every stored token still opens.
        opened = hostload.stored_tokens(env)
        self.assertEqual(len(opened), tokens, round_no)
        self.assertTrue(all(t["access_token"] and t["refresh_token"] for t in opened), round_no)

    def carry_on(self, env, expect, round_no, tokens=1):
        """A fresh process syncs, finds every object and signs without a dialog."""
        dialogs = len(env.dialog_runs())
        r = hostload.run_steps(env, "next%02d" % round_no, [{"op": "find"}, SIGN], expect=expect,
                               extra_env=NO_DIALOG)
        self.assertEqual(r["failures"], [], round_no)
        self.assertEqual(len(env.dialog_runs()), dialogs, round_no)
        self.assertEqual(hostload.query(env.db_path, "SELECT COUNT(*) FROM OAUTH_TOKENS")[0][0], tokens, round_no)
        rows = hostload.query(env.db_path, "SELECT CKA_CERT_STATUS, COUNT(*) FROM PKCS11_OBJECT GROUP BY 1")
        self.assertEqual(rows, [("ACTIVE", expect["min_objects"])], round_no)
        self.check_intact(env, round_no, tokens)

    def kill_rounds(self, env, steps, arm, trigger, expect, tokens=1, extra_env=None, after_kill=None,
                    at_work=ROUNDS // 2):
        """ROUNDS times: arm the fake, start a host, kill it when trigger says,
        check, carry on. At least at_work of the kills must find the host
        still at its first step."""
        mid_step = 0
        for n in range(ROUNDS):
            # Every round's hosts sync as processes started past the
            # shared sync windows of the earlier ones.
            if os.path.exists(env.db_path):
                hostcheck.end_sync_windows(env)
            arm(n)
            w = hostload.WorkerProc(env, "killed%02d" % n, steps=steps, expect=expect, extra_env=extra_env)
            self.assertTrue(w.wait_output("step 0", 30), w.errors())
            trigger(n, w)
            w.kill()
            if after_kill:
                after_kill(n)
            if "step 1" not in w.output():
                mid_step += 1
            self.fake.ctl.clear_injections()
            self.check_intact(env, n, tokens)
            self.carry_on(env, expect, n, tokens)
        self.assertGreaterEqual(mid_step, at_work)

    def test_kill_during_a_sync(self):
        env = self.oauth_env()
        details = len(self.alice["ids"])

        def arm(n):
            # The objects are gone, so the sync has to write them again;
            # the last details answer comes at once, so that some kills
            # land in the writes that follow it.
            hostload.query(env.db_path, "DELETE FROM PKCS11_OBJECT")
            self.fake.ctl.clear_requests()
            self.fake.ctl.inject("api/v2/credential/details", latency_ms=300, times=details - 1)

        def trigger(n, w):
            if n % 2 == 0:
                time.sleep(self.rnd.uniform(0.05, 0.3 * (details - 1)))
            else:
                wait_for(lambda: self.fake.ctl.count("api/v2/credential/details") >= details, 30, "the details")
                time.sleep(self.rnd.uniform(0, 0.03))

        self.kill_rounds(env, [{"op": "find"}, SIGN], arm, trigger, self.alice, extra_env=NO_DIALOG)

    def test_kill_during_the_first_load_of_key_mode(self):
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        everything = hostload.expectations(self.fake)
        count = len(everything["ids"])

        def arm(n):
            if os.path.exists(env.db_path):
                hostload.query(env.db_path, "DELETE FROM PKCS11_OBJECT")
            self.fake.ctl.clear_requests()
            self.fake.ctl.inject("api/v2/credential/details", latency_ms=200, times=count - 1)

        def trigger(n, w):
            if n % 2 == 0:
                time.sleep(self.rnd.uniform(0.05, 0.2 * (count - 1)))
            else:
                wait_for(lambda: self.fake.ctl.count("api/v2/credential/details") >= count, 30, "the details")
                time.sleep(self.rnd.uniform(0, 0.03))

        self.kill_rounds(env, [{"op": "find"}, SIGN], arm, trigger, everything, tokens=0)

    def test_kill_after_the_token_endpoint_answered_a_sign_in(self):
        env = self.oauth_env()
        holder = {}

        def arm(n):
            self.fake.ctl.clear_requests()
            self.fake.ctl.inject("/oauth/token", latency_ms=500, times=1)
            if n % 2 == 0:
                # The write lock is taken here, so the module is sure to be
                # storing the new token when it is killed.
                holder["con"] = sqlite3.connect(env.db_path, timeout=30, isolation_level=None)
                holder["con"].execute("BEGIN IMMEDIATE")

        def trigger(n, w):
            wait_for(lambda: any(r["status"] == 200 for r in self.fake.ctl.requests(route="/oauth/token")), 30,
                     "the token endpoint's answer")
            if n % 2 == 0:
                time.sleep(0.5)
                self.assertNotIn("step 1", w.output(), "the sign-in did not wait for the write lock")
            else:
                # Before, during or after the module stores what the dialog returns.
                time.sleep(self.rnd.uniform(0, 0.1))

        def release(n):
            con = holder.pop("con", None)
            if con is not None:
                con.execute("ROLLBACK")
                con.close()

        self.kill_rounds(env, [{"op": "login", "pin": "KELM_ALL_REGIONS"}, {"op": "find"}], arm, trigger,
                         self.alice, after_kill=release)

    def test_kill_while_a_refresh_holds_the_write_lock(self):
        # Tokens that are renewed at every use.
        self.fake.ctl.options(access_token_lifetime=100)
        env = self.oauth_env()
        grants = []

        def arm(n):
            # The token endpoint is slow, and the killed host's request is
            # never acted on: its refresh token stays the valid one.
            self.fake.ctl.inject("/oauth/token", latency_ms=4000, status=503, times=1)
            grants.append(len(hostload.refresh_grants(self.fake)))

        def trigger(n, w):
            wait_for(lambda: hostload.write_lock_held(env.db_path), 30, "the write lock")
            time.sleep(0.3)
            self.assertTrue(hostload.write_lock_held(env.db_path), "the lock is not held across the refresh")
            time.sleep(self.rnd.uniform(0, 1.5))

        self.kill_rounds(env, [{"op": "find"}, SIGN], arm, trigger, self.alice, extra_env=NO_DIALOG)
        # Every follow-up renewed the token with the refresh token that the
        # killed host had left in place.
        ok = [g for g in hostload.refresh_grants(self.fake) if g["status"] == 200]
        self.assertGreaterEqual(len(ok), ROUNDS)


if __name__ == "__main__":
    unittest.main()
