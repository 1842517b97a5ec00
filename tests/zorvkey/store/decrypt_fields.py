#!/usr/bin/python3
"""Decrypts the token store's fields without the module's own code.

Usage: decrypt_fields.py DB_PATH MACHINE_ID USER_PART
Prints one JSON object per stored token on stdout; exits non-zero when a
field does not open.
"""
import json
import sqlite3
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ASSOCIATED_DATA = b"zorvkey-token-fields-v1.0"


def main():
    db_path, machine_id, user_part = sys.argv[1:4]
    con = sqlite3.connect(db_path)
    (salt_hex,) = con.execute("SELECT value FROM CONFIG WHERE key = 'argon2_salt'").fetchone()
    key = hash_secret_raw(
        secret=f"{machine_id}:{user_part}".encode(),
        salt=bytes.fromhex(salt_hex),
        time_cost=3,
        memory_cost=32768,
        parallelism=4,
        hash_len=32,
        type=Type.ID,
        version=0x13,
    )
    aead = AESGCM(key)

    def open_field(text):
        raw = bytes.fromhex(text)
        return aead.decrypt(raw[:12], raw[12:], ASSOCIATED_DATA).decode()

    rows = con.execute(
        "SELECT user_name, env_key, access_token, refresh_token, code_verifier, expires_in, expiry_time "
        "FROM OAUTH_TOKENS ORDER BY user_name, env_key"
    )
    for user, env, access, refresh, verifier, expires_in, expiry in rows:
        print(json.dumps({
            "user_name": user,
            "env_key": env,
            "access_token": open_field(access),
            "refresh_token": open_field(refresh),
            "code_verifier": open_field(verifier),
            "expires_in": expires_in,
            "expiry_time": expiry,
        }))


if __name__ == "__main__":
    main()
