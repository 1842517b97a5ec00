#!/usr/bin/python3
"""Reads the proxy settings row without the module's own code.

Usage: read_proxy_row.py DB_PATH LABEL [HOST]
The field key is SHA-256 over LABEL and the host name (this machine's when
HOST is not given). Prints the row as JSON with the user name and password
opened; exits non-zero when a field does not open.
"""
import base64
import hashlib
import json
import socket
import sqlite3
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def open_field(key, text):
    if text == "":
        return ""
    raw = base64.b64decode(text, validate=True)
    return AESGCM(key).decrypt(raw[:12], raw[12:], None).decode()


def main():
    db_path, label = sys.argv[1:3]
    host = sys.argv[3] if len(sys.argv) > 3 else socket.gethostname()
    key = hashlib.sha256(label.encode() + host.encode()).digest()
    con = sqlite3.connect(db_path)
    row = con.execute("SELECT enabled, proxy_type, server, port, username, password, use_system_proxy, updated_at "
                      "FROM PROXY_CONFIG WHERE id = 1").fetchone()
    enabled, proxy_type, server, port, username, password, use_system, updated_at = row
    print(json.dumps({"enabled": enabled, "proxy_type": proxy_type, "server": server, "port": port,
                      "username": open_field(key, username), "password": open_field(key, password),
                      "use_system_proxy": use_system, "updated_at": updated_at}))


if __name__ == "__main__":
    main()
