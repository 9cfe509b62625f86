#!/usr/bin/env bash
# Starts the release binary with the options given.
set -euo pipefail
dir="$1"; shift
exec "$dir/sigproxy" "$@"
