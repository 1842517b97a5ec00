#!/usr/bin/python3
"""A scripted stand-in for the signer agent's local signing server.

Serves GET /ready, GET /version and POST /sign on 127.0.0.1 (default port
19847), one request per connection, as the agent's wire format has it:
compact JSON bodies, "Connection: close". Written from the protocol, not from
any client's code.

Every connection and request goes to the log (--log), one JSON object a line:
  {"event": "listening", "port": P}
  {"event": "connection", "bytes": N}       # what arrived, request or not
  {"event": "request", "method": M, "path": P, "body": {...} or text}

/sign answers, in this order of choice:
  --sign-body TEXT [--sign-status N]   exactly that body (any text)
  --key CRED=PEM (repeatable)          a real signature with that key, for the
                                       agent names sha1..sha512, rsa-pss-shaN,
                                       ecdsa-shaN, each also with "-message"
  otherwise                            404 {"success":false,"error":"Credential not found"}
--sign-delay S waits S seconds after reading a /sign before answering;
--sign-drop closes the connection instead of answering.
/ready answers --ready TEXT (default {"ready":true,"message":null}) after
--ready-delay S.
"""
import argparse
import base64
import json
import socket
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils

HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}
REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 408: "Request Timeout", 429: "Too Many Requests",
           500: "Internal Server Error"}

log_lock = threading.Lock()


def log(args, entry):
    with log_lock, open(args.log, "a") as f:
        f.write(json.dumps(entry) + "\n")


def sign(key, name, data):
    message = name.endswith("-message")
    if message:
        name = name[: -len("-message")]
    if name.startswith("rsa-pss-"):
        kind, hname = "pss", name[len("rsa-pss-"):]
    elif name.startswith("ecdsa-"):
        kind, hname = "ecdsa", name[len("ecdsa-"):]
    else:
        kind, hname = "pkcs1", name
    h = HASHES[hname]()
    alg = h if message else utils.Prehashed(h)
    if kind == "ecdsa":
        if not isinstance(key, ec.EllipticCurvePrivateKey):
            raise ValueError("not an EC key")
        return key.sign(data, ec.ECDSA(alg))
    if not isinstance(key, rsa.RSAPrivateKey):
        raise ValueError("not an RSA key")
    if kind == "pss":
        return key.sign(data, padding.PSS(mgf=padding.MGF1(h), salt_length=h.digest_size), alg)
    return key.sign(data, padding.PKCS1v15(), alg)


def answer(conn, status, body):
    data = body.encode() if isinstance(body, str) else body
    head = (f"HTTP/1.1 {status} {REASONS.get(status, 'Status')}\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n")
    conn.sendall(head.encode() + data)


def sign_reply(args, keys, body):
    if args.sign_body is not None:
        return args.sign_status, args.sign_body
    try:
        request = json.loads(body)
        key = keys.get(request["credentialID"])
        if key is None:
            return 404, json.dumps({"success": False, "error": "Credential not found"})
        signature = sign(key, request["algorithm"].lower(), base64.b64decode(request["digest"], validate=True))
        return 200, json.dumps({"success": True, "signature": base64.b64encode(signature).decode()})
    except Exception as e:  # a malformed request is the agent's 400
        return 400, json.dumps({"success": False, "error": f"Invalid request: {e}"})


def serve(args, keys, conn):
    with conn:
        conn.settimeout(30)
        raw = b""
        try:
            while b"\r\n\r\n" not in raw:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                raw += chunk
            head, _, rest = raw.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
        except (socket.timeout, ConnectionError):
            pass
        log(args, {"event": "connection", "bytes": len(raw)})
        if not head:
            return
        method, path = head.split(b"\r\n")[0].decode().split(" ")[:2]
        text = rest.decode(errors="replace")
        try:
            shown = json.loads(text) if text else None
        except ValueError:
            shown = text
        log(args, {"event": "request", "method": method, "path": path, "body": shown})
        if method == "GET" and path == "/ready":
            time.sleep(args.ready_delay)
            answer(conn, 200, args.ready)
        elif method == "GET" and path == "/version":
            answer(conn, 200, json.dumps({"version": "scripted"}))
        elif method == "POST" and path == "/sign":
            time.sleep(args.sign_delay)
            if args.sign_drop:
                return
            status, body = sign_reply(args, keys, text)
            answer(conn, status, body)
        else:
            answer(conn, 404, json.dumps({"success": False, "error": "Not found"}))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--port", type=int, default=19847)
    p.add_argument("--ready", default=json.dumps({"ready": True, "message": None}))
    p.add_argument("--ready-delay", type=float, default=0)
    p.add_argument("--sign-body")
    p.add_argument("--sign-status", type=int, default=200)
    p.add_argument("--sign-delay", type=float, default=0)
    p.add_argument("--sign-drop", action="store_true")
    p.add_argument("--key", action="append", default=[])
    args = p.parse_args()
    keys = {}
    for spec in args.key:
        cred, _, path = spec.partition("=")
        with open(path, "rb") as f:
            keys[cred] = serialization.load_pem_private_key(f.read(), password=None)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(64)
    log(args, {"event": "listening", "port": args.port})
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(args, keys, conn), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
