"""pkcs11-tool --verify on keys synced from the fake: a signature the
platform made for the module's key verifies, and a tampered one does not.
The same signatures are checked against the platform's public key with
Python's cryptography, so the module's verdicts rest on real signatures."""

import os
import sys
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402

# credential, mechanism, hash, another key of the same kind and size
CASES = [
    ("cred-rsa-implicit", "SHA256-RSA-PKCS", hashes.SHA256(), "cred-rsa-bob"),
    ("cred-rsa-implicit", "SHA512-RSA-PKCS-PSS", hashes.SHA512(), "cred-rsa-pss"),
    ("cred-ec256", "ECDSA-SHA256", hashes.SHA256(), "cred-ec256-oauth"),
    ("cred-ec384", "ECDSA-SHA384", hashes.SHA384(), None),
]


class VerifySyncedKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = zorvhost.tempdir("verify")
        cls.fake = zorvhost.Fake(cls.tmp)
        # Signing without PIN or OTP dialogs.
        for cid in ("cred-ec256", "cred-ec384"):
            cls.fake.ctl.set_credential(id=cid, auth_mode="implicit", pin=None, otp=None, scal="1")
        cls.env = zorvhost.ModuleEnv(cls.tmp, cls.fake, mode="key")
        cls.data = os.path.join(cls.tmp, "data")
        with open(cls.data, "wb") as f:
            f.write(b"the document to sign\n" * 100)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        zorvhost.cleanup(cls.tmp)

    def sign(self, cid, mechanism, out):
        self.env.pkcs11_tool("--login", "--pin", "0000", "--sign", "--id", zorvhost.hex_id(cid), "-m", mechanism,
                             "--input-file", self.data, "--output-file", out)
        with open(out, "rb") as f:
            return f.read()

    def verify(self, cid, mechanism, signature_file):
        p = self.env.pkcs11_tool("--verify", "--id", zorvhost.hex_id(cid), "-m", mechanism, "--input-file",
                                 self.data, "--signature-file", signature_file, check=False)
        if "Signature is valid" in p.stdout:
            return True
        if "Invalid signature" in p.stdout:
            return False
        self.fail("no verdict from pkcs11-tool (status %s):\n%s\n%s" % (p.returncode, p.stdout, p.stderr))

    def platform_accepts(self, cid, mechanism, digest, signature):
        key = x509.load_der_x509_certificate(self.fake.cert_der(cid)).public_key()
        with open(self.data, "rb") as f:
            data = f.read()
        try:
            if isinstance(key, ec.EllipticCurvePublicKey):
                # pkcs11-tool writes r || s.
                half = len(signature) // 2
                der = utils.encode_dss_signature(int.from_bytes(signature[:half], "big"),
                                                 int.from_bytes(signature[half:], "big"))
                key.verify(der, data, ec.ECDSA(digest))
            elif mechanism.endswith("-PSS"):
                key.verify(signature, data, padding.PSS(padding.MGF1(digest), padding.PSS.AUTO), digest)
            else:
                key.verify(signature, data, padding.PKCS1v15(), digest)
        except Exception:
            return False
        return True

    def test_signatures_verify_and_tampered_ones_do_not(self):
        for cid, mechanism, digest, other in CASES:
            with self.subTest(cid=cid, mechanism=mechanism):
                good = os.path.join(self.tmp, "%s-%s.sig" % (cid, mechanism))
                signature = self.sign(cid, mechanism, good)
                self.assertTrue(self.platform_accepts(cid, mechanism, digest, signature))
                self.assertTrue(self.verify(cid, mechanism, good))

                tampered = bytearray(signature)
                tampered[len(tampered) // 3] ^= 0x01
                bad = good + ".tampered"
                with open(bad, "wb") as f:
                    f.write(tampered)
                self.assertFalse(self.platform_accepts(cid, mechanism, digest, bytes(tampered)))
                self.assertFalse(self.verify(cid, mechanism, bad))
                # Nor is it a signature of another key.
                if other:
                    self.assertFalse(self.verify(other, mechanism, good))


if __name__ == "__main__":
    unittest.main()
