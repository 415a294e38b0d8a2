# Entry points. Each first installs the Debian packages it needs (idempotent).
JOBS ?= 2
BUILD ?= build
ASAN_BUILD ?= build-asan

.PHONY: all deps build build-asan demo test test-plain test-asan bench clean

all: build

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j$(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON
	cmake --build $(ASAN_BUILD) -j$(JOBS)

demo: build
	./scripts/demo $(BUILD)

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 300

test-asan: build-asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j$(JOBS) --timeout 600

test: test-plain test-asan
	./scripts/demo $(BUILD) --test-mode
	@if [ -x scripts/kernel-test ]; then ./scripts/kernel-test; fi

bench: build
	./scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
