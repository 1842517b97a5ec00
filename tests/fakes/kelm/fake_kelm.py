#!/usr/bin/python3
"""Loopback fake of the local assistant service, for tests.

    fake_kelm.py --state-dir DIR [--host 127.0.0.1] [--port 0] [--parent-pid PID]
                 [--constants HEADER] [--client-psk-label L] [--server-psk-label L]
                 [--client-encrypt-label L] [--server-encrypt-label L]
                 [--proxy-password-key-text T]
    fake_kelm.py encrypt-password --nonce N (--plaintext TEXT | --raw-hex HEX)
                 [--constants HEADER] [--proxy-password-key-text T]

See README.md.
"""

import argparse
import base64
import datetime
import hashlib
import hmac
import json
import os
import re
import socket
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa, utils as asym_utils
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_CONSTANTS = os.path.normpath(
    os.path.join(HERE, "..", "..", "..", "src", "assistant", "protocol_constants.h"))

TEXT_NAMES = {
    "client_psk_label": "kClientPSKLabel",
    "server_psk_label": "kServerPSKLabel",
    "client_encrypt_label": "kClientEncryptLabel",
    "server_encrypt_label": "kServerEncryptLabel",
    "proxy_password_key_text": "kProxyPasswordKeyText",
}

UUID_FORM = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
# Fractional seconds without trailing zeros, then Z or the offset.
CREATED_FORM = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?(Z|[+-]\d{2}:\d{2})$")
# The older client's form: local time to the millisecond.
LOCAL_MILLIS_FORM = re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}$")

DEFAULT_OPTIONS = {
    "hello_status": 200,
    "hello_state": "up",             # the "status" of the hello reply
    "hello_wrap": False,
    # seconds to wait before answering, per route ("hello", "handshake",
    # "request"); a long wait is a service that never answers
    "delay": {},
    # handshake reply
    "handshake_status": 200,
    "handshake_wrap": False,         # the reply as a JSON string holding the object
    "session_id": True,              # false: no "sessionId" in the reply
    "handshake_payload": "normal",   # normal | absent | absent_no_nonce | short10 | short15 | short31 | bad_tag
    "server_key": "p256",            # p256 | leading_zero | invalid_point | p384 | ed25519
    "handshake_created": "now",      # now | null | absent | bad
    # command reply
    "request_status": 200,
    "request_body": "",              # body of a reply whose status is not 200
    "request_wrap": False,
    "request_reply": "normal",       # normal | missing_payload | empty_payload | failure | failure_no_error
                                     # | bad_tag | short_payload
    "reply_created": "now",          # now | null | absent | bad
    "api_error": "service refused the command",
    # the proxy command's reply: {"success", "error"?, "proxySettings"?}; in
    # authInfo, "passwordPlain" is encrypted as the client expects and
    # "passwordRawHex" is encrypted as given, without padding.
    "proxy": {"success": True, "proxySettings": {"type": "none"}},
    # the certificate list: records with "mid" and "key" (a name of the
    # keys the fake holds: "rsa", "ec", or a new name made as RSA); any
    # other member replaces that member of the record; "pem_linebreaks"
    # folds the pem at 64 characters
    "certificates": [{"mid": "rsa1", "key": "rsa"}, {"mid": "ec1", "key": "ec"}],
    # sign, decrypt and encrypt replies: normal | failure (with api_error) | empty | stray
    # (a character outside Base64 in datab64)
    "crypto_reply": "normal",
}


def read_constants(path):
    with open(path) as f:
        text = f.read()
    found = dict(re.findall(r'inline constexpr std::string_view (k\w+) = "([^"]*)";', text))
    return {key: found[name] for key, name in TEXT_NAMES.items() if name in found}


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text.encode(), validate=True)


def sha256(data):
    return hashlib.sha256(data).digest()


def hkdf(salt, secret, info, length=32):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=info).derive(secret)


def pre_shared_key(nonce, label):
    return hkdf(sha256(nonce), nonce + sha256(nonce), label.encode())


def now_text():
    return datetime.datetime.now().astimezone().isoformat()


def seal(key, aad, plaintext):
    iv = os.urandom(16)
    return iv + AESGCM(key).encrypt(iv, plaintext, aad)


def open_sealed(key, aad, data):
    if len(data) < 32:
        raise ValueError("payload too short")
    return AESGCM(key).decrypt(data[:16], data[16:], aad)


def proxy_password_key(nonce_text, key_text):
    mac = hmac.new((nonce_text + key_text).encode(), b"", hashlib.sha256).hexdigest()
    return sha256(mac.encode())


def encrypt_password(nonce_text, key_text, plaintext=None, raw=None):
    """AES-256-CBC, IV first; `raw` is encrypted as it stands (no padding added)."""
    key = proxy_password_key(nonce_text, key_text)
    if raw is None:
        padder = padding.PKCS7(128).padder()
        raw = padder.update(plaintext.encode()) + padder.finalize()
    iv = os.urandom(16)
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return b64(iv + enc.update(raw) + enc.finalize())


def spki(public_key):
    return public_key.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)


def make_certificate(name, private_key):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "fake assistant " + name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(private_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=365))
            .sign(private_key, hashes.SHA256()))
    return cert


class KeyStore:
    """Keys the fake signs and decrypts with, written to DIR/keys/NAME.{key,cert,pub}.pem."""

    def __init__(self, directory):
        self.directory = directory
        self.keys = {}
        self.lock = threading.Lock()
        if directory:
            os.makedirs(directory, exist_ok=True)
        self.get("rsa")
        self.get("ec")

    def get(self, name):
        with self.lock:
            if name not in self.keys:
                if name.startswith("ec"):
                    key = ec.generate_private_key(ec.SECP256R1())
                else:
                    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
                cert = make_certificate(name, key)
                self.keys[name] = (key, cert)
                if self.directory:
                    base = os.path.join(self.directory, name)
                    with open(base + ".key.pem", "wb") as f:
                        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
                    with open(base + ".cert.pem", "wb") as f:
                        f.write(cert.public_bytes(serialization.Encoding.PEM))
                    with open(base + ".pub.pem", "wb") as f:
                        f.write(key.public_key().public_bytes(serialization.Encoding.PEM,
                                                              serialization.PublicFormat.SubjectPublicKeyInfo))
            return self.keys[name]


HASHES = {"sha1": hashes.SHA1, "sha224": hashes.SHA224, "sha256": hashes.SHA256, "sha384": hashes.SHA384,
          "sha512": hashes.SHA512}


def hash_of(name):
    m = re.match(r"^(?:ecdsaWith)?(sha\d+)", name, re.IGNORECASE)
    if not m or m.group(1).lower() not in HASHES:
        raise Refused(200, "unknown algorithm " + name)
    return HASHES[m.group(1).lower()]()


def rsa_raw_pkcs1(key, data):
    """PKCS#1 v1.5 type 1 padding over the data as given (the caller's DigestInfo)."""
    numbers = key.private_numbers()
    k = (key.key_size + 7) // 8
    if len(data) > k - 11:
        raise Refused(200, "data too long for the key")
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(data)) + b"\x00" + data
    return pow(int.from_bytes(em, "big"), numbers.d, numbers.public_numbers.n).to_bytes(k, "big")


def sign_with(key, sig_algo, fmt, data, skiphash):
    h = hash_of(sig_algo)
    if fmt == "RSASSA-PKCS1-V1_5":
        if skiphash:
            return rsa_raw_pkcs1(key, data)
        return key.sign(data, asym_padding.PKCS1v15(), h)
    prehashed = asym_utils.Prehashed(h) if skiphash else h
    if fmt == "RSASSA-PSS":
        return key.sign(data, asym_padding.PSS(asym_padding.MGF1(hash_of(sig_algo)), hash_of(sig_algo).digest_size),
                        prehashed)
    if fmt == "ECDSA":
        return key.sign(data, ec.ECDSA(prehashed))
    raise Refused(200, "unknown format " + fmt)


def rsa_padding(padding_type, hash_algo):
    if padding_type == "RSAES-PKCS-v1_5":
        return asym_padding.PKCS1v15()
    if padding_type == "RSAES-OAEP":
        h = hash_of(hash_algo)
        return asym_padding.OAEP(asym_padding.MGF1(h), h, None)
    raise Refused(200, "unknown padding " + padding_type)


class State:
    def __init__(self, texts, keys=None):
        self.lock = threading.Lock()
        self.keys = keys or KeyStore(None)
        self.texts = texts
        self.options = json.loads(json.dumps(DEFAULT_OPTIONS))
        self.sessions = {}
        self.requests = []
        self.seq = 0

    def option(self, name):
        with self.lock:
            return json.loads(json.dumps(self.options[name]))

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.requests.append(entry)


class Refused(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeKelm/1.0"
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(data)

    def entry(self):
        return {
            "method": self.command,
            "path": self.path,
            "headers": {k: v for k, v in self.headers.items()},
            "peer_port": self.client_address[1],
        }

    # -- routes --

    def do_GET(self):
        if self.path.startswith("/_fake/"):
            return self.control("GET")
        entry = self.entry()
        if self.path == "/api/v1/hello":
            self.wait("hello")
            status = self.state.option("hello_status")
            entry["status"] = status
            self.state.record(entry)
            body = json.dumps({"status": self.state.option("hello_state")}) if status == 200 else json.dumps(
                {"error": "not here"})
            if status == 200 and self.state.option("hello_wrap"):
                body = json.dumps(body)
            return self.send(status, body)
        entry["status"] = 404
        self.state.record(entry)
        self.send(404, json.dumps({"error": "no such route"}))

    def do_POST(self):
        if self.path.startswith("/_fake/"):
            return self.control("POST")
        entry = self.entry()
        raw = self.body()
        entry["body"] = raw.decode(errors="replace")
        try:
            if self.path == "/api/v1/handshake":
                self.wait("handshake")
                status, body, headers = self.handshake(raw, entry)
            elif self.path == "/api/v1/request":
                self.wait("request")
                status, body, headers = self.run_command(raw, entry)
            else:
                raise Refused(404, "no such route")
        except Refused as r:
            status, body, headers = r.status, json.dumps({"error": r.text}), ()
            entry["refused"] = r.text
        entry["status"] = status
        entry["reply"] = body
        self.state.record(entry)
        self.send(status, body, headers=headers)

    def wait(self, route):
        seconds = (self.state.option("delay") or {}).get(route, 0)
        if seconds:
            time.sleep(seconds)

    def do_DELETE(self):
        if self.path.startswith("/_fake/"):
            return self.control("DELETE")
        self.send(404, json.dumps({"error": "no such route"}))

    # -- protocol --

    def envelope(self, raw):
        try:
            env = json.loads(raw)
        except ValueError:
            raise Refused(400, "envelope is not JSON")
        if not isinstance(env, dict) or list(env.keys()) != ["algorithm", "id", "nonce", "payload"]:
            raise Refused(400, "envelope members wrong")
        if env["algorithm"] != "AES256-GCM":
            raise Refused(400, "unexpected algorithm")
        if not isinstance(env["id"], str) or not UUID_FORM.match(env["id"]):
            raise Refused(400, "id is not in UUID form")
        try:
            nonce = unb64(env["nonce"])
            payload = unb64(env["payload"])
        except (ValueError, TypeError):
            raise Refused(400, "bad Base64")
        if len(nonce) != 64:
            raise Refused(400, "nonce is not 64 bytes")
        return env, nonce, payload

    def handshake(self, raw, entry):
        status = self.state.option("handshake_status")
        if status != 200:
            return status, json.dumps({"error": "handshake refused"}), ()
        env, nonce, payload = self.envelope(raw)
        texts = self.state.texts
        try:
            message_text = open_sealed(pre_shared_key(nonce, texts["client_psk_label"]), nonce, payload)
        except Exception:
            raise Refused(400, "handshake payload does not decrypt")
        message = json.loads(message_text)
        entry["handshake_message"] = message
        # The module writes created first with an RFC 3339 time; the older
        # client writes sorted members with the local time to the millisecond.
        keys = list(message.keys())
        if keys == ["created", "algorithm", "dhkey"]:
            form, created_form = "rfc3339", CREATED_FORM
        elif keys == ["algorithm", "created", "dhkey"]:
            form, created_form = "local_millis", LOCAL_MILLIS_FORM
        else:
            raise Refused(400, "handshake message members wrong")
        if message["algorithm"] != "ECDH":
            raise Refused(400, "handshake message members wrong")
        if not isinstance(message["created"], str) or not created_form.match(message["created"]):
            raise Refused(400, "created is not a time in the form of its message")
        entry["handshake_form"] = form
        dhkey = message["dhkey"]
        if dhkey.get("type") != "spki":
            raise Refused(400, "dhkey type is not spki")
        client_key = serialization.load_der_public_key(unb64(dhkey["pem"]))
        if not isinstance(client_key, ec.EllipticCurvePublicKey) or client_key.curve.name != "secp256r1":
            raise Refused(400, "client key is not P-256")

        kind = self.state.option("server_key")
        server_private = ec.generate_private_key(ec.SECP256R1())
        if kind == "leading_zero":
            while server_private.exchange(ec.ECDH(), client_key)[0] != 0:
                server_private = ec.generate_private_key(ec.SECP256R1())
        shared = server_private.exchange(ec.ECDH(), client_key)
        x = shared.lstrip(b"\0")
        entry["shared_x_length"] = len(x)
        entry["server_private_key"] = server_private.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()).decode()
        server_der = spki(server_private.public_key())
        if kind == "invalid_point":
            der = bytearray(server_der)
            der[-1] ^= 0x01  # y no longer belongs to x
            server_der = bytes(der)
        elif kind == "p384":
            server_der = spki(ec.generate_private_key(ec.SECP384R1()).public_key())
        elif kind == "ed25519":
            server_der = spki(ed25519.Ed25519PrivateKey.generate().public_key())

        service_nonce = os.urandom(64)
        session_id = str(uuid.uuid4()) if self.state.option("session_id") else ""
        entry["session_id"] = session_id
        # Both forms of the shared secret: the x-coordinate as a number
        # (the module) and all 32 bytes (the older client); the first
        # command shows which one the client took.
        forms = {}
        for name, secret in (("minimal", x), ("fixed32", shared)):
            salt = service_nonce + session_id.encode() + sha256(secret)
            forms[name] = {
                "client": hkdf(salt, secret, texts["client_encrypt_label"].encode()),
                "server": hkdf(salt, secret, texts["server_encrypt_label"].encode()),
            }
        with self.state.lock:
            self.state.sessions[session_id] = forms

        reply_message = {"created": now_text(), "algorithm": "ECDH", "dhkey": {"type": "spki", "pem": b64(server_der)}}
        created = self.state.option("handshake_created")
        if created == "null":
            reply_message["created"] = None
        elif created == "absent":
            del reply_message["created"]
        elif created == "bad":
            reply_message["created"] = "yesterday"
        sealed = seal(pre_shared_key(service_nonce, texts["server_psk_label"]), service_nonce,
                      json.dumps(reply_message).encode())
        form = self.state.option("handshake_payload")
        if form == "short10":
            sealed = sealed[:10]
        elif form == "short15":
            sealed = sealed[:15]
        elif form == "short31":
            sealed = sealed[:31]
        elif form == "bad_tag":
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 0x01])
        reply = {"nonce": b64(service_nonce), "payload": b64(sealed)}
        if session_id:
            reply["sessionId"] = session_id
        if form == "absent":
            del reply["payload"]
        elif form == "absent_no_nonce":
            del reply["payload"]
            del reply["nonce"]
        body = json.dumps(reply)
        if self.state.option("handshake_wrap"):
            body = json.dumps(body)
        cookie = ("Set-Cookie", "kelm_session=%s; Path=/" % uuid.uuid4().hex)
        return 200, body, (cookie,)

    def run_command(self, raw, entry):
        status = self.state.option("request_status")
        if status != 200:
            return status, self.state.option("request_body"), ()
        session_id = self.headers.get("Authorization", "")
        with self.state.lock:
            forms = self.state.sessions.get(session_id)
        if forms is None:
            raise Refused(401, "unknown session")
        env, nonce, payload = self.envelope(raw)
        command_text = None
        # Bound to the decoded nonce (the module) or to the nonce text (the
        # older client).
        for secret_form, keys in forms.items():
            for aad_form, aad in (("decoded", nonce), ("text", env["nonce"].encode())):
                try:
                    command_text = open_sealed(keys["client"], aad, payload).decode()
                except Exception:
                    continue
                entry["shared_secret"] = secret_form
                entry["request_aad"] = aad_form
                break
            if command_text is not None:
                break
        if command_text is None:
            raise Refused(400, "command does not decrypt")
        entry["command"] = command_text
        command = json.loads(command_text)

        route = command.get("command")
        if route == "/api/v1/proxy":
            result = self.proxy_reply(command)
        elif route == "/api/v1/certificate":
            result = {"certificates": self.certificate_list()}
        elif route in ("/api/v1/sign", "/api/v1/decrypt", "/api/v1/encrypt"):
            result = self.crypto_reply(route, command.get("parameter") or {}, entry)
        else:
            result = {"success": True, "command": command.get("command"), "echo": command}

        reply_nonce = os.urandom(64)
        keys = forms[entry["shared_secret"]]
        sealed = seal(keys["server"], reply_nonce, json.dumps(result).encode())
        form = self.state.option("request_reply")
        if form == "bad_tag":
            sealed = sealed[:-1] + bytes([sealed[-1] ^ 0x01])
        elif form == "short_payload":
            sealed = sealed[:31]
        envelope = {"id": str(uuid.uuid4()), "nonce": b64(reply_nonce), "created": now_text(),
                    "algorithm": "AES256-GCM", "payload": b64(sealed)}
        created = self.state.option("reply_created")
        if created == "null":
            envelope["created"] = None
        elif created == "absent":
            del envelope["created"]
        elif created == "bad":
            envelope["created"] = "yesterday"
        outer = {"success": True, "payload": json.dumps(envelope)}
        if form == "missing_payload":
            del outer["payload"]
        elif form == "empty_payload":
            outer["payload"] = ""
        elif form == "failure":
            outer = {"success": False, "error": self.state.option("api_error")}
        elif form == "failure_no_error":
            outer = {"success": False}
        body = json.dumps(outer)
        if self.state.option("request_wrap"):
            body = json.dumps(body)
        return 200, body, ()

    def certificate_records(self):
        records = []
        for i, wanted in enumerate(self.state.option("certificates")):
            wanted = dict(wanted)
            key_name = wanted.pop("key", "rsa")
            linebreaks = wanted.pop("pem_linebreaks", False)
            key, cert = self.state.keys.get(key_name)
            pem = b64(cert.public_bytes(serialization.Encoding.DER))
            if linebreaks:
                pem = "\n".join(pem[i:i + 64] for i in range(0, len(pem), 64))
            mid = wanted.get("mid", key_name)
            record = {
                "index": i, "id": "cert-" + mid, "mid": mid, "tokenId": "token-1", "keyStoreId": "QVSWKS",
                "keyStorePath": "/fake/store", "keyStoreFriendlyName": "Fake store", "keyStoreType": "software",
                "serial": format(cert.serial_number, "x"), "notBefore": cert.not_valid_before.isoformat(),
                "notAfter": cert.not_valid_after.isoformat(), "signatureAlgorithm": "sha256",
                "subjectPublicKeyInfo": b64(key.public_key().public_bytes(
                    serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)),
                "pem": pem, "privateKey": True, "isCA": False, "isSelfSigned": True,
                "keyType": "EC" if isinstance(key, ec.EllipticCurvePrivateKey) else "RSA",
            }
            record.update(wanted)
            records.append((record, key))
        return records

    def certificate_list(self):
        return [record for record, _ in self.certificate_records()]

    def crypto_reply(self, route, parameter, entry):
        entry["parameter"] = parameter
        form = self.state.option("crypto_reply")
        if form == "failure":
            return {"success": False, "error": self.state.option("api_error"), "datab64": ""}
        if form == "empty":
            return {"success": True, "error": "", "datab64": ""}
        found = [key for record, key in self.certificate_records()
                 if record["id"] == parameter.get("certId") and record["tokenId"] == parameter.get("tokenId")]
        if not found:
            return {"success": False, "error": "no such certificate", "datab64": ""}
        key = found[0]
        try:
            data = unb64(parameter.get("datab64", ""))
            if route == "/api/v1/sign":
                options = parameter.get("options") or {}
                out = sign_with(key, parameter["sigAlgo"], parameter["format"], data, options.get("skiphash") is True)
            elif route == "/api/v1/decrypt":
                out = key.decrypt(data, rsa_padding(parameter["paddingType"], parameter["hashAlgo"]))
            else:
                out = key.public_key().encrypt(data, rsa_padding(parameter["paddingType"], parameter["hashAlgo"]))
        except Refused as r:
            return {"success": False, "error": r.text, "datab64": ""}
        except Exception as e:  # a bad key type, padding or length: the service's refusal
            return {"success": False, "error": "%s: %s" % (type(e).__name__, e), "datab64": ""}
        text = b64(out)
        if form == "stray":
            text = text[:8] + "!" + text[8:]
        return {"success": True, "error": "", "datab64": text}

    def proxy_reply(self, command):
        nonce_text = command.get("parameter", {}).get("nonce", "")
        reply = self.state.option("proxy")
        reply.setdefault("command", "/api/v1/proxy")
        auth = (reply.get("proxySettings") or {}).get("authInfo")
        if isinstance(auth, dict):
            key_text = self.state.texts["proxy_password_key_text"]
            if "passwordPlain" in auth:
                auth["password"] = encrypt_password(nonce_text, key_text, plaintext=auth.pop("passwordPlain"))
            elif "passwordRawHex" in auth:
                auth["password"] = encrypt_password(nonce_text, key_text, raw=bytes.fromhex(auth.pop("passwordRawHex")))
        return reply

    # -- control --

    def control(self, method):
        route = self.path[len("/_fake/"):]
        state = self.state
        if method == "GET" and route == "health":
            return self.send(200, json.dumps({"ok": True}))
        if route == "options":
            if method == "POST":
                changes = json.loads(self.body() or b"{}")
                with state.lock:
                    for k, v in changes.items():
                        if k not in state.options:
                            return self.send(400, json.dumps({"error": "unknown option " + k}))
                        state.options[k] = v
            with state.lock:
                return self.send(200, json.dumps(state.options))
        if route == "requests":
            with state.lock:
                if method == "DELETE":
                    state.requests = []
                return self.send(200, json.dumps({"requests": state.requests}))
        if method == "POST" and route == "shutdown":
            self.send(200, json.dumps({"ok": True}))
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return None
        return self.send(404, json.dumps({"error": "no such control call"}))


class Server(ThreadingHTTPServer):
    daemon_threads = True


class Server6(Server):
    address_family = socket.AF_INET6


def texts_from(args):
    texts = read_constants(args.constants)
    for key in TEXT_NAMES:
        value = getattr(args, key, None)
        if value is not None:
            texts[key] = value
    return texts


def serve(args):
    texts = texts_from(args)
    missing = [k for k in TEXT_NAMES if k not in texts]
    if missing:
        sys.exit("fake_kelm: texts missing: " + ", ".join(missing))
    os.makedirs(args.state_dir, exist_ok=True)
    # Handler failures (tracebacks) go to the log; requests are in the
    # request log of the control API.
    sys.stderr = open(os.path.join(args.state_dir, "fake.log"), "a", buffering=1)
    cls = Server6 if ":" in args.host else Server
    server = cls((args.host, args.port), Handler)
    server.state = State(texts, KeyStore(os.path.join(args.state_dir, "keys")))
    port = server.server_address[1]
    host_in_url = "[%s]" % args.host if ":" in args.host else args.host
    endpoint = {"base_url": "http://%s:%d" % (host_in_url, port), "host": args.host, "port": port, "pid": os.getpid()}
    path = os.path.join(args.state_dir, "endpoint.json")
    with open(path + ".tmp", "w") as f:
        json.dump(endpoint, f)
    os.replace(path + ".tmp", path)
    print(json.dumps(endpoint), flush=True)

    if args.parent_pid:
        def watch():
            while True:
                time.sleep(0.5)
                try:
                    os.kill(args.parent_pid, 0)
                except OSError:
                    server.shutdown()
                    return
        threading.Thread(target=watch, daemon=True).start()
    import signal
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown, daemon=True).start())
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        try:
            os.remove(path)
        except OSError:
            pass


def add_text_options(p):
    p.add_argument("--constants", default=DEFAULT_CONSTANTS, help="header holding the shared texts")
    for key in TEXT_NAMES:
        p.add_argument("--" + key.replace("_", "-"), dest=key)


def main(argv):
    if argv and argv[0] == "encrypt-password":
        p = argparse.ArgumentParser(prog="fake_kelm.py encrypt-password")
        add_text_options(p)
        p.add_argument("--nonce", required=True)
        group = p.add_mutually_exclusive_group(required=True)
        group.add_argument("--plaintext")
        group.add_argument("--raw-hex")
        args = p.parse_args(argv[1:])
        key_text = texts_from(args)["proxy_password_key_text"]
        raw = bytes.fromhex(args.raw_hex) if args.raw_hex is not None else None
        print(encrypt_password(args.nonce, key_text, plaintext=args.plaintext, raw=raw))
        return
    p = argparse.ArgumentParser(prog="fake_kelm.py")
    p.add_argument("--state-dir", required=True)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--parent-pid", type=int)
    add_text_options(p)
    serve(p.parse_args(argv))


if __name__ == "__main__":
    main(sys.argv[1:])
