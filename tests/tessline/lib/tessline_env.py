"""Shared pieces of the tests that run tessline inside real programs.

CTest sets TESSLINE_DIR (the build's lib/ossl-modules, which holds
tessline.so), ZORV_SOURCE, ZORV_TEST_TMP and, in the sanitizer build,
ZORV_HOST_PRELOAD (the sanitizer runtimes that programs not built with them,
such as openssl, need before they load the sanitized provider).
"""

import datetime
import glob
import os
import shutil
import subprocess
import tempfile

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

TESSLINE_DIR = os.environ.get("TESSLINE_DIR", "")
TESSLINE = os.path.join(TESSLINE_DIR, "tessline.so")
DEBIAN_PROVIDER = "/usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11.so"
SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PRELOAD = os.environ.get("ZORV_HOST_PRELOAD", "")


def tempdir(name):
    root = os.environ.get("ZORV_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(root, exist_ok=True)
    return tempfile.mkdtemp(prefix=name + "-", dir=root)


def cleanup(path):
    shutil.rmtree(path, ignore_errors=True)


def pct(text):
    """RFC 7512 value encoding: every byte outside the unreserved set."""
    out = []
    for b in text.encode():
        c = chr(b)
        out.append(c if c.isascii() and (c.isalnum() or c in "-._~") else "%%%02X" % b)
    return "".join(out)


def uri_id(hex_id):
    return "".join("%" + hex_id[i:i + 2] for i in range(0, len(hex_id), 2))


def host_env(extra=None, base=None):
    """An environment for a program that loads the provider: the sanitizer
    runtimes preloaded in the sanitizer build, no inherited OpenSSL or
    provider settings unless given."""
    env = {k: v for k, v in (base or os.environ).items()
           if k not in ("LD_PRELOAD", "OPENSSL_CONF", "OPENSSL_MODULES", "PKCS11_PROVIDER_DEBUG",
                        "PKCS11_PROVIDER_MODULE")}
    if PRELOAD:
        env["LD_PRELOAD"] = PRELOAD
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    env.update(extra or {})
    return env


def plain_openssl(args, input=None, timeout=60):
    """OpenSSL with no configuration, so with no provider of ours."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "OPENSSL_CONF", "OPENSSL_MODULES")}
    env["OPENSSL_CONF"] = os.devnull
    return subprocess.run(["openssl"] + list(args), env=env, input=input, capture_output=True, timeout=timeout)


def provider_config(path, module_path, extra=None):
    """An OpenSSL configuration that loads tessline, by its path, as the
    provider "pkcs11", beside the default provider."""
    lines = ["openssl_conf = openssl_init", "[openssl_init]", "providers = provider_sect",
             "[provider_sect]", "default = default_sect", "pkcs11 = pkcs11_sect",
             "[default_sect]", "activate = 1",
             "[pkcs11_sect]", "module = %s" % TESSLINE, "pkcs11-module-path = %s" % module_path]
    lines += ["%s = %s" % kv for kv in (extra or {}).items()]
    lines += ["activate = 1", ""]
    with open(path, "w") as f:
        f.write("\n".join(lines))
    return path


def loaded_objects(ld_dir):
    """The shared objects that processes logged by LD_DEBUG=files loaded."""
    found = set()
    for log in glob.glob(os.path.join(ld_dir, "ld.*")):
        with open(log, errors="replace") as f:
            for line in f:
                line = line.strip()
                if "file=" in line and "dynamically loaded by" in line:
                    found.add(os.path.realpath(line.split("file=", 1)[1].split(" ", 1)[0]))
    return found


def ld_debug_env(ld_dir):
    os.makedirs(ld_dir, exist_ok=True)
    return {"LD_DEBUG": "files", "LD_DEBUG_OUTPUT": os.path.join(ld_dir, "ld")}


# -- keys and certificates --

def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class Pki:
    """A test CA with a server certificate (localhost, quvik.test, 127.0.0.1) and client
    certificates, written as PEM files into a directory."""

    def __init__(self, directory):
        self.dir = directory
        self.ca_key = ec.generate_private_key(ec.SECP256R1())
        now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        self.ca_cert = (x509.CertificateBuilder().subject_name(_name("quvik test CA")).issuer_name(_name("quvik test CA"))
                        .public_key(self.ca_key.public_key()).serial_number(x509.random_serial_number())
                        .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
                        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
                        .sign(self.ca_key, hashes.SHA256()))
        self.ca_file = self._write("ca.pem", self.ca_cert.public_bytes(serialization.Encoding.PEM))
        import ipaddress
        self.server_key_file, self.server_cert_file, _ = self.issue(
            "server", "localhost", ec.generate_private_key(ec.SECP256R1()), ExtendedKeyUsageOID.SERVER_AUTH,
            san=[x509.DNSName("localhost"), x509.DNSName("quvik.test"),
                 x509.IPAddress(ipaddress.ip_address("127.0.0.1"))])

    def _write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def issue(self, name, cn, key, eku, san=None):
        now = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=1)
        b = (x509.CertificateBuilder().subject_name(_name(cn)).issuer_name(self.ca_cert.subject)
             .public_key(key.public_key()).serial_number(x509.random_serial_number())
             .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
             .add_extension(x509.ExtendedKeyUsage([eku]), critical=False))
        if san:
            b = b.add_extension(x509.SubjectAlternativeName(san), critical=False)
        cert = b.sign(self.ca_key, hashes.SHA256())
        key_pem = key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return (self._write(name + ".key", key_pem),
                self._write(name + ".pem", cert.public_bytes(serialization.Encoding.PEM)),
                cert)

    def client(self, name, kind):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048) if kind == "rsa" \
            else ec.generate_private_key(ec.SECP256R1())
        key_file, cert_file, cert = self.issue(name, "quvik client " + name, key, ExtendedKeyUsageOID.CLIENT_AUTH)
        pub_file = self._write(name + ".pub.pem", key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo))
        return {"key": key_file, "cert": cert_file, "pub": pub_file,
                "der": cert.public_bytes(serialization.Encoding.DER)}


class SoftHsm:
    """A SoftHSM2 token in a directory of its own (SOFTHSM2_CONF)."""

    LABEL = "quvik token"
    PIN = "12;34%5?"

    def __init__(self, directory, label=LABEL, pin=PIN):
        self.dir = directory
        self.label = label
        self.pin = pin
        os.makedirs(os.path.join(directory, "tokens"), exist_ok=True)
        self.conf = os.path.join(directory, "softhsm2.conf")
        with open(self.conf, "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n"
                    % os.path.join(directory, "tokens"))
        self.env = {"SOFTHSM2_CONF": self.conf}
        self._run(["softhsm2-util", "--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "5678"])

    def _run(self, cmd):
        env = dict(os.environ)
        env.pop("LD_PRELOAD", None)
        env.update(self.env)
        p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120)
        if p.returncode != 0:
            raise AssertionError("%s: %s %s" % (cmd, p.stdout, p.stderr))
        return p

    def put(self, object_label, hex_id, key_file, cert_der=None):
        """Stores a private key (PKCS#8 PEM) and its certificate."""
        self._run(["softhsm2-util", "--import", key_file, "--token", self.label, "--label", object_label,
                   "--id", hex_id, "--pin", self.pin])
        if cert_der is not None:
            der = os.path.join(self.dir, object_label + ".der")
            with open(der, "wb") as f:
                f.write(cert_der)
            self._run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", self.label, "--login",
                       "--pin", self.pin, "--write-object", der, "--type", "cert", "--id", hex_id,
                       "--label", object_label])
