"""tessline's debug lines start with the local time; with debugging off
nothing is written. Runs the parameter probe, which loads the provider.

Environment: TESSLINE_PROBE (the probe), TESSLINE_DIR (the provider's
directory)."""

import datetime
import os
import re
import shutil
import subprocess
import tempfile
import unittest

PROBE = os.environ["TESSLINE_PROBE"]
DIR = os.environ["TESSLINE_DIR"]
STAMP = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) ")
# A zone far from UTC, with a non-whole-hour offset: a stamp in UTC or in
# another zone cannot pass for it.
ZONE = "Asia/Kathmandu"


def run(env_extra, cwd):
    env = {k: v for k, v in os.environ.items() if k != "PKCS11_PROVIDER_DEBUG"}
    env.update(env_extra)
    return subprocess.run([PROBE, DIR, "load"], env=env, cwd=cwd, capture_output=True, text=True, timeout=60)


def now_in_zone():
    out = subprocess.run(["date", "+%Y-%m-%d %H:%M:%S"], env={"TZ": ZONE}, capture_output=True, text=True)
    return datetime.datetime.strptime(out.stdout.strip(), "%Y-%m-%d %H:%M:%S")


class DebugLines(unittest.TestCase):
    def setUp(self):
        # The shared test directory does not exist yet in a fresh build tree.
        root = os.environ.get("ZORV_TEST_TMP") or tempfile.gettempdir()
        os.makedirs(root, exist_ok=True)
        self.tmp = tempfile.mkdtemp(prefix="tessline-debug-", dir=root)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_stamped(self, lines, before, after):
        self.assertTrue(lines, "no debug line written")
        for line in lines:
            m = STAMP.match(line)
            self.assertIsNotNone(m, "line without a time stamp: %r" % line)
            t = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")
            self.assertTrue(before <= t <= after, "stamp %s is not the local time (%s .. %s)" % (t, before, after))
        # The dependency's own part of the line follows the stamp.
        self.assertTrue(any(re.match(r"^\S+ \S+ \[[^\]]+:\d+\] \w+\(\): ", l) for l in lines), lines[:3])

    def test_every_line_in_the_debug_file_starts_with_the_local_time(self):
        log = os.path.join(self.tmp, "debug.log")
        before = now_in_zone()
        p = run({"PKCS11_PROVIDER_DEBUG": "file:%s,level:1" % log, "TZ": ZONE}, self.tmp)
        after = now_in_zone()
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(log) as f:
            self.check_stamped(f.read().splitlines(), before, after)

    def test_without_a_file_the_lines_go_to_standard_error(self):
        before = now_in_zone()
        p = run({"PKCS11_PROVIDER_DEBUG": "level:1", "TZ": ZONE}, self.tmp)
        after = now_in_zone()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.check_stamped(p.stderr.splitlines(), before, after)

    def test_debugging_off_writes_nothing(self):
        p = run({"TZ": ZONE}, self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_file_name_too_long_switches_debugging_off(self):
        name = os.path.join(self.tmp, "x" * 200, "y" * 200, "z" * 700 + ".log")
        p = run({"PKCS11_PROVIDER_DEBUG": "file:%s,level:1" % name}, self.tmp)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
