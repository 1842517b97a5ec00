"""The modes without accounts. Client-certificate mode against a fake that
demands mutual TLS: the PKCS#12 certificate is presented and every
credential listed; a PKCS#12 file that cannot be opened is logged and the
module runs on without it. API-key mode: a failed first load fails that
search only, and the next one loads."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import zorvhost  # noqa: E402
from p11driver import Driver  # noqa: E402

CKR_FUNCTION_FAILED = 0x6


class ClientCertificateMode(zorvhost.FakePerClass):
    NAME = "cert-mode"
    FAKE_OPTIONS = {"client_ca_required": True}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.credentials = sorted(c["id"] for c in cls.fake.ctl.credentials())

    def test_the_client_certificate_is_presented_and_every_credential_listed(self):
        env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="cert")
        out = env.pkcs11_tool("-O").stdout
        for cid in self.credentials:
            self.assertEqual(out.count("label:      %s\n" % cid), 3, cid)
        seen = self.fake.ctl.requests()
        self.assertEqual(len(hostcheck.on_route(seen, hostcheck.LIST)), 1)
        self.assertEqual(len(hostcheck.on_route(seen, hostcheck.DETAILS)), len(self.credentials))
        self.assertEqual({r["principal"]["kind"] for r in seen}, {"client_cert"})
        self.assertTrue(all("zorv-test-client" in r["principal"]["subject"] for r in seen))
        for r in seen:
            self.assertFalse({"x-api-key", "authorization"} & {h.lower() for h in r["headers"]}, r["headers"])
        self.assertIn("pkcs12 based client certificate loaded successfully for multifactor authentication",
                      hostcheck.messages(env.log_text(), "info"))
        self.assertEqual({row[2:4] for row in hostcheck.object_rows(env)}, {(None, None)})

    def test_an_unusable_pkcs12_file_is_logged_and_the_module_runs_on_without_it(self):
        junk = os.path.join(self.tmp, "junk.p12")
        with open(junk, "wb") as f:
            f.write(b"-----BEGIN CERTIFICATE-----\nnot a container\n")
        cases = [("wrong password", self.fake.endpoint["client_p12"], "not-the-password"),
                 ("not a PKCS#12 file", junk, "clientpass")]
        for name, p12, password in cases:
            with self.subTest(name):
                self.fake.ctl.clear_requests()
                env = zorvhost.ModuleEnv(os.path.join(self.tmp, name.replace(" ", "-")), self.fake, mode="cert",
                                         p12_password=password, extra_env={"ZORV_CLIENT_CERT_FILE": p12})
                # The host gets a PKCS#11 answer, not a crash: the set-up
                # went on and only the search fails, at the handshake.
                tool = env.pkcs11_tool("-O", check=False)
                self.assertEqual(tool.returncode, 1, tool.stderr)
                self.assertIn("C_FindObjectsInit failed: rv = CKR_FUNCTION_FAILED (0x6)", tool.stderr)
                self.assertNotIn("label:", tool.stdout)

                with Driver(env) as p11:
                    p11.check("open")
                    self.assertEqual(p11.call("find")["rv"], CKR_FUNCTION_FAILED)
                    # Nothing was loaded, so the next search tries again.
                    self.assertEqual(p11.call("find")["rv"], CKR_FUNCTION_FAILED)
                    log = hostcheck.messages(p11.log_text(), "error")
                decode = [m for m in log if re.fullmatch(
                    r'failed to decode pkcs12 based client certificate file "%s", invalid p12/pfx\?: .+'
                    % re.escape(p12), m)]
                self.assertEqual(len(decode), 1, log)
                self.assertEqual(len([m for m in log if m.startswith("failed to get handles, nested_error=")]), 2)
                self.assertNotIn(password, env.log_text())
                self.assertEqual(hostcheck.object_rows(env), [])
                # Refused at the handshake: the platform saw no request.
                self.assertEqual(self.fake.ctl.requests(), [])

class ApiKeyFirstLoad(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("key-first-load")
        self.fake = zorvhost.Fake(self.tmp)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def test_a_failed_first_load_fails_that_search_and_the_next_one_loads(self):
        everything = sorted(c["id"] for c in self.fake.ctl.credentials())
        self.fake.ctl.inject(hostcheck.LIST, status=500, times=1)
        with Driver(self.env) as p11:
            p11.check("open")
            self.assertEqual(p11.call("find")["rv"], CKR_FUNCTION_FAILED)
            self.assertEqual(hostcheck.object_rows(self.env), [])
            objects = p11.check("find")["objects"]
            self.assertEqual(sorted({o["label"] for o in objects}), everything)
            self.assertEqual(len(objects), 3 * len(everything))
            # Loaded once per process.
            p11.check("find")
        seen = self.fake.ctl.requests()
        self.assertEqual([r["status"] for r in hostcheck.on_route(seen, hostcheck.LIST)], [500, 200])
        self.assertEqual(len(hostcheck.on_route(seen, hostcheck.DETAILS)), len(everything))
        self.assertEqual({r["principal"]["kind"] for r in seen if r["status"] == 200}, {"api_key"})


if __name__ == "__main__":
    unittest.main()
