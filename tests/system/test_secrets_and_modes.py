"""After a run of the whole road on this machine, no secret is in any log
or in the clear in any file the system wrote, and every file the system
created is its user's alone (0600, directories 0700).

The road: a sign-in through the real loginsheet window on a private
display (its Sync button pressed, the browser signing in at the fake
identity provider and coming back to loginsheet's callback), signatures
with a PIN and with a one-time password typed into the real pinsheet
window, through pkcs11-tool and the module in OAuth mode; then quvik with
a PIN, making a mutual-TLS request to openssl s_server through tessline
and the module in API-key mode; then zorvagent, on the session bus this
test runs under, publishing the token from the module in API-key mode and
ctkhost signing through zorvcard and the agent, once with a PIN typed into
the pinsheet window that the module opens inside the agent. Each user has a home of
their own in which the module and the agent keep their default
~/.scrivane; configuration lies outside (ZORV_CONFIG_DIR,
ZORV_LIBRARY_PATH), so that everything under the home is the system's.
The programs that write to the system log are pointed at one file
(ZORV_SYSLOG_FILE).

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
from xsession import PIN_TITLE as TITLE, XSession, as_desktop, install_dialog, pin_prompts  # noqa: E402
from login_support import browser_runs, fake_browser_bin, free_port  # noqa: E402

PINSHEET = os.environ["ZORV_PINSHEET"]
DROPSHEET = os.environ["ZORV_DROPSHEET"]
LOGINSHEET = os.environ["ZORV_LOGINSHEET"]
AGENT = os.environ["ZORV_AGENT"]
CTKSIM = os.environ["ZORV_CTKSIM"]
CTKHOST = os.environ["ZORV_CTKHOST"]
ZORVCARD = os.environ["ZORVCARD_PLUGIN"]
SYNC_TITLE = "Sync Credentials"
DRIVER = "com.velkor.zorv.zorvagent.token"
TOKEN = "ZORV-TOKEN-001"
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
    ("module log (agent user)", "{home:agent}/.scrivane/logs/pkcs11/**/*.log"),
    ("agent-side file log", "{home:agent}/.scrivane/logs/ctk/**/*.log"),
    ("system-log sink", "{tmp}/system.log"),
    ("loginsheet standard error", "{tmp}/loginsheet.stderr"),
    ("pinsheet standard error", "{tmp}/pinsheet.stderr"),
    ("pkcs11-tool output", "{tmp}/pkcs11-tool.out"),
    ("quvik output", "{tmp}/quvik.out"),
    ("agent output", "{tmp}/agent.out"),
    ("ctkhost output", "{tmp}/ctkhost.out"),
]

# The users' homes. The test makes only the homes themselves: everything
# below them the system created, every file 0600 and every directory 0700.
HOMES = ["oauth", "key", "agent"]


def digits_pattern(secret):
    # Digits of a PIN or OTP may occur inside longer numbers.
    return rb"(?<![0-9])" + re.escape(secret.encode()) + rb"(?![0-9])"


class WholeRoad(unittest.TestCase):
    maxDiff = None
    @classmethod
    def setUpClass(cls):
        cls.tmp = zorvhost.tempdir("secrets-road")
        cls.x = cls.fake = None
        try:
            cls.x = XSession().__enter__()
            config = os.path.join(cls.tmp, "fake-config.json")
            with open(config, "w") as f:
                json.dump({"api_keys": [API_KEY]}, f)
            # Plain HTTP on loopback: loginsheet trusts the system's roots only.
            cls.fake = zorvhost.Fake(cls.tmp, tls=False, config=config)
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
        env.env.pop("XDG_DATA_HOME", None)
        env.env.update({"HOME": cls.homes[user], "ZORV_CONFIG_DIR": config,
                        "ZORV_SYSLOG_FILE": os.path.join(cls.tmp, "system.log")})
        return env

    @classmethod
    def run_road(cls):
        cls.oauth_env = cls.desktop_env()
        cls.sign_in_with_the_login_window()
        cls.sign_with_the_pin_window()
        cls.quvik_with_a_pin()
        cls.sign_through_the_agent()

    @classmethod
    def desktop_env(cls):
        """The OAuth user's module with the real dialogs on the private
        display, the browser as xdg-open."""
        env = cls.module_env("oauth", "oauth")
        env.env.pop("ZORV_FAKE_LOGIN_MODE", None)
        # loginsheet listens where the redirect URI points, one port for
        # every environment; the fake provider takes any loopback port.
        config = cls.fake.ctl.env_config()
        port = free_port()
        for e in config["environments"].values():
            e["redirect_uri"] = "http://127.0.0.1:%d/callback" % port
        with open(os.path.join(env.config_dir, "env_config.json"), "w") as f:
            json.dump(config, f)
        for name, program in (("pinsheet", PINSHEET), ("loginsheet", LOGINSHEET)):
            install_dialog(env.resources, name, program, os.path.join(cls.tmp, name + ".stderr"))
        os.symlink(DROPSHEET, os.path.join(env.resources, "dropsheet"))
        cls.browser_log = os.path.join(cls.tmp, "browser.jsonl")
        cls.bindir, browser_env = fake_browser_bin(cls.tmp, cls.browser_log)
        env.env.update(browser_env)
        as_desktop(env.env, cls.x, cls.bindir)
        return env

    @classmethod
    def sign_in_with_the_login_window(cls):
        """The sign-in command opens loginsheet; its Sync button sends the
        browser to the identity provider, which comes back to loginsheet."""
        env = cls.oauth_env
        with open(os.path.join(cls.tmp, "pkcs11-tool.out"), "a") as out:
            host = subprocess.Popen(["pkcs11-tool", "--module", env.module, "--login", "--pin", "KELM_ALL_REGIONS",
                                     "-O"], env=env.host_env(), stdin=subprocess.DEVNULL, stdout=out, stderr=out)
            try:
                wid = cls.x.wait_window(SYNC_TITLE, timeout=60)
                time.sleep(1.5)  # the page renders
                cls.x.activate(wid)
                cls.x.run(["xdotool", "mousemove", "--window", str(wid), "575", "450", "click", "1"])
                host.wait(timeout=150)
            finally:
                if host.poll() is None:
                    host.kill()
                host.wait()
        cls.signed_in = host.returncode

    @classmethod
    def sign_with_the_pin_window(cls):
        env = cls.oauth_env
        out = open(os.path.join(cls.tmp, "pkcs11-tool.out"), "a")
        message = write(os.path.join(cls.tmp, "message.bin"), MESSAGE)
        cls.signatures = []
        # cred-rsa-pss asks for its PIN; cred-ec256 for its PIN and then
        # its one-time password, in two windows.
        for cid, mech, answers in ((sh.PSS, "SHA256-RSA-PKCS", [PIN]), (sh.EC256, "ECDSA-SHA256", [PIN, ONLINE_OTP])):
            sig = os.path.join(cls.tmp, cid + ".sig")
            code, windows = cls.run_answering(
                ["pkcs11-tool", "--module", env.module, "--login", "--pin", "any", "--sign", "--id",
                 zorvhost.hex_id(cid), "-m", mech, "-i", message, "-o", sig] +
                (["--signature-format", "openssl"] if cid == sh.EC256 else []), env.host_env(), out, answers)
            cls.signatures.append((cid, code, windows, message, sig))
        out.close()

    @classmethod
    def run_answering(cls, cmd, env, out, answers):
        """Runs cmd, typing each answer into the next pinsheet window once
        its page is ready; answers (exit status, windows answered)."""
        stderr_log = os.path.join(cls.tmp, "pinsheet.stderr")
        start = pin_prompts(stderr_log)
        handled = 0
        host = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        try:
            deadline = time.time() + 200
            while host.poll() is None and time.time() < deadline:
                if pin_prompts(stderr_log) - start > handled and handled < len(answers):
                    wid = cls.x.wait_window(TITLE, timeout=30)
                    time.sleep(0.7)  # the page renders after its answer
                    cls.x.type_text(wid, answers[handled])
                    cls.x.key(wid, "Return")
                    handled += 1
                time.sleep(0.1)
        finally:
            if host.poll() is None:
                host.kill()
            host.wait()
        return host.returncode, handled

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

    @classmethod
    def sign_through_the_agent(cls):
        """The agent publishes the API-key user's credentials as token items;
        ctkhost signs through zorvcard and the agent, once with a key that
        needs nothing and once with one whose PIN the module, inside the
        agent, asks for in the real pinsheet window."""
        env = cls.module_env("agent", "key")
        install_dialog(env.resources, "pinsheet", PINSHEET, os.path.join(cls.tmp, "pinsheet.stderr"))
        as_desktop(env.env, cls.x, cls.bindir)
        # The agent and zorvcard meet on the session bus this test runs
        # under, not on the display's.
        env.env.update({"ZORV_LIBRARY_PATH": env.module, "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug",
                        "DBUS_SESSION_BUS_ADDRESS": os.environ.get("DBUS_SESSION_BUS_ADDRESS", "")})
        run_env = env.host_env()
        cls.agent_signatures = []
        with open(os.path.join(cls.tmp, "ctkhost.out"), "ab") as out:
            subprocess.run([CTKSIM, "register", "--plugin", ZORVCARD], env=run_env, check=True, stdout=out,
                           stderr=out)
        with open(os.path.join(cls.tmp, "agent.out"), "ab") as agent_out:
            agent = subprocess.Popen([AGENT], env=run_env, stdin=subprocess.DEVNULL, stdout=agent_out,
                                     stderr=agent_out)
        try:
            certs = cls.published_certificates(run_env, (sh.RSA, sh.PSS))
            for cid, answers in ((sh.RSA, []), (sh.PSS, [PIN])):
                digest = write(os.path.join(cls.tmp, "agent-%s.digest" % cid),
                               subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=MESSAGE,
                                              capture_output=True, check=True).stdout)
                sig = os.path.join(cls.tmp, "agent-%s.sig" % cid)
                with open(os.path.join(cls.tmp, "ctkhost.out"), "ab") as out:
                    code, windows = cls.run_answering(
                        [CTKHOST, "sign", "--instance", TOKEN, "--key", cid, "--alg",
                         "RSASignatureDigestPKCS1v15SHA256", "--in", digest, "--out", sig], run_env, out, answers)
                cls.agent_signatures.append((cid, code, windows == len(answers), certs.get(cid), digest, sig))
        finally:
            agent.terminate()
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
                agent.wait()
        cls.agent_exit = agent.returncode

    @classmethod
    def published_certificates(cls, run_env, credentials):
        """DER of the certificate items, once a key item of each credential
        is published; empty when none came."""
        deadline = time.time() + 90
        while time.time() < deadline:
            r = subprocess.run([CTKSIM, "dump"], env=run_env, capture_output=True, check=True)
            config = json.loads(r.stdout)["drivers"].get(DRIVER, {}).get("tokenConfigurations", {}).get(TOKEN)
            items = config.get("keychainItems", []) if config else []
            keys = {i["objectID"] for i in items if i["kind"] == "key"}
            if keys.issuperset(credentials):
                return {i["objectID"]: base64.b64decode(i["certificate"]) for i in items
                        if i["kind"] == "certificate"}
            time.sleep(0.2)
        return {}

    # -- checks --

    def test_the_road_was_travelled(self):
        self.assertEqual(self.signed_in, 0, self.host_output())
        runs = browser_runs(self.browser_log)
        self.assertEqual(len(runs), 1, runs)
        self.assertIn("You're signed in", runs[0]["text"])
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
        self.assertEqual(len(self.agent_signatures), 2, self.read("agent.out"))
        for cid, code, answered, cert, digest, sig in self.agent_signatures:
            with self.subTest(agent=cid):
                self.assertEqual(code, 0, self.read("ctkhost.out"))
                self.assertTrue(answered, "the PIN window did not come")
                self.assertIsNotNone(cert, "no certificate item")
                pub = write(os.path.join(self.tmp, "agent-%s.pub" % cid), subprocess.run(
                    ["openssl", "x509", "-inform", "DER", "-pubkey", "-noout"], input=cert,
                    capture_output=True, check=True).stdout)
                r = subprocess.run(["openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pub, "-sigfile", sig,
                                    "-in", digest, "-pkeyopt", "digest:sha256"], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.agent_exit, 0, self.read("agent.out"))

    def host_output(self):
        return self.read("pkcs11-tool.out") + self.read("loginsheet.stderr")

    def read(self, name):
        path = os.path.join(self.tmp, name)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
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
