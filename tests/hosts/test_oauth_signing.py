"""OAuth mode end to end in pkcs11-tool: sign in through the sign-in dialog,
list the account's objects, sign; a token the platform no longer accepts
is refreshed once without a dialog, and a refresh token that is gone
brings the sign-in dialog back."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402
from signcheck import last_seq, openssl_verify, write  # noqa: E402

CREDENTIAL = "cred-rsa-implicit"
MESSAGE = b"signed with an OAuth account"


class OAuthSigning(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("oauth-signing")
        self.fake = zorvhost.Fake(self.tmp)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")
        self.message = write(os.path.join(self.tmp, "message.bin"), MESSAGE)
        self.cert = write(os.path.join(self.tmp, "cert.der"), self.fake.cert_der(CREDENTIAL))

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def sign_ins(self):
        return [r for r in self.env.dialog_runs() if r["program"] == "loginsheet"]

    def sign(self, name):
        """Signs MESSAGE with pkcs11-tool; returns the platform requests it made."""
        since = last_seq(self.fake)
        sigfile = os.path.join(self.tmp, name + ".sig")
        self.env.pkcs11_tool("--login", "--pin", "any", "--sign", "-m", "SHA256-RSA-PKCS",
                             "--id", zorvhost.hex_id(CREDENTIAL), "-i", self.message, "-o", sigfile)
        rc, out = openssl_verify(self.cert, self.message, sigfile)
        self.assertEqual((rc, out.strip()), (0, "Verified OK"), name)
        requests = self.fake.ctl.requests(since=since)
        signed = [e for e in requests if e["path"].endswith("signatures/signHash") and e["status"] == 200]
        self.assertEqual(len(signed), 1, name)
        self.assertEqual(signed[0]["principal"]["kind"], "bearer")
        self.assertEqual(signed[0]["principal"]["user"], "alice")
        return requests

    def refreshes(self, requests):
        return [e for e in requests if e["path"] == "/oauth/token" and e["body"].get("grant_type") == "refresh_token"]

    def test_sign_in_sign_refresh_and_sign_in_again(self):
        listing = self.env.pkcs11_tool("--login", "--pin", "KELM_ALL_REGIONS", "-O").stdout
        self.assertEqual(len(self.sign_ins()), 1)
        for cid in ("cred-rsa-implicit", "cred-rsa-pss", "cred-ec256", "cred-ec384", "cred-ec256-oauth"):
            self.assertEqual(listing.count("label:      %s\n" % cid), 3, listing)
        self.assertNotIn("cred-rsa-bob", listing)

        self.assertEqual(self.refreshes(self.sign("signed-in")), [])

        # The platform stops accepting the access token: one refresh, no dialog.
        self.fake.ctl.expire_tokens("alice")
        requests = self.sign("expired")
        refreshes = self.refreshes(requests)
        self.assertEqual(len(refreshes), 1, [e["path"] for e in requests])
        self.assertEqual(refreshes[0]["status"], 200)
        self.assertEqual(len(self.sign_ins()), 1)
        # Nothing was refused for good, so nothing got locked.
        self.assertEqual(self.object_statuses(), {"ACTIVE"})

        # No refresh token either: the sign-in dialog runs and the signature goes through.
        self.fake.ctl.expire_tokens("alice")
        self.fake.ctl.revoke_refresh("alice")
        self.sign("signed-in-again")
        again = self.sign_ins()
        self.assertEqual(len(again), 2)
        # For the account's own environment, with its user as the hint.
        self.assertEqual(again[1]["args"], ["--login_hint", "alice"])
        self.assertEqual(list(json.loads(again[1]["stdin"])), ["fake-eu"])

    def object_statuses(self):
        with self.env.db() as db:
            rows = db.execute("SELECT DISTINCT CKA_CERT_STATUS FROM PKCS11_OBJECT").fetchall()
        return {bytes(r[0]).decode() if isinstance(r[0], bytes) else r[0] for r in rows}


if __name__ == "__main__":
    unittest.main()
