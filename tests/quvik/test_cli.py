"""quvik's command line as a user meets it: the entry check, the version
actions in command-line order, --provider-version with and without a usable
configuration (and never with one planted in the working directory),
help and parse errors."""

import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import quvik_env as qe  # noqa: E402
from quvik_env import te  # noqa: E402

PLANTED = os.environ.get("QUVIK_PLANTED_PROVIDER", "")


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = te.tempdir("quvik-cli")
        cls.config = te.provider_config(os.path.join(cls.tmp, "tessline.cnf"), te.SOFTHSM_MODULE,
                                        {"pkcs11-module-quirks": "no-deinit"})

    @classmethod
    def tearDownClass(cls):
        te.cleanup(cls.tmp)

    def test_no_option_at_all(self):
        p = qe.run_quvik([])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "The arguments is too few\n"))

    def test_version_runs_when_met(self):
        p = qe.run_quvik(["--version", "--bogus"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "1.1.1", ""))
        p = qe.run_quvik(["-v"])
        self.assertEqual((p.returncode, p.stdout), (0, "1.1.1"))
        p = qe.run_quvik(["--bogus", "--version"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "")
        self.assertTrue(p.stderr.startswith("Unknown argument: --bogus\nUsage: quvik "), p.stderr)

    def test_help_goes_to_standard_output(self):
        p = qe.run_quvik(["-h"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stderr, "")
        self.assertIn("-pv, --provider-version", p.stdout)
        self.assertIn('specify the host [default: "localhost"]', p.stdout)

    def test_a_timeout_that_is_no_integer_is_a_parse_error(self):
        p = qe.run_quvik(["--timeout", "abc"])
        self.assertEqual(p.returncode, 1)
        first, rest = p.stderr.split("\n", 1)
        self.assertIn("abc", first)
        self.assertTrue(rest.startswith("Usage: quvik "))

    def test_provider_version_with_a_usable_configuration(self):
        for option in ("-pv", "--provider-version"):
            with self.subTest(option=option):
                p = qe.run_quvik([option], env=qe.quvik_env({"OPENSSL_CONF": self.config}))
                self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "1.0.9", ""))

    def test_provider_version_without_a_usable_configuration(self):
        for conf in (os.path.join(self.tmp, "missing.cnf"), self.write("broken.cnf", "[openssl_init\nnonsense\n")):
            with self.subTest(config=conf):
                p = qe.run_quvik(["-pv"], env=qe.quvik_env({"OPENSSL_CONF": conf}))
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "Unable to get PKCS11 provider version\n"))

    def test_provider_version_from_a_provider_that_does_not_answer_it(self):
        # Debian's pkcs11-provider has no such parameter.
        conf = self.write("debian.cnf", open(self.config).read().replace(te.TESSLINE, te.DEBIAN_PROVIDER))
        p = qe.run_quvik(["-pv"], env=qe.quvik_env({"OPENSSL_CONF": conf}))
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "Unable to get PKCS11 provider version\n"))

    @unittest.skipUnless(PLANTED, "no planted provider built")
    def test_configuration_and_module_in_the_working_directory_are_never_used(self):
        cwd = os.path.join(self.tmp, "planted")
        os.makedirs(cwd)
        shutil.copy(PLANTED, os.path.join(cwd, "pkcs11.so"))
        with open(os.path.join(cwd, "openssl.cnf"), "w") as f:
            f.write("openssl_conf = openssl_init\n[openssl_init]\nproviders = provider_sect\n"
                    "[provider_sect]\npkcs11 = pkcs11_sect\n[pkcs11_sect]\nmodule = ./pkcs11.so\nactivate = 1\n")
        # OpenSSL's own default configuration, and the provider found in
        # the installed provider directory (quvik's default, here the
        # build's): tessline answers, the planted one never runs.
        env = qe.quvik_env()
        env.pop("OPENSSL_CONF")
        p = qe.run_quvik(["-pv"], env=env, cwd=cwd)
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "1.0.9", ""))
        self.assertFalse(os.path.exists(os.path.join(cwd, "planted-provider-ran")))

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path


if __name__ == "__main__":
    unittest.main()
