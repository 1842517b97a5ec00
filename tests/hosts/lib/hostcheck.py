"""What host tests read back after a run: the module's log records, the rows
of its database and the fake's request log."""

import json
import re
import sqlite3

_FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)')
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "a": "\a", "b": "\b", "f": "\f", "v": "\v", '"': '"', "\\": "\\"}

LIST = "csc/v1/credentials/list"
DETAILS = "api/v2/credential/details"
TOKEN = "oauth/token"


def _unquote(text):
    if not (len(text) >= 2 and text[0] == '"' and text[-1] == '"'):
        return text
    out = []
    i = 1
    while i < len(text) - 1:
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        n = text[i + 1]
        if n == "x":
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        elif n == "u":
            out.append(chr(int(text[i + 2:i + 6], 16)))
            i += 6
        elif n == "U":
            out.append(chr(int(text[i + 2:i + 10], 16)))
            i += 10
        else:
            out.append(_ESCAPES.get(n, n))
            i += 2
    return "".join(out)


def log_records(text):
    """The module's log lines as dicts of their fields (time, level, msg, func, pid, ...)."""
    records = []
    for line in text.splitlines():
        fields = {k: _unquote(v) for k, v in _FIELD.findall(line)}
        if "level" in fields:
            records.append(fields)
    return records


def messages(text, level=None):
    """The messages of the log text, of one level when given."""
    return [r.get("msg", "") for r in log_records(text) if level is None or r["level"] == level]


# ---- the database ------------------------------------------------------------------------

def object_rows(env):
    """(OBJECT_ID, CKA_CLASS, CKA_APPLICATION, CKA_CERT_USER_NAME, status) of every stored object."""
    with env.db() as db:
        return db.execute("SELECT OBJECT_ID, CKA_CLASS, CKA_APPLICATION, CKA_CERT_USER_NAME, "
                          "CAST(CKA_CERT_STATUS AS TEXT) FROM PKCS11_OBJECT "
                          "ORDER BY OBJECT_ID, CKA_CLASS").fetchall()


def statuses(env, user=None):
    """{credential id: set of statuses of its objects}, of one user when given."""
    out = {}
    for cid, _, _, owner, status in object_rows(env):
        if user is None or owner == user:
            out.setdefault(cid, set()).add(status)
    return out


def duplicate_rows(env):
    """Rows that count as the same object, absent keys included."""
    with env.db() as db:
        return db.execute("SELECT OBJECT_ID, CKA_CLASS, CKA_APPLICATION, CKA_CERT_USER_NAME, COUNT(*) "
                          "FROM PKCS11_OBJECT GROUP BY OBJECT_ID, CKA_CLASS, CKA_APPLICATION, "
                          "CKA_CERT_USER_NAME HAVING COUNT(*) > 1").fetchall()


def accounts(env):
    """(user name, environment key) of every stored token."""
    with env.db() as db:
        return sorted(db.execute("SELECT user_name, env_key FROM OAUTH_TOKENS").fetchall())


# ---- the fake's request log --------------------------------------------------------------

def on_route(requests, route):
    return [r for r in requests if r["path"].endswith("/" + route)]


def body(request):
    """A request's JSON body; the fake keeps the text of requests it refused before reading them."""
    b = request.get("body")
    if isinstance(b, dict) and set(b) == {"raw"}:
        return json.loads(b["raw"])
    return b


def bearer(request):
    """The fake's label of the access token a request carried ("<access:N>"), or None."""
    auth = (request.get("headers") or {}).get("Authorization") or ""
    return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


def owned_by(fake, user):
    return sorted(c["id"] for c in fake.ctl.credentials() if c["owner"] == user)


def end_sync_windows(env):
    """Lets the next process sync as if the shared windows of the earlier
    syncs had passed (they last minutes)."""
    con = sqlite3.connect(env.db_path, timeout=30)
    with con:
        con.execute("DELETE FROM CONFIG WHERE key LIKE 'sync_completed%'")
    con.close()
