#!/usr/bin/python3
"""The fake signing platform for benchmarks with many credentials.

Runs tests/fakes/platform/fake_platform.py unchanged, except that every
credential of one key type shares one key: generating thousands of RSA keys
would take far longer than the benchmarks themselves. Every credential still
gets its own certificate (own subject and serial number). The shared keys
are written to STATE_DIR/bench-key-<type>.pem so that a comparison token can
hold the same keys.

It also answers with TCP_NODELAY: the fake writes a reply's head and body
separately, and on a kept-alive connection Nagle's algorithm then holds the
body back until the client's delayed acknowledgement, about 40 ms per reply.
That wait belongs to the fake, not to the module, and would dominate every
figure that includes platform calls.

usage: bench_fake.py --state-dir DIR [fake_platform.py options]
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "fakes", "platform"))
import fake_platform  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402

_generate = fake_platform.generate_key
_keys = {}


def _state_dir(argv):
    for i, a in enumerate(argv):
        if a == "--state-dir" and i + 1 < len(argv):
            return argv[i + 1]
        if a.startswith("--state-dir="):
            return a.split("=", 1)[1]
    raise SystemExit("--state-dir is required")


def shared_key(key_type):
    key = _keys.get(key_type)
    if key is None:
        key = _keys[key_type] = _generate(key_type)
        path = os.path.join(_state_dir(sys.argv[1:]), "bench-key-%s.pem" % key_type)
        with open(path, "wb") as f:
            f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))
    return key


fake_platform.generate_key = shared_key
fake_platform.Handler.disable_nagle_algorithm = True

if __name__ == "__main__":
    fake_platform.main()
