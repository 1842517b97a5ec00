"""After sign-in, signatures with PIN and one-time passwords, and a token
refresh, no secret is left in the clear: not in any log file of the module
(at trace level), not in the database or its side files, not in the
arguments of the dialog programs. The module's files and directories are
its user's alone."""

import glob
import json
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostload  # noqa: E402
import signcheck  # noqa: E402
import zorvhost  # noqa: E402

PIN = "123456"
ONLINE_OTP = "111111"
OFFLINE_OTP = "222222"
API_KEY = "test-api-key"
P12_PASSWORD = "clientpass"
SIGN = {"cred-rsa-pss": "SHA256_RSA_PKCS", "cred-ec256": "ECDSA_SHA256", "cred-ec384": "ECDSA_SHA256"}

# Keeps what the stand-in loginsheet answers, so that the test knows the
# tokens and the code verifier of a real sign-in.
CAPTURE = """#!/usr/bin/python3
import subprocess, sys
p = subprocess.run([%(python)r, %(real)r] + sys.argv[1:], stdin=sys.stdin, capture_output=True)
with open(%(capture)r, "ab") as f:
    f.write(p.stdout)
sys.stdout.buffer.write(p.stdout)
sys.stderr.buffer.write(p.stderr)
sys.exit(p.returncode)
"""


def answer(pin):
    return {"stdout": json.dumps({"pin": pin, "numSignatures": 1}) + "\n", "exit": 0}


class SecretsAtRest(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("secrets")
        self.snapshots = []

    def tearDown(self):
        zorvhost.cleanup(self.tmp)

    # -- where secrets must not be --

    def snapshot(self, env):
        """The database and its side files as they are while a host has them open."""
        for path in glob.glob(env.db_path + "*"):
            self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600, path)
            with open(path, "rb") as f:
                self.snapshots.append(("%s (while open)" % path, f.read()))

    def places(self, env):
        """(name, bytes) of every log file, the database and its side files."""
        out = list(self.snapshots)
        for path in env.log_files() + glob.glob(env.db_path + "*"):
            with open(path, "rb") as f:
                out.append((path, f.read()))
        self.assertTrue(any(p.endswith(".log") for p, _ in out), "no log file written")
        self.assertTrue(any(p.endswith("-wal (while open)") for p, _ in out), "no write-ahead file to scan")
        return out

    def assert_nowhere(self, env, secrets):
        for name, secret in secrets.items():
            self.assertTrue(secret, name)
            # Digits of a PIN or OTP may occur inside longer numbers.
            rx = re.compile(rb"(?<![0-9])" + re.escape(secret.encode()) + rb"(?![0-9])")
            for path, data in self.places(env):
                self.assertIsNone(rx.search(data), "%s found in %s" % (name, path))
            for run in env.dialog_runs():
                self.assertFalse(any(secret in a for a in run["args"]),
                                 "%s in the arguments of %s" % (name, run["program"]))

    def assert_private_files(self, env):
        home = env.home
        logs = os.path.join(home, "logs", "pkcs11")
        dirs = [os.path.join(home, "db"), os.path.join(home, "logs"), logs, os.path.join(logs, "archived")]
        files = glob.glob(env.db_path + "*") + env.log_files()
        self.assertIn(env.db_path, files)
        for d in dirs:
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)
        for f in files:
            self.assertEqual(stat.S_IMODE(os.stat(f).st_mode), 0o600, f)

    # -- runs --

    def run_ok(self, env, name, steps, extra_env=None):
        """Runs steps in one host; takes a snapshot of the files before the host ends."""
        w = hostload.WorkerProc(env, name, steps=steps + [{"op": "gate"}], expect=self.expect, extra_env=extra_env)
        w.wait_output("gate 1\n", 300)
        self.snapshot(env)
        w.open_gate(1)
        r = w.wait(300)
        self.assertEqual(r["failures"], [], r["steps"])
        return r

    def test_oauth_sign_in_signatures_and_refresh(self):
        fake = zorvhost.Fake(self.tmp)
        self.addCleanup(fake.stop)
        env = zorvhost.ModuleEnv(self.tmp, fake, mode="oauth", log_level="trace")
        signcheck.display_env(env, self.tmp)
        capture = os.path.join(self.tmp, "loginsheet.out")
        wrapper = os.path.join(env.resources, "loginsheet")
        os.unlink(wrapper)
        with open(wrapper, "w") as f:
            f.write(CAPTURE % {"python": zorvhost.PYTHON, "real": os.path.join(zorvhost.DIALOGS, "loginsheet"),
                               "capture": capture})
        os.chmod(wrapper, 0o755)
        self.expect = hostload.expectations(fake, list(SIGN))

        self.run_ok(env, "signin", [{"op": "login", "pin": "KELM_ALL_REGIONS"}, {"op": "find"}])
        with open(capture) as f:
            signed_in = json.loads(f.read().strip().splitlines()[-1])
        self.assertTrue(signed_in["access_token"] and signed_in["refresh_token"] and signed_in["code_verifier"])

        # PIN, then each kind of one-time password, through the stand-in pinsheet.
        env.script_dialogs({"pinsheet:input": answer(PIN), "pinsheet:authorize": answer(ONLINE_OTP)})
        self.run_ok(env, "pin_online_otp", [{"op": "find"}] + [
            {"op": "sign", "id": cid, "mech": SIGN[cid]} for cid in ("cred-rsa-pss", "cred-ec256")])
        env.script_dialogs({"pinsheet:input": answer(PIN), "pinsheet:authorize": answer(OFFLINE_OTP)})
        self.run_ok(env, "offline_otp", [{"op": "find"}, {"op": "sign", "id": "cred-ec384", "mech": SIGN["cred-ec384"]}])
        modes = [r["args"][0] for r in env.dialog_runs() if r["program"] == "pinsheet"]
        self.assertIn("input", modes)
        self.assertIn("authorize", modes)

        # The platform refuses the access token; the module renews it.
        fake.ctl.expire_tokens("alice")
        self.run_ok(env, "refresh", [{"op": "find"}, {"op": "sign", "id": "cred-rsa-pss", "mech": SIGN["cred-rsa-pss"]}])
        stored = hostload.stored_tokens(env)
        self.assertEqual(len(stored), 1)
        self.assertNotEqual(stored[0]["access_token"], signed_in["access_token"])
        self.assertEqual(len(hostload.refresh_grants(fake)), 1)

        self.assert_nowhere(env, {
            "PIN": PIN, "online OTP": ONLINE_OTP, "offline OTP": OFFLINE_OTP,
            "access token": signed_in["access_token"], "refresh token": signed_in["refresh_token"],
            "code verifier": signed_in["code_verifier"],
            "renewed access token": stored[0]["access_token"], "renewed refresh token": stored[0]["refresh_token"]})
        self.assert_private_files(env)

    def test_api_key_and_client_certificate_password(self):
        for mode, secret in (("key", API_KEY), ("cert", P12_PASSWORD)):
            with self.subTest(mode):
                tmp = os.path.join(self.tmp, mode)
                os.makedirs(tmp)
                fake = zorvhost.Fake(tmp, client_ca_required=mode == "cert")
                self.addCleanup(fake.stop)
                fake.make_implicit("cred-ec256")
                env = zorvhost.ModuleEnv(tmp, fake, mode=mode, log_level="trace")
                signcheck.display_env(env, tmp)
                env.script_dialogs({"pinsheet:input": answer(PIN)})
                self.expect = hostload.expectations(fake)
                self.run_ok(env, "signer", [{"op": "find"}, {"op": "attrs"},
                                            {"op": "sign", "id": "cred-ec256", "mech": "ECDSA_SHA256"},
                                            {"op": "sign", "id": "cred-rsa-implicit", "mech": "SHA256_RSA_PKCS"},
                                            {"op": "sign", "id": "cred-rsa-pss", "mech": "SHA256_RSA_PKCS"}])
                self.assertIn("input", [r["args"][0] for r in env.dialog_runs()])
                self.assert_nowhere(env, {mode: secret, "PIN": PIN})
                self.assert_private_files(env)


if __name__ == "__main__":
    unittest.main()
