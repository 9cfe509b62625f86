#!/usr/bin/env bash
# Builds the container image from this tree (make image), checks what it holds, runs it in the
# host's network namespace on loopback ports, and checks one signed reply fetched from the host
# and /readyz.
#
# Only when asked (SIGPROXY_IMAGE_TEST=1, as `make test-image` sets it): a build takes a minute or
# more and downloads the build's packages from Debian's mirror, too slow and too dependent on the
# network for every run of the suite.
#
#   IMAGE_BUILDER   podman or docker (default: the first present); buildah builds but cannot
#                   run the image, so it is not enough here
#   DEBIAN          the Debian release the image is built on: 13 (default) or 12
#   BUILD_BASE, RUNTIME_BASE   the bases (default debian:$DEBIAN and debian:$DEBIAN-slim, pulled
#                   if missing; when no registry answers, the base `make image-base` makes)
#   IMAGE_FLAGS     given to every build and run
#
# Exits 0 when every check passed, 1 when one failed, 77 when not asked or nothing here can
# build and run a container.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
skip() { echo "SKIP: $*"; exit 77; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

[ "${SIGPROXY_IMAGE_TEST:-}" = 1 ] ||
  skip "the container image is built only when asked: make test-image (or SIGPROXY_IMAGE_TEST=1)"

runner="${IMAGE_BUILDER:-}"
if [ -z "$runner" ]; then
  for tool in podman docker; do
    if command -v "$tool" >/dev/null; then runner="$tool"; break; fi
  done
fi
case "$(basename "${runner:-none}")" in
  podman | docker) ;;
  buildah) skip "buildah builds images but does not run them: podman or docker is needed" ;;
  *) skip "neither podman nor docker is installed" ;;
esac
command -v python3 >/dev/null || skip "python3 is not installed"

work="$(mktemp -d)"
name="sigproxy-image-test-$$"
image="localhost/sigproxy-image-test:$$"
upstream_pid=""
# The images this run's build makes (the stages' layers carry the recipe's title) are removed
# at the end, by id, so repeated runs do not fill the disk; images made before it stay.
titled_images() {
  for title in "sigproxy" "sigproxy build stage"; do
    "$runner" images -a -q --no-trunc --filter "label=org.opencontainers.image.title=$title" 2>/dev/null
  done | sort -u
}
images_before="$(titled_images)"
cleanup() {
  if [ -n "$upstream_pid" ]; then
    kill "$upstream_pid" 2>/dev/null || true
    wait "$upstream_pid" 2>/dev/null || true
  fi
  "$runner" rm -f "$name" >/dev/null 2>&1 || true
  "$runner" rmi -f "$image" >/dev/null 2>&1 || true
  mapfile -t made < <(comm -13 <(printf '%s\n' "$images_before") <(titled_images) | grep .)
  [ ${#made[@]} -eq 0 ] || "$runner" rmi -f "${made[@]}" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

has_image() { "$runner" image inspect "$1" >/dev/null 2>&1; }

# --- the bases ----------------------------------------------------------------------------------
debian="${DEBIAN:-13}"
local_base="localhost/sigproxy-base:$debian"
build_base="${BUILD_BASE:-debian:$debian}"
runtime_base="${RUNTIME_BASE:-debian:$debian-slim}"
for base in "$build_base" "$runtime_base"; do
  has_image "$base" || timeout 60 "$runner" pull "$base" >"$work/pull.log" 2>&1 || break
done
if ! has_image "$build_base" || ! has_image "$runtime_base"; then
  if [ -n "${BUILD_BASE:-}${RUNTIME_BASE:-}" ]; then
    skip "the bases $build_base and $runtime_base are not here and cannot be pulled: $(tail -n 1 "$work/pull.log")"
  fi
  echo "no registry gives $build_base and $runtime_base ($(tail -n 1 "$work/pull.log" 2>/dev/null)); using $local_base"
  if ! has_image "$local_base"; then
    make -C "$source_dir" --no-print-directory image-base DEBIAN="$debian" IMAGE_BUILDER="$runner" \
      LOCAL_BASE="$local_base" >"$work/base.log" 2>&1 ||
      skip "no Debian $debian base: make image-base failed: $(tail -n 3 "$work/base.log")"
  fi
  build_base="$local_base"
  runtime_base="$local_base"
fi

# --- can this host run a container at all -------------------------------------------------------
# Every run gives the limits the README's run line gives: the runtime's own defaults can lie above
# a host's hard limits ("error setting rlimit type 7: operation not permitted"). Some hosts also
# refuse crun on a mix of cgroup v1 and v2 ("cgroups in hybrid mode not supported"); then runc is
# tried once before giving up.
read -ra flags <<<"--ulimit nofile=16384:16384 --ulimit nproc=4096:4096 ${IMAGE_FLAGS:-}"
if ! "$runner" run --rm "${flags[@]}" "$runtime_base" true >"$work/probe.log" 2>&1; then
  first_failure="$(tail -n 1 "$work/probe.log")"
  fallback=("${flags[@]}")
  if [ "$(basename "$runner")" = podman ] && command -v runc >/dev/null; then
    fallback+=(--runtime runc)
  fi
  if [ -z "${IMAGE_FLAGS:-}" ] && "$runner" run --rm "${fallback[@]}" "$runtime_base" true >"$work/probe.log" 2>&1; then
    flags=("${fallback[@]}")
    echo "$runner's defaults cannot run a container here ($first_failure); using ${flags[*]}"
  else
    skip "$runner cannot run a container here: $first_failure"
  fi
fi

# --- build ----------------------------------------------------------------------------------------
started=$SECONDS
if ! make -C "$source_dir" --no-print-directory image DEBIAN="$debian" IMAGE="$image" IMAGE_BUILDER="$runner" \
  BUILD_BASE="$build_base" RUNTIME_BASE="$runtime_base" IMAGE_FLAGS="${flags[*]}" \
  JOBS="${JOBS:-4}" >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  echo "FAIL: make image"
  exit 1
fi
echo "ok: make image on Debian $debian ($((SECONDS - started)) s, $("$runner" image inspect --format '{{.Size}}' "$image") bytes)"

stage_left="$(comm -13 <(printf '%s\n' "$images_before") <("$runner" images -a -q --no-trunc \
  --filter "label=org.opencontainers.image.title=sigproxy build stage" | sort -u) | grep -c . || true)"
[ "$stage_left" -eq 0 ] || fail "make image left $stage_left build-stage image(s) behind"

# --- what the image holds -------------------------------------------------------------------------
config="$("$runner" image inspect --format '{{.Config.User}}|{{json .Config.ExposedPorts}}|{{json .Config.Env}}|{{json .Config.Entrypoint}}' "$image")"
IFS='|' read -r user ports env entrypoint <<<"$config"
[ "$user" = 65534:65534 ] || fail "the image runs as '$user', not as nobody (65534:65534)"
for port in 6000/tcp 9464/tcp; do
  [[ "$ports" == *"\"$port\""* ]] || fail "the image does not declare $port ($ports)"
done
[[ "$env" == *'"SIGPROXY_METRICS_ADDRESS=0.0.0.0:9464"'* ]] ||
  fail "the image does not set SIGPROXY_METRICS_ADDRESS=0.0.0.0:9464 ($env)"
[ "$entrypoint" = '["/usr/bin/sigproxy"]' ] || fail "the image's entry point is $entrypoint"

# Packages: the runtime base's, the package, and what the package depends on, nothing else.
packages_of() {
  "$runner" run --rm "${flags[@]}" --network none --entrypoint dpkg-query "$1" -W -f '${Package}\n' | sort
}
packages_of "$runtime_base" >"$work/base.packages"
packages_of "$image" >"$work/image.packages"
depends="$("$runner" run --rm "${flags[@]}" --network none --entrypoint dpkg-query "$image" -W -f '${Depends}' sigproxy)"
added="$(comm -13 "$work/base.packages" "$work/image.packages" | tr '\n' ' ')"
for package in $added; do
  [ "$package" = sigproxy ] && continue
  [[ ",$(tr -d ' ' <<<"$depends" | sed 's/([^)]*)//g; s/:[a-z0-9]*//g; s/|/,/g')," == *",$package,"* ]] ||
    fail "the image adds $package, which the package does not depend on (Depends: $depends)"
done
[[ " $added " == *" sigproxy "* ]] || fail "the package is not installed in the image"
[ "$failures" -eq 0 ] && echo "ok: the image's user, ports, listener address and packages (added: $added)"

# --- run it -----------------------------------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
upstream_port="$(free_port)"
listen_port="$(free_port)"
metrics_port="$(free_port)"
mkdir -p "$work/site"
printf 'hello from the service\n' >"$work/site/hello.txt"
python3 -m http.server --bind 127.0.0.1 --directory "$work/site" "$upstream_port" \
  >"$work/upstream.log" 2>&1 &
upstream_pid=$!

# The test key (see package_test.sh), handed over by name so it stays off the command line.
export CipherPrivateKey=4c8cb9161e836806581b0ab03176704435da3328a476cd9aeb392c1a1b5c47a3ff42903023326e69de1cb0b929a861636795753b648dbf3df9a0f43984ceb16b
export key=0123456789abcdef0123456789abcdef
test_address=0x19E7E376E7C213B7E7e7e46cc70A5dD086DAff2A
# The README's run line, with this run's name, image and ports: the host's network namespace, so
# the proxy reaches the service on the host's loopback as a sidecar reaches its pod's, and every
# byte stays on loopback.
"$runner" run -d --name "$name" --network host "${flags[@]}" -e CipherPrivateKey -e key \
  -e SIGPROXY_METRICS_ADDRESS="127.0.0.1:$metrics_port" "$image" \
  -listenPort "$listen_port" -upstreamPort "$upstream_port" >/dev/null
unset CipherPrivateKey key

if ! python3 "$here/http_get.py" "$listen_port" /hello.txt >"$work/reply"; then
  fail "the proxy in the container did not answer"; "$runner" logs "$name"
elif ! "$runner" run --rm -i "${flags[@]}" --network none --entrypoint /usr/bin/sigproxy-key "$image" \
  verify --address "$test_address" <"$work/reply" >"$work/verify.out" 2>&1; then
  fail "the reply from the container is not signed by the test key:"; cat "$work/verify.out" "$work/reply"
else
  echo "ok: a reply fetched from the host, signed by the test key ($(cat "$work/verify.out"))"
fi
if ! python3 "$here/http_get.py" "$metrics_port" /readyz >"$work/readyz" ||
  ! head -n 1 "$work/readyz" | grep -q '^HTTP/1.1 200 '; then
  fail "/readyz did not answer 200:"; cat "$work/readyz"
else
  echo "ok: /readyz answers 200"
fi

# The proxy is the container's first process and ends by itself on the stop signal.
"$runner" stop -t 10 "$name" >/dev/null
status="$("$runner" inspect --format '{{.State.ExitCode}}' "$name")"
[ "$status" = 143 ] || fail "the container ended with $status on TERM, not by the signal (143)"
if "$runner" logs "$name" 2>&1 | grep -qF -e 4c8cb9161e836806 -e 0123456789abcdef0123456789abcdef; then
  fail "the proxy wrote key material to its output"
fi

if [ "$failures" -gt 0 ]; then
  echo "image: $failures check(s) failed"
  exit 1
fi
echo "image: every check passed"
