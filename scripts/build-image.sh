#!/usr/bin/env bash
# Builds the container image from this tree (make image), or a Debian base for it made from
# Debian's own packages (make image-base), with podman where it can be had.
#
#   build-image.sh image    builds $IMAGE on $BUILD_BASE and $RUNTIME_BASE
#   build-image.sh base     makes $LOCAL_BASE with debootstrap (as root)
#
# From make: DEBIAN (13 or 12), IMAGE, BUILD_BASE, RUNTIME_BASE, LOCAL_BASE, BASES_GIVEN (set
# when the caller named a base), IMAGE_BUILDER (empty: podman, installed when missing; then
# buildah or docker), IMAGE_FLAGS, JOBS, KEEP_BUILD_STAGE.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
debian="${DEBIAN:-13}"
case "$debian" in
  13) codename=trixie ;;
  12) codename=bookworm ;;
  *) echo "DEBIAN=$debian: the image is built on Debian 13 or 12" >&2; exit 2 ;;
esac
local_base="${LOCAL_BASE:-localhost/sigproxy-base:$debian}"
read -ra flags <<<"${IMAGE_FLAGS:-}"

builder="${IMAGE_BUILDER:-}"
if [ -z "$builder" ]; then
  # podman needs no daemon; install it rather than take a docker client with no daemon behind it.
  command -v podman >/dev/null || scripts/install-deps.sh --image
  for tool in podman buildah docker; do
    if command -v "$tool" >/dev/null; then builder="$tool"; break; fi
  done
  [ -n "$builder" ] || { echo "make image needs podman, buildah or docker" >&2; exit 1; }
fi

has_image() { "$builder" image inspect "$1" >/dev/null 2>&1; }

make_base() {
  [ "$(id -u)" -eq 0 ] || { echo "make image-base needs root (debootstrap)" >&2; exit 1; }
  command -v debootstrap >/dev/null || scripts/install-deps.sh --image
  local work
  work="$(mktemp -d)"
  # shellcheck disable=SC2064
  trap "rm -rf '$work'" RETURN
  local mirror
  mirror="$(scripts/debian13-root.sh --mirror)"
  if ! debootstrap --variant=minbase "$codename" "$work/fs" "$mirror" \
      >"$work/debootstrap.log" 2>&1; then
    tail -n 20 "$work/debootstrap.log" >&2
    return 1
  fi
  scripts/debian13-root.sh --sources "$codename" >"$work/fs/etc/apt/sources.list.d/debian.sources"
  rm -f "$work/fs/etc/apt/sources.list"
  # Trimmed as Debian's slim images are: no documentation but the copyright files, no manuals,
  # no translations, no downloaded packages or lists.
  find "$work/fs/usr/share/doc" -type f ! -name copyright -delete
  rm -rf "$work/fs/usr/share/man"/* "$work/fs/usr/share/locale"/* "$work/fs/var/cache/apt"/*.bin \
    "$work/fs/var/cache/apt/archives"/*.deb "$work/fs/var/lib/apt/lists"/*
  tar -C "$work/fs" -cf "$work/fs.tar" .
  if [ "$(basename "$builder")" = buildah ]; then
    local container
    container="$(buildah from scratch)"
    buildah add "$container" "$work/fs.tar" / >/dev/null
    buildah config --cmd bash "$container"
    buildah commit -q "$container" "$local_base" >/dev/null
    buildah rm "$container" >/dev/null
  else
    "$builder" import --change 'CMD ["bash"]' "$work/fs.tar" "$local_base" >/dev/null
  fi
  echo "made $local_base (Debian $debian from $mirror)"
}

build_image() {
  local build_base="${BUILD_BASE:-debian:$debian}"
  local runtime_base="${RUNTIME_BASE:-debian:$debian-slim}"
  if [ -z "${BASES_GIVEN:-}" ]; then
    local base pulled=true
    for base in "$build_base" "$runtime_base"; do
      has_image "$base" && continue
      timeout 60 "$builder" pull -q "$base" >/dev/null 2>&1 || { pulled=false; break; }
    done
    if ! $pulled; then
      echo "make image: $build_base cannot be pulled here; building on $local_base," \
        "made from Debian's packages (make image-base)"
      has_image "$local_base" || make_base >/dev/null
      build_base="$local_base" runtime_base="$local_base"
    fi
  fi
  local stage_label="org.opencontainers.image.title=sigproxy build stage"
  "$builder" build "${flags[@]}" -f Containerfile --build-arg "JOBS=${JOBS:-4}" \
    --build-arg "BUILD_BASE=$build_base" --build-arg "RUNTIME_BASE=$runtime_base" \
    -t "${IMAGE:?}" .
  # The build stage (the compiler, the build tree: most of a gigabyte) is nobody's image once the
  # package has left it; KEEP_BUILD_STAGE=1 keeps it, and its layers, for a faster next build.
  if [ -z "${KEEP_BUILD_STAGE:-}" ]; then
    "$builder" image prune -f --filter "label=$stage_label" >/dev/null 2>&1 || true
  fi
}

case "${1:-}" in
  image) build_image ;;
  base) make_base ;;
  *) echo "usage: $0 image|base" >&2; exit 2 ;;
esac
