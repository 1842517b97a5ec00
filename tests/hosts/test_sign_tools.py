"""pkcs11-tool signs with the fake platform's keys in key mode; openssl
verifies each signature against the certificate the token exports, and
the platform's log shows what the module asked it to sign."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402
from signcheck import (DIGEST_INFO_SHA256, PSS_SHA256_SALT32, SHA256_OID, SHA384_OID, b64,  # noqa: E402
                       last_seq, openssl_verify, routes, write)
from signing_hosts import ecdsa_raw_to_der  # noqa: E402

MESSAGE = b"The quick brown fox signs remotely.\n"
SHA256 = hashlib.sha256(MESSAGE).digest()
SHA384 = hashlib.sha384(MESSAGE).digest()

# name, credential, pkcs11-tool options, input, what the platform is asked
# (signAlgo, hashAlgo, hash, signAlgoParams; None: member absent), openssl
# digest and -sigopt values, ECDSA curve size in bytes (0 for RSA).
CASES = [
    ("rsa_pkcs_over_digest_info", "cred-rsa-implicit", ["-m", "RSA-PKCS"], DIGEST_INFO_SHA256 + SHA256,
     ("1.2.840.113549.1.1.1", SHA256_OID, SHA256, None), "sha256", [], 0),
    ("sha256_rsa_pkcs", "cred-rsa-implicit", ["-m", "SHA256-RSA-PKCS"], MESSAGE,
     ("1.2.840.113549.1.1.11", SHA256_OID, SHA256, None), "sha256", [], 0),
    ("sha256_rsa_pss", "cred-rsa-pss", ["-m", "SHA256-RSA-PKCS-PSS", "--mgf", "MGF1-SHA256", "--salt-len", "32"],
     MESSAGE, ("1.2.840.113549.1.1.10", SHA256_OID, SHA256, b64(PSS_SHA256_SALT32)), "sha256",
     ["rsa_padding_mode:pss", "rsa_pss_saltlen:32", "rsa_mgf1_md:sha256"], 0),
    ("ecdsa_over_hash", "cred-ec256", ["-m", "ECDSA"], SHA256,
     ("1.2.840.10045.2.1", None, SHA256, None), "sha256", [], 32),
    ("ecdsa_sha256", "cred-ec256", ["-m", "ECDSA-SHA256"], MESSAGE,
     ("1.2.840.10045.4.3.2", SHA256_OID, SHA256, None), "sha256", [], 32),
    ("ecdsa_sha384_p384", "cred-ec384", ["-m", "ECDSA-SHA384"], MESSAGE,
     ("1.2.840.10045.4.3.3", SHA384_OID, SHA384, None), "sha384", [], 48),
]


class PkcsToolSigning(zorvhost.KeyModeClass):
    NAME = "sign-tools"
    IMPLICIT = ("cred-rsa-pss", "cred-ec256", "cred-ec384")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.message = write(os.path.join(cls.tmp, "message.bin"), MESSAGE)

    def exported_certificate(self, cid):
        path = os.path.join(self.tmp, cid + ".der")
        self.env.pkcs11_tool("--read-object", "--type", "cert", "--id", zorvhost.hex_id(cid), "-o", path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), self.fake.cert_der(cid))
        return path

    def sign(self, name, cid, options, data):
        infile = write(os.path.join(self.tmp, name + ".in"), data)
        sigfile = os.path.join(self.tmp, name + ".sig")
        self.env.pkcs11_tool("--login", "--pin", "any", "--sign", "--id", zorvhost.hex_id(cid), *options,
                             "-i", infile, "-o", sigfile)
        with open(sigfile, "rb") as f:
            return f.read()

    def check_request(self, since, cid, expected):
        sign_algo, hash_algo, digest, params = expected
        calls = routes(self.fake, since, "signatures/signHash")
        self.assertEqual(len(calls), 1, calls)
        body = calls[0]["body"]
        self.assertEqual(body["credentialID"], cid)
        self.assertEqual(body["signAlgo"], sign_algo)
        self.assertEqual(body["hash"], [b64(digest)])
        self.assertEqual(body.get("hashAlgo"), hash_algo)
        self.assertEqual(body.get("signAlgoParams"), params)
        self.assertEqual(calls[0]["status"], 200, calls[0]["response"])

    def test_signatures_verify_and_carry_the_mechanisms_algorithms(self):
        for name, cid, options, data, expected, digest, sigopts, ec_size in CASES:
            formats = ("der", "raw") if ec_size else ("der",)
            for ecdsa_format in formats:
                with self.subTest(name, ecdsa_format=ecdsa_format):
                    self.fake.ctl.options(ecdsa_format=ecdsa_format)
                    cert = self.exported_certificate(cid)
                    since = last_seq(self.fake)
                    signature = self.sign(name, cid, options, data)
                    self.check_request(since, cid, expected)
                    if ec_size:
                        # Hosts get r||s of the curve's size whatever the platform sent.
                        self.assertEqual(len(signature), 2 * ec_size)
                        signature = ecdsa_raw_to_der(signature)
                    else:
                        self.assertEqual(len(signature), 256)
                    sigfile = write(os.path.join(self.tmp, name + ".verify.sig"), signature)
                    rc, out = openssl_verify(cert, self.message, sigfile, digest, sigopts)
                    self.assertEqual((rc, out.strip()), (0, "Verified OK"))


if __name__ == "__main__":
    unittest.main()
