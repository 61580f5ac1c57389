# Velmora: `make run` builds and starts the program, `make test` builds and runs every test.
# Both install what is missing first (scripts/install-deps.sh).
JOBS ?= $(shell nproc)
# `make run SAMPLE=laptop-discharging` reads the battery of a sample machine.
SAMPLE ?=

.PHONY: all deps build build-program build-asan build-tsan run test test-threads bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)

# What `make run` needs: the program alone, none of the tests.
build-program: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS) --target velmora

# The sanitizer trees build only what their tests run: the unit tests.
build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target unit_tests

build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS) --target unit_tests

run: build-program
	VELMORA_SAMPLE='$(SAMPLE)' scripts/run.sh

test: build build-asan
	ctest --preset dev -j $(JOBS)
	ctest --preset asan -j $(JOBS)
	$(MAKE) --no-print-directory test-threads

# The unit tests under the thread sanitizer (tests/tsan.supp says what it ignores).
test-threads: build-tsan
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	scripts/bench.sh

clean:
	rm -rf build build-asan build-tsan build-release
