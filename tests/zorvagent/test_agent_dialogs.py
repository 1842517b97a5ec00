"""A signature through the agent's signing server with the real pinsheet
window: the module, loaded in the agent, opens the dialog on a private X
display; the test types the PIN; the signature verifies. While the window
is up, no process the agent started holds the agent's lock file or its
listening socket."""

import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "dialogs"))
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
from xsession import PIN_TITLE as TITLE, XSessionPerClass, as_desktop, install_dialog, pin_prompts  # noqa: E402
from xsession import quiet_launcher  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import openssl_verify, write  # noqa: E402

AGENT = os.environ["ZORV_AGENT"]
CTKSIM = os.environ["ZORV_CTKSIM"]
PINSHEET = os.environ["ZORV_PINSHEET"]
DRIVER = "com.velkor.zorv.zorvagent.token"
CREDENTIAL = "cred-rsa-pss"  # PIN 123456 in the fake
MESSAGE = b"signed by the agent through the real pinsheet window\n"
BASE_URL = "http://127.0.0.1:19847"


def descendants(pid):
    out = []
    todo = [pid]
    while todo:
        p = todo.pop()
        for task in os.listdir("/proc/%d/task" % p) if os.path.exists("/proc/%d/task" % p) else []:
            try:
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = [int(x) for x in f.read().split()]
            except OSError:
                continue
            out += kids
            todo += kids
    return out


def listening_inode(port):
    """The inode of the socket listening on 127.0.0.1:port."""
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return fields[9]
    return None


def open_files(pid):
    out = []
    d = "/proc/%d/fd" % pid
    for fd in os.listdir(d):
        try:
            out.append(os.readlink(os.path.join(d, fd)))
        except OSError:
            pass
    return out


class AgentWithThePinWindow(XSessionPerClass, zorvhost.FakePerClass):
    NAME = "agent-dialogs"

    def setUp(self):
        super().setUp()
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key", dialogs=False)
        self.stderr_log = os.path.join(self.tmp, "pinsheet.stderr")
        install_dialog(self.env.resources, "pinsheet", PINSHEET, self.stderr_log)
        self.module_path = os.path.join(self.env.base, "lib", "zorvkey.so")
        os.makedirs(os.path.dirname(self.module_path))
        os.symlink(self.env.module, self.module_path)
        self.home = os.path.join(self.tmp, "user")
        os.makedirs(os.path.join(self.home, ".scrivane", "config"))
        with open(os.path.join(self.home, ".scrivane", "config", "zorvkey.json"), "w") as f:
            json.dump({"ZORV_P11_BASE_PATH": self.env.base}, f)
        self.store = os.path.join(self.tmp, "ctk")
        subprocess.run([CTKSIM, "--store", self.store, "register", DRIVER], check=True, capture_output=True)
        env = as_desktop(self.env.host_env({"HOME": self.home, "ZORV_CTK_STORE": self.store, "SYNC_INTERVAL": "300",
                                            "ZORV_NETWORK_PATH": "up"}), self.x, quiet_launcher(self.tmp))
        self.agent_stderr = open(os.path.join(self.tmp, "agent.stderr"), "w")
        self.agent = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=self.agent_stderr)

    def tearDown(self):
        if self.agent.poll() is None:
            self.agent.terminate()
            try:
                self.agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.agent_stderr.close()

    def get(self, path):
        with urllib.request.urlopen(BASE_URL + path, timeout=10) as r:
            return json.loads(r.read())

    def wait_ready(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if self.get("/ready").get("ready") is True:
                    return
            except OSError:
                pass
            time.sleep(0.2)
        self.fail("the agent never became ready")

    def test_the_module_asks_for_the_pin_inside_the_agent_and_the_signature_verifies(self):
        self.wait_ready()
        digest = hashlib.sha256(MESSAGE).digest()
        body = json.dumps({"digest": base64.b64encode(digest).decode(), "credentialID": CREDENTIAL,
                           "algorithm": "sha256"}).encode()
        result = {}

        def sign():
            req = urllib.request.Request(BASE_URL + "/sign", data=body, method="POST",
                                         headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(req, timeout=150) as r:
                    result["reply"] = json.loads(r.read())
            except Exception as e:  # noqa: BLE001 - reported below
                result["error"] = repr(e)

        signer = threading.Thread(target=sign)
        signer.start()
        deadline = time.time() + 60
        while pin_prompts(self.stderr_log) == 0 and time.time() < deadline:
            time.sleep(0.1)
        self.assertGreater(pin_prompts(self.stderr_log), 0, "no pinsheet window was asked for")
        wid = self.x.wait_window(TITLE, timeout=30)
        time.sleep(0.7)  # the page renders after its answer

        lock = os.path.join(self.home, ".scrivane", "helper", "ctk", "zorvagent.lock")
        listener = listening_inode(19847)
        self.assertIsNotNone(listener)
        children = descendants(self.agent.pid)
        self.assertTrue(children, "the agent has no child while its dialog is up")
        for pid in children:
            files = open_files(pid)
            self.assertNotIn(lock, files, "child %d holds the agent's lock" % pid)
            self.assertNotIn("socket:[%s]" % listener, files, "child %d holds the listening socket" % pid)

        self.x.type_text(wid, "123456")
        self.x.key(wid, "Return")
        signer.join(timeout=150)
        self.assertNotIn("error", result, result)
        reply = result["reply"]
        self.assertTrue(reply.get("success"), reply)
        cert = write(os.path.join(self.tmp, "cert.der"), self.fake.cert_der(CREDENTIAL))
        message = write(os.path.join(self.tmp, "message.bin"), MESSAGE)
        signature = write(os.path.join(self.tmp, "message.sig"), base64.b64decode(reply["signature"]))
        rc, text = openssl_verify(cert, message, signature)
        self.assertEqual(rc, 0, text)
        self.assertIn("Verified OK", text)


if __name__ == "__main__":
    unittest.main()
