"""A host that forks after it has searched and signed: the child initialises
afresh, finds every object and signs over its own connections, and the
parent's sessions and connections still work afterwards."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402

DATA = b"fork host data"


class ForkAfterUse(zorvhost.KeyModeClass):
    NAME = "fork-host"
    IMPLICIT = sh.SIGNING_CREDENTIALS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.pub = sh.public_key_file(cls.fake, sh.RSA, cls.tmp)
        cls.host = os.environ["ZORV_FORK_HOST"]

    def test_child_searches_and_signs_and_the_parent_carries_on(self):
        self.fake.ctl.clear_requests()
        out = self.env.run([self.host, self.env.module, sh.RSA, sh.PIN], timeout=120).stdout
        lines = dict(re.findall(r"^(\S+ \S+) (.*)$", out, re.M))
        # Before its own C_Initialize the child has no module state.
        self.assertEqual(lines["child uninitialised"], "0x190")
        data = os.path.join(self.tmp, "data")
        with open(data, "wb") as f:
            f.write(DATA)
        for who in ("parent", "child", "parent-after"):
            with self.subTest(process=who):
                self.assertEqual(int(lines[who + " objects"]), 3 * len(self.credentials))
                self.assertEqual(int(lines[who + " labelled"]), 3)
                sig = os.path.join(self.tmp, who + ".sig")
                with open(sig, "wb") as f:
                    f.write(bytes.fromhex(lines[who + " signature"]))
                p = sh.plain_openssl(["dgst", "-sha256", "-verify", self.pub, "-signature", sig, data])
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        # Three signatures, each its own request at the platform.
        self.assertEqual(self.fake.ctl.count("signHash"), 3)


if __name__ == "__main__":
    unittest.main()
