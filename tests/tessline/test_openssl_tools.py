"""tessline inside OpenSSL's own tools: public keys and signatures by
pkcs11: URI, over SoftHSM2 and over zorvkey (against the fake platform, so
the key stays on the platform). Plain OpenSSL, without any provider of ours,
checks every result; the dynamic loader's log shows that tessline, and never
Debian's pkcs11-provider, was the provider loaded."""

import hashlib
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "lib"))
import tessline_env as te  # noqa: E402

SOURCE = os.environ.get("ZORV_SOURCE", os.path.abspath(os.path.join(HERE, "../..")))
sys.path.insert(0, os.path.join(SOURCE, "tests", "hosts", "lib"))

DATA = b"signed through tessline\n" * 8
TIMEOUT = 120


class ToolRuns:
    """Runs openssl with a tessline configuration and checks its results."""

    def openssl(self, *args, extra_env=None):
        ld = os.path.join(self.tmp, "ld-%d" % self.counter())
        env = self.base_env()
        env.update(te.ld_debug_env(ld))
        env["OPENSSL_CONF"] = self.config
        env["PKCS11_PROVIDER_DEBUG"] = "file:%s,level:1" % self.debug_log
        env.update(extra_env or {})
        p = subprocess.run(["openssl"] + list(args), env=env, capture_output=True, timeout=TIMEOUT)
        self.assertEqual(p.returncode, 0, (args, p.stdout, p.stderr))
        loaded = te.loaded_objects(ld)
        self.assertIn(os.path.realpath(te.TESSLINE), loaded)
        self.assertNotIn(te.DEBIAN_PROVIDER, loaded)
        return p

    _count = 0

    def counter(self):
        type(self)._count += 1
        return self._count

    def check_plain(self, args):
        p = te.plain_openssl(args)
        self.assertEqual(p.returncode, 0, (args, p.stdout, p.stderr))
        return p

    def der(self, pem):
        return self.check_plain(["pkey", "-pubin", "-outform", "DER", "-in", pem]).stdout

    def public_key_matches(self, uri, pub_file):
        out = os.path.join(self.tmp, "pub-%d.pem" % self.counter())
        self.openssl("pkey", "-pubin", "-in", uri, "-pubout", "-out", out)
        self.assertEqual(self.der(out), self.der(pub_file))

    def signature_verifies(self, uri, pub_file, digest="sha256", sign_opts=(), verify_opts=()):
        hashed = os.path.join(self.tmp, "hash-%d" % self.counter())
        with open(hashed, "wb") as f:
            f.write(hashlib.new(digest, DATA).digest())
        sig = hashed + ".sig"
        self.openssl("pkeyutl", "-sign", "-inkey", uri, "-pkeyopt", "digest:" + digest, *sign_opts,
                     "-in", hashed, "-out", sig)
        self.check_plain(["pkeyutl", "-verify", "-pubin", "-inkey", pub_file, "-pkeyopt", "digest:" + digest,
                          *verify_opts, "-in", hashed, "-sigfile", sig])

    def debug_lines_are_stamped_and_hide_the_pin(self, pin):
        with open(self.debug_log, errors="replace") as f:
            text = f.read()
        self.assertIn("pin-value=****", text)
        self.assertNotIn("pin-value=" + te.pct(pin), text)
        import re
        for line in text.splitlines():
            if re.match(r"^\[[^\]]+:\d+\] ", line):
                self.fail("a debug line without its time stamp: %r" % line)


class OverSoftHsm(ToolRuns, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = te.tempdir("tessline-softhsm")
        cls.pki = te.Pki(cls.tmp)
        cls.hsm = te.SoftHsm(os.path.join(cls.tmp, "hsm"))
        cls.keys = {}
        for name, kind, hex_id in (("client-ec", "ec", "0a1b"), ("client-rsa", "rsa", "c0ffee")):
            k = cls.pki.client(name, kind)
            cls.hsm.put(name, hex_id, k["key"], k["der"])
            cls.keys[name] = (k, hex_id)
        # SoftHSM2 tears itself down at exit before OpenSSL does: the
        # provider must not finalise it then (upstream's advice for it).
        cls.config = te.provider_config(os.path.join(cls.tmp, "openssl.cnf"), te.SOFTHSM_MODULE,
                                        {"pkcs11-module-quirks": "no-deinit"})
        cls.debug_log = os.path.join(cls.tmp, "debug.log")

    @classmethod
    def tearDownClass(cls):
        te.cleanup(cls.tmp)

    def base_env(self):
        return te.host_env(self.hsm.env)

    def uri(self, name, kind):
        k, hex_id = self.keys[name]
        uri = "pkcs11:token=%s;id=%s;type=%s" % (te.pct(self.hsm.label), te.uri_id(hex_id), kind)
        return uri + (";pin-value=%s" % te.pct(self.hsm.pin) if kind == "private" else "")

    def test_public_keys(self):
        for name in self.keys:
            with self.subTest(key=name):
                self.public_key_matches(self.uri(name, "public"), self.keys[name][0]["pub"])

    def test_signatures(self):
        cases = [("client-ec", "sha256", (), ()),
                 ("client-rsa", "sha256", (), ()),
                 ("client-rsa", "sha384", ("-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:48"),
                  ("-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:48"))]
        for name, digest, sign_opts, verify_opts in cases:
            with self.subTest(key=name, digest=digest, options=sign_opts):
                self.signature_verifies(self.uri(name, "private"), self.keys[name][0]["pub"], digest,
                                        sign_opts, verify_opts)
        self.debug_lines_are_stamped_and_hide_the_pin(self.hsm.pin)


class OverZorvkey(ToolRuns, unittest.TestCase):
    """The key stays on the (fake) platform: zorvkey signs there."""

    @classmethod
    def setUpClass(cls):
        import zorvhost
        import signing_hosts as sh
        cls.sh = sh
        cls.tmp = te.tempdir("tessline-zorvkey")
        cls.fake = zorvhost.Fake(cls.tmp)
        cls.fake.make_implicit(sh.RSA, sh.EC256)
        cls.env = zorvhost.ModuleEnv(cls.tmp, cls.fake, mode="key")
        cls.pub = {cid: sh.public_key_file(cls.fake, cid, cls.tmp) for cid in (sh.RSA, sh.EC256)}
        cls.config = te.provider_config(os.path.join(cls.tmp, "openssl.cnf"), cls.env.module,
                                        {"pkcs11-module-token-pin": sh.PIN})
        cls.debug_log = os.path.join(cls.tmp, "debug.log")

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        te.cleanup(cls.tmp)

    def base_env(self):
        return te.host_env(base=self.env.env)

    def uri(self, cid, kind):
        return "%s;id=%s;type=%s" % (self.sh.TOKEN_URI, te.uri_id(cid.encode().hex()), kind)

    def test_public_keys(self):
        for cid in self.pub:
            with self.subTest(credential=cid):
                self.public_key_matches(self.uri(cid, "public"), self.pub[cid])

    def test_signatures_are_made_by_the_platform(self):
        for cid in self.pub:
            with self.subTest(credential=cid):
                before = self.fake.ctl.count("signatures/signHash")
                self.signature_verifies(self.uri(cid, "private"), self.pub[cid])
                after = self.fake.ctl.count("signatures/signHash")
                self.assertEqual(after, before + 1)


if __name__ == "__main__":
    unittest.main()
