"""ctkhost loads zorvcard for the agent's token configuration and signs
through the scripted agent; openssl checks every signature against the
certificate item of the token configuration. Runs in a private network
namespace (tests/support/in-netns)."""
import base64
import json
import os
import subprocess
import tempfile
import time
import unittest

CTKSIM = os.environ["CTKSIM"]
CTKHOST = os.environ["CTKHOST"]
PLUGIN = os.environ["ZORVCARD_PLUGIN"]
AGENT = os.environ["SCRIPTED_AGENT"]
DRIVER = "com.velkor.zorv.zorvagent.token"
INSTANCE = "ZORV-TOKEN-001"


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, timeout=120, **kw)


def openssl(*args, **kw):
    r = run("openssl", *args, **kw)
    if r.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {r.stderr.decode()}")
    return r.stdout


class CtkhostSigningTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = tempfile.TemporaryDirectory()
        k = cls.keys.name
        specs = {"rsa-1": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
                 "p256-1": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
                 "p384-1": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"]}
        for cred, spec in specs.items():
            openssl("genpkey", *spec, "-out", f"{k}/{cred}.key")
            openssl("req", "-x509", "-new", "-key", f"{k}/{cred}.key", "-subj", f"/CN={cred}", "-days", "30",
                    "-outform", "DER", "-out", f"{k}/{cred}.der")

    @classmethod
    def tearDownClass(cls):
        cls.keys.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.env = dict(os.environ, ZORV_CTK_STORE=os.path.join(self.dir, "store"), HOME=self.dir)
        self.agent = None

    def tearDown(self):
        if self.agent:
            self.agent.kill()
            self.agent.wait()
        self.tmp.cleanup()

    # --- the token configuration the agent publishes

    def publish(self, with_data=True):
        r = run(CTKSIM, "register", "--plugin", PLUGIN, env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        items = []
        for cred in ("rsa-1", "p256-1", "p384-1"):
            with open(f"{self.keys.name}/{cred}.der", "rb") as f:
                der = f.read()
            items.append({"kind": "certificate", "objectID": cred, "label": cred,
                          "certificate": base64.b64encode(der).decode()})
            items.append({"kind": "key", "objectID": cred, "label": cred, "canSign": True,
                          "keyType": "RSA" if cred.startswith("rsa") else "ECSECPrimeRandom",
                          "keySizeInBits": {"rsa-1": 2048, "p256-1": 256, "p384-1": 384}[cred],
                          "constraints": {"signData": "NONE"}, "publicKeyHash": "00" * 20,
                          "canDecrypt": False, "canPerformKeyExchange": False, "isSuitableForLogin": False})
        path = os.path.join(self.dir, "store", DRIVER + ".json")
        with open(path) as f:
            doc = json.load(f)
        config = {"keychainItems": items}
        if with_data:
            record = {"dylibPath": "/opt/zorv/lib/zorvkey.so", "tokenID": DRIVER, "appVersion": "1.0",
                      "createdAt": "2025-03-04T08:15:02Z"}
            config["configurationData"] = base64.b64encode(json.dumps(record).encode()).decode()
        doc["tokenConfigurations"][INSTANCE] = config
        with open(path, "w") as f:
            json.dump(doc, f)

    def certificate_der(self, cred):
        """The certificate item's DER, as the token configuration holds it."""
        r = run(CTKSIM, "dump", env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = json.loads(r.stdout)
        items = doc["drivers"][DRIVER]["tokenConfigurations"][INSTANCE]["keychainItems"]
        for item in items:
            if item["kind"] == "certificate" and item["objectID"] == cred:
                return base64.b64decode(item["certificate"])
        self.fail(f"no certificate item {cred}")

    def start_agent(self, *options):
        self.log = os.path.join(self.dir, "agent.log")
        keys = [f"--key={c}={self.keys.name}/{c}.key" for c in ("rsa-1", "p256-1", "p384-1")]
        self.agent = subprocess.Popen(["/usr/bin/python3", AGENT, "--log", self.log, *keys, *options])
        for _ in range(200):
            if os.path.exists(self.log) and "listening" in open(self.log).read():
                return
            time.sleep(0.05)
        self.fail("the scripted agent did not start")

    def requests(self, path):
        if not os.path.exists(self.log):
            return []
        entries = [json.loads(line) for line in open(self.log)]
        return [e for e in entries if e["event"] == "request" and e["path"] == path]

    def sign(self, key_args, alg, data, *extra):
        data_file = os.path.join(self.dir, "data")
        sig_file = os.path.join(self.dir, "sig")
        with open(data_file, "wb") as f:
            f.write(data)
        if os.path.exists(sig_file):
            os.remove(sig_file)
        r = run(CTKHOST, "sign", "--instance", INSTANCE, *key_args, "--alg", alg, "--in", data_file,
                "--out", sig_file, *extra, env=self.env)
        return r, sig_file

    # --- the whole road, one key kind each

    def test_each_key_kind_signs_and_verifies_against_the_certificate_item(self):
        self.publish()
        self.start_agent()
        message = b"a document the application signs"
        cases = [
            ("rsa-1", "RSASignatureDigestPKCS1v15SHA256", "sha256", ["-pkeyopt", "digest:sha256"], False),
            ("rsa-1", "RSASignatureDigestPSSSHA384", "sha384",
             ["-pkeyopt", "digest:sha384", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"],
             False),
            ("p256-1", "ECDSASignatureDigestX962SHA256", "sha256", [], False),
            ("p384-1", "ECDSASignatureDigestX962SHA384", "sha384", [], False),
            ("p256-1", "ECDSASignatureMessageX962SHA256", "sha256", [], True),
        ]
        for cred, alg, hname, verify_opts, whole_message in cases:
            with self.subTest(alg=alg, key=cred):
                digest = openssl("dgst", "-" + hname, "-binary", input=message)
                r, sig = self.sign(["--key", cred], alg, message if whole_message else digest)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                cert = os.path.join(self.dir, "cert.der")
                with open(cert, "wb") as f:
                    f.write(self.certificate_der(cred))
                pub = os.path.join(self.dir, "pub.pem")
                with open(pub, "wb") as f:
                    f.write(openssl("x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout"))
                if whole_message:
                    openssl("dgst", "-" + hname, "-verify", pub, "-signature", sig, input=message)
                else:
                    digest_file = os.path.join(self.dir, "digest")
                    with open(digest_file, "wb") as f:
                        f.write(digest)
                    openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-sigfile", sig, "-in", digest_file,
                            *verify_opts)
        names = [r["body"]["algorithm"] for r in self.requests("/sign")]
        self.assertEqual(names, ["sha256", "rsa-pss-sha384", "ecdsa-sha256", "ecdsa-sha384", "ecdsa-sha256-message"])

    def test_the_error_table(self):
        self.publish()
        digest = bytes(32)
        # Agent stopped: nothing listens.
        r, _ = self.sign(["--key", "rsa-1"], "RSASignatureDigestPKCS1v15SHA256", digest)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"code=-7 (tokenNotFound)", r.stderr)

        cases = [
            ("agent not ready", ["--ready", '{"ready":false,"message":"PKCS#11 not initialized"}'],
             ["--key", "rsa-1"], "RSASignatureDigestPKCS1v15SHA256", [], b"code=-7", 1, 0),
            ("agent error reply", ["--sign-status", "500", "--sign-body", '{"success":false,"error":"C_Sign failed"}'],
             ["--key", "rsa-1"], "RSASignatureDigestPKCS1v15SHA256", [], b"code=-3", 1, 1),
            ("numeric key identifier", [], ["--key-number", "42"], "RSASignatureDigestPKCS1v15SHA256", [],
             b"code=-8", 0, 0),
            ("unsupported algorithm", [], ["--key", "rsa-1"], "RSASignatureDigestPKCS1v15SHA224", ["--no-check"],
             b"code=-8", 1, 0),
        ]
        for name, agent_opts, key_args, alg, extra, code, readies, signs in cases:
            with self.subTest(name):
                self.start_agent(*agent_opts)
                r, _ = self.sign(key_args, alg, digest, *extra)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(code, r.stderr)
                self.assertEqual(len(self.requests("/ready")), readies)
                self.assertEqual(len(self.requests("/sign")), signs)
                self.agent.kill()
                self.agent.wait()
                self.agent = None
                os.remove(self.log)

    def test_a_configuration_without_data_still_signs(self):
        self.publish(with_data=False)
        self.start_agent()
        digest = openssl("dgst", "-sha256", "-binary", input=b"x")
        r, sig = self.sign(["--key", "p256-1"], "ECDSASignatureDigestX962SHA256", digest)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertGreater(os.path.getsize(sig), 0)

    def test_supports_through_the_host(self):
        self.publish()
        cases = [("signData", "RSASignatureDigestPKCS1v15SHA256", [], b"true\n"),
                 ("signData", "RSASignatureDigestPKCS1v15SHA224", [], b"false\n"),
                 ("signData", "RSASignatureDigestPKCS1v15SHA224", ["--used", "ECDSASignatureDigestX962SHA1"],
                  b"true\n"),
                 ("decryptData", "RSASignatureDigestPKCS1v15SHA256", [], b"false\n"),
                 ("performKeyExchange", "ECDSASignatureDigestX962SHA256", [], b"false\n"),
                 ("readData", "ECDSASignatureDigestX962SHA256", [], b"false\n"),
                 ("none", "ECDSASignatureDigestX962SHA256", [], b"false\n")]
        for op, alg, used, want in cases:
            with self.subTest(op=op, alg=alg, used=used):
                r = run(CTKHOST, "supports", "--instance", INSTANCE, "--key", "rsa-1", "--op", op, "--alg", alg,
                        *used, env=self.env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want)


if __name__ == "__main__":
    unittest.main()
