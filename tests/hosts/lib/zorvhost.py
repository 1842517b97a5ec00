"""Runs the built module inside real PKCS#11 hosts against our fakes.

Tests get the module and the source tree from the environment CTest sets:
ZORV_MODULE (path of zorvkey.so), ZORV_SOURCE (the source tree) and
ZORV_HOST_PRELOAD (sanitizer runtimes a host that was not built with them
needs; empty otherwise).

    with Fake(tmp) as fake:
        env = ModuleEnv(tmp, fake, mode="key")
        out = env.run(["pkcs11-tool", "--module", env.module, "-O"])
"""

import glob
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("ZORV_SOURCE", os.path.abspath(os.path.join(os.path.dirname(__file__), "../../..")))
MODULE = os.environ.get("ZORV_MODULE", "")
PRELOAD = os.environ.get("ZORV_HOST_PRELOAD", "")
PYTHON = "/usr/bin/python3"

sys.path.insert(0, os.path.join(SOURCE, "tests", "fakes", "platform"))
import fakectl  # noqa: E402

DIALOGS = os.path.join(SOURCE, "tests", "fakes", "dialogs")


def hex_id(credential_id):
    """The CKA_ID of a credential's objects as pkcs11-tool's --id wants it."""
    return credential_id.encode().hex()


class Fake:
    """The fake signing platform and identity provider, for one test."""

    def __init__(self, tmp, tls=True, client_ca_required=False, config=None, brainpool=False):
        self.state = os.path.join(tmp, "fake")
        extra = ["--with-brainpool"] if brainpool else []
        extra += ["--parent-pid", str(os.getpid())]
        self.proc, self.ctl = fakectl.start(self.state, tls=tls or client_ca_required,
                                            client_ca_required=client_ca_required, config=config,
                                            extra_args=extra)
        self.endpoint = self.ctl.endpoint
        self.base_url = self.endpoint["base_url"]
        self.ca_file = self.endpoint.get("ca_file")

    def stop(self):
        try:
            self.ctl.shutdown()
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()

    def make_implicit(self, *credential_ids):
        """Lets the credentials sign without PIN, OTP or a per-hash activation."""
        for cid in credential_ids:
            self.ctl.set_credential(id=cid, auth_mode="implicit", pin=None, otp=None, scal="1")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def cert_der(self, credential_id):
        """The credential's certificate as the fake holds it (DER bytes)."""
        import base64
        return base64.b64decode(self.ctl.credential(credential_id)["certificate_der_b64"])

    def cert_pem_file(self, credential_id, directory):
        """Writes the credential's certificate as PEM; returns the path."""
        c = self.ctl.credential(credential_id)
        path = os.path.join(directory, credential_id + ".pem")
        with open(path, "w") as f:
            f.write(c["certificate_pem"])
        return path


class ModuleEnv:
    """A home, configuration files and environment for the module.

    mode: "key" (API key), "oauth" (env_config.json from the fake), or
    "cert" (PKCS#12 client certificate of a mutual-TLS fake).
    """

    def __init__(self, tmp, fake, mode="key", api_key="test-api-key", log_level="debug", dialogs=True,
                 extra_env=None, p12_password="clientpass"):
        self.tmp = tmp
        self.fake = fake
        self.module = MODULE
        self.home = os.path.join(tmp, "home")
        self.config_dir = os.path.join(self.home, "config")
        os.makedirs(self.config_dir, exist_ok=True)
        self.base = os.path.join(tmp, "base")
        self.resources = os.path.join(self.base, "Resources")
        os.makedirs(self.resources, exist_ok=True)
        if dialogs:
            for name in ("loginsheet", "pinsheet", "dropsheet", "fakedialog.py"):
                dst = os.path.join(self.resources, name)
                if not os.path.exists(dst):
                    os.symlink(os.path.join(DIALOGS, name), dst)
        self.dialog_log = os.path.join(tmp, "dialogs.jsonl")
        self.dialog_script = os.path.join(tmp, "dialogs.json")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("ZORV_") and k != "LD_PRELOAD"}
        self.env.update({
            "ZORV_HOME": self.home,
            "ZORV_LOG_LEVEL": log_level,
            "ZORV_P11_BASE_PATH": self.base,
            "ZORV_FAKE_DIALOG_LOG": self.dialog_log,
            "ZORV_FAKE_DIALOG_SCRIPT": self.dialog_script,
            "ZORV_USE_KELM_PROXY": "false",
            "NO_UI": "1",
        })
        if fake is not None:
            self.env["ZORV_HOST"] = fake.base_url
            if fake.ca_file:
                self.env["ZORV_CA_FILE"] = fake.ca_file
        if mode == "key":
            self.env["ZORV_API_KEY"] = api_key
        elif mode == "oauth":
            self.write_env_config(fake.ctl.env_config())
            self.env["ZORV_FAKE_LOGIN_MODE"] = "pkce"
        elif mode == "cert":
            self.env["ZORV_CLIENT_CERT_FILE"] = fake.endpoint["client_p12"]
            self.env["ZORV_CLIENT_CERT_PASSWORD"] = p12_password
        self.env.update(extra_env or {})

    # -- files --

    def write_env_config(self, config):
        with open(os.path.join(self.config_dir, "env_config.json"), "w") as f:
            json.dump(config, f)

    def write_settings(self, settings):
        with open(os.path.join(self.config_dir, "zorvkey.json"), "w") as f:
            json.dump(settings, f)

    def script_dialogs(self, script):
        """Canned dialog answers: {"pinsheet:input": {"stdout": ..., "exit": 0}, ...}."""
        with open(self.dialog_script, "w") as f:
            json.dump(script, f)

    def dialog_runs(self):
        if not os.path.exists(self.dialog_log):
            return []
        with open(self.dialog_log) as f:
            return [json.loads(line) for line in f if line.strip()]

    @property
    def db_path(self):
        return os.path.join(self.home, "db", "zorvkey.db")

    def db(self):
        return sqlite3.connect(self.db_path, timeout=30)

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.home, "logs", "pkcs11", "**", "*.log"), recursive=True))

    def log_text(self):
        out = []
        for path in self.log_files():
            with open(path, errors="replace") as f:
                out.append(f.read())
        return "".join(out)

    # -- running hosts --

    def host_env(self, extra=None):
        env = dict(self.env)
        if PRELOAD:
            env["LD_PRELOAD"] = PRELOAD
            env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        env.update(extra or {})
        return env

    def run(self, cmd, check=True, input=None, timeout=300, extra_env=None):
        """Runs a host program; returns the CompletedProcess (text)."""
        p = subprocess.run(cmd, env=self.host_env(extra_env), input=input, capture_output=True, text=True,
                           timeout=timeout)
        if check and p.returncode != 0:
            raise AssertionError("%s failed with %s\nstdout:\n%s\nstderr:\n%s" % (
                cmd, p.returncode, p.stdout, p.stderr))
        return p

    def pkcs11_tool(self, *args, check=True, input=None, timeout=300):
        return self.run(["pkcs11-tool", "--module", self.module] + list(args), check=check, input=input,
                        timeout=timeout)


def tempdir(name):
    """A fresh directory for one test, under the build tree when CTest runs us."""
    root = os.environ.get("ZORV_TEST_TMP") or tempfile.gettempdir()
    os.makedirs(root, exist_ok=True)
    path = tempfile.mkdtemp(prefix=name + "-", dir=root)
    return path


def cleanup(path):
    shutil.rmtree(path, ignore_errors=True)


class FakePerClass(unittest.TestCase):
    """One fake platform for the whole class (cls.root, cls.fake); each test
    starts from the fake's initial state, in a directory of its own
    (self.tmp). NAME names the class's directory."""

    NAME = "host"
    FAKE_OPTIONS = {}

    @classmethod
    def setUpClass(cls):
        cls.root = tempdir(cls.NAME)
        cls.fake = Fake(cls.root, **cls.FAKE_OPTIONS)

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        cleanup(cls.root)

    def setUp(self):
        self.fake.ctl.reset()
        self.tmp = os.path.join(self.root, self.id().rsplit(".", 1)[-1])
        os.makedirs(self.tmp)


class KeyModeClass(unittest.TestCase):
    """One fake platform and one key-mode module home for the whole class:
    cls.tmp, cls.fake, cls.env, cls.credentials (the fake's credential ids).
    The credentials in IMPLICIT sign without any activation."""

    NAME = "host"
    IMPLICIT = ()

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempdir(cls.NAME)
        cls.fake = Fake(cls.tmp)
        cls.fake.make_implicit(*cls.IMPLICIT)
        cls.env = ModuleEnv(cls.tmp, cls.fake, mode="key")
        cls.credentials = [c["id"] for c in cls.fake.ctl.credentials()]

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        cleanup(cls.tmp)
