"""A host that asks for the signature's size first, then offers a buffer one
byte short, then a large one, gets one remote signature delivered whole."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402
from signcheck import (CKG_MGF1_SHA256, CKM_SHA256, CKR_BUFFER_TOO_SMALL, CKR_OK,  # noqa: E402
                       CKR_OPERATION_NOT_INITIALIZED, last_seq, openssl_verify, routes, run_steps, write)
from signing_hosts import ecdsa_raw_to_der  # noqa: E402

MESSAGE = b"size query document"

# name, credential, mechanism, PSS parameters, signature size, -sigopt values
MECHANISMS = [
    ("rsa", "cred-rsa-implicit", "CKM_SHA256_RSA_PKCS", None, 256, []),
    ("rsa_pss", "cred-rsa-pss", "CKM_SHA256_RSA_PKCS_PSS", [CKM_SHA256, CKG_MGF1_SHA256, 32], 256,
     ["rsa_padding_mode:pss", "rsa_pss_saltlen:32"]),
    ("ecdsa", "cred-ec256", "CKM_ECDSA_SHA256", None, 64, []),
]


class SizeQuery(zorvhost.KeyModeClass):
    NAME = "sign-size-query"
    IMPLICIT = ("cred-rsa-pss", "cred-ec256")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.message = write(os.path.join(cls.tmp, "message.bin"), MESSAGE)

    def test_one_remote_signature_per_operation(self):
        for entry in ("C_Sign", "C_SignFinal"):
            for name, cid, mechanism, pss, size, sigopts in MECHANISMS:
                with self.subTest(entry=entry, mechanism=name):
                    since = last_seq(self.fake)
                    step = {"op": "sign_sizes", "id": cid, "mechanism": mechanism, "data": MESSAGE.hex(),
                            "final": entry == "C_SignFinal", "pss": pss}
                    calls = run_steps(self.env, [{"op": "login", "pin": "any"}, step])[1]["calls"]
                    query, short, large, again = calls
                    self.assertEqual((query["rv"], query["len"]), (CKR_OK, size))
                    self.assertEqual((short["rv"], short["len"]), (CKR_BUFFER_TOO_SMALL, size))
                    self.assertEqual((large["rv"], large["len"]), (CKR_OK, size))
                    # The delivery ended the operation.
                    self.assertEqual(again["rv"], CKR_OPERATION_NOT_INITIALIZED)
                    self.assertEqual(len(routes(self.fake, since, "signatures/signHash")), 1)

                    signature = bytes.fromhex(large["signature"])
                    if size == 64:
                        signature = ecdsa_raw_to_der(signature)
                    cert = write(os.path.join(self.tmp, cid + ".der"), self.fake.cert_der(cid))
                    sigfile = write(os.path.join(self.tmp, "%s-%s.sig" % (entry, name)), signature)
                    rc, out = openssl_verify(cert, self.message, sigfile, "sha256", sigopts)
                    self.assertEqual((rc, out.strip()), (0, "Verified OK"))


if __name__ == "__main__":
    unittest.main()
