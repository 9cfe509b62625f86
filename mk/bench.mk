# `make bench`: sigproxy beside nginx as a plain reverse proxy and a signing nginx+Lua peer, on
# this machine, one table.
# `make bench QUICK=1` runs each point once for 3 s, for trying it out; BENCH_ARGS passes more
# options to bench/run_bench.py (e.g. BENCH_ARGS="--bodies 1k --skip memory,counters").
BENCH_DIR := build-bench
QUICK ?=
BENCH_ARGS ?=

.PHONY: bench bench-build

bench-build:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGPROXY_TESTS=OFF -DSIGPROXY_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target sigproxy sigproxy-key crypto_bench alloc_counter

bench: bench-build
	@python3 bench/run_bench.py --build-dir $(BENCH_DIR) $(if $(QUICK),--quick) $(BENCH_ARGS)

# `make bench-token`: 1 KiB replies signed by the in-process key and by a SoftHSM2 token.
.PHONY: bench-token
bench-token:
	@scripts/install-deps.sh --bench
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGPROXY_TESTS=OFF -DSIGPROXY_BENCH=ON >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS) --target sigproxy sigproxy-key
	@python3 bench/token_bench.py --build-dir $(BENCH_DIR) $(if $(QUICK),--seconds 3 --repetitions 1)
