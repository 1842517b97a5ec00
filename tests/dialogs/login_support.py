"""What the sign-in tests share: the authorisation server (oidc-provider,
tests/node/oidc_server.mjs) on loopback, and a bin directory whose
xdg-open is the fake browser (tests/node/fake_browser.mjs: headless
Chromium through the server's login and consent pages)."""

import json
import os
import socket
import subprocess
import time
import urllib.parse

SOURCE = os.environ.get("ZORV_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NODE_DIR = os.path.join(SOURCE, "tests", "node")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class OidcServer:
    """oidc-provider with one public client that must use PKCE S256 and the
    one exact redirect URI."""

    def __init__(self, redirect_uri, client_id="zorv-login"):
        self.proc = subprocess.Popen(["node", os.path.join(NODE_DIR, "oidc_server.mjs"), "--redirect-uri",
                                      redirect_uri, "--client-id", client_id],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise AssertionError("oidc-provider did not start")
        self.info = json.loads(line)
        self.client_id = client_id
        self.redirect_uri = redirect_uri

    def environment(self, display_name, custom=None):
        env = {"display_name": display_name, "api_host": "https://api.invalid",
               "auth_url": self.info["authorization_endpoint"], "token_url": self.info["token_endpoint"],
               "client_id": self.client_id, "redirect_uri": self.redirect_uri, "scope": "openid offline_access"}
        if custom:
            env["custom_auth_params"] = custom
        return env

    def refresh(self, refresh_token):
        """A refresh grant at the server's token endpoint, sent with curl."""
        out = subprocess.run(["curl", "-sS", "-X", "POST", self.info["token_endpoint"],
                              "--data-urlencode", "grant_type=refresh_token",
                              "--data-urlencode", "refresh_token=" + refresh_token,
                              "--data-urlencode", "client_id=" + self.client_id,
                              "-w", "\n%{http_code}"], capture_output=True, text=True, timeout=30, check=True)
        body, status = out.stdout.rsplit("\n", 1)
        return int(status), json.loads(body)

    def userinfo(self, access_token):
        out = subprocess.run(["curl", "-sS", self.info["userinfo_endpoint"], "-H",
                              "Authorization: Bearer " + access_token, "-w", "\n%{http_code}"],
                             capture_output=True, text=True, timeout=30, check=True)
        body, status = out.stdout.rsplit("\n", 1)
        return int(status), json.loads(body)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def fake_browser_bin(tmp, log_file, login="alice"):
    """A directory holding xdg-open; the environment entries that go with it."""
    bindir = os.path.join(tmp, "bin")
    os.makedirs(bindir, exist_ok=True)
    path = os.path.join(bindir, "xdg-open")
    with open(path, "w") as f:
        # The browser is none of ours: no sanitizer runtime a host preloads.
        f.write('#!/bin/sh\nunset LD_PRELOAD\nexec node "%s" "$@"\n' % os.path.join(NODE_DIR, "fake_browser.mjs"))
    os.chmod(path, 0o755)
    return bindir, {"ZORV_BROWSER_LOG": log_file, "ZORV_BROWSER_LOGIN": login}


def browser_runs(log_file):
    if not os.path.exists(log_file):
        return []
    with open(log_file) as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_browser_runs(log_file, count, timeout=60):
    """The browser's runs once `count` have been recorded: a browser writes
    its line after it read the final page, which may be after the program
    it signed in for has ended."""
    deadline = time.monotonic() + timeout
    runs = browser_runs(log_file)
    while len(runs) < count and time.monotonic() < deadline:
        time.sleep(0.2)
        runs = browser_runs(log_file)
    return runs


def query_names(url):
    return [k for k, _ in urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)]
