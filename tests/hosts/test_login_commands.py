"""Account management through the login PIN in OAuth mode, with real hosts
and the stand-in dialogs: sign-in, sign-in with a login hint, removal by
name and through the (cancelled) removal dialog, plain PINs that change
nothing; and what the runs leave on disk: no PIN or token in the logs or in
the clear in the database, private files and directories."""

import json
import os
import re
import stat
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import zorvhost  # noqa: E402
from p11driver import Driver  # noqa: E402

CKR_FUNCTION_FAILED = 0x6
CKR_FUNCTION_CANCELED = 0x50
P11TOOL_URL = "pkcs11:model=Brightseal;manufacturer=Velkor%2C%20Inc;token=Brightseal%20Vuroriz%20Signer"

LONG_PIN = ("pin-" + "q7Zx" * 80)[:300]
SECRET_PIN = "Wq8-never-logged-PIN-31337"
PLAIN_PINS = ["", "1234", LONG_PIN, SECRET_PIN]
# A JWT (header and claims) anywhere in a text.
JWT = re.compile(rb"eyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.")


class LoginCommands(zorvhost.FakePerClass):
    NAME = "login-commands"

    def setUp(self):
        super().setUp()
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="oauth")

    def login_and_list(self, pin, check=True):
        return self.env.pkcs11_tool("--login", "--pin", pin, "-O", check=check)

    def listed(self, out):
        """{label: number of objects} of a pkcs11-tool -O listing."""
        labels = re.findall(r"^\s*label:\s+(\S+)$", out, re.M)
        return {label: labels.count(label) for label in labels}

    def three_each(self, user):
        return {cid: 3 for cid in hostcheck.owned_by(self.fake, user)}

    def dialogs(self, program=None):
        return [r for r in self.env.dialog_runs() if program is None or r["program"] == program]

    def snapshot(self):
        with self.env.db() as db:
            return (db.execute("SELECT * FROM OAUTH_TOKENS ORDER BY user_name, env_key").fetchall(),
                    db.execute("SELECT * FROM PKCS11_OBJECT ORDER BY HANDLE_ID").fetchall())

    def test_all_regions_signs_in_and_later_hosts_list_the_account(self):
        self.login_and_list("KELM_ALL_REGIONS")
        runs = self.dialogs()
        self.assertEqual([r["program"] for r in runs], ["loginsheet"])
        self.assertEqual(sorted(json.loads(runs[0]["stdin"])), ["fake-eu", "fake-us"])
        self.assertNotIn("--login_hint", runs[0]["args"])
        self.assertEqual(hostcheck.accounts(self.env), [("alice", "fake-eu")])

        self.assertEqual(self.listed(self.env.pkcs11_tool("-O").stdout), self.three_each("alice"))
        self.assertEqual(len(self.dialogs()), 1)

    # p11tool (p11-kit) never ends under a preloaded AddressSanitizer
    # runtime, whichever module it loads.
    @unittest.skipIf("libasan" in zorvhost.PRELOAD, "p11tool hangs at exit with libasan preloaded")
    def test_p11tool_lists_the_signed_in_account(self):
        self.login_and_list("KELM_ALL_REGIONS")
        listing = self.env.run(["p11tool", "--provider", self.env.module, "--list-all", P11TOOL_URL]).stdout
        for cid in hostcheck.owned_by(self.fake, "alice"):
            self.assertEqual(listing.count("Label: %s\n" % cid), 3, listing)
        self.assertNotIn("cred-rsa-bob", listing)

    def test_region_and_user_sign_in_that_user_there(self):
        out = self.login_and_list("fake-us/bob").stdout
        self.assertEqual(self.listed(out), self.three_each("bob"))
        runs = self.dialogs("loginsheet")
        self.assertEqual(len(runs), 1)
        self.assertEqual(runs[0]["args"][-2:], ["--login_hint", "bob"])
        self.assertEqual(list(json.loads(runs[0]["stdin"])), ["fake-us"])
        self.assertEqual(hostcheck.accounts(self.env), [("bob", "fake-us")])
        self.assertEqual(hostcheck.statuses(self.env), {"cred-rsa-bob": {"ACTIVE"}})

    def test_unsync_by_name_removes_that_account_only(self):
        self.login_and_list("KELM_ALL_REGIONS")
        self.login_and_list("fake-us/bob")
        self.assertEqual(hostcheck.accounts(self.env), [("alice", "fake-eu"), ("bob", "fake-us")])

        out = self.login_and_list("KELM_UNSYNC/fake-eu/alice").stdout
        self.assertEqual(self.listed(out), self.three_each("bob"))
        self.assertEqual(hostcheck.accounts(self.env), [("bob", "fake-us")])
        self.assertEqual({row[3] for row in hostcheck.object_rows(self.env)}, {"bob"})
        self.assertEqual(self.dialogs("dropsheet"), [])

    def test_failing_commands_answer_function_failed_and_change_nothing(self):
        self.login_and_list("KELM_ALL_REGIONS")
        before = self.snapshot()
        closed = {"loginsheet": {"stdout": json.dumps({"selected_env": "", "access_token": "", "refresh_token": "",
                                                       "code_verifier": "", "id_token": "", "expires_in": 0,
                                                       "error": "window closed"}) + "\n", "exit": 1}}
        # PIN, dialog script, dialogs the command runs
        cases = [("KELM_UNSYNC/fake-eu", None, 0), ("KELM_UNSYNC/fake-eu/", None, 0), ("KELM_UNSYNC/", None, 0),
                 ("KELM_UNSYNC//alice", None, 0), ("/alice", None, 0), ("fake-xx/alice", None, 0),
                 ("KELM_ALL_REGIONS", closed, 1), ("fake-eu/alice", closed, 1)]
        with Driver(self.env) as p11:
            p11.check("open")
            for pin, script, dialogs in cases:
                with self.subTest(pin=pin):
                    self.env.script_dialogs(script or {})
                    runs = len(self.dialogs())
                    self.assertEqual(p11.call("login", pin=pin)["rv"], CKR_FUNCTION_FAILED)
                    self.assertEqual(len(self.dialogs()) - runs, dialogs)
                    self.assertEqual(self.snapshot(), before)

    def test_cancelled_removal_dialog_answers_canceled_and_removes_nothing(self):
        self.login_and_list("KELM_ALL_REGIONS")
        before = self.snapshot()
        with Driver(self.env) as p11:
            p11.check("open")
            self.assertEqual(p11.call("login", pin="KELM_UNSYNC")["rv"], CKR_FUNCTION_CANCELED)
        runs = self.dialogs("dropsheet")
        self.assertEqual(len(runs), 1)
        shown = json.loads(runs[0]["stdin"])
        self.assertEqual([(i["env_key"], i["user_name"]) for i in shown], [("fake-eu", "alice")])
        self.assertEqual(self.snapshot(), before)

    def test_plain_pins_log_in_without_dialog_or_change(self):
        self.login_and_list("KELM_ALL_REGIONS")
        before = self.snapshot()
        runs = len(self.dialogs())
        with Driver(self.env) as p11:
            p11.check("open")
            for pin in PLAIN_PINS + ["1234"]:
                with self.subTest(pin=pin[:12]):
                    self.assertEqual(p11.call("login", pin=pin)["rv"], 0)
        self.assertEqual(len(self.dialogs()), runs)
        self.assertEqual(self.snapshot(), before)

    def test_no_pin_or_token_is_logged_or_stored_in_the_clear(self):
        # Tokens the test knows, handed over by a scripted sign-in; renewed
        # ones and those of a real sign-in are JWTs (refresh tokens too).
        self.fake.ctl.options(refresh_token_format="jwt", access_token_lifetime=60)
        issued = self.fake.ctl.issue_tokens(user="alice", client_id="zorvkey-eu")
        self.env.script_dialogs({"loginsheet": {"stdout": json.dumps({
            "selected_env": "fake-eu", "access_token": issued["access_token"],
            "refresh_token": issued["refresh_token"], "code_verifier": "", "id_token": "",
            "expires_in": issued["expires_in"]}) + "\n", "exit": 0}})
        with Driver(self.env) as p11:
            p11.check("open")
            p11.check("login", pin="KELM_ALL_REGIONS")
            self.assertTrue(p11.check("find")["objects"])
            self.env.script_dialogs({})
            p11.check("login", pin="fake-us/bob")
            for pin in PLAIN_PINS:
                p11.check("login", pin=pin)
            self.assertEqual(p11.call("login", pin="KELM_UNSYNC")["rv"], CKR_FUNCTION_CANCELED)
        with Driver(self.env) as p11:
            p11.check("open")
            self.assertTrue(p11.check("find")["objects"])
            p11.check("login", pin="KELM_UNSYNC/fake-us/bob")
        renewals = hostcheck.on_route(self.fake.ctl.requests(), hostcheck.TOKEN)
        self.assertTrue(any(r["body"]["grant_type"] == "refresh_token" and r["status"] == 200 for r in renewals))

        # Short PINs such as 1234 could stand in a log for other reasons; the
        # others can only be there as PINs.
        secrets = [issued["access_token"], issued["refresh_token"], SECRET_PIN, LONG_PIN, "fake-us/bob",
                   "KELM_UNSYNC/fake-us/bob"]
        # The two bare commands are named by the lines that announce them, and nowhere else.
        announced = {"KELM_ALL_REGIONS": "KELM_ALL_REGIONS: showing OAuth dialog with all environments",
                     "KELM_UNSYNC": "KELM_UNSYNC: showing unsync selection modal"}
        self.assertTrue(self.env.log_files())
        for path in self.env.log_files():
            with open(path, "rb") as f:
                text = f.read()
            for secret in secrets:
                self.assertNotIn(secret.encode(), text, "%s holds %s..." % (path, secret[:12]))
            self.assertIsNone(JWT.search(text), path)
            lines = hostcheck.messages(text.decode("utf-8", "replace"))
            for command, line in announced.items():
                self.assertEqual(text.count(command.encode()), lines.count(line), (path, command))
        for suffix in ("", "-wal", "-shm"):
            path = self.env.db_path + suffix
            if os.path.exists(path):
                with open(path, "rb") as f:
                    data = f.read()
                for secret in secrets[:2]:
                    self.assertNotIn(secret.encode(), data, path)
                self.assertIsNone(JWT.search(data), path)

    def test_database_and_logs_are_private_to_the_user(self):
        old = os.umask(0o022)
        try:
            self.login_and_list("KELM_ALL_REGIONS")
        finally:
            os.umask(old)

        def mode(path):
            return stat.S_IMODE(os.stat(path).st_mode)

        self.assertEqual(mode(self.env.db_path), 0o600)
        for suffix in ("-wal", "-shm"):
            if os.path.exists(self.env.db_path + suffix):
                self.assertEqual(mode(self.env.db_path + suffix), 0o600, suffix)
        self.assertEqual(mode(os.path.dirname(self.env.db_path)), 0o700)
        logs = os.path.join(self.env.home, "logs")
        for top, dirs, files in os.walk(logs):
            self.assertEqual(mode(top), 0o700, top)
            for name in files:
                self.assertEqual(mode(os.path.join(top, name)), 0o600, name)
        self.assertTrue(self.env.log_files())


class CommandsInKeyMode(unittest.TestCase):
    """With an API key there are no accounts: every command succeeds without a dialog."""

    def setUp(self):
        self.tmp = zorvhost.tempdir("key-mode-commands")
        self.fake = zorvhost.Fake(self.tmp)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def test_commands_succeed_and_change_nothing(self):
        with Driver(self.env) as p11:
            p11.check("open")
            listed = p11.check("find")["objects"]
            self.assertEqual(len(listed), 3 * len(self.fake.ctl.credentials()))
            before = hostcheck.object_rows(self.env)
            for pin in ("KELM_ALL_REGIONS", "KELM_UNSYNC", "KELM_UNSYNC/fake-eu/alice", "fake-eu/alice", "/alice"):
                with self.subTest(pin=pin):
                    self.assertEqual(p11.call("login", pin=pin)["rv"], 0)
            self.assertEqual(p11.check("find")["objects"], listed)
        self.assertEqual(self.env.dialog_runs(), [])
        self.assertEqual(hostcheck.object_rows(self.env), before)


if __name__ == "__main__":
    unittest.main()
