"""A module that cannot be assembled answers the host with PKCS#11 codes
and says why in its log: the first C_Initialize fails, later calls find it
not initialised, and the process goes on."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import hostcheck  # noqa: E402
import zorvhost  # noqa: E402
from p11driver import Driver  # noqa: E402

CKR_FUNCTION_FAILED = 0x6
CKR_CRYPTOKI_NOT_INITIALIZED = 0x190


class SetupFailures(zorvhost.FakePerClass):
    NAME = "setup-failures"

    def env_for(self, name, mode, extra_env=None):
        return zorvhost.ModuleEnv(os.path.join(self.root, name), self.fake, mode=mode, extra_env=extra_env)

    def test_each_failing_step_is_answered_and_logged(self):
        def no_env_config(env):
            os.unlink(os.path.join(env.config_dir, "env_config.json"))

        def broken_env_config(env):
            with open(os.path.join(env.config_dir, "env_config.json"), "w") as f:
                f.write('{"environments": ')

        def file_in_the_way(env):
            with open(os.path.join(env.tmp, "not-a-dir"), "w") as f:
                f.write("x")

        cases = [
            # name, mode, environment, preparation, expected nested error (a pattern; {tmp} and {config}
            # are the test's directories)
            ("no-env-config", "oauth", {}, no_env_config,
             "Failed to load OAuth configuration: failed to read OAuth config from {config}/env_config.json: .+"),
            ("broken-env-config", "oauth", {}, broken_env_config,
             "Failed to load OAuth configuration: failed to parse OAuth config from {config}/env_config.json: .+"),
            ("database-directory", "key", {"ZORV_PKCS11_DB_DSN": "{tmp}/not-a-dir/zorvkey.db"}, file_in_the_way,
             "pkcs11 initialization error: failed to create database directory: {tmp}/not-a-dir: .+"),
            ("bad-host", "key", {"ZORV_HOST": "https://[::1/"}, None,
             'pkcs11 initialization error: failed to setup restclient for host "https://\\[::1/": '
             "url parsing error for: https://\\[::1/: .+"),
        ]
        for name, mode, extra, prepare, nested in cases:
            with self.subTest(name):
                tmp = os.path.join(self.root, name)
                extra = {k: v.format(tmp=tmp) for k, v in extra.items()}
                env = self.env_for(name, mode, extra)
                if prepare:
                    prepare(env)
                with Driver(env, load=False) as p11:
                    self.assertEqual(p11.call("load")["rv"], CKR_FUNCTION_FAILED)
                    self.assertEqual(p11.call("initialize")["rv"], CKR_CRYPTOKI_NOT_INITIALIZED)
                    self.assertEqual(p11.call("open")["rv"], CKR_CRYPTOKI_NOT_INITIALIZED)
                    log = hostcheck.log_records(p11.log_text())
                    self.assertEqual(p11.close(), 0, p11.stderr())
                failed = [r for r in log if r.get("msg", "").startswith("pkcs11 initialization failed")]
                self.assertEqual(len(failed), 1, [r.get("msg") for r in log])
                self.assertEqual(failed[0]["level"], "error")
                pattern = 'pkcs11 initialization failed, nested_error="%s"' % nested.format(
                    tmp=re.escape(tmp), config=re.escape(env.config_dir))
                self.assertRegex(failed[0]["msg"], "^" + pattern + "$")
                self.assertEqual(self.fake.ctl.requests(), [])


if __name__ == "__main__":
    unittest.main()
