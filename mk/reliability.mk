# Long-running reliability checks, outside `make test`: slow and hostile clients, the soak with
# many keep-alive connections, and descriptor exhaustion. Loopback only; each run is bounded.
.PHONY: test-slow-clients soak

SOAK_DIR := bench/soak

test-slow-clients: build
	@command -v slowhttptest >/dev/null || { echo "slowhttptest is needed (Debian package slowhttptest)"; exit 1; }
	@python3 $(SOAK_DIR)/slow_clients.py $(RELEASE_DIR)/sigproxy

soak: build
	@python3 $(SOAK_DIR)/soak.py $(RELEASE_DIR)/sigproxy 15000 60
	@python3 $(SOAK_DIR)/fdlimit.py $(RELEASE_DIR)/sigproxy
	@python3 $(SOAK_DIR)/body_memory.py $(RELEASE_DIR)/sigproxy 1000 300
