#!/usr/bin/env bash
# Proves the Go log checker on logs written by the Go reference packages themselves: a good log
# (read from its directory and over loopback HTTP) passes, and each kind of damage is refused.
#   gocheck_test.sh GOCHECK_BINARY WORK_DIRECTORY
set -uo pipefail
gocheck="$1"
work="$2"
[ -x "$gocheck" ] || { echo "skipped: the Go checker was not built (no Go)"; exit 77; }
rm -rf "$work" && mkdir -p "$work"
cd "$work" || exit 1

seed=bc7b570f44c56430b2948f89879036a7676caf4b969d68655a741905528073db
other_seed=0000000000000000000000000000000000000000000000000000000000000001
name=example.test/log
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

vkey=$("$gocheck" fixture -dir good -key-seed $seed -name $name -sizes 5,256,300,1000,70000 -keep kept) ||
  { echo "FAIL: fixture"; exit 1; }
[ "$vkey" = "example.test/log+e3dab267+AWkQoULR96+OzebKPKDCkeVdZUd0ETNhZ0tpHCoeq1e7" ] ||
  fail "fixture key $vkey"
# The known answers' checkpoint of 1000 entries is the fixture's own, byte for byte.
grep -q 'JzxS/YteHlJ/SELKWsvkRA+fLfn7MiVBiGDiX/gEXHQ=' kept/checkpoint.1000 || fail "root at 1000"

out=$("$gocheck" check -key "$vkey" good kept/*) || fail "good log refused: $out"
echo "$out"
echo "$out" | grep -q '70000 entries included, 277 tiles match, 5 checkpoints consistent' ||
  fail "good log counts: $out"

# Refused: each case copies the good log, damages one thing, and must fail naming it.
refused() {  # description, expected text in the error, then the command's arguments
  local what="$1" expect="$2"
  shift 2
  local err
  if err=$("$gocheck" check "$@" 2>&1); then
    fail "$what: accepted"
  elif ! grep -q -- "$expect" <<<"$err"; then
    fail "$what: error \"$err\" does not say \"$expect\""
  fi
}
damaged() { rm -rf bad && cp -r good bad; }
flip() {  # file, offset: one bit of one byte changed
  python3 - "$1" "$2" <<'PY'
import sys
path, offset = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, 'rb').read())
data[offset] ^= 1
open(path, 'wb').write(data)
PY
}

damaged && flip bad/tile/entries/100 40
refused "entry byte changed" "entry 25601" -key "$vkey" bad
damaged && flip bad/tile/1/000 100
refused "level-1 tile changed" "tile" -key "$vkey" bad
damaged && flip bad/tile/0/273.p/112 0
refused "partial tile changed" "tile" -key "$vkey" bad
damaged && rm bad/tile/0/100
refused "tile missing" "tile/0/100" -key "$vkey" bad
damaged && truncate -s -10 bad/tile/entries/273.p/112
refused "bundle cut short" "entry 70000\|cut short\|ends before" -key "$vkey" bad
damaged && sed -i 's/^70000$/70001/' bad/checkpoint
refused "size changed under the signature" "signature" -key "$vkey" bad
other=$("$gocheck" fixture -dir otherkey -key-seed $other_seed -name $name -sizes 5)
refused "another key" "signature" -key "$other" good
# A fork: the same key signs a tree of 300 other entries; it cannot join the log's history.
python3 -c "
import hashlib
for i in range(300): print((bytes([i % 251]) + hashlib.sha256(b'fork %d' % i).digest()).hex())" >fork.hex
"$gocheck" fixture -dir fork -key-seed $seed -name $name -sizes 300 -entries fork.hex -keep forkkept >/dev/null
refused "forked checkpoint" "not consistent" -key "$vkey" good kept/checkpoint.256 forkkept/checkpoint.300

# Over loopback HTTP, with full tiles standing in for partial ones that are gone.
damaged && rm bad/tile/0/001.p/44
# Unbuffered, so its "Serving HTTP on ... port N" line reaches the log file at once.
python3 -u -m http.server --bind 127.0.0.1 0 --directory bad >http.log 2>&1 &
server=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*port \([0-9]*\).*/\1/p' http.log | head -1)
  [ -n "$port" ] && break
  sleep 0.1
done
if [ -z "$port" ]; then
  fail "no HTTP server"
else
  out=$("$gocheck" check -key "$vkey" "http://127.0.0.1:$port" kept/checkpoint.300 2>&1) ||
    fail "over HTTP: $out"
fi
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null

[ $failures -eq 0 ] && echo "all cases passed"
exit $((failures > 0))
