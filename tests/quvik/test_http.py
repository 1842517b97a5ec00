"""quvik against a python3 HTTPS server that answers with exact bytes: the
JSON line, the request as sent (method, body, headers, SNI), and the exit
codes. No client certificate here (see test_mtls.py)."""

import base64
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import quvik_env as qe  # noqa: E402
from quvik_env import te  # noqa: E402


class AgainstRawServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = te.tempdir("quvik-http")
        cls.pki = te.Pki(cls.tmp)
        cls.server = qe.RawHttpsServer(cls.pki.server_cert_file, cls.pki.server_key_file)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        te.cleanup(cls.tmp)

    def setUp(self):
        self.server.response = qe.RawHttpsServer.EXAMPLE
        self.server.requests.clear()

    def quvik(self, *args, env=None):
        return qe.run_quvik(["--host", "localhost", "--port", str(self.server.port), "--chain", self.pki.ca_file]
                            + list(args), env=env)

    def test_the_example_line(self):
        p = self.quvik()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, '{"version":"HTTP/1.1","status":"200","headers":[{"Content-Type":"text\\/plain"},'
                                   '{"Content-Length":"2"}],"body":"b2s="}\n')
        self.assertEqual(p.stderr, "")
        r = self.server.requests[-1]
        self.assertEqual((r.method, r.target), ("GET", "/"))
        self.assertEqual(r.header("User-Agent"), "quvik/1.1.1")

    def test_statuses_bodies_and_header_fields(self):
        cases = [
            (b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
             {"status": "404", "headers": [{"Content-Length": "0"}], "body": {}}),
            (b"HTTP/1.1 500 Oops\r\nSet-Cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 3\r\n\r\n\x00\xff\n",
             {"status": "500", "headers": [{"Set-Cookie": "a=1"}, {"Set-Cookie": "b=2"}, {"Content-Length": "3"}],
              "body": base64.b64encode(b"\x00\xff\n").decode()}),
            (b'HTTP/1.0 200 OK\r\nX-Q: say "hi" / \\ \xe9\xc3\xa9\r\nContent-Length: 1\r\n\r\nx',
             {"version": "HTTP/1.0", "headers": [{"X-Q": 'say "hi" / \\ \u00e9\u00e9'}, {"Content-Length": "1"}],
              "body": "eA=="}),
        ]
        for response, expected in cases:
            with self.subTest(response=response):
                self.server.response = response
                p = self.quvik()
                self.assertEqual(p.returncode, 0, p.stderr)
                line = json.loads(p.stdout)
                self.assertEqual(list(line), ["version", "status", "headers", "body"])
                for key, value in expected.items():
                    self.assertEqual(line[key], value)
        # The escaping itself, byte for byte.
        self.assertIn('"X-Q":"say \\"hi\\" \\/ \\\\ \\u00E9\u00e9"', p.stdout)

    def test_methods_and_bodies_as_sent(self):
        binary = os.path.join(self.tmp, "payload.bin")
        with open(binary, "wb") as f:
            f.write(b"\x00binary\r\n\xff\x00 end")
        empty = os.path.join(self.tmp, "empty.bin")
        open(empty, "wb").close()
        cases = [
            (["--method", "POST", "--data", "a=1&b=2"], "POST", b"a=1&b=2"),
            (["--method", "post", "--data", "ignored", "--file", binary], "POST", b"\x00binary\r\n\xff\x00 end"),
            (["--method", "put", "--data", "new"], "PUT", b"new"),
            (["--method", "DELETE"], "DELETE", b""),
            (["--method", "get"], "GET", b""),
        ]
        for args, method, body in cases:
            with self.subTest(args=args):
                p = self.quvik(*args)
                self.assertEqual(p.returncode, 0, p.stderr)
                r = self.server.requests[-1]
                self.assertEqual((r.method, r.body), (method, body))
        p = self.quvik("--method", "POST", "--file", empty)
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, "failed to read file [%s]\n" % empty)

    def test_headers_as_sent(self):
        p = self.quvik("--header", "X-Url: https://example.test:8443/x", "--header", "X-Id:  42  ",
                       "--header", "X-Id: 43", "--header", "dropped", "--path", "/api/v1?q=1")
        self.assertEqual(p.returncode, 0, p.stderr)
        r = self.server.requests[-1]
        self.assertEqual(r.target, "/api/v1?q=1")
        self.assertEqual(r.header("X-Url"), "https://example.test:8443/x")
        self.assertEqual(r.header("X-Id"), "42")
        self.assertIsNone(r.header("dropped"))

    def test_ip_connects_there_and_the_host_names_the_server(self):
        p = self.quvik("--host", "quvik.test", "--ip", "127.0.0.1")
        self.assertEqual(p.returncode, 0, p.stderr)
        r = self.server.requests[-1]
        self.assertEqual(r.sni, "quvik.test")
        self.assertEqual(r.header("Host"), "quvik.test:%d" % self.server.port)

    def test_refusals_before_anything_is_sent(self):
        for args, text in ((["--path", "api"], 'invalid path [api]: it must start with "/"'),
                           (["--cid", "xyz1"], "invalid cid [xyz1]: it must be hexadecimal, two digits per byte"),
                           (["--ip", "not-an-ip"], "invalid ip [not-an-ip]")):
            with self.subTest(args=args):
                p = self.quvik(*args)
                self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", text + "\n"))
        self.assertEqual(self.server.requests, [])

    def test_a_refused_connection_prints_only_libcurls_text(self):
        port = qe.free_port()
        p = qe.run_quvik(["--host", "127.0.0.1", "--port", str(port)])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (1, "", "Could not connect to server\n"))

    def test_an_untrusted_server_fails(self):
        p = qe.run_quvik(["--host", "localhost", "--port", str(self.server.port)])
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        self.assertEqual(p.stderr, "SSL peer certificate or SSH remote key was not OK\n")

    def test_verbose_shows_the_phases_and_never_a_secret(self):
        p = self.quvik("--verbose", "--pin", "s3cr3t-pin", "--proxyAuthReq", "--proxyUserName", "u",
                       "--proxyPassword", "pr0xy-pw")
        self.assertEqual(p.returncode, 0, p.stderr)
        for phase in ("0) Setup", "1) Check Target in Argument", "2) Send and Receive from target",
                      "3) Print output", "4) Clean up"):
            self.assertIn("-" * 61 + "\n" + phase + "\n" + "-" * 61 + "\n", p.stderr)
        self.assertIn("- pin = **********\n", p.stderr)
        self.assertIn("- proxyPassword = ********\n", p.stderr)
        self.assertNotIn("s3cr3t-pin", p.stderr + p.stdout)
        self.assertNotIn("pr0xy-pw", p.stderr + p.stdout)
        self.assertIn("< HTTP/1.1 200 OK", p.stderr)  # libcurl's own trace
        self.assertEqual(json.loads(p.stdout)["body"], "b2s=")


if __name__ == "__main__":
    unittest.main()
