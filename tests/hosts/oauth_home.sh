#!/usr/bin/env bash
# Runs a command with a fresh home whose module configuration is OAuth mode
# with one environment and no signed-in account.
#   oauth_home.sh <home dir> <command> [args...]
set -euo pipefail
home=$1
shift
rm -rf "$home"
mkdir -p "$home/.scrivane/config"
cat >"$home/.scrivane/config/env_config.json" <<'JSON'
{"environments": {"fake-eu": {"display_name": "Fake EU", "api_host": "https://127.0.0.1:9/",
  "auth_url": "https://127.0.0.1:9/oauth/authorize", "token_url": "https://127.0.0.1:9/oauth/token",
  "client_id": "zorvkey-eu", "redirect_uri": "http://127.0.0.1:8080/callback", "scope": "openid"}}}
JSON
export HOME=$home
unset ZORV_API_KEY ZORV_CLIENT_CERT_FILE
exec "$@"
