# Installing, the Debian package and its checks.
#   make install [PREFIX=/usr/local] [DESTDIR=/staging]
#   make deb [WERROR=ON]     -> build-deb/sigproxy_<version>_<arch>.deb
#   make test-packaging      builds the package, then unpacks and tries it
PREFIX ?= /usr/local
DESTDIR ?=
DEB_DIR := build-deb

.PHONY: install deb test-packaging

install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)"

deb:
	@scripts/install-deps.sh --package
	@cmake -S . -B $(DEB_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGPROXY_TESTS=OFF \
	  -DSIGPROXY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(DEB_DIR) -j $(JOBS)
	@cd $(DEB_DIR) && cpack -G DEB

test-packaging: deb test-deps
	@tests/packaging/package_test.sh --deb "$$(ls -t $(DEB_DIR)/sigproxy_*.deb | head -n 1)" --build-dir $(DEB_DIR)
