# SPDX-License-Identifier: MIT
# Entry points. Each first installs the Debian packages it needs (idempotent).
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
ARMEL_BUILD ?= build-armel
DIST ?= dist
# Warnings stop our own builds; a packager's build leaves DAQ_WERROR off.
DEV_FLAGS = -DDAQ_WERROR=ON
LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

.PHONY: all deps deps-cross deps-package build build-asan build-armel cross demo check test test-plain test-asan fuzz bench package clean

all: build

deps:
	./scripts/install-deps

deps-cross: deps
	./scripts/install-deps cross

deps-package: deps-cross
	./scripts/install-deps package

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON $(DEV_FLAGS)
	cmake --build $(ASAN_BUILD) -j$(JOBS)

# Debian 12 armel (the board's ARMv5TE userland), against a library root of armel packages.
# Its tests also run the armel tools against the host build's virtual board.
build-armel: deps-cross build
	cmake -S . -B $(ARMEL_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabi.cmake \
	  -DARMEL_SYSROOT=$$(./scripts/armel-sysroot) -DDAQ_HOST_BUILD=$(abspath $(BUILD)) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(DEV_FLAGS) $(LAUNCHER)
	cmake --build $(ARMEL_BUILD) -j$(JOBS)

# The armel build and its whole test suite under qemu-arm with the ARM926 model.
cross: build-armel
	./scripts/armel-ctest $(ARMEL_BUILD) -j$(JOBS) --timeout 1800

demo: build
	./scripts/demo $(BUILD)

# Day to day: the build and its fast tests (labels unit, program and web, none slow), in
# about a minute; make test runs everything.
check: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) -L 'unit|program|web' -LE slow --timeout 300

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-asan: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

# libFuzzer targets (clang), each for FUZZ_SECONDS on its seed corpus under tests/fuzz/corpus
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) ./scripts/fuzz $(FUZZ_BUILD)

test: test-plain test-asan cross
	FUZZ_SECONDS=30 JOBS=$(JOBS) ./scripts/fuzz $(FUZZ_BUILD)
	./scripts/demo $(BUILD) --test-mode
	# The packages before the kernel test, whose ARM926 guest installs them. The pinned kernel
	# headers before the packages, so that their test builds the -dkms package with dkms; a
	# machine that cannot install them is kernel-test's to report.
	./scripts/install-deps kernel-test || true
	$(MAKE) package
	@if [ -x scripts/kernel-test ]; then KERNEL_TEST_DIST=$(abspath $(DIST)) ./scripts/kernel-test; fi

bench: build
	./scripts/bench $(BUILD)

# Debian packages for amd64 and armel in $(DIST)/ (dpkg-buildpackage), then their test: lintian,
# every program from its package, the amd64 packages installed into a throwaway root.
package: build deps-package
	JOBS=$(JOBS) ./scripts/make-packages $(DIST) $(BUILD) $$(./scripts/armel-sysroot)
	./scripts/package-test $(DIST) $$(./scripts/armel-sysroot)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(ARMEL_BUILD) $(DIST)
