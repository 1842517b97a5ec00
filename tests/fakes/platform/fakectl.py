#!/usr/bin/python3
"""Client of the fake platform's control API, for tests and shell scripts.

As a library:
    from fakectl import start, FakeCtl
    proc, ctl = start("/tmp/state", tls=True)
    ctl.inject("csc/v1/signatures/signHash", status=500, times=1)
    ...
    ctl.shutdown(); proc.wait()

As a program: fakectl.py --state-dir DIR COMMAND [ARGS]  (see --help).
"""

import argparse
import json
import os
import ssl
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_platform.py")


class FakeError(Exception):
    def __init__(self, status, body):
        super().__init__("fake answered %s: %s" % (status, body))
        self.status = status
        self.body = body


class FakeCtl:
    def __init__(self, state_dir=None, endpoint=None):
        if endpoint is None:
            with open(os.path.join(state_dir, "endpoint.json")) as f:
                endpoint = json.load(f)
        self.endpoint = endpoint
        self.base_url = endpoint["base_url"]
        self.context = None
        if self.base_url.startswith("https:"):
            self.context = ssl.create_default_context(cafile=endpoint["ca_file"])
            if endpoint.get("client_cert"):
                self.context.load_cert_chain(endpoint["client_cert"], endpoint["client_key"])

    # -- plain HTTP --

    def request(self, method, path, body=None, headers=None, form=None):
        """Any call to the fake; returns (status, headers, parsed JSON or text or None)."""
        url = self.base_url + path.lstrip("/")
        hdrs = dict(headers or {})
        data = None
        if form is not None:
            data = urllib.parse.urlencode(form).encode()
            hdrs.setdefault("Content-Type", "application/x-www-form-urlencoded")
        elif body is not None:
            data = json.dumps(body).encode()
            hdrs.setdefault("Content-Type", "application/json")
        req = urllib.request.Request(url, data=data, method=method, headers=hdrs)
        opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=self.context),
                                             NoRedirect())
        try:
            with opener.open(req, timeout=60) as r:
                return r.status, dict(r.headers), _decode(r.read())
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), _decode(e.read())

    def _control(self, method, path, body=None):
        status, _, out = self.request(method, "_fake/" + path, body)
        if status != 200:
            raise FakeError(status, out)
        return out

    # -- control API --

    def health(self):
        return self._control("GET", "health")

    def reset(self):
        return self._control("POST", "reset")

    def requests(self, route=None, since=0):
        q = {}
        if route:
            q["route"] = route
        if since:
            q["since"] = str(since)
        path = "requests" + ("?" + urllib.parse.urlencode(q) if q else "")
        return self._control("GET", path)["requests"]

    def clear_requests(self):
        return self._control("DELETE", "requests")

    def counts(self):
        return self._control("GET", "counts")["counts"]

    def count(self, route):
        r = "/" + route.lstrip("/")
        return sum(n for p, n in self.counts().items() if p == r or p.endswith(r))

    def inject(self, route, status=None, body=None, headers=None, latency_ms=0, drop=False,
               times=None, method=None):
        definition = {"route": route, "latency_ms": latency_ms, "drop": drop}
        for k, v in (("status", status), ("body", body), ("headers", headers), ("times", times),
                     ("method", method)):
            if v is not None:
                definition[k] = v
        return self._control("POST", "inject", definition)

    def injections(self):
        return self._control("GET", "inject")["injections"]

    def clear_injections(self):
        return self._control("DELETE", "inject")

    def issue_tokens(self, user=None, client_id=None, scope=None):
        body = {k: v for k, v in (("user", user), ("client_id", client_id), ("scope", scope)) if v is not None}
        return self._control("POST", "tokens/issue", body)

    def expire_tokens(self, user=None):
        return self._control("POST", "tokens/expire", {"user": user} if user else {})["expired"]

    def revoke_refresh(self, user=None, refresh_token=None):
        body = {k: v for k, v in (("user", user), ("refresh_token", refresh_token)) if v is not None}
        return self._control("POST", "tokens/revoke-refresh", body)["revoked"]

    def options(self, **changes):
        if changes:
            return self._control("POST", "options", changes)
        return self._control("GET", "options")

    def credentials(self):
        return self._control("GET", "credentials")["credentials"]

    def credential(self, cid):
        for c in self.credentials():
            if c["id"] == cid:
                return c
        raise KeyError(cid)

    def set_credential(self, definition=None, **fields):
        definition = dict(definition or {})
        definition.update(fields)
        return self._control("POST", "credentials", definition)

    def remove_credential(self, cid):
        return self._control("DELETE", "credentials/" + urllib.parse.quote(cid, safe=""))

    def settings(self):
        return self._control("GET", "settings")

    def set_setting(self, value, account_id=None, key=None):
        body = {"value": value}
        if account_id:
            body["account_id"] = account_id
        if key:
            body["key"] = key
        return self._control("POST", "settings", body)

    def set_setting_items(self, items, account_id=None):
        body = {"items": items}
        if account_id:
            body["account_id"] = account_id
        return self._control("POST", "settings", body)

    def users(self):
        return self._control("GET", "users")

    def add_user(self, name, user_id=None):
        return self._control("POST", "users", {"name": name, "id": user_id} if user_id else {"name": name})

    def set_default_user(self, name):
        return self._control("POST", "users", {"default_user": name})

    def env_config(self):
        return self._control("GET", "env-config")

    def shutdown(self):
        try:
            return self._control("POST", "shutdown")
        except (OSError, FakeError):
            return None


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def _decode(data):
    if not data:
        return None
    try:
        return json.loads(data)
    except ValueError:
        return data.decode("utf-8", "replace")


def start(state_dir, tls=False, client_ca_required=False, config=None, port=0, extra_args=(),
          timeout=60, python="/usr/bin/python3"):
    """Start the fake in the background; returns (Popen, FakeCtl) once it listens."""
    os.makedirs(state_dir, exist_ok=True)
    endpoint = os.path.join(state_dir, "endpoint.json")
    if os.path.exists(endpoint):
        os.unlink(endpoint)
    cmd = [python, FAKE, "--state-dir", state_dir, "--port", str(port)]
    if tls:
        cmd.append("--tls")
    if client_ca_required:
        cmd.append("--client-ca-required")
    if config:
        cmd += ["--config", config]
    cmd += list(extra_args)
    out = open(os.path.join(state_dir, "stdout.log"), "ab")
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            start_new_session=True)
    out.close()
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("fake platform exited with %s; see %s/stdout.log" % (proc.returncode, state_dir))
        if os.path.exists(endpoint):
            return proc, FakeCtl(state_dir)
        time.sleep(0.05)
    proc.kill()
    raise RuntimeError("fake platform did not start within %ss" % timeout)


def stop(state_dir, timeout=10):
    """Stop the fake whose endpoint.json is in state_dir (by its own pid)."""
    path = os.path.join(state_dir, "endpoint.json")
    try:
        with open(path) as f:
            ep = json.load(f)
    except (OSError, ValueError):
        return False
    FakeCtl(endpoint=ep).shutdown()
    pid = ep["pid"]
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        pass
    return True


def _json_arg(text):
    try:
        return json.loads(text)
    except ValueError:
        return text


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--state-dir", required=True)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("start", help="start the fake in the background and print its endpoint")
    s.add_argument("--tls", action="store_true")
    s.add_argument("--client-ca-required", action="store_true")
    s.add_argument("--config")
    s.add_argument("--port", type=int, default=0)
    s.add_argument("extra", nargs=argparse.REMAINDER, help="further options for fake_platform.py")
    sub.add_parser("stop")
    sub.add_parser("endpoint")
    sub.add_parser("health")
    sub.add_parser("reset")
    s = sub.add_parser("requests")
    s.add_argument("--route")
    s.add_argument("--since", type=int, default=0)
    sub.add_parser("clear-requests")
    s = sub.add_parser("counts")
    s.add_argument("route", nargs="?")
    s = sub.add_parser("inject")
    s.add_argument("route")
    s.add_argument("--status", type=int)
    s.add_argument("--body", type=_json_arg, help="JSON value, or text sent as is")
    s.add_argument("--latency-ms", type=int, default=0)
    s.add_argument("--drop", action="store_true")
    s.add_argument("--times", type=int)
    s.add_argument("--method")
    sub.add_parser("clear-injections")
    s = sub.add_parser("issue-tokens")
    s.add_argument("user", nargs="?")
    s.add_argument("--client-id")
    s = sub.add_parser("expire-tokens")
    s.add_argument("user", nargs="?")
    s = sub.add_parser("revoke-refresh")
    s.add_argument("user", nargs="?")
    s.add_argument("--refresh-token")
    s = sub.add_parser("options", help="show or set options: NAME=JSON ...")
    s.add_argument("pairs", nargs="*")
    sub.add_parser("credentials")
    s = sub.add_parser("cert", help="print a credential's certificate (PEM)")
    s.add_argument("id")
    s.add_argument("--pubkey", action="store_true", help="print the public key instead")
    s = sub.add_parser("set-credential", help="add or change a credential from a JSON object")
    s.add_argument("json")
    s = sub.add_parser("remove-credential")
    s.add_argument("id")
    s = sub.add_parser("setting", help="set the default number of signatures (or --delete)")
    s.add_argument("value", nargs="?")
    s.add_argument("--account")
    s.add_argument("--key")
    s.add_argument("--delete", action="store_true")
    sub.add_parser("settings")
    s = sub.add_parser("add-user")
    s.add_argument("name")
    s.add_argument("--id")
    s = sub.add_parser("default-user")
    s.add_argument("name")
    sub.add_parser("env-config", help="print an env_config.json for the fake's environments")
    a = ap.parse_args(argv)

    def show(v):
        if isinstance(v, str):
            sys.stdout.write(v if v.endswith("\n") else v + "\n")
        else:
            print(json.dumps(v, indent=2))

    if a.cmd == "start":
        extra = [x for x in a.extra if x != "--"]
        proc, ctl = start(a.state_dir, tls=a.tls, client_ca_required=a.client_ca_required,
                          config=a.config, port=a.port, extra_args=extra)
        print(json.dumps(ctl.endpoint))
        return 0
    if a.cmd == "stop":
        return 0 if stop(a.state_dir) else 1
    ctl = FakeCtl(a.state_dir)
    if a.cmd == "endpoint":
        show(ctl.endpoint)
    elif a.cmd == "health":
        show(ctl.health())
    elif a.cmd == "reset":
        ctl.reset()
    elif a.cmd == "requests":
        show(ctl.requests(a.route, a.since))
    elif a.cmd == "clear-requests":
        ctl.clear_requests()
    elif a.cmd == "counts":
        show(ctl.count(a.route) if a.route else ctl.counts())
    elif a.cmd == "inject":
        show(ctl.inject(a.route, status=a.status, body=a.body, latency_ms=a.latency_ms, drop=a.drop,
                        times=a.times, method=a.method))
    elif a.cmd == "clear-injections":
        ctl.clear_injections()
    elif a.cmd == "issue-tokens":
        show(ctl.issue_tokens(a.user, a.client_id))
    elif a.cmd == "expire-tokens":
        show(ctl.expire_tokens(a.user))
    elif a.cmd == "revoke-refresh":
        show(ctl.revoke_refresh(a.user, a.refresh_token))
    elif a.cmd == "options":
        changes = {}
        for p in a.pairs:
            k, _, v = p.partition("=")
            changes[k] = _json_arg(v)
        show(ctl.options(**changes))
    elif a.cmd == "credentials":
        show(ctl.credentials())
    elif a.cmd == "cert":
        c = ctl.credential(a.id)
        show(c["public_key_pem"] if a.pubkey else c["certificate_pem"])
    elif a.cmd == "set-credential":
        show(ctl.set_credential(json.loads(a.json)))
    elif a.cmd == "remove-credential":
        ctl.remove_credential(a.id)
    elif a.cmd == "setting":
        show(ctl.set_setting(None if a.delete else a.value, a.account, a.key))
    elif a.cmd == "settings":
        show(ctl.settings())
    elif a.cmd == "add-user":
        show(ctl.add_user(a.name, a.id))
    elif a.cmd == "default-user":
        show(ctl.set_default_user(a.name))
    elif a.cmd == "env-config":
        show(ctl.env_config())
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except FakeError as e:
        print(str(e), file=sys.stderr)
        sys.exit(2)
