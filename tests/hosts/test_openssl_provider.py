"""OpenSSL 3 with pkcs11-provider reads the module's keys by RFC 7512 URI and
signs with them; plain OpenSSL, without the provider, checks the results.

The module's own TLS to the platform runs in that same process. With a
configuration in which the provider also serves the process's default
library context, the handshake must not end up in the module again."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402

PROVIDER = "/usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11.so"
DATA = b"signed by openssl through the pkcs11 provider\n" * 10
TIMEOUT = 60


def uri_id(cid):
    return "".join("%%%02x" % b for b in cid.encode())


# Key, pkeyutl options, digest, how plain openssl checks the signature.
PKEYUTL_CASES = [
    (sh.EC256, ["-pkeyopt", "digest:sha256"], "sha256", []),
    (sh.EC384, ["-pkeyopt", "digest:sha384"], "sha384", []),
    (sh.EC256, ["-pkeyopt", "digest:sha512"], "sha512", []),
    (sh.RSA, ["-pkeyopt", "digest:sha256"], "sha256", []),
    (sh.RSA, ["-pkeyopt", "digest:sha512"], "sha512", []),
    (sh.PSS, ["-pkeyopt", "digest:sha256", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"],
     "sha256", ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:32"]),
    (sh.PSS, ["-pkeyopt", "digest:sha384", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:48",
              "-pkeyopt", "rsa_mgf1_md:sha384"],
     "sha384", ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:48", "-pkeyopt",
                "rsa_mgf1_md:sha384"]),
]


# pkcs11-provider opens modules with RTLD_DEEPBIND, which the sanitizer
# runtime refuses to load.
@unittest.skipIf("libasan" in zorvhost.PRELOAD, "pkcs11-provider's RTLD_DEEPBIND cannot load a sanitized module")
class OpenSslProvider(zorvhost.KeyModeClass):
    NAME = "openssl-provider"
    IMPLICIT = sh.SIGNING_CREDENTIALS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pub = {cid: sh.public_key_file(cls.fake, cid, cls.tmp) for cid in sh.SIGNING_CREDENTIALS}
        cls.data_file = cls.write("data.bin", DATA)
        # The usual set-up: default provider first, module loaded on first use.
        cls.config = cls.write_config("openssl.cnf", ["default", "pkcs11"], {})
        # The provider first, the module loaded when the provider starts: its
        # digests then serve the default context, the module's TLS included
        # unless the module keeps to its own context.
        cls.greedy_config = cls.write_config("openssl-greedy.cnf", ["pkcs11", "default"],
                                             {"pkcs11-module-load-behavior": "early"})

    @classmethod
    def write(cls, name, content):
        path = os.path.join(cls.tmp, name)
        with open(path, "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)
        return path

    @classmethod
    def write_config(cls, name, order, extra):
        sections = {"default": "[default_sect]\nactivate = 1\n",
                    "pkcs11": "[pkcs11_sect]\nmodule = %s\npkcs11-module-path = %s\n"
                              "pkcs11-module-token-pin = %s\n%sactivate = 1\n"
                              % (PROVIDER, cls.env.module, sh.PIN,
                                 "".join("%s = %s\n" % kv for kv in extra.items()))}
        text = ("openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n[provider_sect]\n" +
                "".join("%s = %s_sect\n" % (p, p) for p in order) + "".join(sections[p] for p in order))
        return cls.write(name, text)

    def openssl(self, *args, config=None, check=True):
        return self.env.run(["openssl"] + list(args), check=check, timeout=TIMEOUT,
                            extra_env={"OPENSSL_CONF": config or self.config})

    def check_plain(self, args):
        p = sh.plain_openssl(args)
        self.assertEqual(p.returncode, 0, (args, p.stdout, p.stderr))
        return p

    def sign_and_check(self, cid, sign_opts, digest, verify_opts, config=None):
        hashed = self.write("hash-%s-%s" % (cid, digest), sh.digest(digest, DATA))
        sig = os.path.join(self.tmp, "sig-%s-%s" % (cid, digest))
        self.openssl("pkeyutl", "-sign", "-inkey", "pkcs11:object=%s;type=private" % cid, *sign_opts,
                     "-in", hashed, "-out", sig, config=config)
        self.check_plain(["pkeyutl", "-verify", "-pubin", "-inkey", self.pub[cid], "-pkeyopt", "digest:" + digest,
                          *verify_opts, "-in", hashed, "-sigfile", sig])

    def der_of(self, pem):
        return self.check_plain(["pkey", "-pubin", "-outform", "DER", "-in", pem]).stdout

    def test_public_keys_by_label_and_by_id(self):
        for cid in sh.SIGNING_CREDENTIALS:
            for uri in ("pkcs11:object=%s;type=public" % cid,
                        "%s;id=%s;type=public" % (sh.TOKEN_URI, uri_id(cid))):
                with self.subTest(uri=uri):
                    out = self.openssl("pkey", "-pubin", "-in", uri, "-pubout", "-out",
                                       os.path.join(self.tmp, "pub.pem")).stdout
                    self.assertEqual(self.der_of(os.path.join(self.tmp, "pub.pem")), self.der_of(self.pub[cid]),
                                     out)

    def test_pkeyutl_signatures_verify_without_the_provider(self):
        for cid, sign_opts, digest, verify_opts in PKEYUTL_CASES:
            with self.subTest(credential=cid, options=sign_opts):
                self.sign_and_check(cid, sign_opts, digest, verify_opts)

    def test_dgst_sign_by_id_uri(self):
        for cid, digest in ((sh.EC384, "sha512"), (sh.RSA, "sha384")):
            with self.subTest(credential=cid):
                sig = os.path.join(self.tmp, "dgst-%s.sig" % cid)
                self.openssl("dgst", "-" + digest, "-sign", "%s;id=%s;type=private" % (sh.TOKEN_URI, uri_id(cid)),
                             "-out", sig, self.data_file)
                self.check_plain(["dgst", "-" + digest, "-verify", self.pub[cid], "-signature", sig,
                                  self.data_file])

    def test_storeutl_lists_the_tokens_certificates(self):
        out = self.openssl("storeutl", "-certs", sh.TOKEN_URI).stdout
        self.assertIn("Total found: %d" % len(self.credentials), out)
        for cid in self.credentials:
            pem = self.fake.ctl.credential(cid)["certificate_pem"].strip()
            self.assertIn(pem, out, cid)
        listing = self.openssl("storeutl", sh.TOKEN_URI).stdout
        self.assertIn("Total found: %d" % (3 * len(self.credentials)), listing)

    def test_provider_serving_the_default_context_gets_no_calls_from_the_modules_tls(self):
        # A fresh store, so that the first search really synchronises.
        env = zorvhost.ModuleEnv(os.path.join(self.tmp, "greedy"), self.fake, mode="key")
        self.assertTrue(self.openssl("list", "-digest-algorithms", config=self.greedy_config)
                        .stdout.count("@ pkcs11") > 0, "the provider offers no digests; the case proves nothing")
        hashed = self.write("greedy-hash", sh.digest("sha256", DATA))
        sig = os.path.join(self.tmp, "greedy.sig")
        env.run(["openssl", "pkeyutl", "-sign", "-inkey", "pkcs11:object=%s;type=private" % sh.EC256,
                 "-in", hashed, "-out", sig], timeout=TIMEOUT, extra_env={"OPENSSL_CONF": self.greedy_config})
        self.check_plain(["pkeyutl", "-verify", "-pubin", "-inkey", self.pub[sh.EC256], "-in", hashed,
                          "-sigfile", sig])

    def test_other_hosts_with_the_provider_configured_to_load_the_module_too(self):
        # The module's first OpenSSL call loads this configuration, and the
        # provider then initialises the module from inside that call.
        env = zorvhost.ModuleEnv(os.path.join(self.tmp, "nested"), self.fake, mode="key")
        for cmd in (["pkcs11-tool", "--module", env.module, "-O"],
                    ["p11tool", "--provider", env.module, "--list-all", sh.TOKEN_URI]):
            with self.subTest(host=cmd[0]):
                out = env.run(cmd, timeout=TIMEOUT, extra_env={"OPENSSL_CONF": self.greedy_config}).stdout
                for cid in self.credentials:
                    self.assertIn(cid, out)


if __name__ == "__main__":
    unittest.main()
