"""OvraToken and OvraExtension as the system runs them: the host program
publishes the fake assistant's certificates, the token host drives the
extension, openssl checks what comes back."""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_fixture import FakeAssistant, run  # noqa: E402

OVRA_TOKEN = os.environ["OVRA_TOKEN"]
CTKSIM = os.environ["CTKSIM"]
CTKHOST = os.environ["CTKHOST"]
CLASS_ID = "com.velkor.Helmsway.OvraToken.OvraExtension"

FIVE = [
    {"mid": "a1", "key": "rsa"},
    {"mid": "a1", "key": "ec"},                        # same mid: the first wins
    {"mid": "b2", "key": "rsa", "keyType": "ML-DSA"},
    {"mid": "c3", "key": "rsa", "pem_linebreaks": True},
    {"mid": "d4", "key": "ec"},
    {"mid": "e5", "key": "rsa", "keyStoreId": "QVHWKS"},  # another store: not listed at all
]
FIVE_LINES = (
    "CRT[0]:a1 is RSA certificate, adding to token...\n"
    "CRT[2]:b2 is PQC (ML-DSA) certificate, skipping...\n"
    "CRT[3]:c3 is RSA certificate, adding to token...\n"
    "CRT[4]:d4 is EC certificate, adding to token...\n")


def read(path, mode="rb"):
    with open(path, mode) as f:
        return f.read()


class TokenTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeAssistant()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()
        self.work = tempfile.mkdtemp(prefix="ovra-token-")
        self.env = dict(os.environ, ZORV_CTK_STORE=os.path.join(self.work, "store"))
        self.env.pop("ZORV_PLUGINKIT_FAILURES", None)

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def ovra(self, *args, env=None):
        return run([OVRA_TOKEN] + list(args), env=env or self.env)

    def items(self):
        r = run([CTKSIM, "dump"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        driver = json.loads(r.stdout)["drivers"][CLASS_ID]
        return driver["tokenConfigurations"]["ovratoken"]["keychainItems"]

    def sync_five(self):
        self.fake.options(certificates=FIVE)
        r = self.ovra("sync")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def path(self, name, data=None):
        p = os.path.join(self.work, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    def host(self, *args):
        return run([CTKHOST] + list(args), env=self.env)

    def sign(self, key, alg, data, *extra):
        r = self.host("sign", "--instance", "ovratoken", "--key", key, "--alg", alg, "--in",
                      self.path("in.bin", data), "--out", self.path("sig.bin"), *extra)
        sig = read(self.path("sig.bin")) if r.returncode == 0 else None
        return r, sig

    def sent(self):
        cmds = [json.loads(e["command"]) for e in self.fake.requests("/api/v1/request") if "command" in e]
        return [c["parameter"] for c in cmds if c["command"] in ("/api/v1/sign", "/api/v1/decrypt")]

    def verify(self, key, digest_name, digest, sig):
        r = run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", os.path.join(self.fake.keys, key + ".pub.pem"),
                 "-in", self.path("digest.bin", digest), "-sigfile", self.path("check.sig", sig),
                 "-pkeyopt", "digest:" + digest_name])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    # -- the host program --

    def test_command_line(self):
        cases = [([], 1, "Usage: OvraToken version | sync\n"), (["version"], 0, "1.1.3\n"),
                 (["Sync"], 1, ""), (["version", "sync"], 0, "1.1.3\n")]
        for args, status, out in cases:
            with self.subTest(args=args):
                r = self.ovra(*args)
                self.assertEqual((r.returncode, r.stdout.decode()), (status, out))

    def test_sync_publishes_pairs_and_a_second_run_replaces_them(self):
        r = self.sync_five()
        self.assertEqual(r.stdout.decode(), FIVE_LINES)
        first = self.items()
        self.assertEqual([(i["kind"], i["objectID"], i["label"]) for i in first],
                         [("certificate", "a1", "a1"), ("key", "a1", "a1"),
                          ("certificate", "d4", "d4"), ("key", "d4", "d4")])
        rsa_der = read(os.path.join(self.fake.keys, "rsa.cert.pem"), "r")
        self.assertIn(first[0]["certificate"][:40], "".join(rsa_der.splitlines()[1:-1]))
        for key in (first[1], first[3]):
            self.assertEqual((key["canSign"], key["canDecrypt"], key["canPerformKeyExchange"],
                              key["isSuitableForLogin"]), (True, True, False, False))
            self.assertEqual(key["constraints"], {"signData": True, "decryptData": True})
        self.assertEqual((first[1]["keyType"], first[3]["keyType"]), ("RSA", "ECSECPrimeRandom"))
        self.sync_five()
        self.assertEqual(self.items(), first)

    def test_only_pqc_certificates_leave_no_items(self):
        self.sync_five()
        self.fake.options(certificates=[{"mid": "p1", "keyType": "ML-DSA"}, {"mid": "p2", "keyType": "SLH-DSA"}])
        r = self.ovra("sync")
        self.assertEqual(r.returncode, 0)
        self.assertIn("is PQC (SLH-DSA)", r.stdout.decode())
        self.assertEqual(self.items(), [])

    def test_three_failed_registrations(self):
        env = dict(self.env, ZORV_PLUGINKIT_FAILURES="3")
        start = time.monotonic()
        r = self.ovra("sync", env=env)
        self.assertEqual(r.returncode, 1)
        self.assertGreaterEqual(time.monotonic() - start, 4.0)
        self.assertEqual(self.fake.requests("/api/v1/hello"), [])
        # Two failures, then a registration on the third attempt.
        env["ZORV_PLUGINKIT_FAILURES"] = "2"
        self.assertEqual(self.ovra("sync", env=env).returncode, 0)

    def test_service_down_keeps_the_items(self):
        self.sync_five()
        before = self.items()
        for name, options in (("down", {"hello_state": "down"}), ("refusing", {"request_status": 500}),
                              ("no answer", {"delay": {"hello": 60}})):
            with self.subTest(name):
                self.fake.reset()
                self.fake.options(**options)
                r = self.ovra("sync")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout.decode(), "FAILURE: Cannot Get Certificates\n")
                self.assertEqual(self.items(), before)

    def test_bad_certificate_record_fails_without_touching_items(self):
        self.sync_five()
        before = self.items()
        self.fake.options(certificates=[{"mid": "x", "index": "zero"}])
        r = self.ovra("sync")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(self.items(), before)

    # -- the extension through the token host --

    def test_sign_through_the_token_host(self):
        self.sync_five()
        digest = hashlib.sha256(b"to be signed").digest()
        sha1 = hashlib.sha1(b"to be signed").digest()
        cases = [
            # key, algorithm, data, bytes sent, skiphash, sigAlgo, (key file, digest name, digest)
            ("a1", "RSASignatureDigestPKCS1v15SHA256", digest, 51, True, "sha256WithRSAEncryption",
             ("rsa", "sha256", digest)),
            ("A1", "RSASignatureDigestPKCS1v15SHA1", sha1, 35, True, "sha1WithRSAEncryption", ("rsa", "sha1", sha1)),
            ("a1", "RSASignatureMessagePKCS1v15SHA256", b"m" * 32, 32, False, "sha256WithRSAEncryption",
             ("rsa", "sha256", hashlib.sha256(b"m" * 32).digest())),
            ("d4", "ECDSASignatureDigestX962SHA256", digest, 32, True, "ecdsaWithSha256", ("ec", "sha256", digest)),
            ("D4", "ECDSASignatureMessageX962SHA384", b"message", 7, False, "ecdsaWithSha384",
             ("ec", "sha384", hashlib.sha384(b"message").digest())),
        ]
        for key, alg, data, length, skiphash, sig_algo, check in cases:
            with self.subTest(alg=alg, key=key):
                self.fake.call("DELETE", "requests")
                r, sig = self.sign(key, alg, data)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                [p] = self.sent()
                self.assertEqual(len(base64.b64decode(p["datab64"])), length)
                self.assertEqual(p["options"], {"skiphash": skiphash})
                self.assertEqual((p["sigAlgo"], p["certId"], p["tokenId"]), (sig_algo, "cert-" + key.lower(), "token-1"))
                self.assertEqual(p["format"], "ECDSA" if "ECDSA" in alg else "RSASSA-PKCS1-V1_5")
                if length == 32 and not skiphash:
                    self.assertEqual(base64.b64decode(p["datab64"]), data)
                self.verify(check[0], check[1], check[2], sig)

    def test_refused_signatures(self):
        self.sync_five()
        digest = hashlib.sha256(b"x").digest()
        cases = [
            ("SHA-224", "a1", "RSASignatureDigestPKCS1v15SHA224", hashlib.sha224(b"x").digest(), {}, -8, False),
            ("digest of the wrong length", "a1", "RSASignatureDigestPKCS1v15SHA256", digest[:20], {}, -8, False),
            ("unknown key", "zz", "RSASignatureDigestPKCS1v15SHA256", digest, {}, -6, False),
            ("stray character in the result", "a1", "RSASignatureDigestPKCS1v15SHA256", digest,
             {"crypto_reply": "stray"}, -4, True),
            ("refused by the service", "a1", "RSASignatureDigestPKCS1v15SHA256", digest,
             {"crypto_reply": "failure"}, -4, True),
            ("empty result", "a1", "RSASignatureDigestPKCS1v15SHA256", digest, {"crypto_reply": "empty"}, -4, True),
            ("service down", "a1", "RSASignatureDigestPKCS1v15SHA256", digest, {"hello_state": "down"}, -6, False),
        ]
        for name, key, alg, data, options, code, sent in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.options(certificates=FIVE, **options)
                r, _ = self.sign(key, alg, data, "--no-check")
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertIn(("code=%d " % code).encode(), r.stderr + r.stdout)
                self.assertEqual(len(self.sent()), 1 if sent else 0)

    def test_supports(self):
        self.sync_five()
        cases = [("sign", "RSASignatureDigestPKCS1v15SHA256", "true"),
                 ("sign", "RSASignatureDigestPKCS1v15SHA224", "false"),
                 ("sign", "ECDSASignatureMessageX962SHA224", "false"),
                 ("sign", "RSAEncryptionOAEPSHA256", "false"),
                 ("decrypt", "RSAEncryptionOAEPSHA256", "true"),
                 ("keyexchange", "ECDSASignatureDigestX962SHA256", "false")]
        for op, alg, answer in cases:
            with self.subTest(op=op, alg=alg):
                r = self.host("supports", "--instance", "ovratoken", "--key", "a1", "--op", op, "--alg", alg)
                self.assertEqual(r.stdout.decode().strip(), answer, r.stderr)

    def test_decrypt_round_trip(self):
        self.sync_five()
        clear = b"the clear text"
        cases = [("RSAEncryptionOAEPSHA256", ["-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256",
                                               "-pkeyopt", "rsa_mgf1_md:sha256"]),
                 ("RSAEncryptionPKCS1", ["-pkeyopt", "rsa_padding_mode:pkcs1"])]
        for alg, opts in cases:
            with self.subTest(alg):
                enc = run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey",
                           os.path.join(self.fake.keys, "rsa.pub.pem"), "-in", self.path("clear.bin", clear),
                           "-out", self.path("enc.bin")] + opts)
                self.assertEqual(enc.returncode, 0, enc.stderr)
                r = self.host("decrypt", "--instance", "ovratoken", "--key", "A1", "--alg", alg, "--in",
                              self.path("enc.bin"), "--out", self.path("dec.bin"))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(read(self.path("dec.bin")), clear)
        r = self.host("decrypt", "--instance", "ovratoken", "--key", "a1", "--alg", "RSAEncryptionRaw", "--in",
                      self.path("enc.bin"), "--out", self.path("dec.bin"))
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"code=-8 ", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
