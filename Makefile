# Entry points for newcomers and CI. Every target installs the Debian packages
# it needs first (scripts/install-deps.sh is quick when nothing is missing).
JOBS      ?= $(shell nproc)
BUILD     ?= build
BUILD_SAN ?= build-asan
BUILD_MIPS?= build-mips
BUILD_FUZZ?= build-fuzz
BUILD_REL ?= build-release
FUZZ_SECONDS ?= 10
# Three test programs per core: the tests mostly wait (on the hub's fixed
# pauses, time-outs and simulated peers; two cores were busy about 5% of a
# test run with one program per core), and the long scenarios start first
# (cmake/TarnweldGTest.cmake). A test runs once: a failure is a failure, never
# retried. scripts/run-tests.sh then lists every skip with its reason; in CI a
# skip that tests/allowed-skips.txt does not name fails the run.
TEST_JOBS ?= $(shell expr 3 \* $$(nproc))
CTEST_ARGS ?= --output-on-failure -j $(TEST_JOBS)
# Our own builds stop on any warning; a packager's build (build-release,
# OpenWrt's cmake.mk) leaves them as warnings.
WERROR    ?= -DTARNWELD_WERROR=ON
# Minutes of `make soak`.
DURATION  ?= 30

.PHONY: deps build build-release test test-asan test-mips fuzz-smoke demo soak soak-smoke bench bench-smoke format format-check clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR)
	cmake --build $(BUILD) -j $(JOBS)

# The release build a packager makes (OpenWrt's cmake.mk: Release, no tests,
# the compiler's warnings left as warnings), then its install staged in
# $(BUILD_REL)/stage.
build-release: deps
	cmake -S . -B $(BUILD_REL) -DCMAKE_BUILD_TYPE=Release -DTARNWELD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr
	cmake --build $(BUILD_REL) -j $(JOBS)
	rm -rf $(BUILD_REL)/stage
	DESTDIR=$(CURDIR)/$(BUILD_REL)/stage cmake --install $(BUILD_REL)

test: build
	bash scripts/run-tests.sh $(BUILD) $(CTEST_ARGS)

# Clang with AddressSanitizer and UndefinedBehaviorSanitizer: also proves the
# tree builds warning-free with Clang.
test-asan: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_SAN) -DCMAKE_BUILD_TYPE=Debug -DTARNWELD_SANITIZE=ON $(WERROR)
	cmake --build $(BUILD_SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 bash scripts/run-tests.sh $(BUILD_SAN) $(CTEST_ARGS)

# Big-endian 32-bit MIPS: the portable libraries and their tests under qemu-mips.
test-mips: deps
	cmake -S . -B $(BUILD_MIPS) -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release $(WERROR)
	cmake --build $(BUILD_MIPS) -j $(JOBS)
	bash scripts/run-tests.sh $(BUILD_MIPS) $(CTEST_ARGS)

# Every libFuzzer target for a short, bounded time from its seed corpus.
fuzz-smoke: deps
	CC=clang CXX=clang++ cmake -S . -B $(BUILD_FUZZ) -DCMAKE_BUILD_TYPE=Debug -DTARNWELD_TESTS=OFF -DTARNWELD_FUZZ=ON -DTARNWELD_FUZZ_SECONDS=$(FUZZ_SECONDS) $(WERROR)
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz-smoke

demo: build
	bash demo/run.sh $(BUILD)

# The demo gateway under steady load for DURATION minutes (not part of CI):
# table, $(BUILD)/soak/results.json and $(BUILD)/soak/samples.svg.
soak: build
	bash tests/soak/soak.sh $(BUILD) $(DURATION)

# A three-minute soak for CI: fails on a lost punch, a crash or a clear leak.
soak-smoke: build
	bash tests/soak/soak.sh $(BUILD) 3 $(BUILD)/soak-smoke

# The hub against raw ZeroMQ and a local mosquitto broker, release build; one
# table on standard output with every figure next to its goal, the figures
# also in build-bench/bench/*.json and drawn in build-bench/bench/results.svg.
# BENCH_HUB=<path to tarnweld-core> measures another hub binary (an older
# build, say) with this benchmark. Built as a packager builds (Release,
# warnings stay warnings).
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTARNWELD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target tarnweld-bench tarnweld-bench-tna tarnweld-core-bin
	build-bench/bin/tarnweld-bench --json build-bench/bench/results.json $(if $(BENCH_HUB),--hub $(BENCH_HUB))
	build-bench/bin/tarnweld-bench-tna --json build-bench/bench/results-tna.json

# Tiny counts, only to keep the benchmarks working; reuses the test build.
bench-smoke: build
	$(BUILD)/bin/tarnweld-bench --smoke --json $(BUILD)/bench/results-smoke.json
	$(BUILD)/bin/tarnweld-bench-tna --smoke --json $(BUILD)/bench/results-tna-smoke.json

# One style for the whole tree (.clang-format, clang-format 14 as Debian 12
# ships it): `make format` rewrites the C++ files, `make format-check` (CI)
# fails on any file that differs.
format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(BUILD_SAN) $(BUILD_MIPS) $(BUILD_FUZZ) $(BUILD_REL) build-bench
