"""A misbehaving platform or identity provider: slow and dropped answers,
server errors, bodies that are not JSON or of the wrong shape, huge bodies
and certificates that do not parse. Each reaches the host as a PKCS#11 code
and the module's log as an error line, within the configured time-out, and
the same process carries on once the platform behaves again."""

import base64
import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import bigbody  # noqa: E402
import hostcheck  # noqa: E402
import hostload  # noqa: E402
import zorvhost  # noqa: E402

TIMEOUT_MS = 2000
# A call may take one time-out and then some; never more.
BOUND = TIMEOUT_MS / 1000 + 10
HUGE = 50 << 20
RSA = "cred-rsa-implicit"
EC = "cred-ec256"
SIGN_RSA = {"op": "sign", "id": RSA, "mech": "SHA256_RSA_PKCS"}
SIGN_EC = {"op": "sign", "id": EC, "mech": "ECDSA_SHA256"}
NOT_X509 = base64.b64encode(b"\x30\x03\x02\x01\x01").decode()
NO_DIALOG = {"ZORV_FAKE_LOGIN_MODE": ""}

# How the platform misbehaves (the injection) and a pattern of the error the
# module logs for it.
SLOW = ("slow", {"latency_ms": TIMEOUT_MS + 2000}, r"timed out")
DROPPED = ("dropped", {"drop": True}, r"Empty reply|reset|closed|Recv failure|unexpected eof")
ERROR_500 = ("500", {"status": 500}, r"status_code=500")
ERROR_503_TEXT = ("503 with text", {"status": 503, "body": "upstream down"}, r"status_code=503, message=upstream down")
NOT_JSON = ("not JSON", {"status": 200, "body": "<html>gateway</html>"}, r"invalid JSON|parse|syntax")


class FaultCase(unittest.TestCase):
    mode = "key"

    def setUp(self):
        self.tmp = zorvhost.tempdir("faults")
        self.fake = zorvhost.Fake(self.tmp)
        self.fake.make_implicit(EC)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode=self.mode,
                                      extra_env={"ZORV_CONN_TIMEOUT": str(TIMEOUT_MS)})
        self.expect = hostload.expectations(self.fake)
        self.runs = 0

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def inject(self, route, rule):
        self.fake.ctl.clear_injections()
        self.fake.ctl.inject(route, **rule)

    def run_case(self, name, steps, extra_env=None, bound=BOUND, at_gate=None):
        """Runs steps in a fresh process, started past the shared sync
        windows of the earlier ones; a "gate" step clears the fault (after
        at_gate, when given, has looked at the state)."""
        if os.path.exists(self.env.db_path):
            hostcheck.end_sync_windows(self.env)
        self.runs += 1
        w = hostload.WorkerProc(self.env, "w%03d" % self.runs, steps=steps, expect=self.expect, extra_env=extra_env)
        for n in range(1, 1 + sum(1 for s in steps if s["op"] == "gate")):
            w.wait_output("gate %d\n" % n, len(steps) * bound + 30)
            if at_gate:
                at_gate()
            self.fake.ctl.clear_injections()
            w.open_gate(n)
        r = w.wait(len(steps) * bound + 60)
        for s in r["steps"]:
            self.assertLess(s["elapsed"], bound, (name, s))
        return r

    def assert_passed(self, name, r):
        self.assertEqual(r["failures"], [], (name, r["steps"]))

    def assert_logged_error(self, name, result, pattern):
        """An error or warning line of that process matches the pattern."""
        lines = hostload.log_lines(self.env, r'level="(error|warning)".*pid="%d"' % result["pid"])
        self.assertTrue(any(re.search(pattern, line) for line in lines),
                        "%s: no error line matching %r in\n%s" % (name, pattern, "\n".join(lines[-15:])))


class KeyModeFaults(FaultCase):
    def test_a_failed_credential_list_fails_the_search_and_the_next_search_loads(self):
        cases = [SLOW, DROPPED, ERROR_500, ERROR_503_TEXT, NOT_JSON,
                 ("IDs as an object", {"status": 200, "body": {"credentialIDs": {"a": "b"}}}, r"credentialIDs"),
                 ("IDs as numbers", {"status": 200, "body": {"credentialIDs": [1, 2]}}, r"credentialIDs"),
                 # A 200 without a list is a failed list, never an empty one.
                 ("an empty body", {"status": 200, "body": ""}, r"holds no credential list"),
                 ("null", {"status": 200, "body": "null"}, r"holds no credential list"),
                 ("a list", {"status": 200, "body": [1, 2]}, r"cannot unmarshal"),
                 ("a number", {"status": 200, "body": 7}, r"cannot unmarshal")]
        for name, rule, pattern in cases:
            with self.subTest(name):
                self.inject("csc/v1/credentials/list", rule)
                r = self.run_case(name, [{"op": "find", "expect_rv": "CKR_FUNCTION_FAILED"}, {"op": "gate"},
                                         {"op": "find"}])
                self.assert_passed(name, r)
                self.assert_logged_error(name, r, pattern)
                self.assert_logged_error(name, r, r"Error listing certificates")

    def test_a_bad_credential_costs_that_credential_only(self):
        first = self.fake.ctl.credentials()[0]["id"]
        everything = 3 * len(self.expect["ids"])
        cases = [SLOW, DROPPED, ERROR_500, NOT_JSON,
                 ("cert as a text", {"status": 200, "body": {"cert": "x"}}, r"cannot unmarshal"),
                 ("certificates as a text", {"status": 200, "body": {"cert": {"certificates": "x"}}},
                  r"cannot unmarshal"),
                 ("certificate not base64", {"status": 200, "body": {"cert": {"certificates": ["!!!"]}}},
                  r"failed to parse certificate %s: failed to decode end-entity certificate" % first),
                 ("certificate not X.509", {"status": 200, "body": {"cert": {"certificates": [NOT_X509]}}},
                  r"failed to parse certificate %s: failed to parse end-entity certificate" % first)]
        for name, rule, pattern in cases:
            with self.subTest(name):
                if self.runs:
                    hostload.query(self.env.db_path, "DELETE FROM PKCS11_OBJECT")
                # Only the first credential's answer: libcurl sends a request
                # again once when a kept-alive connection dies unanswered, and
                # the details follow the list on such a connection.
                rule = dict(rule, times=2 if rule.get("drop") else 1)
                self.inject("api/v2/credential/details", rule)
                r = self.run_case(name, [{"op": "find", "count": everything - 3}, SIGN_EC])
                self.assert_passed(name, r)
                self.assert_logged_error(name, r, pattern)
                # The next process loads what this one could not.
                again = self.run_case(name, [{"op": "find", "count": everything}])
                self.assert_passed(name, again)
                self.assertEqual(hostcheck.duplicate_rows(self.env), [])

    def test_a_failed_signature_fails_the_call_and_the_next_call_signs(self):
        cases = [("signHash",) + SLOW, ("signHash",) + DROPPED, ("signHash",) + ERROR_500,
                 ("signHash",) + NOT_JSON,
                 ("signHash", "400 with an error body",
                  {"status": 400, "body": {"error": "invalid_request", "error_description": "Invalid SAD"}},
                  r"Invalid SAD"),
                 ("signHash", "signatures as a number", {"status": 200, "body": {"signatures": 5}}, r"signatures"),
                 ("signHash", "signatures as an object", {"status": 200, "body": {"signatures": {"a": "b"}}},
                  r"signatures"),
                 ("signHash", "no signature", {"status": 200, "body": {"signatures": []}}, r"signature"),
                 ("signHash", "signature not base64", {"status": 200, "body": {"signatures": ["@@@"]}},
                  r"base64|illegal"),
                 ("signHash", "an empty signature", {"status": 200, "body": {"signatures": [""]}},
                  r"empty signature"),
                 ("signHash", "a null signature", {"status": 200, "body": {"signatures": [None]}},
                  r"empty signature"),
                 ("signHash", "a signature shorter than the modulus",
                  {"status": 200, "body": {"signatures": [base64.b64encode(bytes(10)).decode()]}},
                  r"RSA signature of 10 bytes returned for a key of 256 bytes"),
                 ("authorize",) + SLOW, ("authorize",) + ERROR_500, ("authorize",) + NOT_JSON,
                 ("authorize", "SAD as a number", {"status": 200, "body": {"SAD": 5}}, r"SAD")]
        for route, name, rule, pattern in cases:
            with self.subTest("%s %s" % (route, name)):
                self.inject(route, rule)
                r = self.run_case(name, [{"op": "find"}, dict(SIGN_RSA, expect_rv="CKR_FUNCTION_FAILED"),
                                         {"op": "gate"}, SIGN_RSA])
                self.assert_passed(name, r)
                self.assert_logged_error(name, r, pattern)

    def test_a_request_the_platform_may_have_acted_on_is_never_sent_again(self):
        # The platform reads the request on a kept-alive connection and
        # closes it unanswered: it may have signed (or sent a one-time
        # password). The call fails; only a new call sends a new request.
        for route in ("csc/v1/credentials/authorize", "csc/v1/signatures/signHash"):
            with self.subTest(route):
                self.inject(route, {"drop": True, "times": 1})
                before = self.fake.ctl.count(route)
                r = self.run_case(route, [{"op": "find"}, dict(SIGN_RSA, expect_rv="CKR_FUNCTION_FAILED")])
                self.assert_passed(route, r)
                self.assertEqual(self.fake.ctl.count(route) - before, 1, route)
                self.assert_logged_error(route, r, r"not sent again")

    def test_an_ecdsa_signature_that_is_not_der_fails_the_call(self):
        for name, sig in (("too short", "AAAA"), ("not a sequence", base64.b64encode(b"\x04\x02\x01\x01").decode()),
                          ("trailing bytes", base64.b64encode(b"\x30\x06\x02\x01\x01\x02\x01\x01\x00").decode())):
            with self.subTest(name):
                self.inject("signHash", {"status": 200, "body": {"signatures": [sig]}})
                r = self.run_case(name, [{"op": "find"}, dict(SIGN_EC, expect_rv="CKR_FUNCTION_FAILED"),
                                         {"op": "gate"}, SIGN_EC])
                self.assert_passed(name, r)

    def test_huge_bodies_are_refused_without_holding_them(self):
        baseline = self.run_case("baseline", [{"op": "find"}, SIGN_RSA])
        self.assert_passed("baseline", baseline)
        everything = 3 * len(self.expect["ids"])
        cases = [("csc/v1/credentials/list", [{"op": "find", "expect_rv": "CKR_FUNCTION_FAILED"}]),
                 ("api/v2/credential/details", [{"op": "find", "count": 0}]),
                 ("csc/v1/signatures/signHash", [{"op": "find", "count": everything},
                                                 dict(SIGN_RSA, expect_rv="CKR_FUNCTION_FAILED")])]
        for route, steps in cases:
            for chunked in (False, True):
                name = "%s %s" % (route, "chunked" if chunked else "with a length")
                with self.subTest(name):
                    hostload.query(self.env.db_path, "DELETE FROM PKCS11_OBJECT")
                    with bigbody.BigBodyFront(self.fake, route, HUGE, chunked=chunked) as front:
                        r = self.run_case(name, steps, extra_env={"ZORV_HOST": front.base_url})
                        sent = list(front.sent)
                    self.assert_passed(name, r)
                    self.assert_logged_error(name, r, r"response body larger than \d+ bytes")
                    # Neither read whole nor held (the sanitizers' runtimes
                    # keep freed memory, so only the plain build measures).
                    self.assertTrue(sent and all(n < HUGE for n in sent), (name, sent))
                    if not zorvhost.PRELOAD:
                        self.assertLess(r["max_rss_kb"] - baseline["max_rss_kb"], 40 << 10, name)

    def test_an_answer_that_trickles_in_is_cut_at_the_time_out(self):
        everything = 3 * len(self.expect["ids"])
        cases = [("csc/v1/credentials/list", [{"op": "find", "expect_rv": "CKR_FUNCTION_FAILED"}]),
                 ("csc/v1/signatures/signHash", [{"op": "find", "count": everything},
                                                 dict(SIGN_RSA, expect_rv="CKR_FUNCTION_FAILED")])]
        for route, steps in cases:
            with self.subTest(route):
                # Bytes keep coming, far apart, for much longer than the time-out.
                with bigbody.BigBodyFront(self.fake, route, 1 << 20, trickle=0.1) as front:
                    r = self.run_case(route, steps, extra_env={"ZORV_HOST": front.base_url})
                self.assert_passed(route, r)
                self.assert_logged_error(route, r, r"timed out")
                self.assertLess(r["steps"][-1]["elapsed"], TIMEOUT_MS / 1000 + 2, route)


class TokenEndpointFaults(FaultCase):
    """The identity provider misbehaves while the module renews a token."""

    mode = "oauth"

    def setUp(self):
        super().setUp()
        # Tokens that are renewed at every use.
        self.fake.ctl.options(access_token_lifetime=100)
        seeded = hostload.run_steps(self.env, "seed", [{"op": "login", "pin": "KELM_ALL_REGIONS"}, {"op": "find"}])
        self.assertEqual(seeded["failures"], [])
        self.expect = hostload.expectations(self.fake, [c["id"] for c in self.fake.ctl.credentials()
                                                        if c["owner"] == "alice"])

    def test_a_failed_refresh_fails_the_signature_and_keeps_the_token(self):
        # A slow answer that the provider never acted on: one it acted on
        # after the module gave up would have spent the refresh token.
        slow = ("slow", {"latency_ms": TIMEOUT_MS + 2000, "status": 504}, r"timed out")
        cases = [slow, DROPPED,
                 ("500", {"status": 500}, r"token refresh failed: 500 Internal Server Error"),
                 ("503 with text", {"status": 503, "body": "upstream down"},
                  r"token refresh failed: 503 Service Unavailable - upstream down"),
                 NOT_JSON,
                 ("access token as a number", {"status": 200, "body": {"access_token": 5}}, r"access_token"),
                 ("no access token", {"status": 200, "body": {"token_type": "Bearer"}}, r"access_token"),
                 ("a list", {"status": 200, "body": ["x"]}, r"not a JSON object")]
        for name, rule, pattern in cases:
            with self.subTest(name):
                before = hostload.query(self.env.db_path, "SELECT refresh_token, expiry_time FROM OAUTH_TOKENS")
                self.inject("/oauth/token", rule)
                dialogs = len(self.env.dialog_runs())
                # The sync's renewal fails quietly, the signature's asks the
                # user to sign in again, which cannot be done here.
                def unchanged():
                    # The failed renewals left the stored token alone.
                    now = hostload.query(self.env.db_path, "SELECT refresh_token, expiry_time FROM OAUTH_TOKENS")
                    self.assertEqual(now, before, name)

                r = self.run_case(name, [{"op": "find"}, dict(SIGN_RSA, expect_rv="CKR_FUNCTION_FAILED"),
                                         {"op": "gate"}, SIGN_RSA, {"op": "find"}], extra_env=NO_DIALOG,
                                  at_gate=unchanged)
                self.assert_passed(name, r)
                self.assert_logged_error(name, r, pattern)
                self.assertEqual(len(self.env.dialog_runs()), dialogs + 1, name)
                # The renewal after the gate replaced it.
                after = hostload.query(self.env.db_path, "SELECT refresh_token, expiry_time FROM OAUTH_TOKENS")
                self.assertEqual(len(after), 1)
                self.assertNotEqual(after, before, name)
                # The failed sync locked the objects; the next process's
                # sync finds the account usable again.
                self.assert_passed(name, self.run_case(name, [{"op": "find"}], extra_env=NO_DIALOG))
                self.assertEqual(hostload.query(self.env.db_path, "SELECT DISTINCT CKA_CERT_STATUS FROM PKCS11_OBJECT"),
                                 [("ACTIVE",)], name)

    def test_a_lifetime_beyond_any_clock_does_not_wrap_around(self):
        issued = self.fake.ctl.issue_tokens("alice", client_id="zorvkey-eu")
        for name, lifetime in (("huge number", 1e300), ("huge integer", 2 ** 70), ("huge text", "9" * 40),
                               ("negative", -2 ** 70)):
            with self.subTest(name):
                body = {"access_token": issued["access_token"], "refresh_token": issued["refresh_token"],
                        "token_type": "Bearer", "expires_in": lifetime}
                self.inject("/oauth/token", {"status": 200, "body": body})
                # Due, so that this run renews it.
                hostload.query(self.env.db_path, "UPDATE OAUTH_TOKENS SET expiry_time = 0")
                negative = isinstance(lifetime, (int, float)) and lifetime < 0

                def expiry_on_the_right_side():
                    (expiry,), = hostload.query(self.env.db_path, "SELECT expiry_time FROM OAUTH_TOKENS")
                    if negative:
                        self.assertLess(expiry, time.time(), name)
                    else:
                        self.assertGreater(expiry, time.time() + 3000, name)

                r = self.run_case(name, [{"op": "find"}, SIGN_RSA, {"op": "gate"}], extra_env=NO_DIALOG,
                                  at_gate=expiry_on_the_right_side)
                self.assert_passed(name, r)


class HostsBesideASlowRefresh(FaultCase):
    """One process renews a token while the identity provider takes its time
    (within the time-out); the write lock it holds meanwhile must not fail
    what other processes do with the database."""

    mode = "oauth"

    def setUp(self):
        super().setUp()
        seeded = hostload.run_steps(self.env, "seed", [{"op": "login", "pin": "KELM_ALL_REGIONS"},
                                                       {"op": "login", "pin": "fake-us/bob"}, {"op": "find"}])
        self.assertEqual(seeded["failures"], [])

    def test_searches_a_sign_in_and_a_new_process_wait_for_the_refresh(self):
        latency = 9000
        slow_env = {"ZORV_CONN_TIMEOUT": "30000"}
        # These have synced and hold valid tokens; their next search comes
        # while the refresh below holds the write lock.
        searchers = [hostload.WorkerProc(self.env, "searcher%d" % n,
                                         steps=[{"op": "find"}, {"op": "gate"}, {"op": "sleep", "seconds": 2},
                                                {"op": "find"},
                                                {"op": "find_tmpl", "class": "priv", "id": "cred-rsa-bob"}],
                                         expect=self.expect, extra_env=dict(slow_env, **NO_DIALOG))
                     for n in range(3)]
        for w in searchers:
            self.assertTrue(w.wait_output("gate 1", 30), w.errors())
        hostload.query(self.env.db_path, "UPDATE OAUTH_TOKENS SET expiry_time = 0 WHERE user_name = 'alice'")
        self.fake.ctl.inject("/oauth/token", latency_ms=latency, times=1)
        started = time.monotonic()
        refresher = hostload.WorkerProc(self.env, "refresher", steps=[{"op": "find"}], expect=self.expect,
                                        extra_env=dict(slow_env, **NO_DIALOG))
        deadline = time.monotonic() + 30
        while not hostload.write_lock_held(self.env.db_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        for w in searchers:
            w.open_gate(1)
        others = searchers + [
            refresher,
            hostload.WorkerProc(self.env, "signin", steps=[{"op": "login", "pin": "fake-us/bob"}], extra_env=slow_env),
            hostload.WorkerProc(self.env, "newcomer", steps=[{"op": "find"}, SIGN_RSA], expect=self.expect,
                                extra_env=dict(slow_env, **NO_DIALOG))]
        for w in others:
            r = w.wait(120)
            self.assertEqual(r["failures"], [], (w.name, r["steps"]))
        # They did meet the held lock.
        self.assertGreater(time.monotonic() - started, latency / 1000)
        self.assertEqual(hostload.log_lines(self.env, hostload.LOCKED), [])
        # One renewal, which everybody else shared.
        grants = [g for g in hostload.refresh_grants(self.fake) if g["status"] == 200]
        self.assertEqual(len(grants), 1)

    def test_a_sync_that_writes_new_objects_waits_for_the_refresh(self):
        latency = 9000
        slow_env = dict(NO_DIALOG, ZORV_CONN_TIMEOUT="30000")
        everything = hostload.query(self.env.db_path, "SELECT COUNT(*) FROM PKCS11_OBJECT")[0][0]
        # The refresher has synced; its signature renews bob's token.
        refresher = hostload.WorkerProc(self.env, "refresher", steps=[
            {"op": "find"}, {"op": "gate"}, {"op": "sign", "id": "cred-rsa-bob", "mech": "SHA256_RSA_PKCS"}],
            expect=self.expect, extra_env=slow_env)
        self.assertTrue(refresher.wait_output("gate 1", 30), refresher.errors())
        hostload.query(self.env.db_path, "UPDATE OAUTH_TOKENS SET expiry_time = 0 WHERE user_name = 'bob'")
        hostload.query(self.env.db_path, "DELETE FROM PKCS11_OBJECT WHERE CKA_CERT_USER_NAME = 'alice'")
        self.fake.ctl.inject("/oauth/token", latency_ms=latency, times=1)
        refresher.open_gate(1)
        deadline = time.monotonic() + 30
        while not hostload.write_lock_held(self.env.db_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        # A new process syncs alice, whose objects must be written again.
        hostcheck.end_sync_windows(self.env)
        newcomer = hostload.WorkerProc(self.env, "newcomer", steps=[{"op": "find", "count": everything}, SIGN_RSA],
                                       expect=self.expect, extra_env=slow_env)
        for w in (refresher, newcomer):
            r = w.wait(120)
            self.assertEqual(r["failures"], [], (w.name, r["steps"]))
        self.assertEqual(hostload.log_lines(self.env, hostload.LOCKED), [])


if __name__ == "__main__":
    unittest.main()
