"""Signature activation seen from a host: one authorisation then extensions,
one authorisation per signature for SCAL 2, the PIN and one-time password
dialogs with their command lines, and the return codes of wrong or missing
answers."""

import hashlib
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "lib"))
import zorvhost  # noqa: E402
from signcheck import (CKR_FUNCTION_CANCELED, CKR_NEXT_OTP, CKR_OK, CKR_PIN_INCORRECT, b64,  # noqa: E402
                       display_env, last_seq, routes, run_steps)

FIRST = b"first document"
SECOND = b"second document"


def answer(pin, count=0):
    return {"stdout": json.dumps({"pin": pin, "numSignatures": count}) + "\n", "exit": 0}


def sign_step(cid, mechanism, data):
    return {"op": "sign", "id": cid, "mechanism": mechanism, "data": data.hex()}


class Activation(unittest.TestCase):
    def setUp(self):
        self.tmp = zorvhost.tempdir("sign-activation")
        self.fake = zorvhost.Fake(self.tmp)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        display_env(self.env, self.tmp)
        # The account's default number of signatures, offered by the dialogs.
        self.fake.ctl.set_setting("2", account_id="acc-alice")
        self.since = last_seq(self.fake)

    def tearDown(self):
        self.fake.stop()
        zorvhost.cleanup(self.tmp)

    def sign_twice(self, cid, mechanism):
        return run_steps(self.env, [{"op": "login", "pin": "any"}, sign_step(cid, mechanism, FIRST),
                                    sign_step(cid, mechanism, SECOND)])

    def activation_calls(self):
        return routes(self.fake, self.since, "credentials/authorize", "credentials/extendTransaction",
                      "credentials/sendOTP", "signatures/signHash")

    def pinsheet_runs(self):
        return [r["args"] for r in self.env.dialog_runs() if r["program"] == "pinsheet"]

    def test_first_signature_authorises_and_the_second_extends_its_activation(self):
        self.env.script_dialogs({"pinsheet:input": answer("123456")})
        results = self.sign_twice("cred-rsa-pss", "CKM_SHA256_RSA_PKCS")
        self.assertEqual([r["rv"] for r in results], [CKR_OK] * 3, results)

        calls = self.activation_calls()
        self.assertEqual([c["path"].rsplit("/", 1)[1] for c in calls],
                         ["authorize", "signHash", "extendTransaction", "signHash"])
        authorize, first, extend, second = calls
        # No count chosen in the dialog: the account's default of 2.
        self.assertEqual(authorize["body"]["numSignatures"], 2)
        self.assertEqual(authorize["body"]["PIN"], "***")
        self.assertEqual(first["body"]["SAD"], authorize["response"]["SAD"])
        self.assertEqual(extend["body"]["SAD"], authorize["response"]["SAD"])
        self.assertEqual(extend["body"]["hash"], [b64(hashlib.sha256(SECOND).digest())])
        self.assertEqual(second["body"]["SAD"], extend["response"]["SAD"])
        self.assertNotEqual(second["body"]["SAD"], first["body"]["SAD"])
        # The PIN is asked once, with the count and the validity.
        self.assertEqual(self.pinsheet_runs(), [["input", "PIN", "300", "pin-only", "3", "true", "2", "true"]])

    def test_scal_2_authorises_every_signature_for_one(self):
        self.env.script_dialogs({"pinsheet:input": answer("123456"), "pinsheet:authorize": answer("222222")})
        results = self.sign_twice("cred-ec384", "CKM_ECDSA_SHA384")
        self.assertEqual([r["rv"] for r in results], [CKR_OK] * 3, results)

        calls = self.activation_calls()
        self.assertEqual([c["path"].rsplit("/", 1)[1] for c in calls],
                         ["authorize", "signHash", "authorize", "signHash"])
        for authorize, data in ((calls[0], FIRST), (calls[2], SECOND)):
            self.assertEqual(authorize["body"]["numSignatures"], 1)
            self.assertEqual(authorize["body"]["hash"], [b64(hashlib.sha384(data).digest())])
            self.assertEqual((authorize["body"]["PIN"], authorize["body"]["OTP"]), ("***", "***"))
        self.assertNotEqual(calls[1]["body"]["SAD"], calls[3]["body"]["SAD"])
        # Single use: neither dialog offers a count or shows the validity.
        pin = ["input", "PIN", "300", "pin-continue", "1", "false", "0", "false"]
        otp = ["authorize", "OTP", "1", "300", "false", "0", "false"]
        self.assertEqual(self.pinsheet_runs(), [pin, otp, pin, otp])

    def test_pin_then_online_one_time_password_with_a_chosen_count(self):
        self.env.script_dialogs({"pinsheet:input": answer("123456"), "pinsheet:authorize": answer("111111", 4)})
        results = run_steps(self.env, [{"op": "login", "pin": "any"},
                                       sign_step("cred-ec256", "CKM_ECDSA_SHA256", FIRST)])
        self.assertEqual([r["rv"] for r in results], [CKR_OK] * 2, results)

        calls = self.activation_calls()
        self.assertEqual([c["path"].rsplit("/", 1)[1] for c in calls], ["sendOTP", "authorize", "signHash"])
        self.assertEqual(calls[0]["body"], {"clientData": "PKCS#11 Client", "credentialID": "cred-ec256"})
        self.assertEqual(calls[1]["body"]["numSignatures"], 4)
        # The count is asked with the one-time password, not with the PIN.
        self.assertEqual(self.pinsheet_runs(), [["input", "PIN", "300", "pin-continue", "5", "false", "2", "true"],
                                                ["authorize", "OTP", "5", "300", "true", "2", "true"]])

    def test_wrong_or_missing_answers_map_to_return_codes(self):
        cases = [
            # name, credential, mechanism, dialog answers, return code, authorise calls
            ("wrong_pin", "cred-rsa-pss", "CKM_SHA256_RSA_PKCS", {"pinsheet:input": answer("000000")},
             CKR_PIN_INCORRECT, 1),
            ("wrong_otp", "cred-ec384", "CKM_ECDSA_SHA384",
             {"pinsheet:input": answer("123456"), "pinsheet:authorize": answer("999999")}, CKR_NEXT_OTP, 1),
            ("pin_dialog_closed", "cred-rsa-pss", "CKM_SHA256_RSA_PKCS", {}, CKR_FUNCTION_CANCELED, 0),
            ("otp_dialog_closed", "cred-ec384", "CKM_ECDSA_SHA384", {"pinsheet:input": answer("123456")},
             CKR_FUNCTION_CANCELED, 0),
        ]
        for name, cid, mechanism, script, rv, authorizations in cases:
            with self.subTest(name):
                self.env.script_dialogs(script)
                self.since = last_seq(self.fake)
                results = run_steps(self.env, [{"op": "login", "pin": "any"}, sign_step(cid, mechanism, FIRST)])
                self.assertEqual(results[1]["rv"], rv, results)
                calls = self.activation_calls()
                self.assertEqual(len([c for c in calls if c["path"].endswith("/authorize")]), authorizations)
                self.assertFalse([c for c in calls if c["path"].endswith("/signHash")])

    def test_implicit_credential_shows_the_information_window_and_closes_it(self):
        # The window is closed as soon as the authorisation returns: give it
        # the time to start and record itself.
        self.fake.ctl.inject("csc/v1/credentials/authorize", latency_ms=1500, times=1)
        results = run_steps(self.env, [{"op": "login", "pin": "any"},
                                       sign_step("cred-rsa-implicit", "CKM_SHA256_RSA_PKCS", FIRST)])
        self.assertEqual(results[1]["rv"], CKR_OK, results)
        runs = [r for r in self.env.dialog_runs() if r["program"] == "pinsheet"]
        self.assertEqual([r["args"] for r in runs], [["info", "Implicit"]])
        with self.assertRaises(ProcessLookupError):
            os.kill(runs[0]["pid"], 0)
        authorize = routes(self.fake, self.since, "credentials/authorize")
        self.assertEqual(len(authorize), 1)
        self.assertNotIn("PIN", authorize[0]["body"])
        self.assertNotIn("OTP", authorize[0]["body"])
        self.assertEqual(authorize[0]["body"]["numSignatures"], 5)


if __name__ == "__main__":
    unittest.main()
