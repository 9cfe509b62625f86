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
# The listen port as the options give it (the last one wins), 6000 when none does.
listen_port=6000
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  case "${args[i]}" in
    -listenPort=* | --listenPort=*) listen_port="${args[i]#*=}" ;;
    -listenPort | --listenPort) listen_port="${args[i + 1]:-}"; i=$((i + 1)) ;;
  esac
done
if [ "$listen_port" = 6000 ]; then
  echo "Port 6000: browsers and fetch (Node's too) refuse this listen port as unsafe" \
    "(ERR_UNSAFE_PORT, \"bad port\"); curl does not. For them: make run ARGS=\"-listenPort 7000\"." >&2
fi
exec "$dir/sigproxy" "$@"
