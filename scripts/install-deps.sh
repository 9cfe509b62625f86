#!/usr/bin/env bash
# Installs the Debian packages a task needs, and nothing when all are present. Uses sudo when
# not run as root; runs `apt-get update` only when something is missing.
#
#   install-deps.sh             building and running (make run, make build, make install)
#   install-deps.sh --test      and the test suite and lint (make test): GoogleTest, the tools
#                               the black-box tests drive (chromium, python3-h11, systemd, ...),
#                               Go and its reference log packages for the log checker
#   install-deps.sh --package   and what makes the Debian package (make deb)
#   install-deps.sh --bench     and the benchmark's peers and load tools (make bench)
#   install-deps.sh --image     and what builds and runs the container image (make test-image):
#                               podman, runc where crun cannot run, debootstrap for a local base
#   install-deps.sh --debian13  and what makes the Debian 13 root of make test-debian13
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libasio-dev libsecp256k1-dev libcrypto++-dev libp11-kit-dev
  # Keccak-256 comes from OpenSSL where it has one (3.2 and later), from Crypto++ elsewhere.
  libssl-dev
)
for group in "$@"; do
  case "$group" in
    --test)
      packages+=(
        libgtest-dev libgmock-dev softhsm2 opensc
        python3 python3-h11 python3-yaml python3-prometheus-client dpkg-dev file systemd util-linux
        python3-pycryptodome python3-ecdsa curl man-db lintian
        prometheus
        clang-format cppcheck
        chromium
        golang-go golang-golang-x-mod-dev
      )
      # The JavaScript and Solidity receivers run under Node; a Node installed some other way serves.
      if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
        packages+=(nodejs npm)
      fi
      ;;
    # CPack finds the binaries' libraries for Depends with file and dpkg-shlibdeps.
    --package) packages+=(dpkg-dev file) ;;
    --image) packages+=(python3 podman runc debootstrap) ;;
    --debian13) packages+=(debootstrap util-linux) ;;
    --bench)
      packages+=(
        python3 util-linux wrk nginx libbenchmark-dev slowhttptest python3-matplotlib
        libnginx-mod-http-lua nettle-dev linux-perf binutils
      ) ;;
    *) echo "usage: $0 [--test] [--package] [--bench] [--image] [--debian13]" >&2; exit 2 ;;
  esac
done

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
