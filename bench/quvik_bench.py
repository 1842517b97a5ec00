#!/usr/bin/python3
"""Requests per second of quvik beside curl, both one process per request,
both with the same client key on a SoftHSM2 token through tessline, against
openssl s_server -Verify 1 on loopback (TLS 1.3, a fresh handshake every
time). The difference between the two is the client's own cost.

usage: bench/quvik_bench.py [--build DIR] [--count N] [--rounds R] [--key ec|rsa]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build", "default"))
    ap.add_argument("--count", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--key", choices=("ec", "rsa"), default="ec")
    args = ap.parse_args()

    build = os.path.abspath(args.build)
    os.environ["TESSLINE_DIR"] = os.path.join(build, "lib", "ossl-modules")
    sys.path.insert(0, os.path.join(SOURCE, "tests", "quvik", "lib"))
    import quvik_env as qe
    from quvik_env import te
    quvik = os.path.join(build, "Resources", "quvik")

    tmp = te.tempdir("quvik-bench")
    pki = te.Pki(tmp)
    hsm = te.SoftHsm(os.path.join(tmp, "hsm"))
    k = pki.client("client", args.key)
    hsm.put("client", "0a1b", k["key"], k["der"])
    server = qe.SServer((pki.server_cert_file, pki.server_key_file), "tls1.3", pki.ca_file, tmp)
    env = qe.quvik_env(dict(hsm.env, PKCS11_PROVIDER_MODULE=te.SOFTHSM_MODULE,
                            OPENSSL_MODULES=os.environ["TESSLINE_DIR"]))
    url = "https://localhost:%d/" % server.port
    def uri(kind):
        return "pkcs11:token=%s;type=%s;pin-value=%s;id=%%0A%%1B" % (te.pct(hsm.label), kind, te.pct(hsm.pin))
    commands = {
        "quvik": [quvik, "--host", "localhost", "--port", str(server.port), "--chain", pki.ca_file,
                  "--protocol", "tls1.3", "--token", hsm.label, "--pin", hsm.pin, "--cid", "0a1b"],
        "curl": ["curl", "-s", "-S", "-o", "/dev/null", "--fail", "--tlsv1.3", "--cacert", pki.ca_file,
                 "--cert", uri("cert"), "--cert-type", "PROV", "--key", uri("private"), "--key-type", "PROV", url],
    }
    try:
        results = {name: [] for name in commands}
        for _ in range(args.rounds):
            for name, cmd in commands.items():
                start = time.monotonic()
                for _ in range(args.count):
                    p = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                    if p.returncode != 0:
                        raise SystemExit("%s failed: %s" % (name, p.stderr.decode(errors="replace")))
                results[name].append(args.count / (time.monotonic() - start))
    finally:
        server.stop()
        te.cleanup(tmp)

    print("key %s, %d rounds of %d requests, one process per request" % (args.key, args.rounds, args.count))
    print("| client | requests/s (median) | range | ms per request |")
    print("|---|---|---|---|")
    for name, rates in results.items():
        med = statistics.median(rates)
        print("| %s | %.1f | %.1f – %.1f | %.1f |" % (name, med, min(rates), max(rates), 1000 / med))


if __name__ == "__main__":
    main()
