#!/usr/bin/env bash
# Checks the Debian package as a user gets it: unpacked into a scratch root, its binaries run,
# one signed reply goes through the unpacked proxy on loopback, its Depends field names real
# packages, its units pass systemd-analyze verify, its licence is stated, and the container recipe
# and the Prometheus examples agree with it. With a build tree it also checks that
# `cmake --install` honours the prefix and DESTDIR.
#
#   package_test.sh --deb FILE [--build-dir DIR]   check a package made beforehand
#   package_test.sh --build-dir DIR                package the (already built) tree DIR first
#
# Exits 0 when every check passed, 1 when one failed, 77 when a tool it needs is missing.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
deb=""
build_dir=""
while [ $# -gt 0 ]; do
  case "$1" in
    --deb) deb="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    *) echo "usage: $0 [--deb FILE] [--build-dir DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$deb" ] || [ -n "$build_dir" ] || { echo "usage: $0 [--deb FILE] [--build-dir DIR]" >&2; exit 2; }

failures=0
section_failures=0
begin() { section_failures=$failures; }
# Says "ok" for the section begun last when nothing in it failed.
pass() { [ "$failures" -ne "$section_failures" ] || echo "ok: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
skip_all() { echo "SKIP: $*"; exit 77; }

for tool in dpkg-deb python3; do
  command -v "$tool" >/dev/null || skip_all "$tool is not installed"
done

# The test key (key text 11..11, AES-256 key below). Passed through the environment only and
# never printed: the checks below also make sure the proxy does not print it.
test_cipher_private_key=4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b
test_aes_key=0123456789abcdef0123456789abcdef
test_key_text=1111111111111111111111111111111111111111111111111111111111111111
test_address=0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# --- the package ------------------------------------------------------------------------------
begin
if [ -z "$deb" ]; then
  [ -f "$build_dir/CPackConfig.cmake" ] || { echo "FAIL: no CPackConfig.cmake in $build_dir"; exit 1; }
  command -v dpkg-shlibdeps >/dev/null || skip_all "dpkg-shlibdeps (dpkg-dev) is not installed"
  if ! cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not make the package"
    exit 1
  fi
  deb="$(ls "$work"/package/sigproxy_*.deb)"
fi
[ -f "$deb" ] || { echo "FAIL: no package at $deb"; exit 1; }

root="$work/root"
dpkg-deb -x "$deb" "$root"
for file in usr/bin/sigproxy usr/bin/sigproxy-key usr/share/doc/sigproxy/README.md \
  usr/share/doc/sigproxy/copyright usr/share/doc/sigproxy/docs/operating.md \
  usr/share/man/man1/sigproxy.1.gz usr/share/man/man1/sigproxy-key.1.gz \
  usr/lib/systemd/system/sigproxy.service usr/lib/systemd/system/sigproxy@.service; do
  [ -e "$root/$file" ] || fail "the package has no /$file"
done
if ! grep -q '^Format: .*copyright-format/1.0/' "$root/usr/share/doc/sigproxy/copyright" 2>/dev/null ||
  ! grep -q '^Files: \*$' "$root/usr/share/doc/sigproxy/copyright"; then
  fail "the copyright file is not in Debian's machine-readable form"
fi
# The licence: Apache-2.0 for sigproxy's own files, Asio's BSL-1.0 beside it, the SPDX identifier
# in the description, and LICENSE at the root of the tree the Apache License itself.
copyright="$root/usr/share/doc/sigproxy/copyright"
files_licence="$(awk '/^Files: \*$/ { files = 1; next } files && /^License:/ { print $2; exit }' "$copyright")"
[ "$files_licence" = Apache-2.0 ] || fail "the copyright file gives sigproxy's licence as '$files_licence', not Apache-2.0"
for licence in Apache-2.0 BSL-1.0; do
  grep -qx "License: $licence" "$copyright" || fail "the copyright file has no $licence licence paragraph"
done
dpkg-deb -f "$deb" Description | grep -qx ' SPDX-License-Identifier: Apache-2.0' ||
  fail "the package's description does not end with its SPDX-License-Identifier"
licence_text="$here/../../LICENSE"
if [ -f /usr/share/common-licenses/Apache-2.0 ]; then
  cmp -s "$licence_text" /usr/share/common-licenses/Apache-2.0 ||
    fail "LICENSE is not the text of the Apache License 2.0 that Debian ships"
elif ! grep -q 'Version 2.0, January 2004' "$licence_text"; then
  fail "LICENSE is not the Apache License 2.0"
fi
# The units read /etc/sigproxy/*.env: the folder comes with the package, root's alone, since the
# files in it hold the signing key. The unit's user is dynamic, so no account is needed.
settings_dir="$(dpkg-deb -c "$deb" | awk '$6 == "./etc/sigproxy/" { print $1, $2 }')"
[ "$settings_dir" = "drwx------ root/root" ] ||
  fail "the package's /etc/sigproxy is '${settings_dir:-missing}', not drwx------ root/root"
for unit in sigproxy.service sigproxy@.service; do
  grep -q '^DynamicUser=yes$' "$root/usr/lib/systemd/system/$unit" ||
    fail "$unit names a user of its own: the package must create it"
done
for unit in sigproxy.service sigproxy@.service; do
  exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$root/usr/lib/systemd/system/$unit")"
  [ "$exec_start" = /usr/bin/sigproxy ] || fail "$unit starts '$exec_start', not /usr/bin/sigproxy"
done
# Everything below runs these files.
[ "$failures" -eq 0 ] || exit 1
pass "package contents"

# --- sigproxy -h --------------------------------------------------------------------------------
begin
status=0
"$root/usr/bin/sigproxy" -h >"$work/help.out" 2>"$work/help.err" || status=$?
if [ "$status" -ne 0 ]; then
  fail "sigproxy -h exited $status"
elif [ -s "$work/help.out" ]; then
  fail "sigproxy -h wrote to standard output"
elif ! head -n 1 "$work/help.err" | grep -q '^Usage of .*sigproxy:$' ||
  ! grep -q -- '-listenPort' "$work/help.err" || ! grep -q -- '-upstreamPort' "$work/help.err"; then
  fail "sigproxy -h did not write the usage text:"; cat "$work/help.err"
else
  pass "sigproxy -h"
fi

# --- one signed reply through the unpacked proxy --------------------------------------------------
begin
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
upstream_port="$(free_port)"
listen_port="$(free_port)"
while [ "$listen_port" = "$upstream_port" ]; do listen_port="$(free_port)"; done

mkdir -p "$work/site"
printf 'hello from the service\n' >"$work/site/hello.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$upstream_port" \
  >"$work/upstream.log" 2>&1 &
pids+=($!)
CipherPrivateKey="$test_cipher_private_key" key="$test_aes_key" \
  "$root/usr/bin/sigproxy" -listenPort "$listen_port" -upstreamPort "$upstream_port" \
  >"$work/proxy.out" 2>"$work/proxy.err" &
pids+=($!)

if ! python3 "$here/http_get.py" --wait-only "$upstream_port"; then
  fail "the test upstream did not start"; cat "$work/upstream.log"
elif ! python3 "$here/http_get.py" "$listen_port" /hello.txt >"$work/reply"; then
  fail "the unpacked proxy did not answer"; cat "$work/proxy.out" "$work/proxy.err"
else
  signature="$(tr -d '\r' <"$work/reply" | sed -n 's/^X-Proxybodyhash-Signature: //p')"
  if ! head -n 1 "$work/reply" | grep -q '^HTTP/1.1 200 '; then
    fail "the reply is not 200 OK:"; head -n 1 "$work/reply"
  elif ! [[ "$signature" =~ ^[0-9a-f]{130}$ ]]; then
    fail "the reply carries no X-Proxybodyhash-Signature of 65 bytes"
  elif ! "$root/usr/bin/sigproxy-key" verify --address "$test_address" <"$work/reply" >"$work/verify.out" 2>&1; then
    fail "the unpacked sigproxy-key does not accept the reply:"; cat "$work/verify.out"
  fi
fi
for secret in "$test_cipher_private_key" "$test_aes_key" "$test_key_text"; do
  if grep -qF -- "$secret" "$work/proxy.out" "$work/proxy.err"; then
    fail "the proxy wrote key material to its output"
    break
  fi
done
pass "signed reply through the unpacked proxy, no key material in its output"

# --- the manual pages ----------------------------------------------------------------------------
begin
if command -v man >/dev/null; then
  for page in sigproxy sigproxy-key; do
    status=0
    MANWIDTH=100 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" \
      >"$work/$page.man" 2>"$work/$page.man.err" || status=$?
    if [ "$status" -ne 0 ] || [ -s "$work/$page.man.err" ]; then
      fail "man -l $page.1.gz (status $status):"; cat "$work/$page.man.err"
    fi
    # The footer names the version: the package's own.
    tail -n 1 "$work/$page.man" | grep -q "sigproxy $(dpkg-deb -f "$deb" Version) " ||
      fail "man $page names another version than the package's: $(tail -n 1 "$work/$page.man")"
    for section in NAME SYNOPSIS DESCRIPTION ENVIRONMENT "EXIT STATUS" FILES EXAMPLES; do
      grep -qx "$section" "$work/$page.man" || fail "man $page has no $section section"
    done
  done
  # Every setting the proxy reads is in its page and in the README's table of settings.
  for variable in CipherPrivateKey key $(grep -rhoE '"SIGPROXY_[A-Z0-9_]+"' "$here/../../src" | tr -d '"' | sort -u); do
    grep -qw -- "$variable" "$work/sigproxy.man" || fail "man sigproxy does not describe $variable"
    grep -q -- "^| \`$variable\`\|, \`$variable\`" "$root/usr/share/doc/sigproxy/README.md" ||
      fail "the README's table of settings has no row for $variable"
  done
  grep -q 'SIGNALS' "$work/sigproxy.man" || fail "man sigproxy has no SIGNALS section"
  pass "the manual pages render without warnings and name every setting"
else
  echo "skipped: the manual pages (man is not installed)"
fi

# --- lintian ------------------------------------------------------------------------------------
begin
if command -v lintian >/dev/null; then
  status=0
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || status=$?
  # As root it says so on its own line; every other line is a finding.
  if [ "$status" -ne 0 ] || grep -v 'running with root privileges' "$work/lintian.log" | grep -q .; then
    fail "lintian (status $status):"; cat "$work/lintian.log"
  else
    pass "lintian: clean"
  fi
else
  echo "skipped: lintian (not installed)"
fi

# --- Depends --------------------------------------------------------------------------------------
begin
depends="$(dpkg-deb -f "$deb" Depends)"
if [ -z "$depends" ]; then
  fail "the package has no Depends field"
else
  unknown=()
  names=()
  IFS=',|' read -ra alternatives <<<"$depends"
  for alternative in "${alternatives[@]}"; do
    name="$(sed 's/(.*//; s/:.*//; s/[[:space:]]//g' <<<"$alternative")"
    names+=("$name")
    dpkg -s "$name" >/dev/null 2>&1 || apt-cache show "$name" >/dev/null 2>&1 || unknown+=("$name")
  done
  if [ ${#unknown[@]} -gt 0 ]; then
    fail "Depends names packages Debian does not know: ${unknown[*]}"
  fi
  # Computed from the libraries the binaries use, so these three must be among them.
  for wanted in libsecp256k1 libcrypto++ libstdc++; do
    found=""
    for name in "${names[@]}"; do
      case "$name" in "$wanted"*) found=yes ;; esac
    done
    [ -n "$found" ] || fail "Depends ($depends) lacks a $wanted package"
  done
  pass "Depends: $depends"
fi

# --- the container recipe -----------------------------------------------------------------------
begin
status=0
python3 "$here/image_recipe_check.py" "$here/../../Containerfile" "$root/usr/share/doc/sigproxy/examples/sidecar.yaml" \
  "$(dpkg-deb -f "$deb" Version)" >"$work/recipe.log" 2>&1 || status=$?
if [ "$status" -eq 77 ]; then
  echo "skipped: the container recipe ($(cat "$work/recipe.log"))"
elif [ "$status" -ne 0 ]; then
  fail "the container recipe:"; cat "$work/recipe.log"
else
  pass "the container recipe: only the package (its Depends through apt), the sidecar's user, ports and listener"
fi

# --- the settings file the service manager reads ------------------------------------------------
begin
# systemd's parser for environment files, as its environment.d generator uses it, shows what
# the service would get: the example must give the four settings, and the recipe the example
# and the README give (sigproxy-key new without "export") must give a working key.
env_generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
parse_env_file() {  # FILE OUT: what systemd reads from FILE, into OUT; fails on any warning
  local config="$work/xdg-$RANDOM"
  mkdir -p "$config/environment.d"
  cp "$1" "$config/environment.d/50-sigproxy.conf"
  env -i HOME="$work" XDG_CONFIG_HOME="$config" "$env_generator" >"$2" 2>"$2.err" && [ ! -s "$2.err" ]
}
if [ -x "$env_generator" ]; then
  example="$here/../../deploy/sigproxy.env.example"
  if ! parse_env_file "$example" "$work/example.parsed"; then
    fail "systemd does not read sigproxy.env.example cleanly:"; cat "$work/example.parsed.err"
  else
    for name in CipherPrivateKey key LISTEN_PORT UPSTREAM_PORT; do
      grep -q "^$name=" "$work/example.parsed" || fail "sigproxy.env.example gives no $name"
    done
  fi
  "$root/usr/bin/sigproxy-key" new --env-file --out "$work/new.env" >/dev/null
  expected_address="$(sed -n 's/^# address //p' "$work/new.env")"
  if ! parse_env_file "$work/new.env" "$work/new.parsed"; then
    fail "systemd does not read the settings made by the recipe:"; cat "$work/new.parsed.err"
  else
    address="$(
      unset CipherPrivateKey key
      # The generator writes the variables back as shell assignments, quoted where needed.
      set -a
      # shellcheck disable=SC1091
      . "$work/new.parsed"
      set +a
      "$root/usr/bin/sigproxy-key" address 2>&1 || true
    )"
    if [ -n "$expected_address" ] && [ "$address" = "$expected_address" ]; then
      pass "environment files as systemd reads them"
    else
      fail "settings read back by systemd give '$address', not the address '$expected_address'"
    fi
  fi
else
  echo "skipped: environment files ($env_generator not installed)"
fi

# --- the Kubernetes example ----------------------------------------------------------------------
begin
status=0
python3 "$here/sidecar_check.py" "$root/usr/share/doc/sigproxy/examples/sidecar.yaml" >"$work/sidecar.log" 2>&1 ||
  status=$?
if [ "$status" -eq 77 ]; then
  echo "skipped: the Kubernetes example ($(cat "$work/sidecar.log"))"
elif [ "$status" -ne 0 ]; then
  fail "the Kubernetes example:"; cat "$work/sidecar.log"
else
  pass "the Kubernetes example: its fields by name and type, explicit command, readiness through the proxy, preStop pauses"
fi

# --- the Prometheus examples ---------------------------------------------------------------------
begin
status=0
python3 "$here/promtool_check.py" "$here/../../deploy/prometheus" >"$work/promtool.log" 2>&1 || status=$?
if [ "$status" -eq 77 ]; then
  echo "skipped: the Prometheus examples ($(cat "$work/promtool.log"))"
elif [ "$status" -ne 0 ]; then
  fail "the Prometheus examples:"; cat "$work/promtool.log"
else
  pass "the Prometheus examples: $(grep -c '^ok' "$work/promtool.log") file(s) accepted by promtool"
fi

# --- systemd-analyze verify -----------------------------------------------------------------------
begin
if command -v systemd-analyze >/dev/null; then
  # verify wants the unit's binary to exist: point the copies at the unpacked one.
  mkdir -p "$work/units"
  for unit in sigproxy.service sigproxy@.service; do
    sed "s#^ExecStart=/usr/bin/sigproxy #ExecStart=$root/usr/bin/sigproxy #" \
      "$root/usr/lib/systemd/system/$unit" >"$work/units/$unit"
  done
  # The template is checked as an instance of it.
  cp "$work/units/sigproxy@.service" "$work/units/sigproxy@orders.service"
  status=0
  systemd-analyze verify --man=no --generators=no \
    "$work/units/sigproxy.service" "$work/units/sigproxy@orders.service" >"$work/verify-units.log" 2>&1 ||
    status=$?
  # It reports settings it ignores but still exits 0 for them, so any output is a failure.
  if [ "$status" -ne 0 ] || [ -s "$work/verify-units.log" ]; then
    fail "systemd-analyze verify:"; cat "$work/verify-units.log"
  else
    pass "systemd-analyze verify"
  fi
else
  echo "skipped: systemd-analyze verify (systemd-analyze not installed)"
fi

# --- cmake --install honours the prefix and DESTDIR ----------------------------------------------
begin
if [ -n "$build_dir" ]; then
  stage="$work/stage"
  if ! DESTDIR="$stage" cmake --install "$build_dir" --prefix /opt/sigproxy >"$work/install.log" 2>&1; then
    fail "cmake --install:"; cat "$work/install.log"
  else
    for file in bin/sigproxy bin/sigproxy-key share/doc/sigproxy/README.md share/man/man1/sigproxy.1.gz \
      lib/systemd/system/sigproxy.service lib/systemd/system/sigproxy@.service; do
      [ -e "$stage/opt/sigproxy/$file" ] || fail "cmake --install put no $file under the prefix"
    done
    # The units name /etc/sigproxy whatever the prefix.
    [ "$(stat -c %a "$stage/etc/sigproxy" 2>/dev/null)" = 700 ] ||
      fail "cmake --install made no /etc/sigproxy of mode 0700 under DESTDIR"
    unit="$stage/opt/sigproxy/lib/systemd/system/sigproxy.service"
    if [ -e "$unit" ] && ! grep -q '^ExecStart=/opt/sigproxy/bin/sigproxy ' "$unit"; then
      fail "the installed unit does not start the binary under the prefix"
    fi
    pass "cmake --install with a prefix and DESTDIR"
  fi
fi

if [ "$failures" -gt 0 ]; then
  echo "packaging: $failures check(s) failed"
  exit 1
fi
echo "packaging: every check passed"
