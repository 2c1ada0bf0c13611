# The two commands: `make run` and `make test`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build web bootstrap bench clean

bootstrap:
	@scripts/bootstrap

web: bootstrap
	@cd web && npm run --silent build

build: web
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@ninja -C $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display found. Start the program under a virtual display:"; \
	  echo "  xvfb-run -a $(BUILD_DIR)/src/app/tessaro"; \
	  exit 1; \
	fi
	@$(BUILD_DIR)/src/app/tessaro

test: build
	@scripts/run-tests $(BUILD_DIR)

bench: build
	@cmake -S . -B $(BUILD_DIR) -DTESSARO_BENCH=ON >/dev/null && ninja -C $(BUILD_DIR) -j $(JOBS)
	@for b in $(BUILD_DIR)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf $(BUILD_DIR) web/dist
