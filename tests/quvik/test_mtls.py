"""quvik's mutual TLS: openssl s_server -Verify 1 (TLS 1.2 and 1.3) and
nghttpd --verify-client (HTTP/2 only), with the client key and certificate
on a SoftHSM2 token or on zorvkey (the fake platform signs the handshake).
libcurl's own library context loads tessline under the name pkcs11; the
dynamic loader's log shows it was never Debian's pkcs11-provider."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import quvik_env as qe  # noqa: E402
from quvik_env import te  # noqa: E402

SOURCE = qe.SOURCE
sys.path.insert(0, os.path.join(SOURCE, "tests", "hosts", "lib"))

# libcurl's texts for a handshake the server ends for want of a certificate.
HANDSHAKE_REFUSED = {"SSL connect error\n", "Failure when receiving data from the peer\n",
                     "Failed sending data to the peer\n"}


class MutualTls:
    def request(self, server_port, token, pin, cid, protocol, *extra, env_extra=None):
        ld = os.path.join(self.tmp, "ld-%d-%s" % (server_port, cid))
        env = qe.quvik_env(dict(self.token_env, **te.ld_debug_env(ld), **(env_extra or {})))
        args = ["--host", "localhost", "--port", str(server_port), "--chain", self.pki.ca_file,
                "--protocol", protocol]
        if token is not None:
            args += ["--token", token, "--cid", cid]
        if pin is not None:
            args += ["--pin", pin]
        p = qe.run_quvik(args + list(extra), env=env)
        return p, te.loaded_objects(ld)

    def assert_signed_in(self, p, loaded, client_cn):
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        line = json.loads(p.stdout)
        self.assertEqual(line["status"], "200")
        # s_server -www shows the certificate the client sent.
        self.assertIn(client_cn, base64.b64decode(line["body"]).decode(errors="replace"))
        self.assertIn(os.path.realpath(te.TESSLINE), loaded)
        self.assertNotIn(te.DEBIAN_PROVIDER, loaded)


class WithSoftHsm(MutualTls, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = te.tempdir("quvik-softhsm")
        cls.pki = te.Pki(cls.tmp)
        cls.hsm = te.SoftHsm(os.path.join(cls.tmp, "hsm"))
        cls.keys = {"ec": "0a1b", "rsa": "c0ffee"}
        for kind, hex_id in cls.keys.items():
            k = cls.pki.client("client-" + kind, kind)
            cls.hsm.put("client-" + kind, hex_id, k["key"], k["der"])
        cls.token_env = dict(cls.hsm.env, PKCS11_PROVIDER_MODULE=te.SOFTHSM_MODULE)
        cls.servers = {tls: qe.SServer((cls.pki.server_cert_file, cls.pki.server_key_file), tls, cls.pki.ca_file,
                                       cls.tmp) for tls in ("tls1.2", "tls1.3")}

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers.values():
            s.stop()
        te.cleanup(cls.tmp)

    def test_client_key_on_the_token(self):
        for tls, server in self.servers.items():
            for kind, hex_id in self.keys.items():
                with self.subTest(tls=tls, key=kind):
                    p, loaded = self.request(server.port, self.hsm.label, self.hsm.pin, hex_id, tls)
                    self.assert_signed_in(p, loaded, "quvik client client-" + kind)

    def test_the_pin_from_a_file_or_the_environment(self):
        pin_file = os.path.join(self.tmp, "pin.txt")
        with open(pin_file, "w") as f:
            f.write(self.hsm.pin + "\n")
        server = self.servers["tls1.3"]
        p, loaded = self.request(server.port, self.hsm.label, None, "0a1b", "tls1.3", "--pinFile", pin_file)
        self.assert_signed_in(p, loaded, "quvik client client-ec")
        p, loaded = self.request(server.port, self.hsm.label, None, "0a1b", "tls1.3",
                                 env_extra={"QUVIK_PIN": self.hsm.pin})
        self.assert_signed_in(p, loaded, "quvik client client-ec")

    def test_without_a_token_the_server_refuses_the_handshake(self):
        for tls, server in self.servers.items():
            with self.subTest(tls=tls):
                p, _ = self.request(server.port, None, None, None, tls)
                self.assertEqual((p.returncode, p.stdout), (1, ""))
                self.assertIn(p.stderr, HANDSHAKE_REFUSED)

    def test_a_wrong_pin_fails_without_showing_it(self):
        p, _ = self.request(self.servers["tls1.2"].port, self.hsm.label, "0000-wrong", "0a1b", "tls1.2", "--verbose")
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertIn("\nProblem with the local SSL certificate\n", p.stderr)
        self.assertNotIn("pkcs11:token", p.stderr)
        self.assertNotIn("0000-wrong", p.stderr)
        self.assertNotIn(te.pct("0000-wrong"), p.stderr)

    def test_http2_only_against_nghttpd(self):
        server = qe.Nghttpd(self.tmp, self.pki.server_cert_file, self.pki.server_key_file)
        try:
            p, loaded = self.request(server.port, self.hsm.label, self.hsm.pin, "0a1b", "tls1.3", "--http2only")
            self.assertEqual(p.returncode, 0, p.stderr)
            line = json.loads(p.stdout)
            self.assertEqual((line["version"], line["status"]), ("HTTP/2", "200"))
            self.assertEqual(base64.b64decode(line["body"]), b"hello over h2\n")
            self.assertIn(os.path.realpath(te.TESSLINE), loaded)
            # Without the client certificate nghttpd ends the handshake.
            p, _ = self.request(server.port, None, None, None, "tls1.3", "--http2only")
            self.assertEqual((p.returncode, p.stdout), (1, ""))
        finally:
            server.stop()


class WithZorvkey(MutualTls, unittest.TestCase):
    """The key stays on the fake platform, which signs every handshake."""

    @classmethod
    def setUpClass(cls):
        import zorvhost
        import signing_hosts as sh
        cls.sh = sh
        cls.tmp = te.tempdir("quvik-zorvkey")
        cls.pki = te.Pki(cls.tmp)
        cls.fake = zorvhost.Fake(cls.tmp)
        cls.fake.make_implicit(sh.RSA, sh.EC256)
        cls.module_env = zorvhost.ModuleEnv(cls.tmp, cls.fake, mode="key")
        cls.token_env = {k: v for k, v in cls.module_env.env.items() if k.startswith("ZORV_") or k == "NO_UI"}
        cls.token_env["PKCS11_PROVIDER_MODULE"] = cls.module_env.module
        issuing_ca = cls.fake.endpoint["issuing_ca_file"]
        cls.servers = {tls: qe.SServer((cls.pki.server_cert_file, cls.pki.server_key_file), tls, issuing_ca, cls.tmp)
                       for tls in ("tls1.2", "tls1.3")}
        cls.label = "Brightseal Vuroriz Signer"

    @classmethod
    def tearDownClass(cls):
        for s in cls.servers.values():
            s.stop()
        cls.fake.stop()
        te.cleanup(cls.tmp)

    def test_the_platform_signs_the_handshake(self):
        for tls, server in self.servers.items():
            for cid in (self.sh.RSA, self.sh.EC256):
                with self.subTest(tls=tls, credential=cid):
                    before = self.fake.ctl.count("signatures/signHash")
                    p, loaded = self.request(server.port, self.label, self.sh.PIN, cid.encode().hex(), tls)
                    self.assert_signed_in(p, loaded, cid)
                    self.assertEqual(self.fake.ctl.count("signatures/signHash"), before + 1)


if __name__ == "__main__":
    unittest.main()
