"""loginsheet against a real authorisation server (oidc-provider) with the
browser played by headless Chromium: the sync window under a private X
display, and the signing approval that opens the browser at once. The
tokens it prints must be the server's: the refresh token is redeemed and
the access token presented, with curl."""

import json
import os
import shutil
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession  # noqa: E402
from login_support import OidcServer, browser_runs, fake_browser_bin, free_port, query_names, wait_browser_runs  # noqa: E402

LOGINSHEET = os.environ.get("ZORV_LOGINSHEET", "")
DROPSHEET = os.environ.get("ZORV_DROPSHEET", "")


class LoginsheetAgainstARealServer(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="loginsheet-")
        self.port = free_port()
        self.server = OidcServer("http://127.0.0.1:%d/callback" % self.port)
        self.browser_log = os.path.join(self.tmp, "browser.jsonl")
        self.bindir, self.browser_env = fake_browser_bin(self.tmp, self.browser_log)

    def tearDown(self):
        self.server.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def program_env(self, x):
        env = dict(self.browser_env)
        env["PATH"] = self.bindir + ":" + x.env.get("PATH", "/usr/bin:/bin")
        return env

    def check_tokens(self, answer):
        self.assertTrue(answer["access_token"])
        self.assertEqual(len(answer["code_verifier"]), 43)
        self.assertEqual(answer["token_type"], "Bearer")
        self.assertEqual(answer["expires_in"], 7200)
        status, me = self.server.userinfo(answer["access_token"])
        self.assertEqual((status, me.get("sub")), (200, "alice"))

    def test_sync_window_signs_in_with_the_chosen_environment(self):
        consent = {"prompt": "consent"}  # the server issues refresh tokens only with consent
        envs = {"stage": self.server.environment("Staging", consent),
                "prod": self.server.environment("Production", consent)}
        with XSession() as x:
            p = x.start([LOGINSHEET], stdin_text=json.dumps(envs), extra_env=self.program_env(x))
            try:
                wid = x.wait_window("Sync Credentials")
                self.assertEqual(x.geometry(wid), (640, 480))
                with urllib.request.urlopen("http://127.0.0.1:%d/modal" % self.port, timeout=10) as r:
                    page = r.read().decode()
                prod = page.index(">Production (prod)</option>")
                stage = page.index(">Staging (stage)</option>")
                self.assertLess(prod, stage)
                time.sleep(1.5)  # the page renders
                x.screenshot("loginsheet-sync")
                # Production is selected first; Sync sits at the right of the footer.
                x.activate(wid)
                x.run(["xdotool", "mousemove", "--window", str(wid), "575", "450", "click", "1"])
                code, out, err = p.finish(timeout=120)
            finally:
                p.kill()
        self.assertEqual(code, 0, err + json.dumps(browser_runs(self.browser_log)))
        answer = json.loads(out)
        self.assertEqual(answer["selected_env"], "prod")
        self.check_tokens(answer)
        self.assertTrue(answer["refresh_token"])
        status, renewed = self.server.refresh(answer["refresh_token"])
        self.assertEqual(status, 200, renewed)
        self.assertTrue(renewed["access_token"])
        runs = wait_browser_runs(self.browser_log, 1)
        self.assertEqual(len(runs), 1)
        self.assertIn("You're signed in", runs[0]["text"])
        self.assertIn("Starting OAuth callback server on 127.0.0.1:%d" % self.port, err)

    def test_signing_approval_opens_the_browser_at_once(self):
        envs = {"prod": self.server.environment("Production", {"credentialID": "cred-1", "hash": "aGFzaA==",
                                                               "numSignatures": "1", "description": "Sign it"})}
        with XSession() as x:
            # The signing application: in front when the approval starts,
            # minimised while the user is in the browser, back in front after.
            # Any program with a window will do; dropsheet is one of ours.
            caller = x.start([DROPSHEET], stdin_text=json.dumps([{"env_key": "e", "user_name": "u"}]))
            try:
                app = x.wait_window("Unsync credential", timeout=60)
                x.activate(app)
                p = x.start([LOGINSHEET, "--title", "Authorize Signature", "--login_hint", "alice"],
                            stdin_text=json.dumps(envs), extra_env=self.program_env(x))
                try:
                    p.wait_stderr("Opening browser to: ")
                    x.run(["xdotool", "windowminimize", "--sync", str(app)])
                    code, out, err = p.finish(timeout=120)
                    self.assertEqual(x.window_ids("Authorize Signature"), [])
                    x.wait(lambda: x.run(["xdotool", "getactivewindow"], check=False).strip() == str(app), 10,
                           "the signing application was not brought back")
                finally:
                    p.kill()
            finally:
                caller.kill()
        self.assertEqual(code, 0, err + json.dumps(browser_runs(self.browser_log)))
        answer = json.loads(out)
        self.assertEqual(answer["selected_env"], "prod")
        self.check_tokens(answer)
        runs = wait_browser_runs(self.browser_log, 1)
        self.assertEqual(len(runs), 1)
        self.assertEqual(query_names(runs[0]["opened"]),
                         ["client_id", "code_challenge", "code_challenge_method", "credentialID", "description",
                          "hash", "login_hint", "numSignatures", "redirect_uri", "response_type", "scope", "state"])
        self.assertIn("return to your signing application", runs[0]["text"])
        self.assertIn("Signing authorization mode: opening browser directly for: prod", err)
        self.assertNotIn("could not capture calling application", err)
        self.assertNotIn("failed to refocus", err)


if __name__ == "__main__":
    unittest.main()
