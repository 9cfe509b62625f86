# The container image (Containerfile at the root).
#   make image [IMAGE=sigproxy:0.1.0] [IMAGE_BUILDER=podman|buildah|docker]
#   make image-base          a Debian 12 base made from Debian's packages, for hosts that reach
#                            Debian's mirror but no container registry; then
#                            make image BUILD_BASE=$(LOCAL_BASE) RUNTIME_BASE=$(LOCAL_BASE)
#   make test-image          builds the image, runs it on the host's loopback and checks a reply
# IMAGE_FLAGS go to every build and run (e.g. --runtime runc, or --ulimit for a host whose hard
# limits are below the builder's defaults).
SIGPROXY_VERSION := $(shell sed -n 's/^project.sigproxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IMAGE ?= sigproxy:$(SIGPROXY_VERSION)
BUILD_BASE ?= debian:12
RUNTIME_BASE ?= debian:12-slim
LOCAL_BASE ?= localhost/sigproxy-base:12
IMAGE_FLAGS ?=
IMAGE_BUILDER ?= $(firstword $(foreach tool,podman buildah docker,$(if $(shell command -v $(tool)),$(tool))))

.PHONY: image image-base test-image

image:
	@[ -n "$(IMAGE_BUILDER)" ] || { echo "make image needs podman, buildah or docker"; exit 1; }
	@$(IMAGE_BUILDER) build $(IMAGE_FLAGS) -f Containerfile --build-arg JOBS=$(JOBS) \
	  --build-arg BUILD_BASE=$(BUILD_BASE) --build-arg RUNTIME_BASE=$(RUNTIME_BASE) -t $(IMAGE) .

# debootstrap's minimal variant, trimmed as Debian's slim images are (no documentation but the
# copyright files, no manuals, no translations, no downloaded packages), with the host's apt
# sources when the host is Debian 12 itself (they carry the security updates).
image-base:
	@[ -n "$(IMAGE_BUILDER)" ] || { echo "make image-base needs podman, buildah or docker"; exit 1; }
	@command -v debootstrap >/dev/null || { echo "make image-base needs debootstrap (as root)"; exit 1; }
	@root="$$(mktemp -d)" && trap 'rm -rf "$$root"' EXIT && \
	  debootstrap --variant=minbase bookworm "$$root/fs" >"$$root/debootstrap.log" 2>&1 || \
	    { tail -n 20 "$$root/debootstrap.log"; exit 1; }; \
	  if grep -q '^VERSION_CODENAME=bookworm$$' /etc/os-release && [ -f /etc/apt/sources.list.d/debian.sources ]; then \
	    cp /etc/apt/sources.list.d/debian.sources "$$root/fs/etc/apt/sources.list.d/" && \
	    rm -f "$$root/fs/etc/apt/sources.list"; \
	  fi; \
	  find "$$root/fs/usr/share/doc" -type f ! -name copyright -delete; \
	  rm -rf "$$root/fs/usr/share/man"/* "$$root/fs/usr/share/locale"/* "$$root/fs/var/cache/apt"/*.bin \
	    "$$root/fs/var/cache/apt/archives"/*.deb "$$root/fs/var/lib/apt/lists"/*; \
	  tar -C "$$root/fs" -cf "$$root/fs.tar" . && \
	  if [ "$(notdir $(IMAGE_BUILDER))" = buildah ]; then \
	    ctr="$$(buildah from scratch)" && buildah add "$$ctr" "$$root/fs.tar" / >/dev/null && \
	    buildah config --cmd bash "$$ctr" && buildah commit -q "$$ctr" $(LOCAL_BASE) >/dev/null && \
	    buildah rm "$$ctr" >/dev/null; \
	  else \
	    $(IMAGE_BUILDER) import --change 'CMD ["bash"]' "$$root/fs.tar" $(LOCAL_BASE) >/dev/null; \
	  fi && echo "made $(LOCAL_BASE)"

test-image:
	@scripts/install-deps.sh --image
	@SIGPROXY_IMAGE_TEST=1 IMAGE_BUILDER="$(IMAGE_BUILDER)" IMAGE_FLAGS="$(IMAGE_FLAGS)" JOBS=$(JOBS) \
	  tests/packaging/image_test.sh
