"""quvik through proxies: tinyproxy as an HTTP proxy, with and without basic
authentication, the same tinyproxy behind a TLS front as an HTTPS proxy,
and --proxy given as a URL. A proxy password never travels in clear: over a
plain HTTP proxy only the safe authentication methods are offered."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import quvik_env as qe  # noqa: E402
from quvik_env import te  # noqa: E402

USER, PASSWORD = "proxy-user", "pr0xy-pa55"


class ThroughProxies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = te.tempdir("quvik-proxy")
        cls.pki = te.Pki(cls.tmp)
        cls.server = qe.RawHttpsServer(cls.pki.server_cert_file, cls.pki.server_key_file)
        cls.open_proxy = qe.Tinyproxy(cls.tmp)
        cls.auth_proxy = qe.Tinyproxy(cls.tmp, USER, PASSWORD)
        cls.tls_front = qe.TlsRelay(cls.pki.server_cert_file, cls.pki.server_key_file, cls.auth_proxy.port)

    @classmethod
    def tearDownClass(cls):
        cls.tls_front.stop()
        cls.auth_proxy.stop()
        cls.open_proxy.stop()
        cls.server.stop()
        te.cleanup(cls.tmp)

    def quvik(self, *args, env=None):
        return qe.run_quvik(["--host", "localhost", "--port", str(self.server.port), "--chain", self.pki.ca_file]
                            + list(args), env=env)

    def assert_through(self, p, proxy):
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["status"], "200")
        self.assertIn("CONNECT localhost:%d" % self.server.port, proxy.log())

    def test_http_proxy(self):
        p = self.quvik("--httpProxyHost", "127.0.0.1", "--httpProxyPort", str(self.open_proxy.port))
        self.assert_through(p, self.open_proxy)

    def test_the_http_proxy_wins_when_both_are_given(self):
        p = self.quvik("--httpProxyHost", "127.0.0.1", "--httpProxyPort", str(self.open_proxy.port),
                       "--httpsProxyHost", "127.0.0.1", "--httpsProxyPort", str(qe.free_port()))
        self.assert_through(p, self.open_proxy)

    def test_proxy_url(self):
        p = self.quvik("--proxy", "http://127.0.0.1:%d" % self.open_proxy.port)
        self.assert_through(p, self.open_proxy)

    def test_basic_authentication_is_not_sent_over_a_plain_proxy(self):
        p = self.quvik("--httpProxyHost", "127.0.0.1", "--httpProxyPort", str(self.auth_proxy.port),
                       "--proxyAuthReq", "--proxyUserName", USER, "--proxyPassword", PASSWORD, "--verbose")
        self.assertEqual((p.returncode, p.stdout), (1, ""))
        # libcurl's trace: the proxy asked for Basic, no credentials went out.
        self.assertIn(" 407 ", p.stderr)
        self.assertNotIn("Proxy-Authorization", p.stderr)
        self.assertNotIn(PASSWORD, p.stderr)

    def test_basic_authentication_through_an_https_proxy(self):
        password_file = os.path.join(self.tmp, "proxy-password")
        with open(password_file, "w") as f:
            f.write(PASSWORD + "\n")
        for secret in (["--proxyPassword", PASSWORD], ["--proxyPasswordFile", password_file]):
            with self.subTest(secret=secret[0]):
                p = self.quvik("--httpsProxyHost", "localhost", "--httpsProxyPort", str(self.tls_front.port),
                               "--proxychain", self.pki.ca_file, "--proxyAuthReq", "--proxyUserName", USER, *secret)
                self.assert_through(p, self.auth_proxy)
        p = self.quvik("--httpsProxyHost", "localhost", "--httpsProxyPort", str(self.tls_front.port),
                       "--proxychain", self.pki.ca_file, "--proxyAuthReq", "--proxyUserName", USER,
                       "--proxyPassword", PASSWORD, "--verbose")
        self.assertIn("> Proxy-Authorization: Basic ****", p.stderr)
        self.assertNotIn(PASSWORD, p.stderr)
        p = self.quvik("--httpsProxyHost", "localhost", "--httpsProxyPort", str(self.tls_front.port),
                       "--proxychain", self.pki.ca_file, "--proxyAuthReq", "--proxyUserName", USER,
                       "--proxyPassword", "wrong")
        self.assertEqual((p.returncode, p.stdout), (1, ""))

    def test_https_proxy_without_its_ca_fails(self):
        p = self.quvik("--httpsProxyHost", "localhost", "--httpsProxyPort", str(self.tls_front.port),
                       "--proxyAuthReq", "--proxyUserName", USER, "--proxyPassword", PASSWORD)
        self.assertEqual((p.returncode, p.stdout), (1, ""))


if __name__ == "__main__":
    unittest.main()
