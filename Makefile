# The two commands: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

SANITIZE_DIR ?= build-sanitize
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: run test sanitize fuzz build web bootstrap bench mutate soak clean

bootstrap:
	@scripts/bootstrap

web: bootstrap
	@cd web && npm run --silent build

configure = cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

# Everything: the program, the tests and the benchmarks `make test` runs.
build: web
	@$(configure)
	@ninja -C $(BUILD_DIR) -j $(JOBS)

# The program alone, for `make run`.
.PHONY: program
program: web
	@$(configure)
	@ninja -C $(BUILD_DIR) -j $(JOBS) tessaro

run: program
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found. Start the program under a virtual display:"; \
	  echo "  xvfb-run -a $(BUILD_DIR)/src/app/tessaro"; \
	  exit 1; \
	fi
	@$(BUILD_DIR)/src/app/tessaro

test: build
	@JOBS=$(JOBS) scripts/run-tests $(BUILD_DIR)

# The native tests built with AddressSanitizer and UndefinedBehaviorSanitizer;
# any report fails the run. Optimised lightly: the point is the checks.
sanitize: web
	@cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
	  -DTESSARO_SANITIZE=ON $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(SANITIZE_DIR) -j $(JOBS)
	@JOBS=$(JOBS) scripts/run-tests $(SANITIZE_DIR) native

# The fuzz targets (tests/fuzz), built with clang in their own folder, each
# run for FUZZ_SECONDS from its committed corpus; any report fails the run.
# CI runs none of this.
fuzz:
	@scripts/bootstrap fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g -DNDEBUG" -DTESSARO_FUZZ=ON -DTESSARO_TESTS=OFF $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(FUZZ_DIR) -j $(JOBS) fuzz_targets
	@scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

bench: build
	@cmake -S . -B $(BUILD_DIR) -DTESSARO_BENCH=ON >/dev/null && ninja -C $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@TESSARO_BIN=$(abspath $(BUILD_DIR))/src/app/tessaro TESSARO_GROUP_STARTS=20 TESSARO_GROUP_SHIFT_MS=2500 \
	  node --test --test-concurrency=1 --test-force-exit tests/e2e/group_start_programs.test.mjs; true
	@TESSARO_BIN=$(abspath $(BUILD_DIR))/src/app/tessaro TESSARO_FLOOD_SECONDS=30 \
	  node --test --test-concurrency=1 --test-force-exit tests/e2e/midi_flood.test.mjs; true
	@unshare -n sh -c 'ip link set lo up && TESSARO_BIN=$(abspath $(BUILD_DIR))/src/app/tessaro TESSARO_PREPARATION_SECONDS=58 \
	  node --test --test-concurrency=1 --test-force-exit tests/e2e/companion_preparation.test.mjs'; true

# Mutation testing of interface modules, for reading what no test holds:
#   make mutate FILES="web/src/perform/ web/src/audio/transport.ts:250-280"
# prints every change of a guard that no test noticed (folders, files, and
# lines N or N-M; see web/stryker.config.mjs). The modules are changed in
# place while it runs. CI does not run it.
mutate: bootstrap
	@cd web && MUTATE_FILES="$(FILES)" node stryker.config.mjs
	@cd web && MUTATE_FILES="$(FILES)" npx stryker run stryker.config.mjs

# Every suite over and over with half the cores busy, to find the tests that
# pass or fail by chance (scripts/soak; PARTS="native virtual vitest e2e"
# picks some). CI does not run it.
soak: build
	@scripts/soak $(BUILD_DIR) $(PARTS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) web/dist
