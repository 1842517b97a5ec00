"""The assistant client against the fake service: the handshake re-derived
independently, the envelope, the reply forms, the refusals and the time
limits."""

import base64
import hashlib
import json
import os
import re
import sys
import time
import unittest

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ovra_fixture import FakeAssistant, run  # noqa: E402

PROBE = os.environ["OVRA_PROBE"]
CONSTANTS = os.environ["OVRA_CONSTANTS"]
ENVELOPE = re.compile(
    r'^\{"algorithm":"AES256-GCM","id":"[0-9a-f-]{36}","nonce":"[A-Za-z0-9+/]{86}==","payload":"[^"]+"\}$')
ECHO = json.dumps({"command": "/api/v1/echo", "parameter": {"text": 'say "hi" \\ bye'}},
                  separators=(",", ":"), sort_keys=True)


def labels():
    with open(CONSTANTS) as f:
        text = f.read()
    found = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', text))
    return {k: found[k].encode() for k in
            ("kClientPSKLabel", "kServerPSKLabel", "kClientEncryptLabel", "kServerEncryptLabel")}


def hkdf(salt, secret, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=info).derive(secret)


def psk(nonce, label):
    h = hashlib.sha256(nonce).digest()
    return hkdf(h, nonce + h, label)


def probe(*args):
    r = run([PROBE] + list(args), timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


class Rederived:
    """The session keys worked out from a recorded handshake alone."""

    def __init__(self, handshake):
        L = labels()
        envelope = json.loads(handshake["body"])
        n = base64.b64decode(envelope["nonce"])
        sealed = base64.b64decode(envelope["payload"])
        message = json.loads(AESGCM(psk(n, L["kClientPSKLabel"])).decrypt(sealed[:16], sealed[16:], n))
        self.message = message
        client_pub = serialization.load_der_public_key(base64.b64decode(message["dhkey"]["pem"]))
        server_priv = serialization.load_pem_private_key(handshake["server_private_key"].encode(), None)
        reply = json.loads(handshake["reply"])
        sn = base64.b64decode(reply["nonce"])
        # The service's own message opens with the service pre-shared key.
        sp = base64.b64decode(reply["payload"])
        AESGCM(psk(sn, L["kServerPSKLabel"])).decrypt(sp[:16], sp[16:], sn)
        self.z = server_priv.exchange(ec.ECDH(), client_pub)
        salt = sn + reply["sessionId"].encode() + hashlib.sha256(self.z).digest()
        self.client_key = hkdf(salt, self.z, L["kClientEncryptLabel"])
        self.service_key = hkdf(salt, self.z, L["kServerEncryptLabel"])
        self.session_id = reply["sessionId"]

    def open_request(self, body, aad_form):
        envelope = json.loads(body)
        aad = envelope["nonce"].encode() if aad_form == "text" else base64.b64decode(envelope["nonce"])
        p = base64.b64decode(envelope["payload"])
        return AESGCM(self.client_key).decrypt(p[:16], p[16:], aad).decode()


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeAssistant()

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()

    def test_handshake_rederived_and_request_bound_to_nonce_text(self):
        out = probe("command", ECHO)
        self.assertTrue(out["keyed"], out)
        self.assertEqual(json.loads(out["body"])["echo"], json.loads(ECHO))
        [hello] = self.fake.requests("/api/v1/hello")
        [hs] = self.fake.requests("/api/v1/handshake")
        [cmd] = self.fake.requests("/api/v1/request")
        self.assertEqual(hello["headers"]["User-Agent"], "OvraExtension")
        self.assertNotIn("Authorization", hs["headers"])
        self.assertEqual(hs["headers"]["User-Agent"], "OvtaExtension")
        self.assertEqual(hs["headers"]["Origin"], "http://localhost:8900")
        self.assertEqual(cmd["headers"]["Authorization"], out["session_id"])
        for body in (hs["body"], cmd["body"]):
            self.assertRegex(body, ENVELOPE)
        self.assertEqual(json.loads(hs["body"])["nonce"], out["client_nonce"])
        self.assertEqual(len(base64.b64decode(out["client_nonce"])), 64)

        d = Rederived(hs)
        self.assertEqual(list(d.message.keys()), ["algorithm", "created", "dhkey"])
        self.assertRegex(d.message["created"], r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$")
        self.assertEqual(d.session_id, out["session_id"])
        self.assertEqual(d.open_request(cmd["body"], "text"), ECHO)
        with self.assertRaises(Exception):
            d.open_request(cmd["body"], "decoded")
        self.assertEqual(cmd["request_aad"], "text")

    def test_shared_secret_with_leading_zero_keeps_32_bytes(self):
        self.fake.options(server_key="leading_zero")
        out = probe("command", ECHO)
        self.assertTrue(out["keyed"], out)
        [hs] = self.fake.requests("/api/v1/handshake")
        [cmd] = self.fake.requests("/api/v1/request")
        d = Rederived(hs)
        self.assertEqual(len(d.z), 32)
        self.assertEqual(d.z[0], 0)
        self.assertLess(hs["shared_x_length"], 32)
        self.assertEqual(d.open_request(cmd["body"], "text"), ECHO)
        self.assertEqual(cmd["shared_secret"], "fixed32")

    def test_reply_forms(self):
        for wrap in (False, True):
            with self.subTest(wrapped=wrap):
                self.fake.reset()
                self.fake.options(hello_wrap=wrap, handshake_wrap=wrap, request_wrap=wrap)
                out = probe("command", ECHO)
                self.assertTrue(out["keyed"], out)
                self.assertEqual(out["status"], 200)
                # The echo holds quotes and a backslash: unwrapping by
                # parsing keeps them.
                self.assertEqual(json.loads(out["body"])["echo"], json.loads(ECHO))

    def test_unkeyed_clients_send_nothing(self):
        cases = [
            ("service down", {"hello_state": "down"}, False),
            ("hello refused", {"hello_status": 503}, False),
            ("handshake refused", {"handshake_status": 500}, True),
            ("bad tag", {"handshake_payload": "bad_tag"}, True),
            ("10-byte payload", {"handshake_payload": "short10"}, True),
            ("31-byte payload", {"handshake_payload": "short31"}, True),
        ]
        for name, options, handshake in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.options(**options)
                out = probe("command", ECHO)
                self.assertFalse(out["keyed"], out)
                self.assertEqual(out["session_id"], "")
                self.assertEqual((out["status"], out["body"]), (500, ""))
                self.assertEqual(len(self.fake.requests("/api/v1/handshake")), 1 if handshake else 0)
                self.assertEqual(self.fake.requests("/api/v1/request"), [])

    def test_replies_that_do_not_open(self):
        cases = [("31-byte reply", "short_payload", 200), ("bad tag", "bad_tag", 200),
                 ("no payload", "missing_payload", 500), ("refused", "failure", 500)]
        for name, form, status in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.options(request_reply=form)
                out = probe("command", ECHO)
                self.assertTrue(out["keyed"])
                self.assertEqual((out["status"], out["body"]), (status, ""))

    def test_command_failures(self):
        args = ["sign", "token-1", "cert-rsa1", "sha256WithRSAEncryption", "RSASSA-PKCS1-V1_5",
                base64.b64encode(b"m" * 32).decode(), '{"skiphash":false}']
        cases = [
            ("success false", {"crypto_reply": "failure"}, "Error : service refused the command"),
            ("status 500", {"request_status": 500}, "Cound not connect"),
            ("service down", {"hello_status": 500}, "Cound not connect"),
        ]
        for name, options, message in cases:
            with self.subTest(name):
                self.fake.reset()
                self.fake.options(**options)
                self.assertEqual(probe(*args).get("exception"), message)

    def test_sign_parameters(self):
        for options, sent_options in (('{"skiphash":false}', {"skiphash": False}), ("", None)):
            with self.subTest(options=options):
                self.fake.call("DELETE", "requests")
                out = probe("sign", "token-1", "cert-rsa1", "sha256WithRSAEncryption", "RSASSA-PKCS1-V1_5",
                            base64.b64encode(b"m" * 32).decode(), options)
                self.assertTrue(out["result"])
                [cmd] = self.fake.requests("/api/v1/request")
                sent = json.loads(cmd["command"])
                self.assertEqual(cmd["command"], json.dumps(sent, separators=(",", ":"), sort_keys=True))
                self.assertEqual(sent["parameter"].get("options"), sent_options)

    def test_certificate_list(self):
        cases = [
            ("two stores", [{"mid": "m1"}, {"mid": "m2", "keyStoreId": "QVHWKS"}, {"mid": "m3"}], ["m1", "m3"]),
            ("empty", [], []),
        ]
        for name, records, mids in cases:
            with self.subTest(name):
                self.fake.options(certificates=records)
                self.assertEqual(probe("certificates")["mids"], mids)
        [cmd] = self.fake.requests("/api/v1/request")[-1:]
        self.assertEqual(cmd["command"], '{"command":"/api/v1/certificate"}')
        self.fake.options(hello_state="down")
        self.assertEqual(probe("certificates")["mids"], [])
        self.fake.options(hello_state="up", certificates=[{"mid": "m1", "isCA": "no"}])
        self.assertIn("exception", probe("certificates"))

    def test_hung_service_hits_the_limits(self):
        # Upper bounds leave room for a loaded machine; the faults they catch
        # are limits read as seconds (16 minutes and more).
        for route, low, high in (("hello", 0.9, 8.0), ("handshake", 9.9, 20.0)):
            with self.subTest(route):
                self.fake.reset()
                self.fake.options(delay={route: 60})
                start = time.monotonic()
                out = probe("handshake")
                took = time.monotonic() - start
                self.assertFalse(out["keyed"])
                self.assertGreaterEqual(took, low)
                self.assertLess(took, high)


if __name__ == "__main__":
    unittest.main()
