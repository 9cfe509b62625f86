# The suite on Debian 13 from a Debian machine (as root): a root made with debootstrap from the
# mirror the host's apt uses, kept under /var/cache/sigproxy and made again when a week old (see
# scripts/debian13-root.sh). Each run copies this tree in afresh and runs there the README's
# `make test`, then `make deb` (its release build with warnings as errors) and the package's
# install and removal with apt and dpkg.
#   make test-debian13 [JOBS=4]
#   make lint-debian13       make lint there (clang-format 19, cppcheck 2.17)
#   make debian13-shell      a shell in that root, on a fresh copy of the tree
.PHONY: test-debian13 lint-debian13 debian13-shell

test-debian13:
	@scripts/debian13-root.sh bash -c 'make test JOBS=$(JOBS) && make deb WERROR=ON JOBS=$(JOBS) && \
	  SIGPROXY_INSTALL_TEST=1 tests/packaging/install_test.sh build-deb/sigproxy_*.deb'

lint-debian13:
	@scripts/debian13-root.sh make lint JOBS=$(JOBS)

debian13-shell:
	@scripts/debian13-root.sh bash -i
