# Thin wrapper: set up the machine, configure, build, run or test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere
# (CI) reuses what an earlier build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: setup configure build run test check-asan bench fuzz clean

setup:
	@bash scripts/setup.sh

# Extra configuration arguments, e.g. CMAKE_ARGS=-DTARNWICK_WARNINGS_AS_ERRORS=ON
# (what CI passes).
CMAKE_ARGS ?=

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/app/tarnwick

# The tests prepare every peer they need themselves (the systemd peer's root
# is a CTest set-up step); the trap stops the systemd peers a run leaves
# behind, however it ends.
test: build
	@trap '$(CURDIR)/scripts/systemd-peer.sh stop-stale >/dev/null 2>&1 || true' EXIT; \
	trap 'exit 130' INT TERM; \
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The program, the app tests and their integration tests built with
# AddressSanitizer and UndefinedBehaviorSanitizer in build-asan/, then the
# walk through every window and the app integration tests run against their
# peers (the systemd peer is prepared first, as in make test). Not part of
# CI (it takes long); any sanitizer report fails the entry it came from.
ASAN_BUILD_DIR ?= $(BUILD_DIR)-asan
check-asan: setup
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS) --target tarnwick tw_app_tests tw_app_integration_tests
	@trap '$(CURDIR)/scripts/systemd-peer.sh stop-stale >/dev/null 2>&1 || true' EXIT; \
	trap 'exit 130' INT TERM; \
	cd $(ASAN_BUILD_DIR) && \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:$${ASAN_OPTIONS:-} \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$${UBSAN_OPTIONS:-} \
	ctest --output-on-failure -j $(JOBS) -R '^(app|app_integration|app_integration_x11|app_walk_integration)$$'

bench: setup
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCHMARKS=ON -DTARNWICK_BUILD_TESTS=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@bash scripts/bench.sh $(BUILD_DIR)-bench

# The fuzz targets (libFuzzer, ASan, UBSan): the terminal's scanner and
# screen and the parsers of remote data, in their own build folder, each run
# for FUZZ_SECONDS; not part of CI. Findings land in
# build-fuzz/findings/.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= scanner screen sftp pve docker metrics inspection systemd processes journal dockertime dockersample pverrd actioninput strictjson envelope payload recoveryfile approval control memberlog vaultcrypto vaultrequest

fuzz:
	@bash scripts/setup.sh fuzz
	@CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build build-fuzz -j $(JOBS)
	@mkdir -p build-fuzz/findings
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  before=$$(ls build-fuzz/findings | grep -c "^$$t-" || true); \
	  build-fuzz/tw_fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	    -artifact_prefix=build-fuzz/findings/$$t- build-fuzz/corpus/$$t fuzz/corpus/$$t 2>&1 \
	    | grep -v '^#[0-9]' || true; \
	  after=$$(ls build-fuzz/findings | grep -c "^$$t-" || true); \
	  if [ "$$after" != "$$before" ]; then echo "$$t: new findings in build-fuzz/findings/"; exit 1; fi; \
	done

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(BUILD_DIR)-asan build-fuzz
