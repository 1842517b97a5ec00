#!/usr/bin/env bash
# Smoke run of the fake platform over TLS with curl and openssl: API-key
# listing, an activation and a verified RSA signature, and a PKCE sign-in
# followed by a refresh.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
ctl() { "$py" "$here/fakectl.py" --state-dir "$state" "$@"; }
# jget FILE EXPR: prints a value of the JSON document in FILE (EXPR indexes `d`).
jget() { "$py" -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' "$1" "$2"; }

mkdir -p "${HOME:-/tmp}"
work=$(mktemp -d "${HOME:-/tmp}/fakeplat.XXXXXX")
state=$work/state
cleanup() {
  ctl stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; [ -f "$state/fake.log" ] && tail -n 20 "$state/fake.log" >&2; exit 1; }

ctl start --tls >"$work/endpoint.json"
base=$(jget "$work/endpoint.json" 'd["base_url"]')
ca=$(jget "$work/endpoint.json" 'd["ca_file"]')
api="${base}scrivane/"

# post ROUTE JSON OUT [header...]: prints the status, writes the body to OUT.
post() {
  local route=$1 body=$2 out=$3
  shift 3
  curl -sS --cacert "$ca" -o "$out" -w '%{http_code}' -H 'Content-Type: application/json' "$@" \
    --data-binary "$body" "${api}${route}"
}
key=(-H 'X-API-Key: test-api-key')

# Listing with an API key; a wrong key is refused.
[ "$(post csc/v1/credentials/list '{"userID":""}' "$work/list.json" "${key[@]}")" = 200 ] || fail "list"
grep -q '"cred-rsa-implicit"' "$work/list.json" || fail "list lacks cred-rsa-implicit: $(cat "$work/list.json")"
[ "$(post csc/v1/credentials/list '{}' "$work/out.json" -H 'X-API-Key: wrong')" = 401 ] || fail "wrong key accepted"

# Details carry the certificate chain and the authorisation mode.
[ "$(post api/v2/credential/details \
  '{"credentialID":"cred-rsa-implicit","certificates":"chain","authInfo":true,"certInfo":true,"lang":"en_US"}' \
  "$work/details.json" "${key[@]}")" = 200 ] || fail "details"
[ "$(jget "$work/details.json" 'd["authMode"]')" = implicit ] || fail "authMode"
[ "$(jget "$work/details.json" 'len(d["cert"]["certificates"])')" = 2 ] || fail "chain length"

# Activation for one signature, then a SHA-256 RSA signature that openssl verifies.
printf 'data to be signed' | openssl dgst -sha256 -binary >"$work/digest.bin"
hash=$(base64 -w0 <"$work/digest.bin")
[ "$(post csc/v1/credentials/authorize \
  "{\"credentialID\":\"cred-rsa-implicit\",\"numSignatures\":1,\"hash\":[\"$hash\"]}" \
  "$work/auth.json" "${key[@]}")" = 200 ] || fail "authorize: $(cat "$work/auth.json")"
sad=$(jget "$work/auth.json" 'd["SAD"]')
sign_body="{\"credentialID\":\"cred-rsa-implicit\",\"SAD\":\"$sad\",\"hash\":[\"$hash\"],\
\"signAlgo\":\"1.2.840.113549.1.1.11\",\"hashAlgo\":\"2.16.840.1.101.3.4.2.1\",\"clientData\":\"PKCS#11 Client\"}"
[ "$(post csc/v1/signatures/signHash "$sign_body" "$work/sig.json" "${key[@]}")" = 200 ] \
  || fail "signHash: $(cat "$work/sig.json")"
jget "$work/sig.json" 'd["signatures"][0]' | base64 -d >"$work/sig.bin"
ctl cert cred-rsa-implicit >"$work/cert.pem"
openssl pkeyutl -verify -certin -inkey "$work/cert.pem" -pkeyopt digest:sha256 \
  -in "$work/digest.bin" -sigfile "$work/sig.bin" >/dev/null || fail "signature does not verify"
# A second digest under the same SAD of one signature is refused.
[ "$(post csc/v1/signatures/signHash "$sign_body" "$work/out.json" "${key[@]}")" = 400 ] || fail "SAD reused"

# Authorisation code with PKCE, at a loopback redirect on its own port.
verifier=$(openssl rand -hex 32)
challenge=$(printf '%s' "$verifier" | openssl dgst -sha256 -binary | base64 -w0 | tr '+/' '-_' | tr -d '=')
redirect='http://127.0.0.1:48123/callback'
location=$(curl -sS --cacert "$ca" -o /dev/null -w '%{redirect_url}' -G "${base}oauth/authorize" \
  --data-urlencode response_type=code --data-urlencode client_id=zorvkey-eu \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode 'scope=openid offline_access' \
  --data-urlencode state=st-42 --data-urlencode "code_challenge=$challenge" \
  --data-urlencode code_challenge_method=S256 --data-urlencode login_hint=alice)
case $location in "$redirect?"*) ;; *) fail "redirect: $location" ;; esac
code=$("$py" -c 'import sys,urllib.parse as u; q=dict(u.parse_qsl(u.urlsplit(sys.argv[1]).query)); assert q["state"]=="st-42"; print(q["code"])' "$location")

token() {
  curl -sS --cacert "$ca" -o "$1" -w '%{http_code}' -H 'Accept: application/json' "${@:2}" "${base}oauth/token"
}
[ "$(token "$work/tok.json" --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode client_id=zorvkey-eu \
  --data-urlencode "code_verifier=$verifier")" = 200 ] || fail "code exchange: $(cat "$work/tok.json")"
access=$(jget "$work/tok.json" 'd["access_token"]')
refresh=$(jget "$work/tok.json" 'd["refresh_token"]')
[ "$(jget "$work/tok.json" 'd["token_type"]')" = Bearer ] || fail "token_type"
# The code is single use.
[ "$(token "$work/out.json" --data-urlencode grant_type=authorization_code --data-urlencode "code=$code" \
  --data-urlencode "redirect_uri=$redirect" --data-urlencode client_id=zorvkey-eu \
  --data-urlencode "code_verifier=$verifier")" = 400 ] || fail "code reused"

# The bearer sees its own credentials only.
[ "$(post csc/v1/credentials/list '{"userID":""}' "$work/list2.json" -H "Authorization: Bearer $access")" = 200 ] \
  || fail "bearer list"
grep -q '"cred-rsa-implicit"' "$work/list2.json" || fail "alice's list"
grep -q '"cred-rsa-bob"' "$work/list2.json" && fail "alice sees bob's credential"

# Refresh rotates the refresh token; the old one is then refused.
[ "$(token "$work/tok2.json" --data-urlencode client_id=zorvkey-eu --data-urlencode grant_type=refresh_token \
  --data-urlencode "refresh_token=$refresh")" = 200 ] || fail "refresh: $(cat "$work/tok2.json")"
[ "$(jget "$work/tok2.json" 'd["refresh_token"]')" != "$refresh" ] || fail "refresh token not rotated"
[ "$(token "$work/out.json" --data-urlencode client_id=zorvkey-eu --data-urlencode grant_type=refresh_token \
  --data-urlencode "refresh_token=$refresh")" = 400 ] || fail "old refresh token accepted"
access2=$(jget "$work/tok2.json" 'd["access_token"]')
[ "$(post csc/v1/credentials/list '{}' "$work/out.json" -H "Authorization: Bearer $access2")" = 200 ] \
  || fail "refreshed access token refused"

# Nothing secret reached the request log.
ctl requests >"$work/requests.json"
for secret in "$verifier" "$access" "$refresh" "$sad" test-api-key; do
  grep -qF -- "$secret" "$work/requests.json" "$state/fake.log" && fail "secret in the request log"
done
echo "fake platform smoke test passed"
