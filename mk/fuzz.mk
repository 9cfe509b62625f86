# Fuzzing and sanitizer builds, each in a tree of its own.
#   make fuzz           libFuzzer targets (clang, ASan + UBSan), each run FUZZ_SECONDS seconds
#   make test-sanitize  the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan      the whole test suite under ThreadSanitizer

FUZZ_DIR := build-fuzz
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
FUZZ_SECONDS ?= 60
# Targets fuzzed at once, one core each.
FUZZ_PARALLEL ?= $(shell n=$$(nproc); echo $$(( n < 6 ? n : 6 )))
# Clang 16 is the oldest that builds the tree against this standard library (see fuzz/CMakeLists.txt).
FUZZ_CLANG_VERSION ?= 16
FUZZ_CC ?= clang-$(FUZZ_CLANG_VERSION)
FUZZ_CXX ?= clang++-$(FUZZ_CLANG_VERSION)
FUZZ_PACKAGES := clang-$(FUZZ_CLANG_VERSION) libclang-rt-$(FUZZ_CLANG_VERSION)-dev

# Findings stop the process, so a failing test fails instead of printing and going on. Reports
# also go to files: a finding in a proxy that a black-box test started (a leak at exit, a race
# while it shuts down) may not fail that test, so the target fails on any report file.
SANITIZER_OPTIONS = ASAN_OPTIONS=detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=1:log_path=$(abspath $(1))/asan \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$(abspath $(1))/ubsan \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(abspath $(1))/tsan

# $(1): build tree. Runs ctest there, then fails when any sanitizer wrote a report.
define run_sanitized_tests
	@rm -rf $(1)/sanitizer-reports && mkdir -p $(1)/sanitizer-reports
	@cd $(1) && $(call SANITIZER_OPTIONS,$(1)/sanitizer-reports) ctest --output-on-failure -j $(JOBS) --timeout 600; \
	  status=$$?; \
	  reports=$$(ls $(abspath $(1))/sanitizer-reports); \
	  if [ -n "$$reports" ]; then \
	    echo "sanitizer reports in $(1)/sanitizer-reports:"; \
	    for r in $$reports; do echo "== $$r"; head -40 $(abspath $(1))/sanitizer-reports/$$r; done; \
	    status=1; \
	  fi; \
	  exit $$status
endef

.PHONY: fuzz fuzz-build fuzz-deps test-sanitize test-tsan

fuzz-deps: deps
	@missing=""; for p in $(FUZZ_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  sudo=""; [ "$$(id -u)" -ne 0 ] && sudo=sudo; \
	  echo "installing:$$missing"; \
	  $$sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$sudo apt-get install -y -qq --no-install-recommends $$missing; \
	fi

fuzz-build: fuzz-deps
	@CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DSIGPROXY_FUZZ=ON -DSIGPROXY_SANITIZE=address,undefined -DSIGPROXY_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@fuzz/run.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

test-sanitize: test-deps
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSIGPROXY_WERROR=ON \
	  -DSIGPROXY_SANITIZE=address,undefined -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	$(call run_sanitized_tests,$(ASAN_DIR))

test-tsan: test-deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSIGPROXY_WERROR=ON \
	  -DSIGPROXY_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS)
	$(call run_sanitized_tests,$(TSAN_DIR))
