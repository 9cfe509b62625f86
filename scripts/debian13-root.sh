#!/usr/bin/env bash
# Runs a command on this tree inside a Debian 13 (trixie) root made with debootstrap from the
# Debian mirror the host's apt already uses, so a Debian 12 machine (or CI) can build and test on
# the current stable as a user there would. Needs root.
#
#   debian13-root.sh [COMMAND...]     default: make test JOBS=$JOBS
#   debian13-root.sh --rebuild ...    makes the root again first
#   debian13-root.sh --mirror         prints the Debian mirror it would use
#   debian13-root.sh --sources SUITE  prints apt sources for SUITE (e.g. trixie) on that mirror
#
# The root is kept between runs in $SIGPROXY_DEBIAN13_CACHE (default /var/cache/sigproxy/debian13)
# and made again when absent, older than a week, or made from another mirror or package list.
# Each run gets a fresh copy of this tree (the files git knows, as they stand) at /src/sigproxy,
# so nothing built on the host leaks in. The command runs in mount and process namespaces of its
# own: proc, dev, devpts, sys and a fresh /dev/shm are mounted for it and unmounted after, every
# process it leaves behind ends with it, and no service starts inside (policy-rc.d refuses them).
#
# The mirror comes from the host's apt sources; SIGPROXY_DEBIAN_MIRROR names another.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
suite=trixie
cache="${SIGPROXY_DEBIAN13_CACHE:-/var/cache/sigproxy/debian13}"
root="$cache/root"
max_age_days=7
# What a user brings to a fresh machine before the README's commands: the clone and make.
base_packages=ca-certificates,git,make
jobs="${JOBS:-4}"

# The URI of the host's apt source (deb822 .sources files and one-line .list files alike) for
# one suite, e.g. "bookworm" or "bookworm-security".
host_source_uri() {
  local want="$1" file line key value uris="" suites="" types=""
  # A finished deb822 stanza that offers the suite.
  stanza_offers() { [[ " $types " == *" deb "* && " $suites " == *" $want "* && -n "$uris" ]]; }
  shopt -s nullglob
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    while read -r -a line; do
      [ "${line[0]:-}" = deb ] || continue
      local i=1
      if [[ "${line[1]:-}" == \[* ]]; then
        while [[ "${line[i]}" != *\] ]]; do i=$((i + 1)); done
        i=$((i + 1))
      fi
      if [ "${line[i + 1]:-}" = "$want" ]; then echo "${line[i]%/}"; shopt -u nullglob; return; fi
    done <"$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    while IFS= read -r line || [ -n "$line" ]; do
      if [[ -z "${line//[[:space:]]/}" ]]; then
        if stanza_offers; then echo "${uris%% *}" | sed 's:/*$::'; shopt -u nullglob; return; fi
        uris="" suites="" types=""
        continue
      fi
      key="${line%%:*}" value="${line#*:}"
      case "${key,,}" in
        uris) uris="$(echo $value)" ;;
        suites) suites="$(echo $value)" ;;
        types) types="$(echo $value)" ;;
      esac
    done <"$file"
    if stanza_offers; then echo "${uris%% *}" | sed 's:/*$::'; shopt -u nullglob; return; fi
    uris="" suites="" types=""
  done
  shopt -u nullglob
}

host_codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
mirror="${SIGPROXY_DEBIAN_MIRROR:-}"
security_mirror=""
if [ -z "$mirror" ] && [ -n "$host_codename" ]; then
  mirror="$(host_source_uri "$host_codename")"
  security_mirror="$(host_source_uri "$host_codename-security")"
fi
[ -n "$mirror" ] || {
  echo "debian13-root.sh: no Debian mirror in the host's apt sources;" \
    "set SIGPROXY_DEBIAN_MIRROR" >&2
  exit 1
}

# The suite, its updates and its security updates where the host has a security mirror.
sources() {
  local suite="$1"
  echo "Types: deb"
  echo "URIs: $mirror"
  echo "Suites: $suite $suite-updates"
  echo "Components: main"
  echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  if [ -n "$security_mirror" ]; then
    echo
    echo "Types: deb"
    echo "URIs: $security_mirror"
    echo "Suites: $suite-security"
    echo "Components: main"
    echo "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
  fi
}

case "${1:-}" in
  --mirror) echo "$mirror"; exit 0 ;;
  --sources) sources "${2:?usage: $0 --sources SUITE}"; exit 0 ;;
esac

rebuild=false
if [ "${1:-}" = "--rebuild" ]; then rebuild=true; shift; fi
[ $# -gt 0 ] || set -- make test "JOBS=$jobs"

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13-root.sh needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
command -v debootstrap >/dev/null || "$here/scripts/install-deps.sh" --debian13

stamp="$root/etc/sigproxy-root"
stale() {
  [ -f "$stamp" ] || return 0
  [ "$(sed -n 's/^mirror=//p' "$stamp")" = "$mirror" ] || return 0
  [ "$(sed -n 's/^packages=//p' "$stamp")" = "$base_packages" ] || return 0
  [ -z "$(find "$stamp" -mtime +"$max_age_days")" ] || return 0
  return 1
}

make_root() {
  local fresh="$cache/root.new"
  rm -rf "$fresh"
  echo "debian13-root: making a Debian 13 root from $mirror (debootstrap, about a minute)"
  if ! debootstrap --variant=minbase --include="$base_packages" "$suite" "$fresh" "$mirror" \
      >"$cache/debootstrap.log" 2>&1; then
    tail -n 20 "$cache/debootstrap.log" >&2
    exit 1
  fi
  sources "$suite" >"$fresh/etc/apt/sources.list.d/debian.sources"
  rm -f "$fresh/etc/apt/sources.list"
  # Packages install inside, their services do not start.
  printf '#!/bin/sh\nexit 101\n' >"$fresh/usr/sbin/policy-rc.d"
  chmod 755 "$fresh/usr/sbin/policy-rc.d"
  printf 'mirror=%s\npackages=%s\nmade=%s\n' "$mirror" "$base_packages" "$(date -u +%FT%TZ)" \
    >"$fresh/etc/sigproxy-root"
  rm -rf "$root"
  mv "$fresh" "$root"
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if $rebuild || stale; then make_root; fi

# The host's certificate authorities, so that HTTPS clients inside (npm) trust what the host does,
# such as a proxy that re-signs traffic; kept among the local ones so a reinstall of
# ca-certificates inside keeps them too.
mkdir -p "$root/usr/local/share/ca-certificates"
if [ -f /etc/ssl/certs/ca-certificates.crt ]; then
  cp /etc/ssl/certs/ca-certificates.crt "$root/usr/local/share/ca-certificates/host-authorities.crt"
  cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
fi
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true

rm -rf "$root/src/sigproxy"
mkdir -p "$root/src/sigproxy"
# Files deleted in the work tree but not yet in git are left out.
(cd "$here" && git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' file; do
    if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
  done | tar --null -T - -cf -) | tar -C "$root/src/sigproxy" -xf -
# A repository of its own, as a clone would be, for what asks git which files are the tree's.
git -C "$root/src/sigproxy" init -q
git -C "$root/src/sigproxy" add -A

# Inside new mount and process namespaces: the mounts vanish with them even if this script is
# killed, and the trap unmounts them on any ordinary exit.
printf -v command_line '%q ' "$@"
exec unshare --mount --pid --fork --propagation private env ROOT="$root" COMMAND="$command_line" \
  CI="${CI:-}" JOBS="$jobs" bash -c '
set -euo pipefail
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" 2>/dev/null || umount -l "${mounted[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
mount_at() {
  local target="$ROOT/$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounted+=("$target")
}
mount_at proc -t proc proc
mount_at sys -t sysfs sysfs
mount_at dev --bind /dev
mount_at dev/pts --bind /dev/pts
mount_at dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
status=0
chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  HOME=/root LANG=C.UTF-8 TERM=dumb CI="$CI" JOBS="$JOBS" \
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \
  /bin/bash -c "cd /src/sigproxy && $COMMAND" || status=$?
exit "$status"
'
