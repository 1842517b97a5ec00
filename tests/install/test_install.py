"""`cmake --install` into a fresh prefix lays out one base directory; from
there pkcs11-tool signs through the installed module, named directly and
found through p11-kit's module configuration and proxy module, against the
fake platform, openssl checks each signature, and the installed programs
run."""

import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE = os.environ["ZORV_SOURCE"]
BUILD = os.environ["ZORV_BUILD"]
CMAKE = os.environ.get("CMAKE", "cmake")
sys.path.insert(0, os.path.join(SOURCE, "tests", "hosts", "lib"))
import p11kit_user  # noqa: E402
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import openssl_verify, write  # noqa: E402

P11KIT_PROXY = "/usr/lib/x86_64-linux-gnu/p11-kit-proxy.so"
TOKEN_LABEL = "Brightseal Vuroriz Signer"
MESSAGE = b"Signed through the installed module.\n"

# What the installation holds, by path under the prefix: "program" (run
# with the arguments given, status 0 wanted, stdout compared when given),
# "library" or "link" (to the target named).
LAYOUT = [
    ("lib/zorvkey.so", "library", None),
    ("lib/ossl-modules/tessline.so", "library", None),
    ("lib/ossl-modules/pkcs11.so", "link", "tessline.so"),
    ("Resources/pinsheet", "program", None),
    ("Resources/dropsheet", "program", None),
    ("Resources/loginsheet", "program", None),
    ("Resources/ctksim", "program", (["--help"], None)),
    ("Resources/ctkhost", "program", (["--help"], None)),
    ("Resources/quvik", "program", (["--version"], "1.1.1")),
    ("Resources/zorvagent", "program", None),
    ("lib/zorvcard.so", "library", None),
    ("OvraToken.app/Contents/MacOS/OvraToken", "program", (["version"], None)),
    ("OvraToken.app/Contents/PlugIns/OvraExtension.appex", "library", None),
]

# Credential, pkcs11-tool mechanism, openssl digest, ECDSA (raw r || s).
SIGNATURES = [
    (sh.RSA, "SHA256-RSA-PKCS", False),
    (sh.EC256, "ECDSA-SHA256", True),
]


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = zorvhost.tempdir("install")
        cls.prefix = os.path.join(cls.tmp, "prefix")
        p = subprocess.run([CMAKE, "--install", BUILD, "--prefix", cls.prefix], capture_output=True, text=True,
                           timeout=600)
        if p.returncode != 0:
            raise AssertionError("cmake --install failed\n%s%s" % (p.stdout, p.stderr))
        cls.module = os.path.join(cls.prefix, "lib", "zorvkey.so")
        cls.fake = zorvhost.Fake(cls.tmp)
        cls.fake.make_implicit(*(cid for cid, _, _ in SIGNATURES))
        cls.env = zorvhost.ModuleEnv(cls.tmp, cls.fake, mode="key", dialogs=False)
        cls.env.module = cls.module
        # The base path comes from the module's configuration file, the
        # way an installation is set up, and names the prefix.
        del cls.env.env["ZORV_P11_BASE_PATH"]
        cls.env.write_settings({"ZORV_P11_BASE_PATH": cls.prefix})

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        zorvhost.cleanup(cls.tmp)

    def test_layout(self):
        for rel, kind, check in LAYOUT:
            path = os.path.join(self.prefix, rel)
            with self.subTest(rel):
                if kind == "link":
                    self.assertEqual(os.readlink(path), check)
                    continue
                self.assertTrue(os.path.isfile(path), path)
                self.assertTrue(os.access(path, os.X_OK if kind == "program" else os.R_OK), path)
                # Nothing installed may still look into the build tree.
                dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
                self.assertNotIn(BUILD, dyn)
                if kind == "program" and check is not None:
                    args, stdout = check
                    p = subprocess.run([path] + args, env=self.env.host_env(), capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    if stdout is not None:
                        self.assertEqual(p.stdout, stdout)

    def test_p11kit_module_file_names_the_installed_module(self):
        path = os.path.join(self.prefix, "share", "p11-kit", "modules", "zorvkey.module")
        with open(path) as f:
            entries = dict(re.findall(r"^([a-z-]+):\s*(.*?)\s*$", f.read(), re.M))
        self.assertEqual(entries, {"module": self.module})

    def sign_and_verify(self, pkcs11_tool, tag):
        for cid, mech, ecdsa in SIGNATURES:
            with self.subTest(tag, credential=cid):
                cert = os.path.join(self.tmp, "%s-%s.der" % (tag, cid))
                message = write(os.path.join(self.tmp, "message.bin"), MESSAGE)
                sig = os.path.join(self.tmp, "%s-%s.sig" % (tag, cid))
                pkcs11_tool("--read-object", "--type", "cert", "--id", zorvhost.hex_id(cid), "-o", cert)
                pkcs11_tool("--login", "--pin", "any", "--sign", "--id", zorvhost.hex_id(cid), "-m", mech,
                            "-i", message, "-o", sig, *(["--signature-format", "openssl"] if ecdsa else []))
                with open(cert, "rb") as f:
                    self.assertEqual(f.read(), self.fake.cert_der(cid))
                rc, out = openssl_verify(cert, message, sig)
                self.assertEqual(rc, 0, out)

    def test_pkcs11_tool_signs_through_the_installed_module(self):
        self.sign_and_verify(lambda *a: self.env.run(["pkcs11-tool", "--module", self.module] + list(a)), "direct")

    @unittest.skipUnless(os.path.exists(P11KIT_PROXY), "no p11-kit proxy module")
    @unittest.skipUnless(p11kit_user.user_namespaces_work(), "no user namespaces for an ordinary user")
    @unittest.skipIf("libasan" in zorvhost.PRELOAD, "p11-kit hosts hang at exit with libasan preloaded")
    def test_p11kit_finds_the_installed_module(self):
        # A user who links the installed entry into their p11-kit configuration.
        home = os.path.join(self.tmp, "p11kit-home")
        modules = os.path.join(home, ".config", "pkcs11", "modules")
        os.makedirs(modules, exist_ok=True)
        link = os.path.join(modules, "zorvkey.module")
        if not os.path.islink(link):
            os.symlink(os.path.join(self.prefix, "share", "p11-kit", "modules", "zorvkey.module"), link)
        extra = {"HOME": home, "XDG_CONFIG_HOME": os.path.join(home, ".config")}
        run = lambda cmd: self.env.run(p11kit_user.as_unprivileged() + cmd, extra_env=extra)  # noqa: E731

        listing = run(["p11-kit", "list-modules"]).stdout
        block = re.search(r"^zorvkey: %s\n((?:    .*\n)*)" % re.escape(self.module), listing, re.M)
        self.assertIsNotNone(block, listing)
        self.assertIn("token: %s" % TOKEN_LABEL, block.group(1))
        self.sign_and_verify(lambda *a: run(["pkcs11-tool", "--module", P11KIT_PROXY, "--token-label", TOKEN_LABEL]
                                            + list(a)), "p11-kit")


if __name__ == "__main__":
    unittest.main()
