"""Hosts list the objects of the fake platform's credentials in key mode."""

import concurrent.futures
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402


class KeyModeListing(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("key-listing")
        self.fake = zorvhost.Fake(self.tmp)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        self.credentials = [c["id"] for c in self.fake.ctl.credentials()]

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def test_pkcs11_tool_lists_three_objects_per_credential(self):
        out = self.env.pkcs11_tool("-O").stdout
        for cid in self.credentials:
            self.assertEqual(out.count("label:      %s\n" % cid), 3, cid)
        self.assertEqual(out.count("Certificate Object"), len(self.credentials))

    # p11tool (p11-kit) never exits with the sanitizer runtime preloaded,
    # whatever module it loads.
    @unittest.skipIf("libasan" in zorvhost.PRELOAD, "p11tool hangs at exit with libasan preloaded")
    def test_p11tool_export_is_the_platforms_certificate(self):
        url = "pkcs11:model=Brightseal;manufacturer=Velkor%2C%20Inc;token=Brightseal%20Vuroriz%20Signer"
        listing = self.env.run(["p11tool", "--provider", self.env.module, "--list-all", url]).stdout
        for cid in self.credentials:
            self.assertGreaterEqual(listing.count("Label: %s" % cid), 3, listing)
        cid = "cred-ec256"
        exported = self.env.run(["p11tool", "--provider", self.env.module, "--export",
                                 url + ";object=" + cid + ";type=cert"]).stdout
        import ssl
        self.assertEqual(ssl.PEM_cert_to_DER_cert(exported), self.fake.cert_der(cid))

    def test_a_second_process_adds_no_rows(self):
        self.env.pkcs11_tool("-O")
        rows = self.env.db().execute("SELECT COUNT(*) FROM PKCS11_OBJECT").fetchone()[0]
        self.env.pkcs11_tool("-O")
        again = self.env.db().execute("SELECT COUNT(*) FROM PKCS11_OBJECT").fetchone()[0]
        self.assertEqual(rows, 3 * len(self.credentials))
        self.assertEqual(again, rows)

    def test_a_process_started_within_the_window_of_another_makes_no_request(self):
        first = self.env.pkcs11_tool("-O").stdout
        self.assertGreater(self.fake.ctl.count("csc/v1/credentials/list"), 0)
        self.fake.ctl.clear_requests()
        second = self.env.pkcs11_tool("-O").stdout
        self.assertEqual(self.fake.ctl.requests(), [])
        self.assertEqual(second, first)

    def test_processes_starting_together_load_once(self):
        # Slow details keep the first load under way while the others start.
        self.fake.ctl.inject("api/v2/credential/details", latency_ms=150, times=len(self.credentials))
        self.fake.ctl.clear_requests()
        with concurrent.futures.ThreadPoolExecutor(3) as pool:
            outs = list(pool.map(lambda _: self.env.pkcs11_tool("-O").stdout, range(3)))
        for out in outs:
            for cid in self.credentials:
                self.assertEqual(out.count("label:      %s\n" % cid), 3, cid)
        self.assertEqual(self.fake.ctl.count("csc/v1/credentials/list"), 1)
        self.assertEqual(self.fake.ctl.count("api/v2/credential/details"), len(self.credentials))


if __name__ == "__main__":
    unittest.main()
