"""What the signing tests share: what hosts pass in, what the fake
saw, and checking signatures with openssl."""

import base64
import json
import os
import subprocess

import zorvhost

SHA256_OID = "2.16.840.1.101.3.4.2.1"
SHA384_OID = "2.16.840.1.101.3.4.2.2"
DIGEST_INFO_SHA256 = bytes.fromhex("3031300d060960864801650304020105000420")
# RSASSA-PSS-params for SHA-256, MGF1 with SHA-256, salt 32, trailer 1.
PSS_SHA256_SALT32 = bytes.fromhex(
    "3039a00f300d06096086480165030402010500a11c301a06092a864886f70d010108300d0609608648016503040201"
    "0500a203020120a303020101")

CKR_OK = 0x0
CKR_FUNCTION_CANCELED = 0x50
CKR_OPERATION_NOT_INITIALIZED = 0x91
CKR_PIN_INCORRECT = 0xA0
CKR_BUFFER_TOO_SMALL = 0x150
CKR_NEXT_OTP = 0x1B1
CKG_MGF1_SHA256 = 2
CKM_SHA256 = 0x250

STEPS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "p11steps.py")


def b64(data):
    return base64.b64encode(data).decode()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def public_key_pem(cert_der_path):
    out = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", cert_der_path, "-pubkey", "-noout"],
                         capture_output=True, check=True)
    path = cert_der_path + ".pub.pem"
    write(path, out.stdout)
    return path


def openssl_verify(cert_der_path, message_path, signature_path, digest="sha256", sigopts=()):
    """`openssl dgst -verify` of a signature over a message; returns its output."""
    cmd = ["openssl", "dgst", "-" + digest, "-verify", public_key_pem(cert_der_path), "-signature", signature_path]
    for opt in sigopts:
        cmd += ["-sigopt", opt]
    p = subprocess.run(cmd + [message_path], capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def run_steps(env, steps, extra_env=None, check=True):
    """Runs steps in one PyKCS11 host process; returns their results."""
    p = env.run([zorvhost.PYTHON, STEPS, env.module, json.dumps(steps)], check=check, extra_env=extra_env)
    lines = [line for line in p.stdout.splitlines() if line.startswith("[")]
    if not lines:
        raise AssertionError("host printed no results\nstdout:\n%s\nstderr:\n%s" % (p.stdout, p.stderr))
    return json.loads(lines[-1])


def last_seq(fake):
    entries = fake.ctl.requests()
    return entries[-1]["seq"] if entries else 0


def routes(fake, since, *suffixes):
    """The platform requests after since whose path ends in one of suffixes."""
    return [e for e in fake.ctl.requests(since=since) if any(e["path"].endswith(s) for s in suffixes)]


def display_env(env, tmp):
    """Lets the module show its dialogs: a display, an xdg-open, no NO_UI."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    opener = os.path.join(bindir, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(opener, 0o755)
    for name in ("NO_UI", "HEADLESS", "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"):
        env.env.pop(name, None)
    env.env["DISPLAY"] = ":0"
    env.env["PATH"] = bindir + ":" + env.env.get("PATH", "/usr/bin:/bin")
