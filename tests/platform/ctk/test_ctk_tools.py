"""ctksim and ctkhost as users and the next programs' tests run them."""
import base64
import json
import os
import subprocess
import tempfile
import unittest

CTKSIM = os.environ["CTKSIM"]
CTKHOST = os.environ["CTKHOST"]
PLUGIN = os.environ["CTK_TEST_PLUGIN"]
OTHER_PLUGIN = os.environ["CTK_TEST_PLUGIN_OTHER_ID"]
DRIVER = "org.zorv.test.token"


def run(*args, stdin=None, env=None):
    return subprocess.run(list(args), input=stdin, capture_output=True, env=env, timeout=60)


class ToolsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.store = os.path.join(self.tmp.name, "store")
        self.log = os.path.join(self.tmp.name, "calls.log")
        self.env = dict(os.environ, ZORV_CTK_STORE=self.store)

    def tearDown(self):
        self.tmp.cleanup()

    def ctksim(self, *args):
        return run(CTKSIM, *args, env=self.env)

    def ctkhost(self, *args, stdin=None):
        return run(CTKHOST, *args, stdin=stdin, env=self.env)

    def dump(self):
        r = self.ctksim("dump")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def jq(self, program):
        r = subprocess.run(["jq", "-c", program], input=self.dump(), capture_output=True, check=True)
        return json.loads(r.stdout)

    def publish(self, items, data=None):
        """The token configuration T as a publishing program leaves it."""
        r = self.ctksim("register", "--plugin", PLUGIN)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(self.store, DRIVER + ".json")
        with open(path) as f:
            doc = json.load(f)
        config = {"keychainItems": items}
        payload = json.dumps(dict(data or {}, log=self.log)).encode()
        config["configurationData"] = base64.b64encode(payload).decode()
        doc["tokenConfigurations"]["T"] = config
        with open(path, "w") as f:
            json.dump(doc, f)

    @staticmethod
    def key(object_id, can_sign=True, can_decrypt=False, constraints=None):
        return {"kind": "key", "objectID": object_id, "constraints": constraints or {"signData": True},
                "keyType": "RSA", "keySizeInBits": 2048, "publicKeyHash": "00" * 20, "canSign": can_sign,
                "canDecrypt": can_decrypt, "canPerformKeyExchange": False, "isSuitableForLogin": False}

    def test_register_takes_the_class_id_from_the_plugin_and_dump_shows_it(self):
        r = self.ctksim("register", "--plugin", os.path.relpath(PLUGIN))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), "registered %s (plug-in %s)\n" % (DRIVER, os.path.realpath(PLUGIN)))
        self.assertEqual(self.jq('.drivers["%s"].plugin' % DRIVER), os.path.realpath(PLUGIN))
        self.assertEqual(self.jq('.drivers["%s"].tokenConfigurations' % DRIVER), {})
        self.assertEqual(os.stat(self.store).st_mode & 0o777, 0o700)

        self.assertEqual(self.ctksim("register", "com.example.bare").returncode, 0)
        self.assertEqual(self.jq(".drivers | keys"), ["com.example.bare", DRIVER])
        self.assertEqual(self.ctksim("unregister", DRIVER).returncode, 0)
        self.assertEqual(self.jq(".drivers | keys"), ["com.example.bare"])

    def test_mistakes_are_named(self):
        cases = [
            (("register", "../x"), 1, 'ctksim: "../x" is not a valid token driver class id'),
            (("register", "--plugin", "/nonexistent.so"), 1, "ctksim: no plug-in at /nonexistent.so"),
            (("register",), 64, "ctksim: register needs a class id or --plugin"),
            (("frobnicate",), 64, "ctksim: unknown command frobnicate"),
            (("dump", "--colour"), 64, "ctksim: unknown option --colour"),
        ]
        for args, status, says in cases:
            with self.subTest(args=args):
                r = self.ctksim(*args)
                self.assertEqual(r.returncode, status)
                self.assertIn(says, r.stderr.decode())

    def test_sign_and_decrypt_through_the_plugin(self):
        self.publish([self.key("cred-1"), self.key("dec", can_sign=False, can_decrypt=True,
                                                   constraints={"decryptData": "PIN"})])
        data = os.path.join(self.tmp.name, "digest")
        out = os.path.join(self.tmp.name, "sig")
        with open(data, "wb") as f:
            f.write(b"\x01\x02")
        r = self.ctkhost("sign", "--instance", "T", "--key", "cred-1",
                         "--alg", "kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256", "--in", data, "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"signed:cred-1:kSecKeyAlgorithmRSASignatureDigestPKCS1v15SHA256:0102")

        r = self.ctkhost("decrypt", "--instance", "T", "--key", "dec", "--alg", "RSAEncryptionOAEPSHA256",
                         "--in", "-", "--out", "-", stdin=b"abc")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"cba")
        with open(self.log) as f:
            calls = f.read().splitlines()
        self.assertEqual(calls[-4:], ["supports decryptData dec kSecKeyAlgorithmRSAEncryptionOAEPSHA256",
                                      'beginAuth decryptData "PIN"', "finish",
                                      "decrypt dec kSecKeyAlgorithmRSAEncryptionOAEPSHA256"])

    def test_outcomes_have_their_own_exit_status_and_name_domain_and_code(self):
        self.publish([self.key("cred-1"), self.key("error:-3"), self.key("throw"), self.key("k-no-sign", can_sign=False)])
        cases = [
            (("--key", "error:-3"), 2, "ctkhost: signData failed: domain=CryptoTokenKit code=-3 (corruptedData)"),
            (("--key-number", "42"), 2, "ctkhost: signData failed: domain=CryptoTokenKit code=-8 (badParameter)"),
            (("--key-hex", "00ff"), 2, "ctkhost: warning: no key item with object id 00ff (bytes)"),
            (("--key", "throw"), 5, "ctkhost: signData threw: plug-in failure on purpose"),
            (("--key", "k-no-sign"), 4, "ctkhost: key k-no-sign does not offer signData (canSign is false)"),
            (("--key", "cred-1", "--alg", "RSASignatureDigestPSSSHA256"), 3,
             "ctkhost: the token does not support signData with kSecKeyAlgorithmRSASignatureDigestPSSSHA256"),
            (("--key", "cred-1", "--instance", "NOPE"), 1,
             'ctkhost: no registered token driver has the token configuration "NOPE"'),
            (("--key", "cred-1", "--plugin", OTHER_PLUGIN), 1, "serves driver org.zorv.other"),
            (("--key", "cred-1", "--alg", "SHA256"), 64, "ctkhost: unknown algorithm SHA256"),
            (("--key", "a", "--key-number", "1"), 64, "give exactly one of --key, --key-number, --key-hex"),
            (("--key-number", "1x"), 64, "--key-number is not a whole number: 1x"),
        ]
        for extra, status, says in cases:
            with self.subTest(extra=extra):
                args = ["sign", "--instance", "T", "--alg", "RSASignatureDigestPKCS1v15SHA256",
                        "--in", "/dev/null", "--out", os.path.join(self.tmp.name, "out")]
                r = self.ctkhost(*(args + list(extra)))
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(says, r.stderr.decode())

        # --no-check reaches the session's own refusal.
        r = self.ctkhost("sign", "--instance", "T", "--key", "cred-1", "--alg", "RSASignatureDigestPSSSHA256",
                         "--in", "/dev/null", "--out", "-", "--no-check")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"signed:cred-1:kSecKeyAlgorithmRSASignatureDigestPSSSHA256:")

    def test_supports_prints_the_sessions_answer(self):
        self.publish([self.key("cred-1")])
        cases = [
            (("--op", "sign", "--alg", "RSASignatureDigestPKCS1v15SHA256"), "true"),
            (("--op", "signData", "--alg", "RSASignatureDigestPKCS1v15SHA384"), "false"),
            (("--op", "sign", "--alg", "RSASignatureDigestPKCS1v15SHA384",
              "--used", "RSASignatureDigestPKCS1v15SHA256"), "true"),
            (("--op", "keyexchange", "--alg", "RSASignatureDigestPKCS1v15SHA256"), "false"),
            (("--op", "decrypt", "--alg", "RSAEncryptionOAEPSHA256"), "true"),
        ]
        for extra, answer in cases:
            with self.subTest(extra=extra):
                r = self.ctkhost("supports", "--instance", "T", "--key", "cred-1", *extra)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode(), answer + "\n")


if __name__ == "__main__":
    unittest.main()
