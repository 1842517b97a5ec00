"""The real pinsheet window under a private X display with a window
manager: its size and title, a PIN typed with the keyboard, the window
manager's close button, the information window's refocus, and the callers
its page server refuses. Screenshots are kept as test artefacts."""

import json
import os
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession  # noqa: E402

PINSHEET = os.environ.get("ZORV_PINSHEET", "")
TITLE = "Authorise signature"
PORT = 8765


def post(path, body, headers):
    """(status, body) of a POST to pinsheet's fixed address."""
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (PORT, path), data=body.encode(), method="POST",
                                 headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class PinsheetWindow(unittest.TestCase):
    def setUp(self):
        self.x = XSession().__enter__()
        self.programs = []

    def tearDown(self):
        for p in self.programs:
            p.kill()
        self.x.__exit__(None, None, None)

    def start(self, *args, env=None):
        p = self.x.start([PINSHEET] + list(args), extra_env=env)
        self.programs.append(p)
        return p

    def shown(self, p):
        """The window, once its page has asked for the token information."""
        wid = self.x.wait_window(TITLE)
        p.wait_stderr("[pinsheet] /api/token-info =>")
        time.sleep(0.7)  # the page renders after the answer
        return wid

    def test_pin_typed_into_the_window_is_the_answer(self):
        p = self.start("input", "T", "300", "pin-only", "5", "true", "3", "true")
        wid = self.shown(p)
        self.assertEqual(self.x.window_ids(TITLE), [wid])
        self.assertEqual(self.x.geometry(wid), (700, 480))
        self.assertEqual(self.x.size_hints(wid), ((700, 480), (700, 480)))
        self.x.screenshot("pinsheet-input-pin-only")
        self.x.type_text(wid, "1234")
        self.x.key(wid, "Return")
        code, out, err = p.finish()
        self.assertEqual((code, out), (0, '{"pin":"1234","numSignatures":3}\n'), err)
        self.assertNotIn("1234", err)

    def test_window_manager_close_answers_an_empty_pin(self):
        p = self.start("authorize", "OTP", "5", "300", "true", "2", "true")
        wid = self.shown(p)
        self.assertEqual(self.x.geometry(wid), (700, 480))
        self.x.screenshot("pinsheet-authorize")
        self.x.close_with_wm(TITLE)
        code, out, err = p.finish()
        self.assertEqual((code, out), (0, '{"pin":"","numSignatures":0}\n'), err)

    def test_each_mode_has_its_height(self):
        cases = [
            (["input", "PIN", "3600", "pin-only", "1", "false", "0", "true"], 480, "pinsheet-input-no-count"),
            (["input", "PIN"], 420, "pinsheet-input-plain"),
            (["info", "Implicit"], 440, "pinsheet-info"),
        ]
        for args, height, shot in cases:
            with self.subTest(args[0] + " " + str(height)):
                p = self.start(*args)
                wid = self.shown(p)
                self.assertEqual(self.x.geometry(wid), (700, height))
                self.x.screenshot(shot)
                self.x.close_with_wm(TITLE)
                code, out, err = p.finish()
                self.assertEqual(code, 0, err)
                self.assertEqual(out, "" if args[0] == "info" else '{"pin":"","numSignatures":0}\n')

    def test_information_window_raises_the_callers_window_once(self):
        caller = subprocess.Popen(["xmessage", "-title", "caller", "calling application"], env=self.x.env)
        try:
            caller_id = self.x.wait_window("caller")
            cases = [(str(caller_id), False), ("1234", True), ("", False), ("0", False)]
            for value, failure_line in cases:
                with self.subTest(value):
                    p = self.start("info", "Implicit", env={"ZORV_AUTH_REFOCUS_HWND": value})
                    self.shown(p)
                    self.x.close_with_wm(TITLE)
                    code, out, err = p.finish()
                    self.assertEqual((code, out), (0, ""))
                    self.assertEqual(err.count("[pinsheet] failed to restore caller window to foreground\n"),
                                     1 if failure_line else 0, err)
            active = self.x.run(["xdotool", "getactivewindow"]).strip()
            self.assertTrue(active)
        finally:
            caller.kill()
            caller.wait()

    def test_foreign_submissions_are_refused_and_the_window_waits(self):
        p = self.start("input", "PIN", "300", "pin-only", "3", "true", "1", "true")
        wid = self.shown(p)
        body = json.dumps({"pin": "0000", "numSignatures": 3})
        cases = [
            ("no nonce", {"Content-Type": "application/json"}, 403),
            ("foreign host", {"Content-Type": "application/json", "Host": "attacker.example:8765"}, 403),
            ("localhost", {"Content-Type": "application/json", "Host": "localhost:8765"}, 403),
            ("foreign origin", {"Content-Type": "application/json", "Origin": "http://attacker.example"}, 403),
            ("form post", {"Content-Type": "text/plain"}, 403),
        ]
        for name, headers, status in cases:
            with self.subTest(name):
                self.assertEqual(post("/api/submit-pin", body, headers)[0], status)
        self.assertIsNone(p.proc.poll())
        self.assertEqual(self.x.window_ids(TITLE), [wid])
        self.x.type_text(wid, "2468")
        self.x.key(wid, "Return")
        code, out, err = p.finish()
        self.assertEqual((code, out), (0, '{"pin":"2468","numSignatures":1}\n'), err)

    def test_a_port_held_by_another_listener_opens_no_window(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("127.0.0.1", PORT))
        holder.listen(4)
        try:
            p = self.start("input", "PIN", "300", "pin-only", "3", "true", "1", "true")
            code, out, err = p.finish(timeout=30)
            self.assertEqual((code, out), (1, ""))
            self.assertIn("Server error: listen tcp 127.0.0.1:8765: bind: address already in use\n", err)
            self.assertEqual(self.x.window_ids(TITLE), [])
        finally:
            holder.close()


if __name__ == "__main__":
    unittest.main()
