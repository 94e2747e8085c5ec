# Entry points. `make run` builds and starts the program, `make check` builds and runs every test.
# Both expect the dependencies of scripts/install-deps.sh.

SHELL := /bin/bash
export CCACHE_BASEDIR := $(CURDIR)
# Debug info names the build folder; without this, clones and worktrees never share the cache.
export CCACHE_NOHASHDIR := 1
export CCACHE_COMPRESS := 1
# clang's precompiled test header is cached too (its users compile with -include-pch and -Winvalid-pch).
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
# clang's test header is keyed by its folder-free checksum (cmake/Tavro.cmake, tavro_test_pch_sum).
export CCACHE_PCH_EXTSUM := 1
# A hit hashes every header the unit read (hundreds for a test file); the inode cache
# keeps each file's hash by device, inode, size and times across compilations. 16 test-file
# hits: 2.6-3.2 s of CPU against 26-29 s without it.
export CCACHE_INODECACHE := 1
# A miss takes the headers from the compiler's own dependency list instead of running the
# preprocessor first: a cold normal tree with 4.5 % less CPU (2,578 s against 2,700 s).
export CCACHE_DEPEND := 1
JOBS ?= $(shell nproc)
# Most tests spend much of their time waiting on peers, devices and time-outs, and a GUI test
# takes two slots: at least 4 tests run at a time (one per processor left 2 cores 51-64 %
# busy; on 8 cores, 10 at a time made the stage no shorter).
TEST_JOBS ?= $(shell n=$(JOBS); echo $$(( n < 4 ? 4 : n )))
CMAKE_EXTRA ?= $(if $(CI),-DTAVRO_WERROR=ON,)
# CI compiles each target's sources in batches of 8 (a cold normal tree with 22 % less compile
# work) and links the test programs of each folder as one (TAVRO_TEST_BUNDLES, whose batches
# hold only test files that declare no name in common); by default one source is one unit
# and each test program its own, so touching a source recompiles it alone.
TAVRO_UNITY ?= $(if $(CI),ON,OFF)
CMAKE_EXTRA += -DTAVRO_UNITY=$(TAVRO_UNITY)
# TAVRO_TEST_TIME_SCALE=3 make check: every test time-out and deadline three times as long.
CMAKE_EXTRA += $(if $(TAVRO_TEST_TIME_SCALE),-DTAVRO_TEST_TIME_SCALE=$(TAVRO_TEST_TIME_SCALE),)

.PHONY: all build asan tsan fuzz release run check test test-asan test-tsan test-fuzz bench format clean

all: build

build:
	cmake --preset default $(CMAKE_EXTRA) >/dev/null
	cmake --build build -j $(JOBS)

# The sanitizer tree (clang): the ASan + UBSan tests and the fuzz targets.
asan:
	cmake --preset asan $(CMAKE_EXTRA) >/dev/null
	cmake --build build-asan -j $(JOBS)

tsan:
	cmake --preset tsan $(CMAKE_EXTRA) >/dev/null
	cmake --build build-tsan -j $(JOBS) --target tsan-tests

# Only the fuzz targets of the sanitizer tree (and what they link).
fuzz:
	cmake --preset asan $(CMAKE_EXTRA) >/dev/null
	cmake --build build-asan -j $(JOBS) --target fuzz-targets

release:
	cmake --preset release $(CMAKE_EXTRA) >/dev/null
	cmake --build build-release -j $(JOBS)

run: build
	scripts/run.sh

test: build
	cd build && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/ubsan.supp \
	  ctest --output-on-failure -j $(TEST_JOBS)

test-tsan: tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L tsan

test-fuzz: fuzz
	scripts/fuzz-smoke.sh build-asan

# Every test: the normal tree, the sanitizer tree with a short run of its fuzz targets, and the
# thread-sanitizer run.
check:
	scripts/check.sh

bench: build
	@for b in build/bin/bench-*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format-16 -i

clean:
	rm -rf build build-asan build-tsan build-release
