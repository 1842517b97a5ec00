"""Without a display the PIN is asked on the controlling terminal: the host's
own standard output sees nothing of it, the PIN is read with echo off, and
without any terminal the signature fails with a clear error."""

import errno
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402
from signcheck import last_seq, openssl_verify, routes, write  # noqa: E402

CREDENTIAL = "cred-rsa-pss"
PIN = "Qz7-pin-4815"
PROMPT = "Enter value (input will be hidden): "


def shell_quote(words):
    return " ".join("'" + w.replace("'", "'\\''") + "'" for w in words)


class TerminalPrompt(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("terminal-prompt")
        self.fake = zorvhost.Fake(self.tmp)
        self.fake.ctl.set_credential(id=CREDENTIAL, pin=PIN)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        self.assertEqual(self.env.env["NO_UI"], "1")
        self.message = write(os.path.join(self.tmp, "message.bin"), b"typed on a terminal")
        self.sigfile = os.path.join(self.tmp, "sig.bin")
        self.out = os.path.join(self.tmp, "out.txt")
        self.err = os.path.join(self.tmp, "err.txt")
        self.since = last_seq(self.fake)

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def sign_command(self):
        return ["pkcs11-tool", "--module", self.env.module, "--login", "--pin", "any", "--sign",
                "-m", "SHA256-RSA-PKCS", "--id", zorvhost.hex_id(CREDENTIAL), "-i", self.message, "-o", self.sigfile]

    def read_until(self, fd, transcript, wanted, deadline):
        while wanted not in transcript[0]:
            if time.time() > deadline:
                self.fail("no %r on the terminal; it shows:\n%s" % (wanted, transcript[0]))
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError as e:
                if e.errno != errno.EIO:
                    raise
                chunk = b""
            if not chunk:
                self.fail("terminal closed before %r; it shows:\n%s" % (wanted, transcript[0]))
            transcript[0] += chunk.decode("utf-8", "replace")

    def test_pin_typed_on_the_terminal_with_echo_off(self):
        # The host's standard output is a file; the terminal is the pty. The
        # shell reports the host's status and the terminal's echo setting after it.
        script = "%s >%s 2>%s; echo \"host status $?\"; stty -a; echo done." % (
            shell_quote(self.sign_command()), shell_quote([self.out]), shell_quote([self.err]))
        pid, master = pty.fork()
        if pid == 0:
            os.execve("/bin/sh", ["sh", "-c", script], self.env.host_env())
        transcript = [""]
        finished = False
        try:
            deadline = time.time() + 120
            self.read_until(master, transcript, PROMPT, deadline)
            # The master reads the terminal's settings: type only once the
            # module has switched echo off.
            while termios.tcgetattr(master)[3] & termios.ECHO:
                if time.time() > deadline:
                    self.fail("echo stays on at the PIN prompt")
                time.sleep(0.01)
            os.write(master, (PIN + "\n").encode())
            self.read_until(master, transcript, "done.", deadline)
            finished = True
        finally:
            # Closing the master hangs the terminal up: after a whole run the
            # shell is let exit first, so that the hang-up cannot kill it.
            if finished:
                _, status = os.waitpid(pid, 0)
            os.close(master)
            if not finished:
                _, status = os.waitpid(pid, 0)
        text = transcript[0]
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertIn("host status 0", text, text)
        self.assertIn("  Input Required (Terminal Mode)\r\n", text)
        self.assertIn("Enter PIN\r\n", text)
        # Not echoed while typed, and echo is back on afterwards.
        self.assertNotIn(PIN, text)
        settings = re.split(r"[\s;]+", text[text.index("host status"):])
        self.assertIn("echo", settings)
        self.assertNotIn("-echo", settings)

        with open(self.out) as f, open(self.err) as g:
            host_output = f.read() + g.read()
        for secret_or_prompt in (PIN, "Input Required", PROMPT, "Enter PIN"):
            self.assertNotIn(secret_or_prompt, host_output)
        authorize = routes(self.fake, self.since, "credentials/authorize")
        self.assertEqual([(a["body"]["PIN"], a["status"]) for a in authorize], [("***", 200)])
        cert = write(os.path.join(self.tmp, "cert.der"), self.fake.cert_der(CREDENTIAL))
        rc, verdict = openssl_verify(cert, self.message, self.sigfile)
        self.assertEqual((rc, verdict.strip()), (0, "Verified OK"))
        self.assertNotIn(PIN, self.env.log_text())

    def test_without_a_terminal_the_prompt_fails_and_the_host_gets_an_error(self):
        p = subprocess.run(self.sign_command(), env=self.env.host_env(), stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, start_new_session=True, timeout=300)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("CKR_FUNCTION_FAILED", p.stderr)
        self.assertNotIn("Input Required", p.stdout + p.stderr)
        self.assertRegex(self.env.log_text(), r"failed to read input: open /dev/tty: No such device or address")
        self.assertEqual(routes(self.fake, self.since, "credentials/authorize", "signatures/signHash"), [])


if __name__ == "__main__":
    unittest.main()
