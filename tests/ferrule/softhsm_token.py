#!/usr/bin/python3
"""Makes a SoftHSM2 token for the bridge's tests.

    softhsm_token.py DIR

Writes DIR/softhsm2.conf and DIR/tokens/, initialises a token "zorv",
imports an RSA-2048, a P-256 and a P-384 key as private keys with
CKA_PRIVATE false and an ASCII CKA_ID (the bridge never logs in), writes
each key's self-signed certificate to DIR/<id>.pem and prints
{"conf": ..., "slot": N, "keys": [...]} on standard output.
"""

import datetime
import json
import os
import subprocess
import sys

import PyKCS11
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "1234"
CURVES = {"cred-ec256": (ec.SECP256R1(), "06082a8648ce3d030107"),
          "cred-ec384": (ec.SECP384R1(), "06052b81040022")}


def certificate(key, name):
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .sign(key, hashes.SHA256()))


def to_bytes(n, length=None):
    length = length or (n.bit_length() + 7) // 8
    return list(n.to_bytes(length, "big"))


def main():
    d = os.path.abspath(sys.argv[1])
    tokens = os.path.join(d, "tokens")
    os.makedirs(tokens, exist_ok=True)
    conf = os.path.join(d, "softhsm2.conf")
    with open(conf, "w") as f:
        f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % tokens)
    env = dict(os.environ, SOFTHSM2_CONF=conf)
    subprocess.run(["softhsm2-util", "--init-token", "--free", "--label", "zorv", "--so-pin", "5678", "--pin", PIN],
                   env=env, check=True, stdout=subprocess.DEVNULL)
    os.environ["SOFTHSM2_CONF"] = conf

    lib = PyKCS11.PyKCS11Lib()
    lib.load(MODULE)
    slot = next(s for s in lib.getSlotList(tokenPresent=True) if lib.getTokenInfo(s).label.strip() == "zorv")
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(PIN)

    keys = {"cred-rsa": rsa.generate_private_key(public_exponent=65537, key_size=2048)}
    for cid, (curve, _) in CURVES.items():
        keys[cid] = ec.generate_private_key(curve)

    for cid, key in keys.items():
        common = [
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
            (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_PRIVATE, PyKCS11.CK_FALSE),
            (PyKCS11.CKA_SENSITIVE, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_SIGN, PyKCS11.CK_TRUE),
            (PyKCS11.CKA_ID, list(cid.encode())),
            (PyKCS11.CKA_LABEL, cid),
        ]
        if isinstance(key, rsa.RSAPrivateKey):
            n = key.private_numbers()
            template = common + [
                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
                (PyKCS11.CKA_MODULUS, to_bytes(n.public_numbers.n)),
                (PyKCS11.CKA_PUBLIC_EXPONENT, to_bytes(n.public_numbers.e)),
                (PyKCS11.CKA_PRIVATE_EXPONENT, to_bytes(n.d)),
                (PyKCS11.CKA_PRIME_1, to_bytes(n.p)),
                (PyKCS11.CKA_PRIME_2, to_bytes(n.q)),
                (PyKCS11.CKA_EXPONENT_1, to_bytes(n.dmp1)),
                (PyKCS11.CKA_EXPONENT_2, to_bytes(n.dmq1)),
                (PyKCS11.CKA_COEFFICIENT, to_bytes(n.iqmp)),
            ]
        else:
            curve, params = CURVES[cid]
            size = (curve.key_size + 7) // 8
            template = common + [
                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC),
                (PyKCS11.CKA_EC_PARAMS, list(bytes.fromhex(params))),
                (PyKCS11.CKA_VALUE, to_bytes(key.private_numbers().private_value, size)),
            ]
        session.createObject(template)
        with open(os.path.join(d, cid + ".pem"), "wb") as f:
            f.write(certificate(key, cid).public_bytes(serialization.Encoding.PEM))

    session.logout()
    session.closeSession()
    print(json.dumps({"conf": conf, "slot": slot, "keys": sorted(keys)}))


if __name__ == "__main__":
    main()
