#!/usr/bin/env bash
# OpenSC's pkcs11-spy in front of the module: a 3.0 host that asks the
# table's C_GetInterface for the interface and calls through what it gets.
set -euo pipefail
module=$1
spy=""
for candidate in /usr/lib/*/pkcs11/pkcs11-spy.so /usr/lib/pkcs11/pkcs11-spy.so; do
  if [ -e "$candidate" ]; then spy=$candidate; break; fi
done
if [ -z "$spy" ]; then echo "pkcs11-spy.so not found (package opensc-pkcs11)" >&2; exit 1; fi
export PKCS11SPY=$module
export PKCS11SPY_OUTPUT=$HOME/spy.log
rm -f "$PKCS11SPY_OUTPUT"
rc=0
out=$(pkcs11-tool --module "$spy" -I -L -O 2>&1) || rc=$?
echo "$out"
fail=0
if [ "$rc" -ne 0 ]; then echo "pkcs11-tool through the spy exited with $rc" >&2; fail=1; fi
expect() {
  if ! grep -qF -- "$2" <<<"$1"; then echo "missing: $2" >&2; fail=1; fi
}
expect "$out" "Cryptoki version 3.0"
expect "$out" "Slot 0 (0x0): Brightseal PKCS#11 Virtual Slot"
spied=$(cat "$PKCS11SPY_OUTPUT" 2>/dev/null || true)
expect "$spied" "C_GetInterface"
expect "$spied" "C_GetSlotList"
expect "$spied" "C_FindObjectsInit"
if grep -A6 'C_GetInterface' <<<"$spied" | grep -q 'CKR_FUNCTION_NOT_SUPPORTED'; then
  echo "C_GetInterface is not supported by the table" >&2
  fail=1
fi
exit $fail
