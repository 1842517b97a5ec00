#!/usr/bin/python3
"""Loopback fake of the remote signing platform and its OAuth 2.0 identity provider.

Test and demo use only: it listens on 127.0.0.1, keeps everything in memory and
creates fresh keys and certificates at every start. See README.md for the
routes and the control API under /_fake/.
"""

import argparse
import base64
import copy
import datetime
import hashlib
import hmac
import http.server
import ipaddress
import json
import os
import secrets
import signal
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric import utils as asym_utils
from cryptography.hazmat.primitives.serialization import pkcs12
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

PLATFORM_PREFIX = "/scrivane/"
NUM_SIGNATURES_KEY = "oriel.scrivane.pkcs11.default.numSignatures"
MAX_BODY = 16 * 1024 * 1024
MAX_LOG_ENTRIES = 100000
HANDSHAKE_TIMEOUT = 10
IDLE_TIMEOUT = 120
MAX_LATENCY_MS = 600000

# Hash OIDs to their algorithm classes.
HASHES = {
    "1.3.14.3.2.26": hashes.SHA1,
    "2.16.840.1.101.3.4.2.4": hashes.SHA224,
    "2.16.840.1.101.3.4.2.1": hashes.SHA256,
    "2.16.840.1.101.3.4.2.2": hashes.SHA384,
    "2.16.840.1.101.3.4.2.3": hashes.SHA512,
    "2.16.840.1.101.3.4.2.5": hashes.SHA512_224,
    "2.16.840.1.101.3.4.2.6": hashes.SHA512_256,
    "2.16.840.1.101.3.4.2.7": hashes.SHA3_224,
    "2.16.840.1.101.3.4.2.8": hashes.SHA3_256,
    "2.16.840.1.101.3.4.2.9": hashes.SHA3_384,
    "2.16.840.1.101.3.4.2.10": hashes.SHA3_512,
}
OID_RSA_ENCRYPTION = "1.2.840.113549.1.1.1"
OID_RSA_PSS = "1.2.840.113549.1.1.10"
OID_MGF1 = "1.2.840.113549.1.1.8"
OID_EC_PUBLIC_KEY = "1.2.840.10045.2.1"
OID_SHA1 = "1.3.14.3.2.26"
# Signature algorithms that name their hash.
RSA_PKCS1_WITH_HASH = {
    "1.2.840.113549.1.1.5": "1.3.14.3.2.26",
    "1.2.840.113549.1.1.14": "2.16.840.1.101.3.4.2.4",
    "1.2.840.113549.1.1.11": "2.16.840.1.101.3.4.2.1",
    "1.2.840.113549.1.1.12": "2.16.840.1.101.3.4.2.2",
    "1.2.840.113549.1.1.13": "2.16.840.1.101.3.4.2.3",
    "1.2.840.113549.1.1.15": "2.16.840.1.101.3.4.2.5",
    "1.2.840.113549.1.1.16": "2.16.840.1.101.3.4.2.6",
    "2.16.840.1.101.3.4.3.13": "2.16.840.1.101.3.4.2.7",
    "2.16.840.1.101.3.4.3.14": "2.16.840.1.101.3.4.2.8",
    "2.16.840.1.101.3.4.3.15": "2.16.840.1.101.3.4.2.9",
    "2.16.840.1.101.3.4.3.16": "2.16.840.1.101.3.4.2.10",
}
ECDSA_WITH_HASH = {
    "1.2.840.10045.4.1": "1.3.14.3.2.26",
    "1.2.840.10045.4.3.1": "2.16.840.1.101.3.4.2.4",
    "1.2.840.10045.4.3.2": "2.16.840.1.101.3.4.2.1",
    "1.2.840.10045.4.3.3": "2.16.840.1.101.3.4.2.2",
    "1.2.840.10045.4.3.4": "2.16.840.1.101.3.4.2.3",
    "2.16.840.1.101.3.4.3.9": "2.16.840.1.101.3.4.2.7",
    "2.16.840.1.101.3.4.3.10": "2.16.840.1.101.3.4.2.8",
    "2.16.840.1.101.3.4.3.11": "2.16.840.1.101.3.4.2.9",
    "2.16.840.1.101.3.4.3.12": "2.16.840.1.101.3.4.2.10",
}
RSA_KEY_ALGOS = [OID_RSA_ENCRYPTION, "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12",
                 "1.2.840.113549.1.1.13", OID_RSA_PSS]
EC_KEY_ALGOS = [OID_EC_PUBLIC_KEY, "1.2.840.10045.4.3.2", "1.2.840.10045.4.3.3",
                "1.2.840.10045.4.3.4"]

KEY_TYPES = {
    "rsa2048": ("rsa", 2048), "rsa3072": ("rsa", 3072), "rsa4096": ("rsa", 4096),
    "p256": ("ec", ec.SECP256R1), "p384": ("ec", ec.SECP384R1), "p521": ("ec", ec.SECP521R1),
    "brainpoolp256r1": ("ec", ec.BrainpoolP256R1),
    "brainpoolp384r1": ("ec", ec.BrainpoolP384R1),
    "brainpoolp512r1": ("ec", ec.BrainpoolP512R1),
}
KEY_TYPE_ALIASES = {
    "rsa": "rsa2048", "rsa-2048": "rsa2048", "rsa-3072": "rsa3072", "rsa-4096": "rsa4096",
    "p-256": "p256", "secp256r1": "p256", "prime256v1": "p256",
    "p-384": "p384", "secp384r1": "p384", "p-521": "p521", "secp521r1": "p521",
}

DEFAULT_USERS = [
    {"name": "alice", "id": "u-1001"},
    {"name": "bob", "id": "u-1002"},
]
DEFAULT_API_KEYS = ["test-api-key"]
DEFAULT_ENVIRONMENTS = [
    {"key": "fake-eu", "display_name": "Fake EU", "client_id": "zorvkey-eu",
     "redirect_uri": "http://127.0.0.1:8080/callback", "scope": "openid offline_access"},
    {"key": "fake-us", "display_name": "Fake US", "client_id": "zorvkey-us",
     "redirect_uri": "http://127.0.0.1:8080/callback", "scope": "openid offline_access"},
]
DEFAULT_CREDENTIALS = [
    {"id": "cred-rsa-implicit", "owner": "alice", "key_type": "rsa2048", "auth_mode": "implicit",
     "multisign": 5, "description": "RSA signing key (implicit)"},
    {"id": "cred-rsa-pss", "owner": "alice", "key_type": "rsa2048", "auth_mode": "explicit",
     "pin": "123456", "multisign": 3, "description": "RSA key for PSS signatures"},
    {"id": "cred-ec256", "owner": "alice", "key_type": "p256", "auth_mode": "explicit",
     "pin": "123456", "otp": {"type": "online", "value": "111111"}, "multisign": 5,
     "description": "P-256 key with PIN and online OTP"},
    {"id": "cred-ec384", "owner": "alice", "key_type": "p384", "auth_mode": "explicit",
     "pin": "123456", "otp": {"type": "offline", "value": "222222"}, "scal": "2",
     "multisign": 1, "description": "P-384 key with PIN and offline OTP, one activation per signature"},
    {"id": "cred-ec256-oauth", "owner": "alice", "key_type": "p256", "auth_mode": "oauth2code",
     "multisign": 2, "description": "P-256 key approved by sign-in"},
    {"id": "cred-rsa-bob", "owner": "bob", "key_type": "rsa2048", "auth_mode": "implicit",
     "multisign": 1, "description": "Bob's RSA key"},
]
BRAINPOOL_CREDENTIAL = {"id": "cred-bp256", "owner": "alice", "key_type": "brainpoolP256r1",
                        "auth_mode": "implicit", "multisign": 5,
                        "description": "brainpoolP256r1 key (implicit)"}

DEFAULT_OPTIONS = {
    "access_token_lifetime": 3600,
    "refresh_token_lifetime": 30 * 24 * 3600,
    "refresh_token_format": "opaque",   # opaque | jwt | jwt-noexp
    "expires_in_form": "number",        # number | string | float | absent
    "omit_refresh_token": False,        # refresh replies without a new refresh token
    "code_lifetime": 120,
    "otp_lifetime": 300,
    "ecdsa_format": "der",              # der | raw, for credentials that do not say
}


class ApiError(Exception):
    """An answer other than success, with a CSC/OAuth style JSON error body."""

    def __init__(self, status, error, description, headers=None):
        super().__init__(description)
        self.status = status
        self.error = error
        self.description = description
        self.headers = headers or {}

    def body(self):
        return {"error": self.error, "error_description": self.description}


def bad_request(description, error="invalid_request"):
    return ApiError(400, error, description)


def setting_item(item):
    value = item.get("value")
    return {"key": str(item["key"]), "value": "" if value is None else str(value)}


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def now_s():
    return time.time()


def utc_now():
    return datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)


def norm_key(name):
    return name.replace("_", "").replace("-", "").lower()


def lower_keys(obj):
    return {str(k).lower(): v for k, v in obj.items()}


# ---- request members (read without regard to case) ----

def member(body, name):
    return body.get(name.lower())


def req_str(body, name, required=True):
    v = member(body, name)
    if v is None:
        if required:
            raise bad_request("Missing (or invalid type) string parameter %s" % name)
        return None
    if not isinstance(v, str) or (required and v == ""):
        raise bad_request("Missing (or invalid type) string parameter %s" % name)
    return v


def req_int(body, name, required=True):
    v = member(body, name)
    if v is None and not required:
        return None
    if not isinstance(v, int) or isinstance(v, bool):
        raise bad_request("Missing (or invalid type) integer parameter %s" % name)
    return v


def req_str_list(body, name, required=True):
    v = member(body, name)
    if v is None and not required:
        return []
    if not isinstance(v, list) or not all(isinstance(x, str) for x in v) or (required and not v):
        raise bad_request("Missing (or invalid type) array parameter %s" % name)
    return v


def decode_b64(text, what):
    try:
        data = base64.b64decode(text.encode("ascii"), validate=True)
    except (ValueError, UnicodeEncodeError):
        raise bad_request("Invalid Base64 %s" % what)
    if not data:
        raise bad_request("Empty %s" % what)
    return data


# ---- DER reading for RSASSA-PSS-params ----

def der_tlv(buf, pos):
    if pos + 2 > len(buf):
        raise ValueError("truncated DER")
    tag = buf[pos]
    length = buf[pos + 1]
    pos += 2
    if tag & 0x1F == 0x1F:
        raise ValueError("unsupported DER tag")
    if length & 0x80:
        n = length & 0x7F
        if n == 0 or n > 4 or pos + n > len(buf):
            raise ValueError("bad DER length")
        length = int.from_bytes(buf[pos:pos + n], "big")
        pos += n
    if pos + length > len(buf):
        raise ValueError("truncated DER")
    return tag, buf[pos:pos + length], pos + length


def der_single(buf, tag):
    t, content, end = der_tlv(buf, 0)
    if t != tag or end != len(buf):
        raise ValueError("unexpected DER element")
    return content


def der_oid(content):
    if not content or content[-1] & 0x80:
        raise ValueError("bad OID")
    arcs, v = [], 0
    for b in content:
        v = (v << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(v)
            v = 0
    first = min(arcs[0] // 40, 2)
    return ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def der_algorithm_identifier(buf):
    """AlgorithmIdentifier -> (oid, raw parameter TLV or None)."""
    content = der_single(buf, 0x30)
    t, oid, pos = der_tlv(content, 0)
    if t != 0x06:
        raise ValueError("AlgorithmIdentifier without OID")
    params = content[pos:] or None
    return der_oid(oid), params


def der_hash_identifier(buf):
    oid, params = der_algorithm_identifier(buf)
    if params not in (None, b"\x05\x00"):
        raise ValueError("hash parameters must be NULL or absent")
    return oid


def der_uint(buf):
    content = der_single(buf, 0x02)
    if not content:
        raise ValueError("empty INTEGER")
    v = int.from_bytes(content, "big", signed=True)
    if v < 0:
        raise ValueError("negative INTEGER")
    return v


def parse_pss_params(der):
    """RSASSA-PSS-params -> (hash oid, MGF1 hash oid, salt length); defaults as in RFC 8017."""
    content = der_single(der, 0x30)
    hash_oid, mgf_hash_oid, salt, trailer = OID_SHA1, OID_SHA1, 20, 1
    pos, last = 0, -1
    while pos < len(content):
        tag, inner, pos = der_tlv(content, pos)
        index = tag - 0xA0
        if index not in (0, 1, 2, 3) or index <= last:
            raise ValueError("unexpected element in RSASSA-PSS-params")
        last = index
        if index == 0:
            hash_oid = der_hash_identifier(inner)
        elif index == 1:
            mgf_oid, mgf_params = der_algorithm_identifier(inner)
            if mgf_oid != OID_MGF1 or mgf_params is None:
                raise ValueError("mask generation must be MGF1 with a hash")
            mgf_hash_oid = der_hash_identifier(mgf_params)
        elif index == 2:
            salt = der_uint(inner)
        else:
            trailer = der_uint(inner)
    if trailer != 1:
        raise ValueError("trailerField must be 1")
    return hash_oid, mgf_hash_oid, salt


# ---- keys and certificates ----

def x509_name(cn, org="Fake Signing Platform"):
    return x509.Name([
        x509.NameAttribute(NameOID.COUNTRY_NAME, "DE"),
        x509.NameAttribute(NameOID.ORGANIZATION_NAME, org),
        x509.NameAttribute(NameOID.COMMON_NAME, cn),
    ])


def key_usage(**on):
    names = ["digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
             "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only"]
    return x509.KeyUsage(**{n: bool(on.get(n)) for n in names})


def make_ca(cn, org):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509_name(cn, org)
    start = utc_now() - datetime.timedelta(days=1)
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(key_usage(key_cert_sign=True, crl_sign=True), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def issue_cert(subject, public_key, ca_key, ca_cert, usage, eku=None, san=None, days=365):
    start = utc_now() - datetime.timedelta(days=1)
    b = (x509.CertificateBuilder()
         .subject_name(subject).issuer_name(ca_cert.subject).public_key(public_key)
         .serial_number(x509.random_serial_number())
         .not_valid_before(start).not_valid_after(start + datetime.timedelta(days=days))
         .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
         .add_extension(usage, critical=True)
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()),
                        critical=False))
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    if san:
        b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
    return b.sign(ca_key, hashes.SHA256())


def generate_key(key_type):
    kind, param = KEY_TYPES[key_type]
    if kind == "rsa":
        return rsa.generate_private_key(public_exponent=65537, key_size=param)
    return ec.generate_private_key(param())


def canonical_key_type(text):
    k = str(text).strip().lower()
    k = KEY_TYPE_ALIASES.get(k, k)
    if k not in KEY_TYPES:
        raise bad_request("unknown key_type %r (known: %s)" % (text, ", ".join(sorted(KEY_TYPES))))
    return k


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM).decode("ascii")


def der_b64(cert):
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode("ascii")


def cert_time(cert, which):
    value = getattr(cert, which + "_utc", None) or getattr(cert, which)
    return value.strftime("%Y%m%d%H%M%SZ")


def write_private(path, data):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(data)


def key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


# ---- signing ----

def hash_for(oid, what="hashAlgo"):
    cls = HASHES.get(oid)
    if cls is None:
        raise bad_request("Unsupported %s %s" % (what, oid))
    return cls


def check_digest(digest, algorithm):
    if len(digest) != algorithm.digest_size:
        raise bad_request("Hash length %d does not match %s (%d bytes)"
                          % (len(digest), algorithm.name, algorithm.digest_size))


def fit_raw_ecdsa_input(digest, order_bits):
    """Raw ECDSA uses the leftmost order_bits of its input; find a prehashed size giving the same integer."""
    if len(digest) * 8 > order_bits:
        if order_bits % 8:
            raise bad_request("Raw ECDSA input longer than the curve order is not supported here")
        digest = digest[:order_bits // 8]
    for cls in (hashes.SHA1, hashes.SHA224, hashes.SHA256, hashes.SHA384, hashes.SHA512):
        alg = cls()
        if alg.digest_size >= len(digest) and alg.digest_size * 8 <= order_bits:
            return digest.rjust(alg.digest_size, b"\0"), alg
    raise bad_request("Raw ECDSA input of %d bytes is not supported for this curve" % len(digest))


def sign_digest(cred, key, sign_algo, hash_algo, params_b64, digest, ecdsa_format):
    if not sign_algo:
        raise bad_request("Missing (or invalid type) string parameter signAlgo")
    if isinstance(key, rsa.RSAPrivateKey):
        if sign_algo == OID_RSA_ENCRYPTION:
            if not hash_algo:
                raise bad_request("Missing hashAlgo for signAlgo %s" % sign_algo)
            alg = hash_for(hash_algo)()
            check_digest(digest, alg)
            return key.sign(digest, padding.PKCS1v15(), asym_utils.Prehashed(alg))
        if sign_algo in RSA_PKCS1_WITH_HASH:
            implied = RSA_PKCS1_WITH_HASH[sign_algo]
            if hash_algo and hash_algo != implied:
                raise bad_request("hashAlgo %s does not match signAlgo %s" % (hash_algo, sign_algo))
            alg = hash_for(implied)()
            check_digest(digest, alg)
            return key.sign(digest, padding.PKCS1v15(), asym_utils.Prehashed(alg))
        if sign_algo == OID_RSA_PSS:
            if not params_b64:
                raise bad_request("Missing signAlgoParams for RSASSA-PSS")
            try:
                h_oid, mgf_oid, salt = parse_pss_params(decode_b64(params_b64, "signAlgoParams"))
            except ValueError as e:
                raise bad_request("Invalid signAlgoParams: %s" % e)
            if hash_algo and hash_algo != h_oid:
                raise bad_request("hashAlgo %s does not match the hash of signAlgoParams %s"
                                  % (hash_algo, h_oid))
            alg = hash_for(h_oid, "PSS hash")()
            mgf_alg = hash_for(mgf_oid, "MGF1 hash")()
            check_digest(digest, alg)
            try:
                return key.sign(digest, padding.PSS(mgf=padding.MGF1(mgf_alg), salt_length=salt),
                                asym_utils.Prehashed(alg))
            except ValueError as e:
                raise bad_request("RSASSA-PSS signing failed: %s" % e)
        raise bad_request("Unsupported signAlgo %s for RSA credential %s" % (sign_algo, cred["id"]))

    if sign_algo == OID_EC_PUBLIC_KEY:
        if hash_algo:
            alg = hash_for(hash_algo)()
            check_digest(digest, alg)
        else:
            digest, alg = fit_raw_ecdsa_input(digest, key.curve.key_size)
    elif sign_algo in ECDSA_WITH_HASH:
        implied = ECDSA_WITH_HASH[sign_algo]
        if hash_algo and hash_algo != implied:
            raise bad_request("hashAlgo %s does not match signAlgo %s" % (hash_algo, sign_algo))
        alg = hash_for(implied)()
        check_digest(digest, alg)
    else:
        raise bad_request("Unsupported signAlgo %s for EC credential %s" % (sign_algo, cred["id"]))
    der = key.sign(digest, ec.ECDSA(asym_utils.Prehashed(alg)))
    if ecdsa_format == "raw":
        r, s = asym_utils.decode_dss_signature(der)
        n = (key.curve.key_size + 7) // 8
        return r.to_bytes(n, "big") + s.to_bytes(n, "big")
    return der


# ---- masking for the request log ----

SECRET_MEMBERS = {"pin", "otp", "password", "client_secret"}
TOKEN_MEMBERS = {"access_token", "refresh_token", "code", "code_verifier", "id_token"}
REDACTED = "<redacted>"


class FakePlatform:
    """All state of the fake; every public method takes the lock."""

    def __init__(self, args, config):
        self.args = args
        self.state_dir = args.state_dir
        self.lock = threading.RLock()
        self.log_lock = threading.Lock()
        self.log_file = open(os.path.join(self.state_dir, "fake.log"), "a", buffering=1)
        self.base_url = None
        self.jwt_secret = secrets.token_bytes(32)
        self.config = config
        self.issuing_key, self.issuing_cert = make_ca("Fake Signing Issuing CA", "Fake Signing Platform")
        with open(os.path.join(self.state_dir, "issuing-ca.pem"), "w") as f:
            f.write(pem(self.issuing_cert))
        self.key_cache = {}  # credential id -> (key type, key, cert) of the initial set
        self.initial_credentials = config.get("credentials")
        if self.initial_credentials is None:
            self.initial_credentials = copy.deepcopy(DEFAULT_CREDENTIALS)
            if args.with_brainpool:
                self.initial_credentials.append(copy.deepcopy(BRAINPOOL_CREDENTIAL))
        self.reset()
        # Keys of the initial set survive a reset.
        for cid, c in self.credentials.items():
            self.key_cache[cid] = (c["key_type"], c["key"], c["cert"])

    # -- logging --

    def log(self, text):
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S.%f")[:-3]
        with self.log_lock:
            try:
                self.log_file.write("%s %s\n" % (stamp, text))
            except ValueError:
                pass

    # -- state --

    def reset(self):
        with self.lock:
            cfg = self.config
            self.options = dict(DEFAULT_OPTIONS)
            self.options.update(cfg.get("options", {}))
            self.users = {}
            for u in cfg.get("users", DEFAULT_USERS):
                self.users[u["name"]] = {"name": u["name"], "id": u.get("id") or "u-" + u["name"]}
            self.default_user = cfg.get("default_user") or next(iter(self.users), None)
            self.api_keys = list(cfg.get("api_keys", DEFAULT_API_KEYS))
            self.environments = [dict(e) for e in cfg.get("environments", DEFAULT_ENVIRONMENTS)]
            self.clients = {}
            for e in self.environments:
                c = self.clients.setdefault(e["client_id"], {"redirect_uris": []})
                c["redirect_uris"].append(e["redirect_uri"])
                c["redirect_uris"].extend(e.get("redirect_uris", []))
            settings = cfg.get("settings", {})
            self.platform_settings = [setting_item(i) for i in settings.get("platform", [])]
            self.account_settings = {a: [setting_item(i) for i in items]
                                     for a, items in settings.get("accounts", {}).items()}
            self.credentials = {}
            for definition in self.initial_credentials:
                self._upsert_credential(definition, from_cache=True)
            self.tokens = {}      # token text -> record
            self.token_seq = 0
            self.codes = {}       # authorisation code -> record
            self.sads = {}        # SAD text -> record
            self.sad_labels = {}  # every SAD ever issued -> sequence number
            self.sad_seq = 0
            self.injections = []
            self.injection_seq = 0
            self.requests = []
            self.request_seq = 0
            self.counts = {}

    def _user(self, name):
        u = self.users.get(name)
        if u is None:
            u = {"name": name, "id": "u-" + name}
            self.users[name] = u
        return u

    def _upsert_credential(self, definition, from_cache=False):
        definition = {norm_key(k): v for k, v in definition.items()}
        cid = definition.get("id") or definition.get("credentialid")
        if not isinstance(cid, str) or not cid:
            raise bad_request("credential needs an id")
        old = self.credentials.get(cid)
        c = dict(old) if old else {
            "id": cid, "owner": self.default_user, "key_type": "rsa2048", "auth_mode": "implicit",
            "multisign": 1, "scal": "1", "pin": None, "pin_format": "N", "otp": None,
            "ecdsa_format": None, "sad_expires_in": 300, "account_id": None, "description": "",
            "certificate_type": "AES", "otp_sent_at": None,
        }
        fields = {"owner": "owner", "keytype": "key_type", "authmode": "auth_mode",
                  "multisign": "multisign", "scal": "scal", "pin": "pin", "pinformat": "pin_format",
                  "otp": "otp", "ecdsaformat": "ecdsa_format", "sadexpiresin": "sad_expires_in",
                  "accountid": "account_id", "description": "description",
                  "certificatetype": "certificate_type"}
        for k, v in definition.items():
            if k in ("id", "credentialid"):
                continue
            if k not in fields:
                raise bad_request("unknown credential member %r" % k)
            c[fields[k]] = v
        c["key_type"] = canonical_key_type(c["key_type"])
        if c["auth_mode"] not in ("implicit", "explicit", "oauth2code"):
            raise bad_request("auth_mode must be implicit, explicit or oauth2code")
        c["scal"] = str(c["scal"])
        if c["scal"] not in ("1", "2"):
            raise bad_request("scal must be \"1\" or \"2\"")
        if not isinstance(c["multisign"], int) or isinstance(c["multisign"], bool):
            raise bad_request("multisign must be an integer")
        if c["pin"] is not None and not isinstance(c["pin"], str):
            raise bad_request("pin must be a text or null")
        if c["otp"] is not None:
            otp = {norm_key(k): v for k, v in c["otp"].items()} if isinstance(c["otp"], dict) else None
            if not otp or otp.get("type") not in ("online", "offline") or not isinstance(otp.get("value"), str):
                raise bad_request("otp must be null or {\"type\": \"online\"|\"offline\", \"value\": text}")
            c["otp"] = {"type": otp["type"], "value": otp["value"],
                        "provider": otp.get("provider", "fake-otp")}
        if c["ecdsa_format"] not in (None, "der", "raw"):
            raise bad_request("ecdsa_format must be der or raw")
        c["owner"] = self._user(c["owner"])["name"]
        if not c["account_id"]:
            c["account_id"] = "acc-" + c["owner"]
        cached = self.key_cache.get(cid) if from_cache else None
        if cached and cached[0] == c["key_type"]:
            c["key"], c["cert"] = cached[1], cached[2]
        elif not old or old["key_type"] != c["key_type"] or old["owner"] != c["owner"]:
            c["key"] = generate_key(c["key_type"])
            c["cert"] = issue_cert(
                x509_name("%s %s" % (c["owner"], cid)), c["key"].public_key(),
                self.issuing_key, self.issuing_cert,
                key_usage(digital_signature=True, content_commitment=True))
        self.credentials[cid] = c
        return c

    def upsert_credential(self, definition):
        with self.lock:
            return self.credential_view(self._upsert_credential(definition))

    def remove_credential(self, cid):
        with self.lock:
            if self.credentials.pop(cid, None) is None:
                raise ApiError(404, "not_found", "no credential %s" % cid)

    def credential_view(self, c):
        key = c["key"]
        return {
            "id": c["id"], "owner": c["owner"], "user_id": self.users[c["owner"]]["id"],
            "key_type": c["key_type"], "auth_mode": c["auth_mode"], "multisign": c["multisign"],
            "scal": c["scal"], "pin": c["pin"], "otp": c["otp"],
            "ecdsa_format": c["ecdsa_format"] or self.options["ecdsa_format"],
            "sad_expires_in": c["sad_expires_in"], "account_id": c["account_id"],
            "description": c["description"], "certificate_type": c["certificate_type"],
            "certificate_pem": pem(c["cert"]), "certificate_der_b64": der_b64(c["cert"]),
            "issuer_pem": pem(self.issuing_cert), "issuer_der_b64": der_b64(self.issuing_cert),
            "public_key_pem": key.public_key().public_bytes(
                serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii"),
        }

    # -- tokens --

    def _jwt(self, payload):
        header = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
        body = b64url(json.dumps(payload, separators=(",", ":")).encode())
        mac = hmac.new(self.jwt_secret, ("%s.%s" % (header, body)).encode(), hashlib.sha256).digest()
        return "%s.%s.%s" % (header, body, b64url(mac))

    def _issue_tokens(self, user, client_id, scope, credential=None, with_refresh=True):
        now = int(now_s())
        opts = self.options
        lifetime = int(opts["access_token_lifetime"])
        self.token_seq += 1
        seq = self.token_seq
        claims = {"iss": (self.base_url or "") + "oauth", "sub": user["id"], "user_name": user["name"],
                  "aud": client_id, "scope": scope, "iat": now, "exp": now + lifetime, "jti": "at-%d" % seq}
        if credential:
            claims["credentialID"] = credential["credential_id"]
        access = self._jwt(claims)
        self.tokens[access] = {"kind": "access", "seq": seq, "user": user["name"], "client_id": client_id,
                               "scope": scope, "exp": now + lifetime, "revoked": False,
                               "credential": credential}
        reply = {"access_token": access, "token_type": "Bearer"}
        form = opts["expires_in_form"]
        if form == "number":
            reply["expires_in"] = lifetime
        elif form == "string":
            reply["expires_in"] = str(lifetime)
        elif form == "float":
            reply["expires_in"] = lifetime - 0.1
        refresh = None
        if with_refresh:
            self.token_seq += 1
            rseq = self.token_seq
            rlife = int(opts["refresh_token_lifetime"])
            fmt = opts["refresh_token_format"]
            if fmt == "opaque":
                refresh = "rt-" + secrets.token_urlsafe(32)
            else:
                rclaims = {"sub": user["id"], "typ": "refresh", "jti": "rt-%d" % rseq,
                           "nonce": secrets.token_urlsafe(8)}
                if fmt == "jwt":
                    rclaims["exp"] = now + rlife
                refresh = self._jwt(rclaims)
            self.tokens[refresh] = {"kind": "refresh", "seq": rseq, "user": user["name"],
                                    "client_id": client_id, "scope": scope, "exp": now + rlife,
                                    "revoked": False, "credential": None}
            reply["refresh_token"] = refresh
        reply["scope"] = scope
        if credential:
            self._register_sad(access, {"credential_id": credential["credential_id"],
                                        "principal": "user:" + user["name"],
                                        "remaining": credential["num_signatures"],
                                        "hashes": set(credential["hashes"]),
                                        "exp": now + lifetime, "token": access})
        return reply

    def issue_for_user(self, name, client_id=None, scope=None):
        with self.lock:
            user = self.users.get(name)
            if user is None:
                raise ApiError(404, "not_found", "no user %s" % name)
            env = self.environments[0] if self.environments else {"client_id": "fake", "scope": ""}
            for e in self.environments:
                if e["client_id"] == client_id:
                    env = e
            client_id = client_id or env["client_id"]
            scope = scope if scope is not None else env.get("scope", "")
            reply = self._issue_tokens(user, client_id, scope)
            reply["expiry_time"] = self.tokens[reply["access_token"]]["exp"]
            return reply

    def expire_access_tokens(self, name):
        with self.lock:
            n = 0
            for t in self.tokens.values():
                if t["kind"] == "access" and t["user"] == name and t["exp"] > now_s() - 1:
                    t["exp"] = int(now_s()) - 1
                    n += 1
            return n

    def revoke_refresh_tokens(self, name=None, token=None):
        with self.lock:
            n = 0
            for text, t in self.tokens.items():
                if t["kind"] != "refresh" or t["revoked"]:
                    continue
                if (token is not None and text == token) or (token is None and t["user"] == name):
                    t["revoked"] = True
                    n += 1
            return n

    def token_label(self, text):
        t = self.tokens.get(text)
        return "<%s:%d>" % (t["kind"], t["seq"]) if t else REDACTED

    # -- SADs --

    def _register_sad(self, sad, record):
        self.sad_seq += 1
        record["seq"] = self.sad_seq
        self.sads[sad] = record
        self.sad_labels[sad] = self.sad_seq

    def _new_sad(self, record):
        sad = "sad-" + secrets.token_urlsafe(24)
        self._register_sad(sad, record)
        return sad

    def _live_sad(self, sad, cred, principal):
        rec = self.sads.get(sad) if isinstance(sad, str) else None
        if rec is None or rec["credential_id"] != cred["id"]:
            raise bad_request("Invalid SAD")
        if rec["principal"] != principal.key:
            raise bad_request("The SAD was issued to another client")
        if rec.get("token"):
            t = self.tokens.get(rec["token"])
            if t is None or t["revoked"]:
                raise bad_request("Invalid SAD")
            rec["exp"] = t["exp"]
        if rec["exp"] <= now_s():
            raise bad_request("SAD expired")
        return rec

    def sad_label(self, text):
        n = self.sad_labels.get(text) if isinstance(text, str) else None
        return "<sad:%d>" % n if n else "<sad:unknown>"

    # -- injections --

    def add_injection(self, definition):
        with self.lock:
            definition = lower_keys(definition)
            route = definition.get("route")
            if not isinstance(route, str) or not route:
                raise bad_request("injection needs a route")
            times = definition.get("times")
            if times is not None and (not isinstance(times, int) or times < 1):
                raise bad_request("times must be a positive integer or absent (always)")
            latency = definition.get("latency_ms", 0)
            if not isinstance(latency, (int, float)) or latency < 0 or latency > MAX_LATENCY_MS:
                raise bad_request("latency_ms must be between 0 and %d" % MAX_LATENCY_MS)
            status = definition.get("status")
            if status is not None and (not isinstance(status, int) or not 100 <= status <= 599):
                raise bad_request("status must be an HTTP status code")
            self.injection_seq += 1
            rule = {"id": self.injection_seq, "route": "/" + route.lstrip("/"),
                    "method": (definition.get("method") or "").upper() or None, "status": status,
                    "body": definition.get("body"), "headers": definition.get("headers") or {},
                    "latency_ms": latency, "drop": bool(definition.get("drop")), "times": times, "hits": 0}
            self.injections.append(rule)
            return dict(rule)

    def take_injection(self, method, path):
        with self.lock:
            for rule in self.injections:
                r = rule["route"]
                if path != r and not path.endswith(r):
                    continue
                if rule["method"] and rule["method"] != method:
                    continue
                rule["hits"] += 1
                if rule["times"] is not None:
                    rule["times"] -= 1
                    if rule["times"] == 0:
                        self.injections.remove(rule)
                return dict(rule)
            return None

    # -- request log --

    def mask(self, obj):
        if isinstance(obj, dict):
            out = {}
            for k, v in obj.items():
                lk = str(k).lower()
                if lk in SECRET_MEMBERS:
                    out[k] = "***"
                elif lk in TOKEN_MEMBERS:
                    out[k] = self.token_label(v) if isinstance(v, str) and v else v
                elif lk == "sad":
                    out[k] = self.sad_label(v)
                else:
                    out[k] = self.mask(v)
            return out
        if isinstance(obj, list):
            return [self.mask(v) for v in obj]
        return obj

    def mask_headers(self, headers):
        out = {}
        for name, value in headers.items():
            ln = name.lower()
            if ln == "authorization":
                scheme, _, tok = value.partition(" ")
                if scheme.lower() == "bearer":
                    out[name] = "Bearer " + self.token_label(tok.strip())
                else:
                    out[name] = REDACTED
            elif ln in ("x-api-key", "cookie"):
                out[name] = REDACTED
            else:
                out[name] = value
        return out

    def record(self, entry):
        with self.lock:
            self.request_seq += 1
            entry["seq"] = self.request_seq
            self.requests.append(entry)
            if len(self.requests) > MAX_LOG_ENTRIES:
                del self.requests[: len(self.requests) - MAX_LOG_ENTRIES]
            self.counts[entry["path"]] = self.counts.get(entry["path"], 0) + 1

    # -- authentication of platform calls --

    def authenticate(self, req):
        auth = req.header("Authorization")
        if auth is not None:
            scheme, _, tok = auth.strip().partition(" ")
            tok = tok.strip()
            if scheme.lower() != "bearer" or not tok:
                raise self._unauthorized("The Authorization header is not a bearer token")
            t = self.tokens.get(tok)
            if t is None or t["kind"] != "access":
                raise self._unauthorized("The access token is unknown")
            if t["revoked"]:
                raise self._unauthorized("The access token is revoked")
            if t["exp"] <= now_s():
                raise self._unauthorized("The access token is expired")
            if t["credential"] is not None:
                raise self._unauthorized("The access token is only valid as signature activation data")
            return Principal("bearer", t["user"], t["seq"])
        key = req.header("X-API-Key")
        if key is not None:
            if any(hmac.compare_digest(key.encode(), k.encode()) for k in self.api_keys):
                return Principal("api_key")
            raise ApiError(401, "invalid_client", "The API key is invalid")
        if req.peer_subject:
            return Principal("client_cert", subject=req.peer_subject)
        raise self._unauthorized("Missing access token")

    @staticmethod
    def _unauthorized(description):
        return ApiError(401, "invalid_token", description,
                        {"WWW-Authenticate": 'Bearer error="invalid_token"'})

    def visible_credential(self, principal, body):
        cid = req_str(body, "credentialID")
        c = self.credentials.get(cid)
        if c is None or (principal.user is not None and c["owner"] != principal.user):
            raise bad_request("Invalid parameter credentialID")
        return c

    # -- platform routes --

    def route_platform(self, req):
        path = req.path[len(PLATFORM_PREFIX):]
        routes = {
            ("POST", "csc/v1/credentials/list"): self.credentials_list,
            ("POST", "api/v2/credential/details"): self.credential_details,
            ("POST", "csc/v1/credentials/authorize"): self.credentials_authorize,
            ("POST", "csc/v1/credentials/extendTransaction"): self.extend_transaction,
            ("POST", "csc/v1/credentials/sendOTP"): self.send_otp,
            ("POST", "csc/v1/signatures/signHash"): self.sign_hash,
            ("GET", "ui-api/v1/platform-config"): self.platform_config,
        }
        handler = routes.get((req.method, path))
        if handler is None:
            if any(p == path for (_, p) in routes):
                raise ApiError(405, "invalid_request", "Method %s not allowed" % req.method)
            raise ApiError(404, "not_found", "No such route")
        with self.lock:
            req.principal = self.authenticate(req)
            body = req.json_body() if req.method == "POST" else {}
            return handler(req, body)

    def credentials_list(self, req, body):
        p = req.principal
        user_filter = req_str(body, "userID", required=False) or ""
        ids = []
        for c in self.credentials.values():
            if p.user is not None:
                if c["owner"] != p.user:
                    continue
            elif user_filter and user_filter not in (c["owner"], self.users[c["owner"]]["id"]):
                continue
            ids.append(c["id"])
        return 200, {"credentialIDs": ids}

    def credential_details(self, req, body):
        c = self.visible_credential(req.principal, body)
        which = req_str(body, "certificates", required=False) or "single"
        if which not in ("none", "single", "chain"):
            raise bad_request("Invalid parameter certificates")
        auth_info = member(body, "authInfo") is True
        cert_info = member(body, "certInfo") is True
        key = c["key"]
        cert = c["cert"]
        if isinstance(key, rsa.RSAPrivateKey):
            key_info = {"status": "enabled", "algo": list(RSA_KEY_ALGOS), "len": key.key_size}
        else:
            key_info = {"status": "enabled", "algo": list(EC_KEY_ALGOS), "len": key.curve.key_size}
        certs = {"none": [], "single": [der_b64(cert)],
                 "chain": [der_b64(cert), der_b64(self.issuing_cert)]}[which]
        cert_rec = {"status": "valid", "certificates": certs}
        if cert_info:
            cert_rec.update({
                "issuerDN": cert.issuer.rfc4514_string(),
                "serialNumber": format(cert.serial_number, "x"),
                "subjectDN": cert.subject.rfc4514_string(),
                "validFrom": cert_time(cert, "not_valid_before"),
                "validTo": cert_time(cert, "not_valid_after"),
            })
        out = {"id": c["id"], "accountId": c["account_id"], "description": c["description"]}
        if auth_info:
            out["authMode"] = c["auth_mode"]
        out.update({"multisign": c["multisign"], "key": key_info, "cert": cert_rec, "SCAL": c["scal"]})
        if auth_info and c["auth_mode"] == "explicit":
            if c["pin"] is not None:
                out["PIN"] = {"presence": "true", "format": c["pin_format"], "label": "PIN"}
            if c["otp"] is not None:
                out["OTP"] = {"presence": "true", "type": c["otp"]["type"],
                              "provider": c["otp"]["provider"], "format": "N", "label": "OTP",
                              "description": "One-time password", "ID": "otp-" + c["id"]}
        out["certificateType"] = c["certificate_type"]
        out["sadExpiresIn"] = c["sad_expires_in"]
        return 200, out

    def credentials_authorize(self, req, body):
        p = req.principal
        c = self.visible_credential(p, body)
        if c["auth_mode"] == "oauth2code":
            raise bad_request("The credential is authorised by OAuth2 sign-in")
        num = req_int(body, "numSignatures")
        if num < 1:
            raise bad_request("numSignatures must be at least 1")
        if num > max(c["multisign"], 1):
            raise bad_request("numSignatures %d exceeds multisign %d" % (num, c["multisign"]))
        hash_list = req_str_list(body, "hash", required=False)
        for h in hash_list:
            decode_b64(h, "hash")
        if c["scal"] == "2":
            if not hash_list:
                raise bad_request("Missing (or invalid type) array parameter hash")
            if len(hash_list) != num:
                raise bad_request("numSignatures must equal the number of hashes for SCAL 2")
        if c["auth_mode"] == "explicit":
            if c["pin"] is not None:
                pin = req_str(body, "PIN", required=False)
                if not pin:
                    raise bad_request("Missing (or invalid type) string parameter PIN")
                if not hmac.compare_digest(pin.encode(), c["pin"].encode()):
                    raise bad_request("The PIN is invalid")
            if c["otp"] is not None:
                otp = req_str(body, "OTP", required=False)
                if not otp:
                    raise bad_request("Missing (or invalid type) string parameter OTP")
                sent = c["otp_sent_at"]
                if c["otp"]["type"] == "online" and (
                        sent is None or now_s() - sent > self.options["otp_lifetime"]):
                    raise ApiError(400, "invalid_otp", "The OTP is invalid")
                if not hmac.compare_digest(otp.encode(), c["otp"]["value"].encode()):
                    raise ApiError(400, "invalid_otp", "The OTP is invalid")
                c["otp_sent_at"] = None
        sad = self._new_sad({"credential_id": c["id"], "principal": p.key, "remaining": num,
                             "hashes": set(hash_list), "exp": now_s() + c["sad_expires_in"]})
        return 200, {"SAD": sad, "expiresIn": c["sad_expires_in"]}

    def extend_transaction(self, req, body):
        p = req.principal
        c = self.visible_credential(p, body)
        rec = self._live_sad(req_str(body, "SAD"), c, p)
        if c["scal"] == "2":
            raise bad_request("extendTransaction is not allowed for SCAL 2 credentials")
        if rec["remaining"] < 1:
            raise bad_request("The SAD has no signatures left")
        for h in req_str_list(body, "hash", required=False):
            decode_b64(h, "hash")
        old = req_str(body, "SAD")
        del self.sads[old]
        sad = self._new_sad({"credential_id": c["id"], "principal": p.key,
                             "remaining": rec["remaining"], "hashes": set(),
                             "exp": now_s() + c["sad_expires_in"]})
        return 200, {"SAD": sad, "expiresIn": c["sad_expires_in"]}

    def send_otp(self, req, body):
        c = self.visible_credential(req.principal, body)
        if c["auth_mode"] != "explicit" or c["otp"] is None or c["otp"]["type"] != "online":
            raise bad_request("The credential has no online OTP")
        c["otp_sent_at"] = now_s()
        self.log("OTP for %s sent" % c["id"])
        return 204, None

    def sign_hash(self, req, body):
        p = req.principal
        c = self.visible_credential(p, body)
        sad = req_str(body, "SAD")
        hash_list = req_str_list(body, "hash")
        sign_algo = req_str(body, "signAlgo", required=False)
        hash_algo = req_str(body, "hashAlgo", required=False)
        params = req_str(body, "signAlgoParams", required=False)
        rec = self._live_sad(sad, c, p)
        if rec["remaining"] < 1:
            raise bad_request("The SAD has no signatures left")
        if len(hash_list) > rec["remaining"]:
            raise bad_request("The SAD covers %d more signature(s), %d requested"
                              % (rec["remaining"], len(hash_list)))
        if c["scal"] == "2" and any(h not in rec["hashes"] for h in hash_list):
            raise bad_request("Hash is not covered by the SAD")
        fmt = c["ecdsa_format"] or self.options["ecdsa_format"]
        sigs = []
        for h in hash_list:
            digest = decode_b64(h, "hash")
            sig = sign_digest(c, c["key"], sign_algo, hash_algo, params, digest, fmt)
            sigs.append(base64.b64encode(sig).decode("ascii"))
        rec["remaining"] -= len(hash_list)
        return 200, {"signatures": sigs}

    def platform_config(self, req, body):
        key = req.query1("key")
        account = req.query1("account_id")
        platform = req.query1("platform_level")
        if account:
            items = self.account_settings.get(account, [])
        elif platform == "true":
            items = self.platform_settings
        else:
            raise bad_request("account_id or platform_level=true is required")
        if key is not None:
            items = [i for i in items if i["key"] == key]
        return 200, {"items": [{"key": i["key"], "value": i["value"]} for i in items]}

    # -- identity provider --

    def _redirect_allowed(self, client, uri):
        try:
            u = urllib.parse.urlsplit(uri)
        except ValueError:
            return False
        for reg in client["redirect_uris"]:
            if uri == reg:
                return True
            r = urllib.parse.urlsplit(reg)
            # Native clients pick their loopback port at run time (RFC 8252).
            if (r.hostname in ("127.0.0.1", "::1") and u.scheme == r.scheme and u.hostname == r.hostname
                    and u.path == r.path and u.query == r.query):
                return True
        return False

    def oauth_authorize(self, req):
        q = {}
        for k, vs in req.query.items():
            if len(vs) != 1:
                raise bad_request("Repeated parameter %s" % k)
            q[k] = vs[0]
        with self.lock:
            client_id = q.get("client_id", "")
            client = self.clients.get(client_id)
            if client is None:
                raise ApiError(400, "invalid_client", "Unknown client_id")
            redirect_uri = q.get("redirect_uri", "")
            if not self._redirect_allowed(client, redirect_uri):
                raise bad_request("redirect_uri is not registered for this client")
            state = q.get("state")

            def fail(error, description):
                params = {"error": error, "error_description": description}
                if state is not None:
                    params["state"] = state
                return redirect(redirect_uri, params)

            if q.get("response_type") != "code":
                return fail("unsupported_response_type", "response_type must be code")
            challenge = q.get("code_challenge", "")
            if q.get("code_challenge_method") != "S256":
                return fail("invalid_request", "code_challenge_method must be S256")
            if not 43 <= len(challenge) <= 128 or not all(ch.isalnum() or ch in "-._~" for ch in challenge):
                return fail("invalid_request", "code_challenge is missing or malformed")
            hint = q.get("login_hint")
            user = self.users.get(hint) if hint else self.users.get(self.default_user)
            if user is None:
                return fail("access_denied", "Unknown user")
            scope = q.get("scope", "")
            credential = None
            if "credentialID" in q:
                c = self.credentials.get(q["credentialID"])
                if c is None or c["owner"] != user["name"]:
                    return fail("access_denied", "Unknown credential")
                if c["auth_mode"] != "oauth2code":
                    return fail("invalid_request", "The credential is not authorised by sign-in")
                try:
                    num = int(q.get("numSignatures", ""))
                except ValueError:
                    return fail("invalid_request", "numSignatures is missing or not a number")
                if num < 1 or num > max(c["multisign"], 1):
                    return fail("invalid_request", "numSignatures %d is out of range" % num)
                hash_list = [h for h in q.get("hash", "").split(",") if h]
                try:
                    for h in hash_list:
                        decode_b64(h, "hash")
                except ApiError as e:
                    return fail("invalid_request", e.description)
                if c["scal"] == "2" and len(hash_list) != num:
                    return fail("invalid_request", "hash must list numSignatures hashes for SCAL 2")
                credential = {"credential_id": c["id"], "num_signatures": num, "hashes": hash_list,
                              "description": q.get("description", "")}
            code = "code-" + secrets.token_urlsafe(24)
            self.codes[code] = {"client_id": client_id, "redirect_uri": redirect_uri,
                                "challenge": challenge, "user": user["name"], "scope": scope,
                                "credential": credential, "used": False,
                                "exp": now_s() + self.options["code_lifetime"]}
            params = {"code": code}
            if state is not None:
                params["state"] = state
            return redirect(redirect_uri, params)

    def oauth_token(self, req):
        if req.method != "POST":
            raise ApiError(405, "invalid_request", "Use POST")
        ctype = (req.header("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/x-www-form-urlencoded":
            raise bad_request("Content-Type must be application/x-www-form-urlencoded")
        form = req.form_body()
        with self.lock:
            grant = form.get("grant_type")
            client_id = form.get("client_id")
            if not client_id:
                raise bad_request("Missing client_id")
            if client_id not in self.clients:
                raise ApiError(401, "invalid_client", "Unknown client_id")
            if grant == "authorization_code":
                return self._grant_code(form, client_id)
            if grant == "refresh_token":
                return self._grant_refresh(form, client_id)
            raise bad_request("grant_type %r is not supported" % grant, "unsupported_grant_type")

    def _grant_code(self, form, client_id):
        for name in ("code", "redirect_uri", "code_verifier"):
            if not form.get(name):
                raise bad_request("Missing %s" % name)
        c = self.codes.get(form["code"])
        if c is None:
            raise bad_request("The authorization code is unknown", "invalid_grant")
        if c["used"]:
            raise bad_request("The authorization code was already used", "invalid_grant")
        c["used"] = True
        if c["exp"] <= now_s():
            raise bad_request("The authorization code is expired", "invalid_grant")
        if c["client_id"] != client_id:
            raise bad_request("The authorization code was issued to another client", "invalid_grant")
        if c["redirect_uri"] != form["redirect_uri"]:
            raise bad_request("redirect_uri does not match the authorization request", "invalid_grant")
        verifier = form["code_verifier"]
        if not 43 <= len(verifier) <= 128 or not all(ch.isalnum() or ch in "-._~" for ch in verifier):
            raise bad_request("code_verifier is malformed", "invalid_grant")
        if b64url(hashlib.sha256(verifier.encode("ascii")).digest()) != c["challenge"]:
            raise bad_request("PKCE verification failed", "invalid_grant")
        user = self.users[c["user"]]
        reply = self._issue_tokens(user, client_id, c["scope"], credential=c["credential"],
                                   with_refresh=c["credential"] is None)
        return 200, reply

    def _grant_refresh(self, form, client_id):
        rt = form.get("refresh_token")
        if not rt:
            raise bad_request("Missing refresh_token")
        t = self.tokens.get(rt)
        if t is None or t["kind"] != "refresh":
            raise bad_request("The refresh token is unknown", "invalid_grant")
        if t["revoked"]:
            raise bad_request("The refresh token is revoked", "invalid_grant")
        if t["exp"] <= now_s():
            raise bad_request("The refresh token is expired", "invalid_grant")
        if t["client_id"] != client_id:
            raise bad_request("The refresh token was issued to another client", "invalid_grant")
        user = self.users[t["user"]]
        rotate = not self.options["omit_refresh_token"]
        reply = self._issue_tokens(user, client_id, t["scope"], with_refresh=rotate)
        if rotate:
            t["revoked"] = True
        return 200, reply

    # -- control API --

    def env_config(self):
        envs = {}
        for e in self.environments:
            envs[e["key"]] = {"display_name": e.get("display_name", e["key"]),
                              "api_host": self.base_url, "auth_url": self.base_url + "oauth/authorize",
                              "token_url": self.base_url + "oauth/token", "client_id": e["client_id"],
                              "redirect_uri": e["redirect_uri"], "scope": e.get("scope", "")}
        return {"environments": envs}

    def set_options(self, body):
        with self.lock:
            for k, v in body.items():
                if k not in DEFAULT_OPTIONS:
                    raise bad_request("unknown option %r (known: %s)" % (k, ", ".join(DEFAULT_OPTIONS)))
            choices = {"refresh_token_format": ("opaque", "jwt", "jwt-noexp"),
                       "expires_in_form": ("number", "string", "float", "absent"),
                       "ecdsa_format": ("der", "raw")}
            for k, allowed in choices.items():
                if k in body and body[k] not in allowed:
                    raise bad_request("%s must be one of %s" % (k, ", ".join(allowed)))
            self.options.update(body)
            return dict(self.options)

    def set_settings(self, body):
        with self.lock:
            body = lower_keys(body)
            account = body.get("account_id")
            if "items" in body:
                items = body["items"]
                if not isinstance(items, list) or not all(isinstance(i, dict) and "key" in i for i in items):
                    raise bad_request("items must be a list of {\"key\", \"value\"}")
                items = [setting_item(i) for i in items]
            else:
                key = body.get("key", NUM_SIGNATURES_KEY)
                current = self.account_settings.get(account, []) if account else self.platform_settings
                items = [i for i in current if i["key"] != key]
                if body.get("value") is not None:
                    items.append({"key": key, "value": str(body["value"])})
            if account:
                self.account_settings[account] = items
            else:
                self.platform_settings = items
            return self.settings_view()

    def settings_view(self):
        return {"platform": self.platform_settings, "accounts": self.account_settings}

    def control(self, req):
        path = req.path[len("/_fake/"):].rstrip("/")
        m = req.method
        body = req.json_body() if m in ("POST", "PUT") and req.body else {}
        if not isinstance(body, dict):
            raise bad_request("control bodies are JSON objects")
        if path == "health" and m == "GET":
            return 200, {"ok": True}
        if path == "reset" and m == "POST":
            self.reset()
            return 200, {"ok": True}
        if path == "requests":
            if m == "DELETE":
                with self.lock:
                    self.requests = []
                    self.counts = {}
                return 200, {"ok": True}
            with self.lock:
                entries = list(self.requests)
            route = req.query1("route")
            since = int(req.query1("since") or 0)
            if route:
                r = "/" + route.lstrip("/")
                entries = [e for e in entries if e["path"] == r or e["path"].endswith(r)]
            return 200, {"requests": [e for e in entries if e["seq"] > since]}
        if path == "counts" and m == "GET":
            with self.lock:
                return 200, {"counts": dict(self.counts)}
        if path == "inject":
            if m == "POST":
                return 200, self.add_injection(body)
            if m == "DELETE":
                with self.lock:
                    self.injections = []
                return 200, {"ok": True}
            with self.lock:
                return 200, {"injections": [dict(r) for r in self.injections]}
        if path == "tokens/issue" and m == "POST":
            return 200, self.issue_for_user(body.get("user") or self.default_user,
                                            body.get("client_id"), body.get("scope"))
        if path == "tokens/expire" and m == "POST":
            return 200, {"expired": self.expire_access_tokens(body.get("user") or self.default_user)}
        if path == "tokens/revoke-refresh" and m == "POST":
            return 200, {"revoked": self.revoke_refresh_tokens(body.get("user"), body.get("refresh_token"))}
        if path == "options":
            if m == "POST":
                return 200, self.set_options(body)
            with self.lock:
                return 200, dict(self.options)
        if path == "credentials":
            if m == "POST":
                return 200, self.upsert_credential(body)
            with self.lock:
                return 200, {"credentials": [self.credential_view(c) for c in self.credentials.values()]}
        if path.startswith("credentials/") and m == "DELETE":
            self.remove_credential(urllib.parse.unquote(path[len("credentials/"):]))
            return 200, {"ok": True}
        if path == "settings":
            if m == "POST":
                return 200, self.set_settings(body)
            with self.lock:
                return 200, self.settings_view()
        if path == "users":
            with self.lock:
                if m == "POST":
                    name = body.get("name")
                    if name is not None:
                        if not isinstance(name, str) or not name:
                            raise bad_request("user needs a name")
                        self.users[name] = {"name": name, "id": body.get("id") or "u-" + name}
                    if body.get("default_user") is not None:
                        if body["default_user"] not in self.users:
                            raise bad_request("no user %s" % body["default_user"])
                        self.default_user = body["default_user"]
                return 200, {"users": list(self.users.values()), "default_user": self.default_user}
        if path == "env-config" and m == "GET":
            with self.lock:
                return 200, self.env_config()
        if path == "shutdown" and m == "POST":
            threading.Thread(target=self.server.shutdown, daemon=True).start()
            return 200, {"ok": True}
        raise ApiError(404, "not_found", "No such control route")


class Principal:
    def __init__(self, kind, user=None, token_seq=None, subject=None):
        self.kind = kind
        self.user = user
        self.token_seq = token_seq
        self.subject = subject

    @property
    def key(self):
        if self.kind == "bearer":
            return "user:" + self.user
        if self.kind == "client_cert":
            return "cert:" + self.subject
        return "api_key"

    def view(self):
        v = {"kind": self.kind}
        if self.user:
            v["user"] = self.user
            v["token"] = "<access:%d>" % self.token_seq
        if self.subject:
            v["subject"] = self.subject
        return v


def redirect(uri, params):
    sep = "&" if urllib.parse.urlsplit(uri).query else "?"
    return 302, None, {"Location": uri + sep + urllib.parse.urlencode(params)}


class Request:
    def __init__(self, method, path, query, headers, body, peer_subject):
        self.method = method
        self.path = path
        self.query = query
        self.headers = headers
        self.body = body
        self.peer_subject = peer_subject
        self.principal = None
        self._json = None
        self.parsed_body = None

    def header(self, name):
        return self.headers.get(name)

    def query1(self, name):
        vs = self.query.get(name)
        return vs[0] if vs else None

    def json_body(self):
        if self._json is None:
            if not self.body:
                raise bad_request("Missing JSON body")
            try:
                obj = json.loads(self.body.decode("utf-8"))
            except (ValueError, UnicodeDecodeError):
                raise bad_request("The body is not valid JSON")
            if not isinstance(obj, dict):
                raise bad_request("The body must be a JSON object")
            self.parsed_body = obj
            self._json = lower_keys(obj)
        return self._json

    def form_body(self):
        try:
            pairs = urllib.parse.parse_qsl(self.body.decode("ascii"), keep_blank_values=True,
                                           strict_parsing=bool(self.body))
        except (ValueError, UnicodeDecodeError):
            raise bad_request("The body is not form-encoded")
        form = {}
        for k, v in pairs:
            if k in form:
                raise bad_request("Repeated parameter %s" % k)
            form[k] = v
        self.parsed_body = form
        return form


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeSigningPlatform/1.0"
    timeout = IDLE_TIMEOUT
    # Head and body go out in separate writes; without this every reply on
    # a kept-alive connection waits for the client's delayed ACK.
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        self.server.app.log("%s %s" % (self.client_address[0], fmt % args))

    def log_request(self, code="-", size="-"):
        pass  # dispatch() writes its own line per request

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def read_body(self):
        te = (self.headers.get("Transfer-Encoding") or "").lower()
        if te == "chunked":
            data = b""
            while True:
                line = self.rfile.readline(1024)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline(8)
                if len(data) > MAX_BODY:
                    raise ValueError("body too large")
        length = self.headers.get("Content-Length")
        if not length:
            return b""
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n)

    def peer_subject(self):
        getpeercert = getattr(self.connection, "getpeercert", None)
        if getpeercert is None:
            return None
        cert = getpeercert()
        if not cert:
            return None
        parts = []
        for rdn in cert.get("subject", ()):
            for k, v in rdn:
                parts.append("%s=%s" % (k, v))
        return ",".join(parts) or "client"

    def send(self, status, body=None, headers=None, raw=None):
        if raw is not None:
            data = raw
            ctype = "text/plain; charset=utf-8"
        elif body is not None:
            data = json.dumps(body).encode("utf-8")
            ctype = "application/json"
        else:
            data = b""
            ctype = None
        self.send_response(status)
        hdrs = {k.lower(): (k, v) for k, v in (headers or {}).items()}
        if ctype and "content-type" not in hdrs:
            self.send_header("Content-Type", ctype)
        for k, v in hdrs.values():
            if k.lower() != "content-length":
                self.send_header(k, str(v))
        if status != 204 and status != 304 and status >= 200:
            self.send_header("Content-Length", str(len(data)))
        else:
            data = b""
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def dispatch(self):
        app = self.server.app
        started = time.time()
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        query = urllib.parse.parse_qs(split.query, keep_blank_values=True)
        try:
            body = self.read_body()
        except (ValueError, OSError):
            self.close_connection = True
            self.send(400, {"error": "invalid_request", "error_description": "Unreadable body"})
            return
        headers = {k: v for k, v in self.headers.items()}
        req = Request(self.command, path, query, self.headers, body, self.peer_subject())

        if path.startswith("/_fake/"):
            self.handle_control(app, req)
            return

        entry = {"time": started, "method": self.command, "path": path,
                 "query": {k: (v[0] if len(v) == 1 else v) for k, v in query.items()},
                 "headers": app.mask_headers(headers), "body": None, "status": None,
                 "response": None, "injected": None, "dropped": False, "principal": None}
        status, out, out_headers, raw = 500, None, {}, None
        try:
            rule = app.take_injection(self.command, path)
            if rule:
                entry["injected"] = rule["id"]
                if rule["latency_ms"]:
                    time.sleep(rule["latency_ms"] / 1000.0)
                if rule["drop"]:
                    entry["dropped"] = True
                    self.drop()
                    return
            if rule and rule["status"] is not None:
                status, out_headers = rule["status"], dict(rule["headers"])
                b = rule["body"]
                if b is None:
                    out = {"error": "server_error", "error_description": "injected failure"}
                elif isinstance(b, str):
                    raw = b.encode("utf-8")
                else:
                    out = b
            else:
                status, out, out_headers = self.route(app, req)
        except ApiError as e:
            status, out, out_headers = e.status, e.body(), e.headers
        except Exception:
            app.log("internal error for %s %s:\n%s" % (self.command, path, traceback.format_exc()))
            status, out, out_headers = 500, {"error": "server_error",
                                             "error_description": "internal error of the fake"}, {}
        finally:
            if entry["dropped"]:
                entry["status"] = None
            else:
                entry["status"] = status
            if req.parsed_body is not None:
                entry["body"] = app.mask(req.parsed_body)
            elif body:
                entry["body"] = {"raw": body[:4096].decode("utf-8", "replace")}
            if req.principal:
                entry["principal"] = req.principal.view()
            if out is not None:
                entry["response"] = app.mask(out)
            entry["duration_ms"] = int((time.time() - started) * 1000)
            app.record(entry)
            app.log("%s %s -> %s (%d ms)%s" % (self.command, path,
                                               "dropped" if entry["dropped"] else status,
                                               entry["duration_ms"],
                                               " injected #%d" % entry["injected"] if entry["injected"] else ""))
        try:
            self.send(status, out, out_headers, raw)
        except OSError as e:
            self.close_connection = True
            app.log("%s %s: client went away before the answer: %s" % (self.command, path, e))

    def route(self, app, req):
        path = req.path
        if path.startswith(PLATFORM_PREFIX):
            status, body = app.route_platform(req)
            return status, body, {}
        if path == "/oauth/authorize":
            if req.method != "GET":
                raise ApiError(405, "invalid_request", "Use GET")
            status, body, headers = app.oauth_authorize(req)
            return status, body, headers
        if path == "/oauth/token":
            status, body = app.oauth_token(req)
            return status, body, {"Cache-Control": "no-store", "Pragma": "no-cache"}
        raise ApiError(404, "not_found", "No such route")

    def handle_control(self, app, req):
        if self.client_address[0] not in ("127.0.0.1", "::1"):
            self.send(403, {"error": "forbidden", "error_description": "control API is loopback only"})
            return
        try:
            status, out = app.control(req)
        except ApiError as e:
            status, out = e.status, e.body()
        except Exception:
            app.log("control error for %s %s:\n%s" % (req.method, req.path, traceback.format_exc()))
            status, out = 500, {"error": "server_error", "error_description": traceback.format_exc(limit=1)}
        self.send(status, out)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, app, tls_context):
        self.app = app
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, in the connection's own thread, so a slow
        # or failing peer never holds up the accept loop.
        request.settimeout(HANDSHAKE_TIMEOUT)
        conn = request
        if self.tls_context is not None:
            try:
                conn = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as e:
                self.app.log("%s TLS handshake failed: %s" % (client_address[0], e))
                return
        try:
            self.RequestHandlerClass(conn, client_address, self)
        finally:
            if conn is not request:
                try:
                    conn.close()
                except OSError:
                    pass

    def handle_error(self, request, client_address):
        self.app.log("%s connection error:\n%s" % (client_address[0], traceback.format_exc()))


def setup_tls(args):
    d = args.state_dir
    ca_key, ca_cert = make_ca("Fake Platform TLS CA", "Fake Platform TLS")
    server_key = ec.generate_private_key(ec.SECP256R1())
    server_cert = issue_cert(
        x509_name("127.0.0.1", "Fake Platform TLS"), server_key.public_key(), ca_key, ca_cert,
        key_usage(digital_signature=True), eku=[ExtendedKeyUsageOID.SERVER_AUTH],
        san=[x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])
    with open(os.path.join(d, "ca.pem"), "w") as f:
        f.write(pem(ca_cert))
    with open(os.path.join(d, "server.pem"), "w") as f:
        f.write(pem(server_cert) + pem(ca_cert))
    write_private(os.path.join(d, "server.key"), key_pem(server_key))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(os.path.join(d, "server.pem"), os.path.join(d, "server.key"))
    extra = {"ca_file": os.path.join(d, "ca.pem")}
    if args.client_ca_required:
        cca_key, cca_cert = make_ca("Fake Platform Client CA", "Fake Platform TLS")
        client_key = ec.generate_private_key(ec.SECP256R1())
        client_cert = issue_cert(
            x509_name("zorv-test-client", "Fake Platform Clients"), client_key.public_key(),
            cca_key, cca_cert, key_usage(digital_signature=True), eku=[ExtendedKeyUsageOID.CLIENT_AUTH])
        with open(os.path.join(d, "client-ca.pem"), "w") as f:
            f.write(pem(cca_cert))
        with open(os.path.join(d, "client.pem"), "w") as f:
            f.write(pem(client_cert))
        write_private(os.path.join(d, "client.key"), key_pem(client_key))
        p12 = pkcs12.serialize_key_and_certificates(
            b"zorv-test-client", client_key, client_cert, [cca_cert],
            serialization.BestAvailableEncryption(args.client_p12_password.encode("utf-8")))
        write_private(os.path.join(d, "client.p12"), p12)
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(os.path.join(d, "client-ca.pem"))
        extra.update({"client_ca_file": os.path.join(d, "client-ca.pem"),
                      "client_cert": os.path.join(d, "client.pem"),
                      "client_key": os.path.join(d, "client.key"),
                      "client_p12": os.path.join(d, "client.p12")})
    return ctx, extra


def load_config(path):
    if not path:
        return {}
    with open(path) as f:
        cfg = json.load(f)
    if not isinstance(cfg, dict):
        raise SystemExit("config must be a JSON object")
    known = {"users", "default_user", "api_keys", "environments", "credentials", "settings", "options"}
    unknown = set(cfg) - known
    if unknown:
        raise SystemExit("unknown config sections: %s" % ", ".join(sorted(unknown)))
    return cfg


def watch_parent(pid, server):
    while True:
        time.sleep(1)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            server.shutdown()
            return
        except PermissionError:
            pass


def main(argv=None):
    ap = argparse.ArgumentParser(description="Loopback fake of the signing platform and its OAuth IdP")
    ap.add_argument("--state-dir", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--client-ca-required", action="store_true")
    ap.add_argument("--client-p12-password", default="clientpass")
    ap.add_argument("--config")
    ap.add_argument("--with-brainpool", action="store_true")
    ap.add_argument("--parent-pid", type=int, help="exit when this process is gone")
    args = ap.parse_args(argv)
    if args.client_ca_required:
        args.tls = True
    os.makedirs(args.state_dir, exist_ok=True)
    endpoint_path = os.path.join(args.state_dir, "endpoint.json")
    try:
        os.unlink(endpoint_path)
    except FileNotFoundError:
        pass

    config = load_config(args.config)
    app = FakePlatform(args, config)
    tls_context, extra = setup_tls(args) if args.tls else (None, {"ca_file": None})
    server = Server(("127.0.0.1", args.port), app, tls_context)
    app.server = server
    port = server.server_address[1]
    scheme = "https" if args.tls else "http"
    app.base_url = "%s://127.0.0.1:%d/" % (scheme, port)
    endpoint = {"base_url": app.base_url, "port": port, "ca_file": extra.pop("ca_file"), "pid": os.getpid()}
    endpoint.update(extra)
    endpoint.update({"auth_url": app.base_url + "oauth/authorize", "token_url": app.base_url + "oauth/token",
                     "issuing_ca_file": os.path.join(args.state_dir, "issuing-ca.pem"),
                     "log_file": os.path.join(args.state_dir, "fake.log")})
    tmp = endpoint_path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(endpoint, f)
    os.replace(tmp, endpoint_path)
    app.log("listening on %s" % app.base_url)

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.parent_pid:
        threading.Thread(target=watch_parent, args=(args.parent_pid, server), daemon=True).start()
    print(json.dumps(endpoint), flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        try:
            os.unlink(endpoint_path)
        except FileNotFoundError:
            pass
        app.log("stopped")


if __name__ == "__main__":
    main()
