# One command sets up and runs (`make run`), one sets up and tests (`make test`).
JOBS ?= $(shell nproc)
ARGS ?=
RELEASE_DIR := build
DEBUG_DIR := build-debug

# WERROR=ON makes any compiler warning in the release build an error (CI builds it so).
WERROR ?= OFF

.PHONY: run build test debug lint format deps test-deps clean

# What building and running need; the test suite's packages (browsers among them) come with
# test-deps only.
deps:
	@scripts/install-deps.sh

test-deps:
	@scripts/install-deps.sh --test

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSIGPROXY_TESTS=OFF \
	  -DSIGPROXY_WERROR=$(WERROR) >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build
	@scripts/run.sh $(RELEASE_DIR) $(ARGS)

debug: test-deps
	@cmake -S . -B $(DEBUG_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSIGPROXY_WERROR=ON >/dev/null
	@cmake --build $(DEBUG_DIR) -j $(JOBS)

test: debug
	@cd $(DEBUG_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Static analysis is cppcheck: clang-tidy 14 on this machine cannot parse the C++23 library
# headers the code uses (std::expected, coroutines from libstdc++ 12). The compiler already
# rejects a missing return (-Wreturn-type with -Werror), which cppcheck misreads in coroutines;
# cppcheck 2.10 also takes a string_view parameter for a pointer into the caller's local; 2.17
# says where it shortens its analysis of branches, which is no finding.
# The verdict is the same with Debian 12's tools (clang-format 14, cppcheck 2.10) and Debian 13's
# (19, 2.17): where the two formatters disagree, the code takes a form both keep.
lint: debug
	@clang-format --dry-run --Werror $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')
	@cppcheck --quiet --std=c++20 --enable=warning,performance,portability --inline-suppr \
	  --suppress=missingIncludeSystem --suppress=missingReturn \
	  --suppress=invalidLifetime --suppress=normalCheckLevelMaxBranches \
	  --error-exitcode=1 -I src -j $(JOBS) src
	@echo "lint: clean"

format:
	@clang-format -i $$(git ls-files 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp')

clean:
	rm -rf $(RELEASE_DIR) $(DEBUG_DIR) build-*

# Further targets (bench, fuzz, sanitizers, packaging) live beside this file, one file each.
-include mk/*.mk
