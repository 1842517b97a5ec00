"""The real dropsheet window under a private X display with a window
manager: its size and title, a choice made with the mouse, and the window
manager's close button. Screenshots are kept as test artefacts."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession  # noqa: E402

DROPSHEET = os.environ.get("ZORV_DROPSHEET", "")
TITLE = "Unsync credential"
IDENTITIES = json.dumps([
    {"env_key": "prod", "user_name": "a<b&c", "display_name": "Production"},
    {"env_key": "test", "user_name": "bob", "display_name": ""},
])


class DropsheetWindow(unittest.TestCase):
    def test_submit_answers_the_selected_account(self):
        with XSession() as x:
            p = x.start([DROPSHEET], stdin_text=IDENTITIES)
            try:
                wid = x.wait_window(TITLE)
                time.sleep(1.5)  # the page loads and renders
                self.assertEqual(x.geometry(wid), (620, 420))
                self.assertEqual(x.size_hints(wid), ((620, 420), (620, 420)))
                x.screenshot("dropsheet")
                # The Submit button sits at the right of the footer.
                x.activate(wid)
                x.run(["xdotool", "mousemove", "--window", str(wid), "560", "392", "click", "1"])
                code, out, err = p.finish()
            finally:
                p.kill()
        self.assertEqual(code, 0)
        self.assertEqual(out, '{"env_key":"prod","user_name":"a\\u003cb\\u0026c"}\n')
        self.assertEqual(err, "")

    def test_window_manager_close_cancels(self):
        with XSession() as x:
            p = x.start([DROPSHEET], stdin_text=IDENTITIES)
            try:
                x.wait_window(TITLE)
                time.sleep(0.5)
                x.close_with_wm(TITLE)
                code, out, err = p.finish()
            finally:
                p.kill()
        self.assertEqual((code, out), (0, '{"env_key":"","user_name":"","cancelled":true}\n'))


if __name__ == "__main__":
    unittest.main()
