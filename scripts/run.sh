#!/usr/bin/env bash
# Starts the release binary with the options given. Without key settings in the environment it
# makes a throwaway signing key first, so a newcomer can try the proxy at once.
set -euo pipefail
dir="$1"; shift
if [ -z "${CipherPrivateKey:-}" ] || [ -z "${key:-}" ]; then
  settings="$("$dir/sigproxy-key" new)"
  eval "$settings"
  export CipherPrivateKey key
  address="$(printf '%s\n' "$settings" | sed -n 's/^# *address *//p')"
  echo "No key settings (CipherPrivateKey, key) in the environment: signing with a throwaway key." >&2
  echo "Signer address: ${address}" >&2
  unset settings
fi
exec "$dir/sigproxy" "$@"
