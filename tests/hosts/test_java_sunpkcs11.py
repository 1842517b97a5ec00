"""Java's SunPKCS11 provider: a PKCS11 KeyStore lists the module's aliases
and certificates, and its keys sign; the plain JDK checks the signatures
with the certificates' public keys."""

import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402

SOURCE = os.path.join(zorvhost.SOURCE, "tests", "hosts", "java", "P11Check.java")

SIGNING = [
    (sh.RSA, "SHA256withRSA"),
    (sh.RSA, "SHA512withRSA"),
    (sh.PSS, "RSASSA-PSS/SHA-256"),
    (sh.PSS, "RSASSA-PSS/SHA-384"),
    (sh.EC256, "SHA256withECDSA"),
    (sh.EC384, "SHA384withECDSA"),
    (sh.EC384, "SHA256withECDSA"),
]


class JavaSunPkcs11(zorvhost.KeyModeClass):
    NAME = "java-sunpkcs11"
    IMPLICIT = sh.SIGNING_CREDENTIALS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.classes = os.path.join(cls.tmp, "classes")
        javac = shutil.which("javac") or "javac"
        subprocess.run([javac, "-d", cls.classes, SOURCE], check=True, capture_output=True, timeout=300)
        cls.config = os.path.join(cls.tmp, "sunpkcs11.cfg")
        with open(cls.config, "w") as f:
            f.write("name=zorv\nlibrary=%s\nslot=0\n" % cls.env.module)

    def check(self, *pairs):
        return self.env.run(["java", "-cp", self.classes, "P11Check", self.config, sh.PIN] + list(pairs),
                            timeout=300).stdout

    def test_keystore_lists_every_credential_with_its_certificate(self):
        out = self.check()
        aliases = re.findall(r"^alias (\S+) key=(\w+) (.*)$", out, re.M)
        self.assertEqual(sorted(a[0] for a in aliases), sorted(self.credentials), out)
        for alias, is_key, subject in aliases:
            self.assertEqual(is_key, "true", alias)
            self.assertIn(alias, subject)
        certs = dict(re.findall(r"^cert (\S+) ([0-9a-f]+)$", out, re.M))
        for cid in self.credentials:
            self.assertEqual(bytes.fromhex(certs[cid]), self.fake.cert_der(cid), cid)

    def test_signatures_verify_with_the_certificates_keys(self):
        out = self.check(*("%s=%s" % pair for pair in SIGNING))
        for cid, algorithm in SIGNING:
            self.assertIn("signed %s %s ok" % (cid, algorithm), out)


if __name__ == "__main__":
    unittest.main()
