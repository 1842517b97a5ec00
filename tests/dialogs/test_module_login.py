"""The module's OAuth mode end to end on a desktop: pkcs11-tool's sign-in
command makes the module start the real loginsheet on a private X
display; the Sync button is pressed, the browser (headless Chromium as
xdg-open) completes the sign-in at the fake identity provider and comes
back to loginsheet's callback; the module stores the tokens encrypted and
syncs, and a signature (its PIN typed into the real pinsheet) verifies
with openssl. Closing the sync window instead cancels the sign-in."""

import os
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
from xsession import PIN_TITLE, XSessionPerClass, as_desktop, install_dialog, pin_prompts  # noqa: E402
from login_support import browser_runs, fake_browser_bin, free_port, wait_browser_runs  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import openssl_verify, write  # noqa: E402

LOGINSHEET = os.environ.get("ZORV_LOGINSHEET", "")
PINSHEET = os.environ.get("ZORV_PINSHEET", "")
DROPSHEET = os.environ.get("ZORV_DROPSHEET", "")
SYNC_TITLE = "Sync Credentials"
CREDENTIAL = "cred-rsa-pss"  # PIN 123456
MESSAGE = b"signed after signing in through the real loginsheet\n"


def port_taken(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return True
    return False


class SignInThroughTheRealDialogs(XSessionPerClass, zorvhost.FakePerClass):
    NAME = "module-login"
    # Plain HTTP on loopback: loginsheet trusts the system's roots only.
    FAKE_OPTIONS = {"tls": False}

    def setUp(self):
        super().setUp()
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth", dialogs=False)
        self.env.env.pop("ZORV_FAKE_LOGIN_MODE", None)
        # loginsheet listens where the redirect URI points; the fake
        # provider takes any loopback port.
        self.port = free_port()
        config = self.fake.ctl.env_config()
        for env in config["environments"].values():
            env["redirect_uri"] = "http://127.0.0.1:%d/callback" % self.port
        self.env.write_env_config(config)
        self.pin_log = os.path.join(self.tmp, "pinsheet.stderr")
        self.login_log = os.path.join(self.tmp, "loginsheet.stderr")
        for name, program, log in (("pinsheet", PINSHEET, self.pin_log), ("loginsheet", LOGINSHEET, self.login_log)):
            install_dialog(self.env.resources, name, program, log)
        os.symlink(DROPSHEET, os.path.join(self.env.resources, "dropsheet"))
        self.browser_log = os.path.join(self.tmp, "browser.jsonl")
        bindir, browser_env = fake_browser_bin(self.tmp, self.browser_log)
        self.env.env.update(browser_env)
        as_desktop(self.env.env, self.x, bindir)

    def host(self, *args):
        return subprocess.Popen(["pkcs11-tool", "--module", self.env.module] + list(args), env=self.env.host_env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def sign_in_window(self):
        wid = self.x.wait_window(SYNC_TITLE, timeout=60)
        time.sleep(1.5)  # the page renders
        self.assertEqual(self.x.geometry(wid), (640, 480))
        return wid

    def finish(self, host, timeout=150):
        out, err = host.communicate(timeout=timeout)
        return host.returncode, out + err

    def test_sign_in_sync_and_sign(self):
        host = self.host("--login", "--pin", "KELM_ALL_REGIONS", "-O")
        try:
            wid = self.sign_in_window()
            self.x.screenshot("module-loginsheet")
            self.x.activate(wid)
            self.x.run(["xdotool", "mousemove", "--window", str(wid), "575", "450", "click", "1"])
            code, listing = self.finish(host)
        finally:
            host.kill()
        self.assertEqual(code, 0, listing + self.read(self.login_log))
        self.assertEqual(listing.count("label:      %s\n" % CREDENTIAL), 3, listing)
        runs = wait_browser_runs(self.browser_log, 1)
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("You're signed in", runs[0]["text"])
        self.assertEqual(self.x.window_ids(SYNC_TITLE), [])

        # The tokens are kept, never in clear: a JWT would start with eyJ.
        for suffix in ("", "-wal"):
            if os.path.exists(self.env.db_path + suffix):
                with open(self.env.db_path + suffix, "rb") as f:
                    self.assertNotIn(b"eyJ", f.read())
        with self.env.db() as db:
            self.assertEqual(db.execute("SELECT COUNT(*) FROM OAUTH_TOKENS").fetchone()[0], 1)

        # pinsheet's fixed port is the machine's: wait for a pinsheet of
        # someone else's run to end.
        self.x.wait(lambda: not port_taken(8765), 120, "127.0.0.1:8765 stays taken")
        message = write(os.path.join(self.tmp, "message.bin"), MESSAGE)
        signature = os.path.join(self.tmp, "message.sig")
        host = self.host("--login", "--pin", "any", "--sign", "--id", zorvhost.hex_id(CREDENTIAL),
                         "-m", "SHA256-RSA-PKCS", "-i", message, "-o", signature)
        try:
            deadline = time.time() + 120
            while pin_prompts(self.pin_log) == 0 and time.time() < deadline and host.poll() is None:
                time.sleep(0.1)
            if host.poll() is not None:
                self.fail("pkcs11-tool ended without a PIN window: %s\n%s" % (self.finish(host), self.env.log_text()[-4000:]))
            wid = self.x.wait_window(PIN_TITLE, timeout=30)
            time.sleep(0.7)
            self.x.type_text(wid, "123456")
            self.x.key(wid, "Return")
            code, output = self.finish(host)
        finally:
            host.kill()
        self.assertEqual(code, 0, output)
        # No second sign-in: the stored token served.
        self.assertEqual(len(browser_runs(self.browser_log)), 1)
        cert = write(os.path.join(self.tmp, "cert.der"), self.fake.cert_der(CREDENTIAL))
        rc, text = openssl_verify(cert, message, signature)
        self.assertEqual((rc, text.strip()), (0, "Verified OK"))

    def test_closing_the_sync_window_cancels_the_sign_in(self):
        host = self.host("--login", "--pin", "KELM_ALL_REGIONS", "-O")
        try:
            self.sign_in_window()
            self.x.close_with_wm(SYNC_TITLE)
            code, output = self.finish(host)
        finally:
            host.kill()
        self.assertNotEqual(code, 0)
        self.assertIn("CKR_FUNCTION_CANCELED", output)
        self.assertEqual(browser_runs(self.browser_log), [])
        self.assertIn("User cancelled authentication", self.env.log_text())

    @staticmethod
    def read(path):
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()


if __name__ == "__main__":
    unittest.main()
