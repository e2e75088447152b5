# Thin wrapper: set up the machine, configure, build, run or test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# ccache keys on paths relative to the checkout, so a fresh clone elsewhere
# (CI) reuses what an earlier build compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: setup configure build run test test-stress check-asan bench fuzz clean account-service account-build account-run

setup:
	@bash scripts/setup.sh

# Extra configuration arguments, e.g. CMAKE_ARGS=-DTARNWICK_WARNINGS_AS_ERRORS=ON
# (what CI passes).
CMAKE_ARGS ?=

# The deployment the normal build is made for: none (the official service
# is unavailable in it). `make account-build` switches the same folder to the
# test account service's deployment and the next `make build` switches it
# back; the deployment is read by one file alone (CloudConfiguration.cpp),
# so each switch compiles that file again and links. A deployment given in
# CMAKE_ARGS comes after these and wins.
NO_DEPLOYMENT := -DTARNWICK_CLOUD_BASE_URL= -DTARNWICK_CLOUD_API_ISSUER= -DTARNWICK_CLOUD_TEST_AUTHORITY=

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(NO_DEPLOYMENT) $(CMAKE_ARGS) >/dev/null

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

# The suites as a busy machine runs them (scripts/test-stress.sh): every
# suite STRESS_REPEAT times, STRESS_JOBS at once, STRESS_COPIES runs side by
# side, while STRESS_LOAD busy loops take the processors; STRESS_TESTS picks
# suites by CTest name. Not part of CI; run before resolving a change that
# touches threads, timers or the worker pool.
test-stress: build
	@bash scripts/test-stress.sh $(BUILD_DIR)

# Everything built with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/, then every suite run against its peers, as make test runs
# them: the unit suites, the fuzz targets' seeds and every integration suite
# (among them the app's, also on the test X server, the walk through every
# window and the computers killed in the middle of their passes). A missing
# peer fails its suite here rather than skipping it. Not part of CI (it takes
# long); run before resolving an issue. Any sanitizer report fails the suite
# it came from. AddressSanitizer writes its reports into sanitizer-reports/
# of the build folder, a file for each process that made one (named after
# its program), shown at the end: one in a child process (the program a
# test starts) fails the run too, where its parent may not relay it.
# UndefinedBehaviorSanitizer's go to the suite's output.
ASAN_BUILD_DIR ?= $(BUILD_DIR)-asan
check-asan: setup
	@cmake -S . -B $(ASAN_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON $(NO_DEPLOYMENT) $(CMAKE_ARGS) >/dev/null
	@cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	@trap '$(CURDIR)/scripts/systemd-peer.sh stop-stale >/dev/null 2>&1 || true' EXIT; \
	trap 'exit 130' INT TERM; \
	cd $(ASAN_BUILD_DIR) && rm -rf sanitizer-reports && mkdir sanitizer-reports && \
	export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:log_path=$$PWD/sanitizer-reports/asan:log_exe_name=1:$${ASAN_OPTIONS:-} \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:$${UBSAN_OPTIONS:-} \
	  TARNWICK_REQUIRE_PEERS=$${TARNWICK_REQUIRE_PEERS:-1} && \
	ctest --output-on-failure -j $(JOBS); suites=$$?; \
	if [ -n "$$(ls sanitizer-reports)" ]; then \
	  cat sanitizer-reports/*; echo "check-asan: sanitizer reports in $(ASAN_BUILD_DIR)/sanitizer-reports"; exit 1; fi; \
	test $$suites -eq 0

bench: setup
	@cmake -S . -B $(BUILD_DIR)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_BENCHMARKS=ON -DTARNWICK_BUILD_TESTS=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD_DIR)-bench -j $(JOBS)
	@bash scripts/bench.sh $(BUILD_DIR)-bench

# The fuzz targets (libFuzzer, ASan, UBSan): one for every fuzz/*_fuzz.cpp
# (fuzz/CMakeLists.txt), over the program's own libraries built with clang
# in their own build folder, each run for FUZZ_SECONDS from its seeds; not
# part of CI (the normal build runs every target's seeds in make test).
# Every target runs; findings land in build-fuzz/findings/ and fail the run
# at its end. A build folder configured from another source folder (fuzz/
# alone, as it once was) is configured anew.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(sort $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp)))
FUZZ_BUILD_DIR ?= build-fuzz

fuzz:
	@bash scripts/setup.sh fuzz
	@if [ -f $(FUZZ_BUILD_DIR)/CMakeCache.txt ] && \
	  ! grep -qx 'CMAKE_HOME_DIRECTORY:INTERNAL=$(CURDIR)' $(FUZZ_BUILD_DIR)/CMakeCache.txt; then \
	  rm -rf $(FUZZ_BUILD_DIR)/CMakeCache.txt $(FUZZ_BUILD_DIR)/CMakeFiles; fi
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTARNWICK_FUZZ=ON -DTARNWICK_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target tw_fuzz_targets
	@mkdir -p $(FUZZ_BUILD_DIR)/findings
	@found=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD_DIR)/corpus/$$t; \
	  echo "fuzzing $$t for $(FUZZ_SECONDS) s"; \
	  before=$$(ls $(FUZZ_BUILD_DIR)/findings | grep -c "^$$t-" || true); \
	  $(FUZZ_BUILD_DIR)/tw_fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	    -artifact_prefix=$(FUZZ_BUILD_DIR)/findings/$$t- $(FUZZ_BUILD_DIR)/corpus/$$t fuzz/corpus/$$t 2>&1 \
	    | grep -v '^#[0-9]' || true; \
	  after=$$(ls $(FUZZ_BUILD_DIR)/findings | grep -c "^$$t-" || true); \
	  if [ "$$after" != "$$before" ]; then echo "$$t: new findings in $(FUZZ_BUILD_DIR)/findings/"; found="$$found $$t"; fi; \
	done; \
	if [ -n "$$found" ]; then echo "new findings of:$$found"; exit 1; fi

# The personal account against the project's own test account service on
# loopback (scripts/account-test-service.sh): `make account-service` in one
# terminal, `make account-run` in another. The program is built in the normal
# build folder with the deployment switched to the test service's (see
# NO_DEPLOYMENT above): everything but the one file that reads the
# deployment is the normal build's own.
account-service:
	@scripts/account-test-service.sh

account-build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) \
	  $$(scripts/account-test-service.sh --options) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tarnwick

account-run: account-build
	@$(BUILD_DIR)/src/app/tarnwick

clean:
	@rm -rf $(BUILD_DIR) $(BUILD_DIR)-bench $(BUILD_DIR)-asan $(FUZZ_BUILD_DIR)
