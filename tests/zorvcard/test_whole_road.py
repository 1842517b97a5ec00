"""The whole road of a signature: ctkhost loads zorvcard for the token
configuration that the running zorvagent published from zorvkey (key mode,
the fake signing platform), and signs through the agent's signing server
over the same module; openssl checks every signature against the
certificate item's DER. Runs in a private network namespace (the agent's fixed port is the test's own) under
a private session bus (the agent's sync notices reach zorvcard)."""
import base64
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
import zorvhost  # noqa: E402

AGENT = os.environ["ZORV_AGENT"]
CTKSIM = os.environ["ZORV_CTKSIM"]
CTKHOST = os.environ["ZORV_CTKHOST"]
PLUGIN = os.environ["ZORVCARD_PLUGIN"]
DRIVER = "com.velkor.zorv.zorvagent.token"
TOKEN = "ZORV-TOKEN-001"
KEEP = ("cred-rsa-implicit", "cred-ec256", "cred-ec384")


def openssl(*args, data=None):
    r = subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), r.stderr.decode()))
    return r.stdout


class WholeRoad(zorvhost.FakePerClass):
    NAME = "zorvcard_road"

    def setUp(self):
        super().setUp()
        for c in self.fake.ctl.credentials():
            if c["id"] not in KEEP:
                self.fake.ctl.remove_credential(c["id"])
        self.fake.make_implicit(*KEEP)
        self.env = zorvhost.ModuleEnv(self.tmp, self.fake, mode="key")
        module_path = os.path.join(self.env.base, "lib", "zorvkey.so")
        os.makedirs(os.path.dirname(module_path))
        os.symlink(self.env.module, module_path)
        self.home = os.path.join(self.tmp, "user")
        config_dir = os.path.join(self.home, ".scrivane", "config")
        os.makedirs(config_dir)
        with open(os.path.join(config_dir, "zorvkey.json"), "w") as f:
            json.dump({"ZORV_P11_BASE_PATH": self.env.base}, f)
        self.store = os.path.join(self.tmp, "ctk")
        self.run_env = self.env.host_env({"HOME": self.home, "ZORV_CTK_STORE": self.store,
                                          "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug"})
        subprocess.run([CTKSIM, "register", "--plugin", PLUGIN], env=self.run_env, check=True, capture_output=True)
        self.agent_err = open(os.path.join(self.tmp, "agent.stderr"), "w+")
        self.agent = subprocess.Popen([AGENT], env=self.run_env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=self.agent_err)

    def tearDown(self):
        if self.agent.poll() is None:
            self.agent.terminate()
            try:
                self.agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.agent.kill()
                self.agent.wait()
        self.agent_err.close()

    def items(self):
        r = subprocess.run([CTKSIM, "dump"], env=self.run_env, capture_output=True, check=True)
        config = json.loads(r.stdout)["drivers"].get(DRIVER, {}).get("tokenConfigurations", {}).get(TOKEN)
        return config.get("keychainItems", []) if config else []

    def wait_for_items(self):
        deadline = time.time() + 90
        while time.time() < deadline:
            items = self.items()
            if len([i for i in items if i["kind"] == "key"]) == len(KEEP):
                return items
            time.sleep(0.2)
        self.agent_err.seek(0)
        self.fail("the agent published no token items\n" + self.agent_err.read()[-4000:])

    def sign(self, cred, alg, data):
        data_file = os.path.join(self.tmp, "data")
        sig_file = os.path.join(self.tmp, "sig")
        with open(data_file, "wb") as f:
            f.write(data)
        r = subprocess.run([CTKHOST, "sign", "--instance", TOKEN, "--key", cred, "--alg", alg, "--in", data_file,
                            "--out", sig_file], env=self.run_env, capture_output=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr.decode() + "\n--- log ---\n" + self.log_tail())
        return sig_file

    def log_tail(self):
        path = os.path.join(self.home, ".scrivane", "logs", "ctk", "BrightsealVurorizSignerAgentLogs.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()[-3000:]

    def test_each_key_kind_signs_through_the_agent_and_verifies(self):
        items = self.wait_for_items()
        certs = {i["objectID"]: base64.b64decode(i["certificate"]) for i in items if i["kind"] == "certificate"}
        cases = [
            ("cred-rsa-implicit", "RSASignatureDigestPKCS1v15SHA256", "sha256", ["-pkeyopt", "digest:sha256"]),
            ("cred-rsa-implicit", "RSASignatureDigestPSSSHA384", "sha384",
             ["-pkeyopt", "digest:sha384", "-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt", "rsa_pss_saltlen:digest"]),
            ("cred-ec256", "ECDSASignatureDigestX962SHA256", "sha256", []),
            ("cred-ec384", "ECDSASignatureDigestX962SHA384", "sha384", []),
        ]
        message = b"signed by an application through the token"
        for cred, alg, hname, opts in cases:
            with self.subTest(alg=alg, key=cred):
                digest = openssl("dgst", "-" + hname, "-binary", data=message)
                sig = self.sign(cred, alg, digest)
                cert = os.path.join(self.tmp, "cert.der")
                with open(cert, "wb") as f:
                    f.write(certs[cred])
                pub = os.path.join(self.tmp, "pub.pem")
                with open(pub, "wb") as f:
                    f.write(openssl("x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout"))
                digest_file = os.path.join(self.tmp, "digest")
                with open(digest_file, "wb") as f:
                    f.write(digest)
                openssl("pkeyutl", "-verify", "-pubin", "-inkey", pub, "-sigfile", sig, "-in", digest_file, *opts)


if __name__ == "__main__":
    unittest.main()
