"""zorvagent across processes: ctkhost clients (through zorvcard and the
agent's signing server) and pkcs11-tool hosts on one user's store while the
agent synchronises every second; the agent killed mid-synchronisation and
mid-signature, then started again; the platform slow or failing while the
agent signs. The fake platform's request log counts what reached it: no
signature is ever asked for twice, no PIN twice, and each failed request
comes back to its client as one error.

Runs in a network namespace of its own (the agent's fixed port) under a
private session bus (the agent's sync notices reach zorvcard).
"""

import base64
import hashlib
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "hosts", "lib"))
import hostcheck  # noqa: E402
import hostload  # noqa: E402
import zorvhost  # noqa: E402
from signcheck import display_env  # noqa: E402

AGENT = os.environ["ZORV_AGENT"]
CTKSIM = os.environ["ZORV_CTKSIM"]
CTKHOST = os.environ["ZORV_CTKHOST"]
PLUGIN = os.environ["ZORVCARD_PLUGIN"]
DRIVER = "com.velkor.zorv.zorvagent.token"
TOKEN = "ZORV-TOKEN-001"
LOG_NAME = "BrightsealVurorizSignerAgentLogs.log"
IMPLICIT = ("cred-rsa-implicit", "cred-ec256")
# PIN and offline one-time password in the fake, one activation per signature.
PIN_CREDENTIAL = "cred-ec384"
PIN = "123456"
OTP = "222222"
SIGN_HASH = "signatures/signHash"
AUTHORIZE = "credentials/authorize"
FAILED = "  ✗ Signing failed: "
# A deadline for things that take seconds when the machine is idle.
LONG = 120

# ctkhost's algorithm name, the hash, and openssl's verify options, by key.
CTK_SIGN = {
    "cred-rsa-implicit": ("RSASignatureDigestPKCS1v15SHA256", "sha256", ["-pkeyopt", "digest:sha256"]),
    "cred-ec256": ("ECDSASignatureDigestX962SHA256", "sha256", []),
    "cred-ec384": ("ECDSASignatureDigestX962SHA384", "sha384", []),
}
# pkcs11-tool's mechanism and whether it gives an ECDSA signature.
TOOL_SIGN = {
    "cred-rsa-implicit": ("SHA256-RSA-PKCS", False),
    "cred-ec256": ("ECDSA-SHA256", True),
    "cred-ec384": ("ECDSA-SHA384", True),
}


def answer(pin):
    return {"stdout": json.dumps({"pin": pin, "numSignatures": 0}) + "\n", "exit": 0}


def plain_openssl(*args, data=None):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "OPENSSL_CONF", "OPENSSL_MODULES")}
    env["OPENSSL_CONF"] = os.devnull
    return subprocess.run(["openssl", *args], input=data, capture_output=True, env=env, timeout=60)


class AgentFaults(zorvhost.FakePerClass):
    NAME = "agent-faults"

    def setUp(self):
        super().setUp()
        self.fake.make_implicit(*IMPLICIT)
        for c in self.fake.ctl.credentials():
            if c["id"] not in IMPLICIT + (PIN_CREDENTIAL,):
                self.fake.ctl.remove_credential(c["id"])
        self.keep = sorted(IMPLICIT + (PIN_CREDENTIAL,))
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
        self.run_env = self.env.host_env({"HOME": self.home, "ZORV_CTK_STORE": self.store, "SYNC_INTERVAL": "1",
                                          "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug"})
        subprocess.run([CTKSIM, "register", "--plugin", PLUGIN], env=self.run_env, check=True, capture_output=True)
        self.agents = []
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)
        self.serial = 0

    def tearDown(self):
        for p in self.agents:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stderr_file.close()

    # -- the agent --

    def start_agent(self, **extra):
        env = dict(self.run_env)
        env.update(extra)
        err = open(os.path.join(self.tmp, "agent%d.stderr" % len(self.agents)), "w+")
        p = subprocess.Popen([AGENT], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        p.stderr_file = err
        self.agents.append(p)
        return p

    def kill(self, agent):
        agent.send_signal(signal.SIGKILL)
        agent.wait(timeout=30)

    def stop(self, agent):
        agent.terminate()
        return agent.wait(timeout=60)

    def log_text(self):
        path = os.path.join(self.home, ".scrivane", "logs", "ctk", LOG_NAME)
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def sync_state(self):
        path = os.path.join(self.home, ".scrivane", "helper", "ctk", "sync_state.json")
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_for(self, check, what, timeout=LONG):
        deadline = time.time() + timeout
        while time.time() < deadline:
            value = check()
            if value:
                return value
            time.sleep(0.1)
        self.fail("timed out waiting for %s\n--- agent log ---\n%s" % (what, self.log_text()[-6000:]))

    # -- the token configuration and the store --

    def token(self):
        r = subprocess.run([CTKSIM, "dump"], env=self.run_env, capture_output=True, check=True)
        return json.loads(r.stdout)["drivers"].get(DRIVER, {}).get("tokenConfigurations", {}).get(TOKEN)

    def items(self):
        t = self.token()
        return sorted((i["kind"], i["objectID"]) for i in t.get("keychainItems", [])) if t else None

    def published(self):
        return sorted([("certificate", c) for c in self.keep] + [("key", c) for c in self.keep])

    def wait_published(self):
        self.wait_for(lambda: self.items() == self.published(), "the token items of %s" % self.keep)

    def certificate(self, cid):
        for i in self.token()["keychainItems"]:
            if i["kind"] == "certificate" and i["objectID"] == cid:
                return base64.b64decode(i["certificate"])
        raise KeyError(cid)

    def assert_store_sound(self):
        self.assertEqual(hostload.integrity(self.env.db_path), ["ok"])

    # -- signing --

    def ctkhost(self, cid, message, check=True):
        """One ctkhost sign of message's digest; returns (CompletedProcess, signature file, digest file)."""
        self.serial += 1
        alg, hname, _ = CTK_SIGN[cid]
        digest = os.path.join(self.work, "c%d.digest" % self.serial)
        sig = os.path.join(self.work, "c%d.sig" % self.serial)
        with open(digest, "wb") as f:
            f.write(hashlib.new(hname, message).digest())
        r = subprocess.run([CTKHOST, "sign", "--instance", TOKEN, "--key", cid, "--alg", alg, "--in", digest,
                            "--out", sig], env=self.run_env, capture_output=True, timeout=400)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr.decode(errors="replace") + "\n--- agent log ---\n" +
                             self.log_text()[-4000:])
        return r, sig, digest

    def verify_ctkhost(self, cid, sig, digest, cert_der):
        _, _, opts = CTK_SIGN[cid]
        cert = sig + ".cert.der"
        with open(cert, "wb") as f:
            f.write(cert_der)
        pub = plain_openssl("x509", "-inform", "DER", "-in", cert, "-pubkey", "-noout")
        self.assertEqual(pub.returncode, 0, pub.stderr)
        with open(sig + ".pub.pem", "wb") as f:
            f.write(pub.stdout)
        r = plain_openssl("pkeyutl", "-verify", "-pubin", "-inkey", sig + ".pub.pem", "-sigfile", sig, "-in",
                          digest, *opts)
        self.assertEqual(r.returncode, 0, (cid, r.stdout, r.stderr))

    def pkcs11_tool_sign(self, cid, message):
        """One pkcs11-tool --sign; returns (CompletedProcess, signature file, message file)."""
        self.serial += 1
        mech, ecdsa = TOOL_SIGN[cid]
        data = os.path.join(self.work, "t%d.msg" % self.serial)
        sig = os.path.join(self.work, "t%d.sig" % self.serial)
        with open(data, "wb") as f:
            f.write(message)
        r = self.env.run(["pkcs11-tool", "--module", self.env.module, "--login", "--pin", "any", "--sign", "--id",
                          zorvhost.hex_id(cid), "-m", mech, "-i", data, "-o", sig] +
                         (["--signature-format", "openssl"] if ecdsa else []), check=False, timeout=400)
        return r, sig, data

    def verify_message(self, cid, sig, data):
        hname = "sha384" if cid == "cred-ec384" else "sha256"
        pub = os.path.join(self.work, cid + ".pub.pem")
        with open(pub, "w") as f:
            f.write(self.fake.ctl.credential(cid)["public_key_pem"])
        r = plain_openssl("dgst", "-" + hname, "-verify", pub, "-signature", sig, data)
        self.assertEqual(r.returncode, 0, (cid, r.stdout, r.stderr))

    def sign_hashes(self, since=0):
        return [e for e in self.fake.ctl.requests(route=SIGN_HASH, since=since)]

    def last_seq(self):
        entries = self.fake.ctl.requests()
        return entries[-1]["seq"] if entries else 0

    def calls_waiting(self, rule_id):
        for rule in self.fake.ctl.injections():
            if rule["id"] == rule_id:
                return rule["hits"]
        return 0

    # -- tests --

    def test_clients_and_hosts_sign_at_once_while_the_agent_synchronises(self):
        signers = IMPLICIT + (PIN_CREDENTIAL,)
        self.fake.make_implicit(PIN_CREDENTIAL)
        agent = self.start_agent()
        self.wait_published()
        certs = {cid: self.certificate(cid) for cid in signers}
        since = self.last_seq()

        done = threading.Event()
        samples = []
        failures = []
        verified = []
        lock = threading.Lock()

        def watch_token():
            # The agent rewrites the token configuration every second, and
            # the hosts' processes now and then resync the store from the
            # platform: readers must never see a credential missing or twice.
            turn = 0
            while not done.is_set():
                if turn % 3 == 0:
                    try:
                        hostcheck.end_sync_windows(self.env)
                    except Exception as e:  # a busy store is no finding of its own
                        samples.append(("end_sync_windows", str(e)))
                samples.append(self.items())
                turn += 1
                time.sleep(0.2)

        def ctk_client(n):
            for k in range(4):
                cid = signers[(n + k) % len(signers)]
                message = ("ctkhost client %d, signature %d" % (n, k)).encode()
                r, sig, digest = self.ctkhost(cid, message, check=False)
                with lock:
                    if r.returncode != 0:
                        failures.append(("ctkhost", n, k, cid, r.stderr.decode(errors="replace")))
                    else:
                        verified.append(("ctkhost", cid, sig, digest))

        def tool_host(n):
            for k in range(3):
                cid = signers[(n + k) % len(signers)]
                message = ("pkcs11-tool host %d, signature %d" % (n, k)).encode()
                r, sig, data = self.pkcs11_tool_sign(cid, message)
                with lock:
                    if r.returncode != 0:
                        failures.append(("pkcs11-tool", n, k, cid, r.stderr))
                    else:
                        verified.append(("pkcs11-tool", cid, sig, data))

        syncs = self.log_text().count("performSyncSteps() - STARTING")
        watcher = threading.Thread(target=watch_token)
        watcher.start()
        workers = [threading.Thread(target=ctk_client, args=(n,)) for n in range(4)]
        workers += [threading.Thread(target=tool_host, args=(n,)) for n in range(3)]
        try:
            for w in workers:
                w.start()
            for w in workers:
                w.join(timeout=900)
        finally:
            done.set()
            watcher.join()
        self.assertEqual(failures, [], "\n--- agent log ---\n" + self.log_text()[-6000:])
        self.assertEqual(len(verified), 4 * 4 + 3 * 3)
        for kind, cid, sig, data in verified:
            if kind == "ctkhost":
                self.verify_ctkhost(cid, sig, data, certs[cid])
            else:
                self.verify_message(cid, sig, data)

        item_samples = [s for s in samples if not (isinstance(s, tuple) and s and s[0] == "end_sync_windows")]
        self.assertGreater(len(item_samples), 10)
        bad = [s for s in item_samples if s != self.published()]
        self.assertEqual(bad, [], "the token configuration lost or doubled a credential")
        # One platform signature per signature asked for.
        entries = self.sign_hashes(since)
        hashes = [(e["body"]["credentialID"], tuple(e["body"]["hash"])) for e in entries]
        twice = [h for h in set(hashes) if hashes.count(h) > 1]
        self.assertEqual(twice, [], "signed twice\n--- agent log ---\n" + self.log_text()[-8000:])
        self.assertEqual(len(hashes), len(verified), json.dumps(entries, indent=1)[-8000:])
        # The agent synchronised while they signed, and hosts loaded the
        # store afresh from the platform meanwhile.
        self.assertGreaterEqual(self.log_text().count("performSyncSteps() - STARTING") - syncs, 2)
        self.assertGreater(len(self.fake.ctl.requests(route="credentials/list", since=since)), 0)
        self.assertEqual(self.stop(agent), 0)
        self.assert_store_sound()

    def test_an_agent_killed_mid_synchronisation_is_cleaned_up_and_republished(self):
        first = self.start_agent()
        self.wait_published()
        self.kill(first)
        self.assertEqual(self.items(), self.published())

        # The next agent's first load waits on the platform's list; it dies there.
        hostcheck.end_sync_windows(self.env)
        rule = self.fake.ctl.inject("credentials/list", latency_ms=60000)["id"]
        second = self.start_agent()
        self.wait_for(lambda: self.calls_waiting(rule) >= 1, "the list call to be waiting")
        self.wait_for(lambda: (self.sync_state() or {}).get("status") == "in_progress", "a sync under way")
        self.kill(second)
        self.fake.ctl.clear_injections()
        self.assertEqual(self.sync_state()["status"], "in_progress")

        third = self.start_agent()
        self.wait_for(lambda: self.log_text().count("Step 9/9: Starting sync service...") >= 3, "the third start")
        log = self.log_text()
        third_start = log.rindex("Step 4/9: ")
        self.assertIn("[STALE] Sync state: stuck in 'in_progress'", log[third_start:])
        self.wait_published()
        self.wait_for(lambda: (self.sync_state() or {}).get("status") == "idle", "the sync state back to idle")
        r, sig, digest = self.ctkhost("cred-ec256", b"after two kills")
        self.verify_ctkhost("cred-ec256", sig, digest, self.fake.cert_der("cred-ec256"))
        self.assertEqual(self.stop(third), 0)
        self.assertIsNone(self.token())
        self.assert_store_sound()

    def test_an_agent_killed_mid_signature_signs_nothing_twice(self):
        agent = self.start_agent()
        self.wait_published()
        since = self.last_seq()
        rule = self.fake.ctl.inject(SIGN_HASH, latency_ms=5000)["id"]
        digest = os.path.join(self.work, "killed.digest")
        with open(digest, "wb") as f:
            f.write(hashlib.sha256(b"signed while the agent dies").digest())
        client = subprocess.Popen(
            [CTKHOST, "sign", "--instance", TOKEN, "--key", "cred-rsa-implicit", "--alg",
             CTK_SIGN["cred-rsa-implicit"][0], "--in", digest, "--out", os.path.join(self.work, "killed.sig")],
            env=self.run_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.wait_for(lambda: self.calls_waiting(rule) >= 1, "the signature to be at the platform")
        self.kill(agent)
        out, err = client.communicate(timeout=LONG)
        self.assertEqual(client.returncode, 2, err)
        # The client names the failure once and does not send it again.
        self.assertEqual(err.decode(errors="replace").count("code="), 1, err)
        self.fake.ctl.clear_injections()
        self.wait_for(lambda: len(self.sign_hashes(since)) >= 1, "the platform to finish the signature")

        again = self.start_agent()
        self.wait_for(lambda: self.log_text().count("Step 9/9: Starting sync service...") >= 2, "the restart")
        self.assertRegex(self.log_text(), r"\[STALE\] Token configuration in ctkd: 'ZORV-TOKEN-001' → REMOVED")
        self.wait_published()
        r, sig, digest = self.ctkhost("cred-rsa-implicit", b"after the restart")
        self.verify_ctkhost("cred-rsa-implicit", sig, digest, self.fake.cert_der("cred-rsa-implicit"))
        # The one that died in flight and the one after: nothing resent.
        self.assertEqual(len(self.sign_hashes(since)), 2)
        self.assertEqual(self.stop(again), 0)
        self.assert_store_sound()

    def test_an_agent_killed_at_its_pin_prompt_leaves_no_window_behind(self):
        display_env(self.env, self.tmp)
        # The PIN window stays up until the test is done with it.
        self.env.script_dialogs({"pinsheet:input": dict(answer(PIN), delay=600), "pinsheet:authorize": answer(OTP)})
        self.run_env = self.env.host_env({"HOME": self.home, "ZORV_CTK_STORE": self.store, "SYNC_INTERVAL": "1",
                                          "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug"})
        agent = self.start_agent()
        self.wait_published()
        since = self.last_seq()
        digest = os.path.join(self.work, "prompt.digest")
        with open(digest, "wb") as f:
            f.write(hashlib.sha384(b"signed while the PIN window is up").digest())
        client = subprocess.Popen(
            [CTKHOST, "sign", "--instance", TOKEN, "--key", PIN_CREDENTIAL, "--alg", CTK_SIGN[PIN_CREDENTIAL][0],
             "--in", digest, "--out", os.path.join(self.work, "prompt.sig")],
            env=self.run_env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        window = self.wait_for(lambda: [r["pid"] for r in self.env.dialog_runs() if r["args"][0] == "input"],
                               "the PIN window")[0]
        self.kill(agent)
        _, err = client.communicate(timeout=LONG)
        self.assertEqual(client.returncode, 2, err)

        def gone():
            try:
                with open("/proc/%d/stat" % window) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "Z"
            except OSError:
                return True
        try:
            self.wait_for(gone, "the dead agent's PIN window to close", timeout=30)
        finally:
            if not gone():
                os.kill(window, signal.SIGKILL)

        # Started again, the agent asks once for the next signature, and
        # only that one reaches the platform.
        self.env.script_dialogs({"pinsheet:input": answer(PIN), "pinsheet:authorize": answer(OTP)})
        runs = len(self.env.dialog_runs())
        again = self.start_agent()
        self.wait_published()
        r, sig, digest = self.ctkhost(PIN_CREDENTIAL, b"after the restart")
        self.verify_ctkhost(PIN_CREDENTIAL, sig, digest, self.fake.cert_der(PIN_CREDENTIAL))
        self.assertEqual([(run["program"], run["args"][0]) for run in self.env.dialog_runs()[runs:]],
                         [("pinsheet", "input"), ("pinsheet", "authorize")])
        self.assertEqual(len(self.sign_hashes(since)), 1)
        self.assertEqual(self.stop(again), 0)
        self.assert_store_sound()

    def test_a_slow_or_failing_platform_gives_one_error_per_request(self):
        # cred-ec384 asks for its PIN and a one-time password at every
        # signature (one activation per signature), so every request shows
        # its prompts and its authorisation in the counts.
        display_env(self.env, self.tmp)
        self.env.script_dialogs({"pinsheet:input": answer(PIN), "pinsheet:authorize": answer(OTP)})
        self.run_env = self.env.host_env({"HOME": self.home, "ZORV_CTK_STORE": self.store, "SYNC_INTERVAL": "1",
                                          "ZORV_NETWORK_PATH": "up", "ZORV_LOG_LEVEL": "debug"})
        # The module gives up on a platform call after 3 s; the agent on a
        # request after 3 s, with the module's limit left at a minute.
        module_limit = {"ZORV_CONN_TIMEOUT": "3000", "SIGNING_REQUEST_TIMEOUT": "120"}
        agent_limit = {"SIGNING_REQUEST_TIMEOUT": "3"}
        cases = [
            # name, the agent's settings, the route, what the platform does there, what the agent logs
            ("signHash slow past the module's limit", module_limit, SIGN_HASH, {"latency_ms": 5000}, FAILED),
            ("signHash answers 500", module_limit, SIGN_HASH, {"status": 500}, FAILED),
            ("signHash dropped after reading the request", module_limit, SIGN_HASH, {"drop": True}, FAILED),
            ("authorisation slow past the module's limit", module_limit, AUTHORIZE, {"latency_ms": 5000}, FAILED),
            ("authorisation answers 500", module_limit, AUTHORIZE, {"status": 500}, FAILED),
            # The late signature is thrown away, never sent to anyone.
            ("signHash slow past the agent's limit", agent_limit, SIGN_HASH, {"latency_ms": 7000},
             "Request timeout after 3.0s - processing took too long"),
        ]
        agent, settings, cert = None, None, self.fake.cert_der(PIN_CREDENTIAL)
        for name, wanted, route, fault, logged in cases:
            with self.subTest(name):
                if settings != wanted:
                    if agent is not None:
                        self.assertEqual(self.stop(agent), 0)
                    agent, settings = self.start_agent(**wanted), wanted
                    self.wait_published()
                since = self.last_seq()
                prompts = len(self.env.dialog_runs())
                requests = self.log_text().count("HTTP sign request received")
                failures = self.log_text().count(logged)
                rule = self.fake.ctl.inject(route, times=1, **fault)["id"]
                r, _, _ = self.ctkhost(PIN_CREDENTIAL, ("fault: " + name).encode(), check=False)
                text = r.stderr.decode(errors="replace")
                self.assertEqual(r.returncode, 2, text)
                self.assertEqual(text.count("code="), 1, text)
                # Whatever was slow has finished at the platform, and the
                # agent's log (written from a queue of its own) has caught up,
                # before counting.
                self.wait_for(lambda: any(e.get("injected") == rule for e in self.fake.ctl.requests(since=since)),
                              "the platform to finish the faulty call")
                self.wait_for(lambda: self.log_text().count(logged) > failures, repr(logged))
                self.assertEqual(self.log_text().count("HTTP sign request received") - requests, 1)
                self.assertEqual(self.log_text().count(logged) - failures, 1, self.log_text()[-4000:])
                runs = [(run["program"], run["args"][0]) for run in self.env.dialog_runs()[prompts:]]
                self.assertEqual(runs, [("pinsheet", "input"), ("pinsheet", "authorize")])
                calls = [e["path"].rsplit("/", 1)[1] for e in self.fake.ctl.requests(since=since)
                         if e["path"].endswith((AUTHORIZE, SIGN_HASH))]
                self.assertEqual(calls, ["authorize"] if route == AUTHORIZE else ["authorize", "signHash"])

                # The platform behaves again: the next request signs, with its own prompts.
                r, sig, digest = self.ctkhost(PIN_CREDENTIAL, ("after: " + name).encode())
                self.verify_ctkhost(PIN_CREDENTIAL, sig, digest, cert)
        self.assertEqual(self.stop(agent), 0)
        self.assert_store_sound()

if __name__ == "__main__":
    unittest.main()
