"""A signature through the module with the real pinsheet window: pkcs11-tool
signs against the fake platform with a PIN credential, the module starts
pinsheet on a private X display (no terminal fallback), and the test types
into the window as a user would.

Resources/pinsheet is a two-line wrapper that runs the built program with
its standard error copied to a file: the test reads there when the page
has asked for its token information, so that it types into a page that is
ready. Standard output, the answer, goes to the module untouched."""

import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
from xsession import PIN_TITLE as TITLE, XSessionPerClass, as_desktop, install_dialog, pin_prompts  # noqa: E402
from xsession import quiet_launcher  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import openssl_verify, write  # noqa: E402

PINSHEET = os.environ.get("ZORV_PINSHEET", "")
DROPSHEET = os.environ.get("ZORV_DROPSHEET", "")
CREDENTIAL = "cred-rsa-pss"  # PIN 123456 in the fake, no one-time password
MESSAGE = b"signed through the real pinsheet window\n"


class SigningWithThePinWindow(XSessionPerClass, zorvhost.FakePerClass):
    NAME = "module-dialogs"

    def setUp(self):
        super().setUp()
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key", dialogs=False)
        self.stderr_log = os.path.join(self.tmp, "pinsheet.stderr")
        install_dialog(self.env.resources, "pinsheet", PINSHEET, self.stderr_log)
        os.symlink(DROPSHEET, os.path.join(self.env.resources, "dropsheet"))
        # A desktop session: the display, a launcher on the path, nothing
        # that asks for the terminal.
        as_desktop(self.env.env, self.x, quiet_launcher(self.tmp))
        self.message = write(os.path.join(self.tmp, "message.bin"), MESSAGE)
        self.signature = os.path.join(self.tmp, "message.sig")

    def start_signing(self):
        cmd = ["pkcs11-tool", "--module", self.env.module, "--login", "--pin", "any", "--sign",
               "--id", zorvhost.hex_id(CREDENTIAL), "-m", "SHA256-RSA-PKCS",
               "-i", self.message, "-o", self.signature]
        return subprocess.Popen(cmd, env=self.env.host_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def answer_prompts(self, host, act, shot=None):
        """Runs act(window) on every pinsheet window the module opens, once
        its page is ready, until pkcs11-tool ends; answers (exit status,
        output, number of windows). pkcs11-tool tries a failed single-part
        signature again in parts, so a refused PIN is asked twice."""
        handled = 0
        deadline = time.time() + 150
        while host.poll() is None and time.time() < deadline:
            if pin_prompts(self.stderr_log) > handled:
                handled += 1
                wid = self.x.wait_window(TITLE, timeout=30)
                time.sleep(0.7)  # the page renders after its answer
                self.assertEqual(self.x.geometry(wid), (700, 480))
                if shot and handled == 1:
                    self.x.screenshot(shot)
                act(wid)
            time.sleep(0.1)
        out, err = host.communicate(timeout=30)
        return host.returncode, out + err, handled

    def type_pin(self, pin):
        def act(wid):
            self.x.type_text(wid, pin)
            self.x.key(wid, "Return")
        return act

    def test_pin_typed_into_the_window_signs_and_the_signature_verifies(self):
        host = self.start_signing()
        try:
            code, output, windows = self.answer_prompts(host, self.type_pin("123456"), shot="module-pinsheet")
        finally:
            host.kill()
        self.assertEqual((code, windows), (0, 1), output)
        cert = write(os.path.join(self.tmp, "cert.der"), self.fake.cert_der(CREDENTIAL))
        rc, text = openssl_verify(cert, self.message, self.signature)
        self.assertEqual(rc, 0, text)
        self.assertIn("Verified OK", text)
        self.assertEqual(self.x.window_ids(TITLE), [])

    def test_wrong_pin_is_pin_incorrect(self):
        host = self.start_signing()
        try:
            code, output, windows = self.answer_prompts(host, self.type_pin("000000"))
        finally:
            host.kill()
        self.assertNotEqual(code, 0)
        self.assertGreaterEqual(windows, 1)
        self.assertIn("CKR_PIN_INCORRECT", output)

    def test_closing_the_window_cancels_the_signature(self):
        host = self.start_signing()
        try:
            code, output, windows = self.answer_prompts(host, lambda wid: self.x.close_with_wm(TITLE))
        finally:
            host.kill()
        self.assertNotEqual(code, 0)
        self.assertGreaterEqual(windows, 1)
        self.assertIn("CKR_FUNCTION_CANCELED", output)
        self.assertFalse(os.path.exists(self.signature) and os.path.getsize(self.signature) > 0)


if __name__ == "__main__":
    unittest.main()
