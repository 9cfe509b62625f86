# The container image (Containerfile at the root), on Debian 13 unless DEBIAN=12.
#   make image [DEBIAN=13|12] [IMAGE=sigproxy:0.1.0] [IMAGE_BUILDER=podman|buildah|docker]
#                            podman unless another builder is named (installed when missing);
#                            when the base cannot be pulled, the local base below instead
#   make image-base          a Debian base made from Debian's packages with debootstrap (as
#                            root), for hosts that reach Debian's mirror but no container
#                            registry: $(LOCAL_BASE)
#   make test-image          builds the image on Debian 13 and on 12, runs each on the host's
#                            loopback and checks a signed reply
# IMAGE_FLAGS go to every build and run (e.g. --runtime runc). KEEP_BUILD_STAGE=1 keeps the
# build stage's image, which is otherwise removed once the package has left it.
SIGPROXY_VERSION := $(shell sed -n 's/^project.sigproxy VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
IMAGE ?= sigproxy:$(SIGPROXY_VERSION)
DEBIAN ?= 13
BUILD_BASE ?= debian:$(DEBIAN)
RUNTIME_BASE ?= debian:$(DEBIAN)-slim
LOCAL_BASE ?= localhost/sigproxy-base:$(DEBIAN)
IMAGE_FLAGS ?=
IMAGE_BUILDER ?=
KEEP_BUILD_STAGE ?=
IMAGE_DEBIAN_RELEASES ?= 13 12
# A base named on the command line or in the environment is used as it is, never replaced.
BASES_GIVEN := $(filter-out file undefined,$(origin BUILD_BASE) $(origin RUNTIME_BASE))

IMAGE_ENV = DEBIAN="$(DEBIAN)" IMAGE="$(IMAGE)" BUILD_BASE="$(BUILD_BASE)" \
  RUNTIME_BASE="$(RUNTIME_BASE)" LOCAL_BASE="$(LOCAL_BASE)" BASES_GIVEN="$(BASES_GIVEN)" \
  IMAGE_BUILDER="$(IMAGE_BUILDER)" IMAGE_FLAGS="$(IMAGE_FLAGS)" JOBS=$(JOBS) \
  KEEP_BUILD_STAGE="$(KEEP_BUILD_STAGE)"

.PHONY: image image-base test-image

image:
	@$(IMAGE_ENV) scripts/build-image.sh image

image-base:
	@$(IMAGE_ENV) scripts/build-image.sh base

test-image:
	@scripts/install-deps.sh --image
	@for release in $(IMAGE_DEBIAN_RELEASES); do \
	  echo "--- the image on Debian $$release"; \
	  SIGPROXY_IMAGE_TEST=1 DEBIAN=$$release IMAGE_BUILDER="$(IMAGE_BUILDER)" \
	    IMAGE_FLAGS="$(IMAGE_FLAGS)" JOBS=$(JOBS) tests/packaging/image_test.sh || exit 1; \
	done
