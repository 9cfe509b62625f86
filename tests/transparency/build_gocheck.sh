#!/usr/bin/env bash
# Builds the Go log checker offline against Debian's golang-golang-x-mod-dev, in GOPATH mode so
# nothing is fetched. When Go or the package is missing it says so and builds nothing, and the
# tests that need the checker report themselves skipped with that reason.
#   build_gocheck.sh OUTPUT
set -euo pipefail
output="$1"
rm -f "$output"
here="$(cd "$(dirname "$0")" && pwd)"
if ! command -v go >/dev/null; then
  echo "skipped: no go command (scripts/install-deps.sh --test installs golang-go)" >&2
  exit 0
fi
# The package's import path ends its directory; what comes before /src/ is a GOPATH entry.
note_dir="$(dpkg -L golang-golang-x-mod-dev 2>/dev/null | grep '/src/golang.org/x/mod/sumdb/note$' || true)"
if [ -z "$note_dir" ]; then
  echo "skipped: golang-golang-x-mod-dev is not installed (scripts/install-deps.sh --test)" >&2
  exit 0
fi
gopath="${note_dir%/src/golang.org/x/mod/sumdb/note}"
mkdir -p "$(dirname "$output")/gocache"
env GO111MODULE=off GOPATH="$gopath" GOPROXY=off GOFLAGS= GOTOOLCHAIN=local \
  GOCACHE="$(cd "$(dirname "$output")" && pwd)/gocache" \
  go build -o "$output" "$here/gocheck/main.go"
