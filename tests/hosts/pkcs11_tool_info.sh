#!/usr/bin/env bash
# pkcs11-tool lists the module's library, slot, token and mechanisms.
set -euo pipefail
module=$1
out=$(pkcs11-tool --module "$module" -I -L -T -M 2>&1)
echo "$out"
fail=0
expect() {
  if ! grep -qF -- "$1" <<<"$out"; then echo "missing: $1" >&2; fail=1; fi
}
expect "Cryptoki version 3.0"
expect "Manufacturer     Velkor, Inc"
expect "Library          Brightseal PKCS#11 Library (ver 0.1)"
expect "Slot 0 (0x0): Brightseal PKCS#11 Virtual Slot"
expect "token label        : Brightseal Vuroriz Signer"
expect "token model        : Brightseal"
expect "serial num         : BSQ0123456789"
expect "pin min/max        : 4/255"
expect "RSA-PKCS-PSS, keySize={1024,16384}, sign, verify"
expect "ECDSA, keySize={112,521}, sign, verify, EC F_P, EC OID, EC uncompressed"
expect "EDDSA, keySize={112,521}, sign, verify, generate_key_pair"
expect "SHA3-512, digest"
mechs=$(pkcs11-tool --module "$module" -M 2>/dev/null | grep -c '^  ')
if [ "$mechs" -ne 31 ]; then echo "expected 31 mechanisms, got $mechs" >&2; fail=1; fi
exit $fail
