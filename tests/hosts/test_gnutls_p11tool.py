"""GnuTLS's p11tool lists, exports and test-signs with the module, named
directly with --provider and found through p11-kit's module configuration."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import signing_hosts as sh  # noqa: E402
from p11kit_user import as_unprivileged, user_namespaces_work  # noqa: E402
import zorvhost  # noqa: E402

TOKEN_URL = "pkcs11:model=Brightseal;manufacturer=Velkor%2C%20Inc;token=Brightseal%20Vuroriz%20Signer"

# Private key, extra p11tool options, what it reports signing with.
TEST_SIGN_CASES = [
    (sh.RSA, [], "Signing using RSA-SHA256... ok"),
    (sh.PSS, ["--sign-params", "RSA-PSS"], "Signing using RSA-PSS-SHA256... ok"),
    (sh.EC256, [], "Signing using ECDSA-SHA256... ok"),
    (sh.EC384, ["--hash", "SHA384"], "Signing using ECDSA-SHA384... ok"),
]


# p11tool (p11-kit) never exits with the sanitizer runtime preloaded,
# whatever module it loads.
@unittest.skipIf("libasan" in zorvhost.PRELOAD, "p11tool hangs at exit with libasan preloaded")
class P11toolHost(zorvhost.KeyModeClass):
    NAME = "p11tool"
    IMPLICIT = sh.SIGNING_CREDENTIALS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # A home whose p11-kit user configuration names the module.
        cls.p11kit_home = os.path.join(cls.tmp, "p11kit-home")
        modules = os.path.join(cls.p11kit_home, ".config", "pkcs11", "modules")
        os.makedirs(modules)
        with open(os.path.join(modules, "zorv.module"), "w") as f:
            f.write("module: %s\n" % cls.env.module)

    def p11tool(self, *args, check=True):
        return self.env.run(["p11tool", "--provider", self.env.module] + list(args), check=check, timeout=120,
                            extra_env={"GNUTLS_PIN": sh.PIN})

    def through_p11kit(self, *cmd, check=True):
        return self.env.run(as_unprivileged() + list(cmd), check=check, timeout=120,
                            extra_env={"HOME": self.p11kit_home, "GNUTLS_PIN": sh.PIN,
                                       "XDG_CONFIG_HOME": os.path.join(self.p11kit_home, ".config")})

    def check_listing(self, listing):
        for cid in self.credentials:
            for kind in ("cert", "public", "private"):
                self.assertEqual(len(re.findall(r"URL: pkcs11:[^\n]*;object=%s;type=%s\n" % (re.escape(cid), kind),
                                                listing)), 1, (cid, kind, listing))
        self.assertEqual(listing.count("Type: X.509 Certificate"), len(self.credentials))
        self.assertEqual(listing.count("Type: Private key"), len(self.credentials))

    # -- named with --provider --

    def test_list_all_after_login_shows_three_objects_per_credential(self):
        self.check_listing(self.p11tool("--login", "--list-all", TOKEN_URL).stdout)

    def test_exported_public_keys_are_the_platforms(self):
        for cid in sh.SIGNING_CREDENTIALS:
            with self.subTest(credential=cid):
                pem = self.p11tool("--export-pubkey", "%s;object=%s;type=public" % (TOKEN_URL, cid)).stdout
                mine = sh.plain_openssl(["pkey", "-pubin", "-outform", "DER"], input=pem.encode())
                theirs = sh.plain_openssl(["pkey", "-pubin", "-outform", "DER"],
                                          input=self.fake.ctl.credential(cid)["public_key_pem"].encode())
                self.assertEqual(mine.returncode, 0, mine.stderr)
                self.assertEqual(mine.stdout, theirs.stdout)

    def test_test_sign_with_each_private_key(self):
        for cid, extra, line in TEST_SIGN_CASES:
            with self.subTest(credential=cid, extra=extra):
                out = self.p11tool("--login", "--test-sign", *extra,
                                   "%s;object=%s;type=private" % (TOKEN_URL, cid))
                out = out.stdout + out.stderr
                self.assertIn(line, out)
                self.assertIn("Verifying against private key parameters... ok", out)
                self.assertIn("Verifying against public key in the token... ok", out)

    # -- through p11-kit, without naming the module --

    @unittest.skipUnless(user_namespaces_work(), "p11-kit reads no user configuration for root, "
                         "and no user namespace is available here")
    def test_p11_kit_lists_the_module_and_its_token(self):
        out = self.through_p11kit("p11-kit", "list-modules").stdout
        block = out[out.index("zorv: %s" % self.env.module):]
        block = block[:block.index("\n", block.index("token: "))]
        for line in ("library-manufacturer: Velkor, Inc", "library-description: Brightseal PKCS#11 Library",
                     "token: Brightseal Vuroriz Signer"):
            self.assertIn(line, block)

    @unittest.skipUnless(user_namespaces_work(), "p11-kit reads no user configuration for root, "
                         "and no user namespace is available here")
    def test_p11tool_finds_the_token_through_p11_kit(self):
        tokens = self.through_p11kit("p11tool", "--list-tokens").stdout
        self.assertIn("Label: Brightseal Vuroriz Signer", tokens)
        self.assertIn("Module: %s" % self.env.module, tokens)
        self.assertIn("serial=BSQ0123456789;token=Brightseal%20Vuroriz%20Signer", tokens)
        self.check_listing(self.through_p11kit("p11tool", "--login", "--list-all", sh.TOKEN_URI).stdout)
        out = self.through_p11kit("p11tool", "--login", "--test-sign",
                                  "%s;object=%s;type=private" % (sh.TOKEN_URI, sh.EC256))
        out = out.stdout + out.stderr
        self.assertIn("Verifying against public key in the token... ok", out)


if __name__ == "__main__":
    unittest.main()
