#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and nothing when all are present.
# Uses sudo when not run as root; runs `apt-get update` only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev python3 python3-h11 systemd util-linux
  libasio-dev libsecp256k1-dev libcrypto++-dev python3-prometheus-client
  libgtest-dev libgmock-dev
  clang-format cppcheck
  chromium
)
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx libbenchmark-dev slowhttptest)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
