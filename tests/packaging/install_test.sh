#!/usr/bin/env bash
# Installs the Debian package with apt, as a user does, runs what it installed, then purges it
# and checks that nothing of it stays. It changes the system it runs on, so it runs only when
# asked (SIGPROXY_INSTALL_TEST=1), as root, on a system made for it (make test-debian13 runs it
# in its Debian 13 root).
#
#   install_test.sh FILE.deb
#
# Exits 0 when every check passed, 1 when one failed, 77 when not asked.
set -euo pipefail

deb="$(realpath "${1:?usage: $0 FILE.deb}")"
if [ "${SIGPROXY_INSTALL_TEST:-}" != 1 ]; then
  echo "SKIP: this test changes the system it runs on: SIGPROXY_INSTALL_TEST=1 asks for it"
  exit 77
fi
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root"; exit 77; }
# An earlier run that stopped half-way may have left it installed.
if dpkg-query -W sigproxy >/dev/null 2>&1; then
  echo "purging the sigproxy an earlier run left installed"
  dpkg --purge sigproxy >/dev/null
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

echo "Depends: $(dpkg-deb -f "$deb" Depends)"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" \
    >"$log" 2>&1; then
  tail -n 20 "$log"
  echo "FAIL: apt-get install $deb"
  exit 1
fi
echo "ok: installed with apt"

mapfile -t files < <(dpkg -L sigproxy | while read -r path; do [ -f "$path" ] && echo "$path"; done)
for binary in /usr/bin/sigproxy /usr/bin/sigproxy-key; do
  [ -x "$binary" ] || fail "$binary is not installed"
done
key_output="$(/usr/bin/sigproxy-key new 2>&1)" || fail "sigproxy-key new failed: $key_output"
# Unpacking the package enables or starts nothing here: the root refuses services.
[ "$failures" -eq 0 ] && echo "ok: ${#files[@]} files, the key tool runs"

if ! dpkg --purge sigproxy >"$log" 2>&1; then
  cat "$log"
  fail "dpkg --purge sigproxy"
fi
dpkg-query -W -f='${Status}' sigproxy 2>/dev/null | grep -q "install ok installed" &&
  fail "sigproxy is still installed after the purge"
left=()
for path in "${files[@]}" /etc/sigproxy; do
  [ -e "$path" ] && left+=("$path")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after the purge: ${left[*]}"
[ "$failures" -eq 0 ] && echo "ok: purged, nothing of it left"

if [ "$failures" -gt 0 ]; then
  echo "install: $failures check(s) failed"
  exit 1
fi
echo "install: every check passed"
