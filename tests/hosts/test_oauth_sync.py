"""Synchronisation of a signed-in account's credentials with the fake
platform, seen from an in-process host: which calls a search makes, the
throttles and cooldowns of one process, and the object statuses that
refusals, empty lists and failed details leave in the shared database."""

import os
import re
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import zorvhost  # noqa: E402
from hostcheck import DETAILS, LIST, TOKEN, bearer, on_route  # noqa: E402
from p11driver import Driver  # noqa: E402

ACCOUNT = "alice:fake-eu"
# Token lifetimes this short are renewed at every use, so each
# synchronisation goes through a refresh at the fake.
SHORT_LIFETIME = 60


def routes(requests):
    """(route, status) of each request, routes spelled as hostcheck's LIST, DETAILS and TOKEN."""
    return [(r["path"].lstrip("/").replace("scrivane/", "", 1), r["status"]) for r in requests]


class OAuthSync(zorvhost.FakePerClass):
    NAME = "oauth-sync"

    def setUp(self):
        super().setUp()
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")
        self.drivers = []

    def tearDown(self):
        ended = [(d.close(), d) for d in self.drivers]
        for status, d in ended:
            self.assertEqual(status, 0, d.stderr())

    def host(self):
        """A new process, started past the shared sync windows of the earlier ones."""
        if os.path.exists(self.env.db_path):
            hostcheck.end_sync_windows(self.env)
        d = Driver(self.env)
        self.drivers.append(d)
        d.check("open")
        return d

    def signed_in_host(self):
        d = self.host()
        d.check("login", pin="KELM_ALL_REGIONS")
        self.assertEqual(hostcheck.accounts(self.env), [("alice", "fake-eu")])
        return d

    def alice(self):
        return hostcheck.owned_by(self.fake, "alice")

    def labels(self, objects):
        out = {}
        for o in objects:
            out.setdefault(o["label"], []).append(o["class"])
        return {k: sorted(v) for k, v in out.items()}

    def assertListsAll(self, objects, credentials):
        self.assertEqual(self.labels(objects),
                         {c: ["CKO_CERTIFICATE", "CKO_PRIVATE_KEY", "CKO_PUBLIC_KEY"] for c in credentials})

    def test_first_search_fetches_once_then_throttle_and_cooldown_keep_it_quiet(self):
        p11 = self.signed_in_host()
        self.fake.ctl.clear_requests()
        self.assertListsAll(p11.check("find")["objects"], self.alice())
        seen = self.fake.ctl.requests()
        lists = on_route(seen, LIST)
        details = on_route(seen, DETAILS)
        self.assertEqual(len(lists), 1)
        self.assertEqual(sorted(r["body"]["credentialID"] for r in details), self.alice())
        self.assertEqual({r["principal"]["user"] for r in lists + details}, {"alice"})

        self.fake.ctl.clear_requests()
        time.sleep(4.8)
        self.assertListsAll(p11.check("find")["objects"], self.alice())
        self.assertEqual(self.fake.ctl.requests(), [])
        self.assertIn("Skipping sync cycle: last global sync was 5s ago (throttle 10s)",
                      hostcheck.messages(p11.log_text(), "debug"))

        # Past the global throttle a cycle runs, but the account synced
        # moments ago is left alone.
        time.sleep(6.5)
        self.assertListsAll(p11.check("find")["objects"], self.alice())
        self.assertEqual(self.fake.ctl.requests(), [])
        log = hostcheck.messages(p11.log_text(), "debug")
        self.assertEqual(log.count("Triggering sync cycle for handles"), 2)
        skipped = [m for m in log if re.fullmatch(r"Sync: Skipping sync for alice:fake-eu, last sync was "
                                                  r"1[0-2]s ago \(cooldown 5m\)", m)]
        self.assertEqual(len(skipped), 1, log)

    def test_an_empty_credential_list_expires_every_object(self):
        before = self.alice()
        self.assertListsAll(self.signed_in_host().check("find")["objects"], before)
        for cid in before:
            self.fake.ctl.remove_credential(cid)
        self.fake.ctl.clear_requests()

        self.assertEqual(self.host().check("find")["objects"], [])
        seen = self.fake.ctl.requests()
        self.assertEqual([r["response"] for r in on_route(seen, LIST)], [{"credentialIDs": []}])
        self.assertEqual(on_route(seen, DETAILS), [])
        self.assertEqual(hostcheck.statuses(self.env, "alice"), {c: {"EXPIRED"} for c in before})
        self.assertEqual(len(hostcheck.object_rows(self.env)), 3 * len(before))

    def test_a_token_that_cannot_be_refreshed_locks_the_account_and_cools_down(self):
        # A token that is due is renewed before use; one that still looks
        # valid is tried, refused, and only then renewed.
        cases = [("due before use", SHORT_LIFETIME, [(TOKEN, 400)]),
                 ("refused by the platform", 3600, [(LIST, 401), (TOKEN, 400)])]
        hosts = {}
        for name, lifetime, _ in cases:
            self.fake.ctl.options(access_token_lifetime=lifetime)
            env = zorvhost.ModuleEnv(os.path.join(self.tmp, name.replace(" ", "-")), self.fake, mode="oauth")
            with Driver(env) as p11:
                p11.check("open")
                p11.check("login", pin="KELM_ALL_REGIONS")
                p11.check("find")
            self.assertEqual(hostcheck.statuses(env, "alice"), {c: {"ACTIVE"} for c in self.alice()})
            hosts[name] = (env, Driver(env))
            self.drivers.append(hosts[name][1])
        self.fake.ctl.expire_tokens("alice")
        self.fake.ctl.revoke_refresh("alice")

        for name, _, calls in cases:
            with self.subTest(name):
                env, p11 = hosts[name]
                hostcheck.end_sync_windows(env)
                p11.check("open")
                self.fake.ctl.clear_requests()
                # Locked objects stay visible; signing with them asks for a sign-in.
                self.assertListsAll(p11.check("find")["objects"], self.alice())
                self.assertEqual(routes(self.fake.ctl.requests()), calls)
                self.assertEqual(hostcheck.statuses(env, "alice"), {c: {"LOCKED"} for c in self.alice()})

        # Past the global throttle, within the failure cooldown.
        time.sleep(10.5)
        for name, _, _ in cases:
            with self.subTest(name):
                env, p11 = hosts[name]
                self.fake.ctl.clear_requests()
                self.assertListsAll(p11.check("find")["objects"], self.alice())
                self.assertEqual(self.fake.ctl.requests(), [])
                log = hostcheck.messages(p11.log_text(), "debug")
                self.assertEqual(log.count("Triggering sync cycle for handles"), 2)
                self.assertIn("Sync: Skipping refresh/network for %s due to recent failure (cooldown 1m)" % ACCOUNT,
                              log)

        # Signing in again unlocks at once.
        env, p11 = hosts[cases[0][0]]
        p11.check("login", pin="KELM_ALL_REGIONS")
        self.assertEqual(hostcheck.statuses(env, "alice"), {c: {"ACTIVE"} for c in self.alice()})

    def test_a_401_on_the_list_is_retried_once_with_a_renewed_token(self):
        cases = [("due before use", SHORT_LIFETIME, [(TOKEN, 200), (LIST, 401), (TOKEN, 200), (LIST, 200)]),
                 ("still valid by its expiry", 3600, [(LIST, 401), (TOKEN, 200), (LIST, 200)])]
        for name, lifetime, calls in cases:
            with self.subTest(name):
                self.fake.ctl.options(access_token_lifetime=lifetime)
                env = zorvhost.ModuleEnv(os.path.join(self.tmp, name.replace(" ", "-")), self.fake, mode="oauth")
                with Driver(env) as p11:
                    p11.check("open")
                    p11.check("login", pin="KELM_ALL_REGIONS")
                    self.fake.ctl.clear_requests()
                    self.fake.ctl.inject(LIST, status=401, body={"error": "invalid_token"}, times=1)
                    self.assertListsAll(p11.check("find")["objects"], self.alice())
                seen = [r for r in self.fake.ctl.requests() if not r["path"].endswith(DETAILS)]
                self.assertEqual(routes(seen), calls)
                first, renewal, retry = seen[-3:]
                self.assertEqual(bearer(retry), renewal["response"]["access_token"])
                self.assertNotEqual(bearer(retry), bearer(first))
                self.assertEqual(hostcheck.statuses(env, "alice"), {c: {"ACTIVE"} for c in self.alice()})

    def test_a_persistent_403_locks_the_account_after_one_retry(self):
        self.signed_in_host().check("find")
        self.fake.ctl.inject(LIST, status=403, body={"error": "access_denied"})
        self.fake.ctl.clear_requests()

        p11 = self.host()
        self.assertListsAll(p11.check("find")["objects"], self.alice())
        seen = self.fake.ctl.requests()
        lists = on_route(seen, LIST)
        self.assertEqual([r["status"] for r in lists], [403, 403])
        # The retry carries a renewed token, and is refused all the same.
        self.assertNotEqual(bearer(lists[1]), bearer(lists[0]))
        self.assertEqual(on_route(seen, DETAILS), [])
        self.assertEqual(hostcheck.statuses(self.env, "alice"), {c: {"LOCKED"} for c in self.alice()})
        failed = [m for m in hostcheck.messages(p11.log_text(), "error")
                  if m.startswith("Sync: Failed to fetch certs for %s: failed to list certificates: " % ACCOUNT)]
        self.assertEqual(len(failed), 1)

    def test_an_account_removed_while_its_credentials_are_fetched_gets_nothing_back(self):
        self.signed_in_host().check("find")
        self.assertEqual(len(hostcheck.object_rows(self.env)), 3 * len(self.alice()))
        syncing, removing = self.host(), self.host()
        self.fake.ctl.inject(LIST, latency_ms=3000, times=1)
        result = {}
        search = threading.Thread(target=lambda: result.update(syncing.call("find")))
        search.start()
        # The fake takes the rule off once the list request has arrived.
        deadline = time.time() + 60
        while self.fake.ctl.injections() and time.time() < deadline:
            time.sleep(0.05)
        removing.check("login", pin="KELM_UNSYNC/fake-eu/alice")
        search.join()

        self.assertEqual((result["rv"], result["objects"]), (0, []))
        self.assertEqual(hostcheck.object_rows(self.env), [])
        self.assertEqual(hostcheck.accounts(self.env), [])
        stale = [m for m in hostcheck.messages(syncing.log_text(), "info") if m.startswith(
            "Sync: Token for %s is no longer available before fetched certificates could be stored" % ACCOUNT)]
        self.assertEqual(len(stale), 1)
        self.assertTrue(stale[0].endswith("; skipping stale sync result"), stale[0])

    def test_failed_details_of_one_credential_cost_it_nothing_it_had(self):
        for cid in ("cred-ec384", "cred-ec256-oauth"):
            self.fake.ctl.remove_credential(cid)
        three = self.alice()
        self.assertEqual(len(three), 3)

        # Never synced: the credential whose details failed has no objects yet.
        self.fake.ctl.inject(DETAILS, status=500, times=1)
        p11 = self.signed_in_host()
        objects = p11.check("find")["objects"]
        failed = [hostcheck.body(r)["credentialID"] for r in on_route(self.fake.ctl.requests(), DETAILS)
                  if r["status"] == 500]
        self.assertEqual(len(failed), 1)
        self.assertListsAll(objects, [c for c in three if c not in failed])
        self.assertTrue(any(m.startswith("Failed to get details for certificate %s: " % failed[0])
                            for m in hostcheck.messages(p11.log_text(), "error")))

        # The next process fetches it.
        self.assertListsAll(self.host().check("find")["objects"], three)

        # Details that fail later leave its objects and their status alone.
        self.fake.ctl.inject(DETAILS, status=500, times=1)
        self.assertListsAll(self.host().check("find")["objects"], three)
        self.assertEqual(hostcheck.statuses(self.env, "alice"), {c: {"ACTIVE"} for c in three})


if __name__ == "__main__":
    unittest.main()
