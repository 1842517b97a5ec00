"""Shared pieces of the tests that sign through real host programs.

The fake's credentials are made implicit (no PIN, no OTP) so that every
signature goes through without a dialog; signatures are then checked with
plain OpenSSL, which never loads the module.
"""

import base64
import hashlib
import os
import subprocess

TOKEN_URI = "pkcs11:token=Brightseal%20Vuroriz%20Signer"
PIN = "1234"

RSA = "cred-rsa-implicit"
PSS = "cred-rsa-pss"
EC256 = "cred-ec256"
EC384 = "cred-ec384"
SIGNING_CREDENTIALS = (RSA, PSS, EC256, EC384)

# DigestInfo prefixes (RFC 8017, and the same form for SHA-3), by hashlib name.
DIGEST_INFO = {
    "sha1": "3021300906052b0e03021a05000414",
    "sha224": "302d300d06096086480165030402040500041c",
    "sha256": "3031300d060960864801650304020105000420",
    "sha384": "3041300d060960864801650304020205000430",
    "sha512": "3051300d060960864801650304020305000440",
    "sha3_224": "302d300d06096086480165030402070500041c",
    "sha3_256": "3031300d060960864801650304020805000420",
    "sha3_384": "3041300d060960864801650304020905000430",
    "sha3_512": "3051300d060960864801650304020a05000440",
}

HASH_OID = {
    "sha1": "1.3.14.3.2.26",
    "sha224": "2.16.840.1.101.3.4.2.4",
    "sha256": "2.16.840.1.101.3.4.2.1",
    "sha384": "2.16.840.1.101.3.4.2.2",
    "sha512": "2.16.840.1.101.3.4.2.3",
}


def public_key_file(fake, credential_id, directory):
    path = os.path.join(directory, credential_id + ".pub.pem")
    with open(path, "w") as f:
        f.write(fake.ctl.credential(credential_id)["public_key_pem"])
    return path


def digest(name, data):
    return hashlib.new(name, data).digest()


def digest_info(name, data):
    return bytes.fromhex(DIGEST_INFO[name]) + digest(name, data)


def plain_openssl(args, input=None, timeout=60):
    """OpenSSL without any configuration file, so without the PKCS#11 provider."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "OPENSSL_CONF", "OPENSSL_MODULES")}
    env["OPENSSL_CONF"] = os.devnull
    return subprocess.run(["openssl"] + list(args), env=env, input=input, capture_output=True, timeout=timeout)


def _der_int(value):
    body = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")
    return b"\x02" + _der_len(len(body)) + body


def _der_len(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def ecdsa_raw_to_der(sig):
    """r || s as PKCS#11 hands it out, to the DER form OpenSSL reads."""
    half = len(sig) // 2
    body = _der_int(int.from_bytes(sig[:half], "big")) + _der_int(int.from_bytes(sig[half:], "big"))
    return b"\x30" + _der_len(len(body)) + body


def _der_tlv(tag, body):
    return bytes([tag]) + _der_len(len(body)) + body


def _hash_algorithm_identifier(name):
    oid = {"sha1": "06052b0e03021a", "sha224": "0609608648016503040204", "sha256": "0609608648016503040201",
           "sha384": "0609608648016503040202", "sha512": "0609608648016503040203"}[name]
    return _der_tlv(0x30, bytes.fromhex(oid) + b"\x05\x00")


def pss_params(hash_name, mgf_hash_name, salt_length):
    """DER RSASSA-PSS-params, for signing at the fake directly."""
    mgf = _der_tlv(0x30, bytes.fromhex("06092a864886f70d010108") + _hash_algorithm_identifier(mgf_hash_name))
    body = (_der_tlv(0xA0, _hash_algorithm_identifier(hash_name)) + _der_tlv(0xA1, mgf) +
            _der_tlv(0xA2, _der_int(salt_length)))
    return _der_tlv(0x30, body)


def sign_at_fake(fake, credential_id, hash_value, sign_algo, hash_algo=None, sign_algo_params=None):
    """A signature made by the fake platform itself, without the module."""
    headers = {"X-API-Key": "test-api-key"}
    status, _, auth = fake.ctl.request("POST", "scrivane/csc/v1/credentials/authorize",
                                       {"credentialID": credential_id, "numSignatures": 1}, headers)
    if status != 200:
        raise AssertionError("authorize: %s %s" % (status, auth))
    body = {"credentialID": credential_id, "SAD": auth["SAD"], "hash": [base64.b64encode(hash_value).decode()],
            "signAlgo": sign_algo}
    if hash_algo:
        body["hashAlgo"] = hash_algo
    if sign_algo_params:
        body["signAlgoParams"] = base64.b64encode(sign_algo_params).decode()
    status, _, out = fake.ctl.request("POST", "scrivane/csc/v1/signatures/signHash", body, headers)
    if status != 200:
        raise AssertionError("signHash: %s %s" % (status, out))
    return base64.b64decode(out["signatures"][0])
