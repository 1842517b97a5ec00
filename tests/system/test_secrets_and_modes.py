"""After a run of the whole road on this machine, no secret is in any log
or in the clear in any file the system wrote, and every file the system
created is its user's alone (0600, directories 0700).

The road: a sign-in (the stand-in loginsheet, PKCE against the fake
identity provider), signatures with a PIN and with a one-time password
typed into the real pinsheet window on a private display, through
pkcs11-tool and the module in OAuth mode; then quvik with a PIN, making a
mutual-TLS request to openssl s_server through tessline and the module in
API-key mode. Each user has a home of their own in which the module keeps
its default ~/.scrivane; its configuration lies outside, in
ZORV_CONFIG_DIR, so that everything under the home is the system's.

Each place the system logs to, and each home it writes to, is one line of
LOGS or HOMES below."""

import base64
import glob
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import unittest

SOURCE = os.environ["ZORV_SOURCE"]
sys.path.insert(0, os.path.join(SOURCE, "tests", "hosts", "lib"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "dialogs"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "quvik", "lib"))
import hostload  # noqa: E402
import quvik_env as qe  # noqa: E402
from quvik_env import te  # noqa: E402
import signing_hosts as sh  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import openssl_verify, write  # noqa: E402
from xsession import XSession  # noqa: E402

PINSHEET = os.environ["ZORV_PINSHEET"]
DROPSHEET = os.environ["ZORV_DROPSHEET"]
TITLE = "Authorise signature"
TOKEN_LABEL = "Brightseal Vuroriz Signer"

PIN = "123456"            # the fake's PIN of cred-rsa-pss and cred-ec256
ONLINE_OTP = "111111"     # cred-ec256's one-time password
API_KEY = "road-api-key-5b1d7e"
QUVIK_PIN = "quvik-pin-90f3c2"
MESSAGE = b"signed on the whole road\n"

# Every secret the fake platform and identity provider hand out has one of
# these shapes: access and ID tokens are JWTs, refresh tokens, codes and
# SADs carry a prefix and random text.
SECRET_SHAPES = {
    "JWT (access or ID token)": rb"eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.",
    "refresh token": rb"rt-[A-Za-z0-9_-]{40,}",
    "authorisation code": rb"code-[A-Za-z0-9_-]{30,}",
    "SAD": rb"sad-[A-Za-z0-9_-]{30,}",
}

# What the system logs to: name and a glob; "{tmp}" is the test's
# directory, "{home:X}" the home of user X. Every file in the homes is
# scanned anyway (a further store or log there is checked without a line
# here); a log named here must also have been written. The system-log sink
# joins when a program on the road writes to it.
LOGS = [
    ("module log (OAuth user)", "{home:oauth}/.scrivane/logs/pkcs11/**/*.log"),
    ("module log (API-key user)", "{home:key}/.scrivane/logs/pkcs11/**/*.log"),
    ("pinsheet standard error", "{tmp}/pinsheet.stderr"),
    ("pkcs11-tool output", "{tmp}/pkcs11-tool.out"),
    ("quvik output", "{tmp}/quvik.out"),
]

# The users' homes. The test makes only the homes themselves: everything
# below them the system created, every file 0600 and every directory 0700.
HOMES = ["oauth", "key"]


def digits_pattern(secret):
    # Digits of a PIN or OTP may occur inside longer numbers.
    return rb"(?<![0-9])" + re.escape(secret.encode()) + rb"(?![0-9])"


class WholeRoad(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = zorvhost.tempdir("secrets-road")
        cls.x = cls.fake = None
        try:
            cls.x = XSession().__enter__()
            config = os.path.join(cls.tmp, "fake-config.json")
            with open(config, "w") as f:
                json.dump({"api_keys": [API_KEY]}, f)
            cls.fake = zorvhost.Fake(cls.tmp, config=config)
            cls.homes = {name: os.path.join(cls.tmp, "home-" + name) for name in HOMES}
            for h in cls.homes.values():
                os.makedirs(h)
            cls.run_road()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.fake is not None:
            cls.fake.stop()
        if cls.x is not None:
            cls.x.__exit__(None, None, None)
        zorvhost.cleanup(cls.tmp)

    # -- the road --

    @classmethod
    def module_env(cls, user, mode):
        env = zorvhost.ModuleEnv(os.path.join(cls.tmp, user), cls.fake, mode=mode, api_key=API_KEY,
                                 log_level="trace", dialogs=False)
        # The module's own default home under the user's home; the
        # configuration the test writes lies outside it.
        config = os.path.join(cls.tmp, user, "config")
        os.makedirs(config, exist_ok=True)
        for name in ("env_config.json", "zorvkey.json"):
            src = os.path.join(env.config_dir, name)
            if os.path.exists(src):
                shutil.copy(src, config)
        del env.env["ZORV_HOME"]
        env.home = os.path.join(cls.homes[user], ".scrivane")
        env.config_dir = config
        env.env.update({"HOME": cls.homes[user], "ZORV_CONFIG_DIR": config})
        return env

    @classmethod
    def run_road(cls):
        cls.sign_with_the_pin_window()
        cls.quvik_with_a_pin()

    @classmethod
    def sign_with_the_pin_window(cls):
        env = cls.module_env("oauth", "oauth")
        res = env.resources
        stderr_log = os.path.join(cls.tmp, "pinsheet.stderr")
        with open(os.path.join(res, "pinsheet"), "w") as f:
            f.write('#!/bin/sh\nexec "%s" "$@" 2>>"%s"\n' % (PINSHEET, stderr_log))
        os.chmod(os.path.join(res, "pinsheet"), 0o755)
        os.symlink(DROPSHEET, os.path.join(res, "dropsheet"))
        for name in ("loginsheet", "fakedialog.py"):
            os.symlink(os.path.join(zorvhost.DIALOGS, name), os.path.join(res, name))
        bindir = os.path.join(cls.tmp, "bin")
        os.makedirs(bindir)
        os.symlink(shutil.which("true"), os.path.join(bindir, "xdg-open"))
        for name in ("NO_UI", "HEADLESS", "SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY", "WAYLAND_DISPLAY"):
            env.env.pop(name, None)
        env.env.update({"DISPLAY": cls.x.display, "GDK_BACKEND": "x11",
                        "DBUS_SESSION_BUS_ADDRESS": cls.x.env["DBUS_SESSION_BUS_ADDRESS"],
                        "PATH": bindir + ":" + env.env.get("PATH", "/usr/bin:/bin")})
        cls.oauth_env = env

        out = open(os.path.join(cls.tmp, "pkcs11-tool.out"), "a")
        # The sign-in: the login text that signs in to every environment.
        p = subprocess.run(["pkcs11-tool", "--module", env.module, "--login", "--pin", "KELM_ALL_REGIONS", "-O"],
                           env=env.host_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out, timeout=300)
        cls.signed_in = p.returncode
        message = write(os.path.join(cls.tmp, "message.bin"), MESSAGE)
        cls.signatures = []
        # cred-rsa-pss asks for its PIN; cred-ec256 for its PIN and then
        # its one-time password, in two windows.
        for cid, mech, answers in ((sh.PSS, "SHA256-RSA-PKCS", [PIN]), (sh.EC256, "ECDSA-SHA256", [PIN, ONLINE_OTP])):
            sig = os.path.join(cls.tmp, cid + ".sig")
            host = subprocess.Popen(
                ["pkcs11-tool", "--module", env.module, "--login", "--pin", "any", "--sign", "--id",
                 zorvhost.hex_id(cid), "-m", mech, "-i", message, "-o", sig] +
                (["--signature-format", "openssl"] if cid == sh.EC256 else []),
                env=env.host_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            try:
                windows = cls.answer_windows(host, stderr_log, answers)
            finally:
                if host.poll() is None:
                    host.kill()
                host.wait()
            cls.signatures.append((cid, host.returncode, windows, message, sig))
        out.close()

    @classmethod
    def answer_windows(cls, host, stderr_log, answers):
        """Types each answer into the next pinsheet window once its page
        is ready; answers how many windows were answered."""
        def prompts():
            if not os.path.exists(stderr_log):
                return 0
            with open(stderr_log, errors="replace") as f:
                return f.read().count("[pinsheet] /api/token-info")
        start = prompts()
        handled = 0
        deadline = time.time() + 200
        while host.poll() is None and time.time() < deadline:
            if prompts() - start > handled and handled < len(answers):
                wid = cls.x.wait_window(TITLE, timeout=30)
                time.sleep(0.7)  # the page renders after its answer
                cls.x.type_text(wid, answers[handled])
                cls.x.key(wid, "Return")
                handled += 1
            time.sleep(0.1)
        return handled

    @classmethod
    def quvik_with_a_pin(cls):
        env = cls.module_env("key", "key")
        pki = te.Pki(cls.tmp)
        server = qe.SServer((pki.server_cert_file, pki.server_key_file), "tls1.3",
                            cls.fake.endpoint["issuing_ca_file"], cls.tmp)
        try:
            token_env = {k: v for k, v in env.env.items() if k.startswith("ZORV_") or k in ("NO_UI", "HOME")}
            token_env["PKCS11_PROVIDER_MODULE"] = env.module
            p = qe.run_quvik(["--host", "localhost", "--port", str(server.port), "--chain", pki.ca_file,
                              "--protocol", "tls1.3", "--token", TOKEN_LABEL, "--cid", sh.RSA.encode().hex(),
                              "--pin", QUVIK_PIN, "--verbose"], env=qe.quvik_env(token_env))
        finally:
            server.stop()
        with open(os.path.join(cls.tmp, "quvik.out"), "w") as f:
            f.write(p.stdout + p.stderr)
        cls.quvik = p

    # -- checks --

    def test_the_road_was_travelled(self):
        self.assertEqual(self.signed_in, 0, self.host_output())
        self.assertEqual(len(self.signatures), 2)
        for cid, code, windows, message, sig in self.signatures:
            with self.subTest(cid):
                self.assertEqual(code, 0, self.host_output())
                self.assertGreaterEqual(windows, 1)
                cert = write(os.path.join(self.tmp, cid + ".der"), self.fake.cert_der(cid))
                rc, text = openssl_verify(cert, message, sig)
                self.assertEqual(rc, 0, text)
        self.assertEqual(self.quvik.returncode, 0, self.quvik.stderr)
        line = json.loads(self.quvik.stdout.splitlines()[-1] if self.quvik.stdout else "{}")
        self.assertEqual(line.get("status"), "200")
        self.assertIn(sh.RSA, base64.b64decode(line["body"]).decode(errors="replace"))
        # What was to be looked for was really handed out, in the shapes looked for.
        stored = hostload.stored_tokens(self.oauth_env)
        self.assertEqual(len(stored), 1)
        for kind in ("access_token", "refresh_token"):
            value = stored[0][kind].encode()
            self.assertTrue(any(re.search(rx, value) for rx in SECRET_SHAPES.values()), kind)
        sads = [e for e in self.fake.ctl.requests() if e["path"].endswith("credentials/authorize")]
        self.assertTrue(sads, "no SAD was issued")
        self.assertTrue(any(e["path"].endswith("sendOTP") for e in self.fake.ctl.requests()), "no OTP was sent")

    def host_output(self):
        with open(os.path.join(self.tmp, "pkcs11-tool.out"), errors="replace") as f:
            return f.read()

    def places(self):
        """(name, path) of every log and every file in the homes."""
        out = []
        fields = {"tmp": self.tmp}
        for name, pattern in LOGS:
            pattern = re.sub(r"\{home:(\w+)\}", lambda m: self.homes[m.group(1)], pattern).format(**fields)
            out += [(name, p) for p in glob.glob(pattern, recursive=True)]
        for user, home in self.homes.items():
            for root, _, files in os.walk(home):
                out += [("file of user %s" % user, os.path.join(root, f)) for f in files
                        if not os.path.islink(os.path.join(root, f))]
        return out

    def test_no_secret_in_any_log_or_file(self):
        places = self.places()
        for name, _ in LOGS:
            self.assertTrue(any(n == name for n, _ in places), "nothing written to the %s" % name)
        secrets = {"PIN": digits_pattern(PIN), "one-time password": digits_pattern(ONLINE_OTP),
                   "API key": re.escape(API_KEY.encode()), "quvik's PIN": re.escape(QUVIK_PIN.encode())}
        secrets.update(SECRET_SHAPES)
        found = []
        for what, rx in secrets.items():
            rx = re.compile(rx)
            for name, path in places:
                with open(path, "rb") as f:
                    if rx.search(f.read()):
                        found.append("%s in %s (%s)" % (what, path, name))
        self.assertEqual(found, [])

    def test_files_0600_and_directories_0700(self):
        wrong = []
        for home in self.homes.values():
            self.assertTrue(os.path.isdir(os.path.join(home, ".scrivane")), home)
            for root, dirs, files in os.walk(home):
                for name, want in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files]:
                    path = os.path.join(root, name)
                    mode = os.lstat(path).st_mode
                    if not stat.S_ISLNK(mode) and stat.S_IMODE(mode) != want:
                        wrong.append("%s %o" % (path, stat.S_IMODE(mode)))
        self.assertEqual(wrong, [])


if __name__ == "__main__":
    unittest.main()
