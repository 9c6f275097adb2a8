# The two set-up commands: `make demo` and `make test`. Both install what is
# missing (Debian packages, as root) and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test unit-test system-test package-test deb demo bench clean \
	fuzz fuzz-build fuzz-smoke sanitize

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

system-test: build
	bash tests/system/run.sh -b $(BUILD) -j $(JOBS)

# The Debian package (see packaging/build-deb.sh) and its test in a throw-away
# Debian root (tests/package/run.sh).
DEB_OUT ?= build-deb

deb: deps
	@bash packaging/build-deb.sh $(DEB_OUT)

package-test: deb
	@bash tests/package/run.sh $$(cat $(DEB_OUT)/deb-path)

# Instrumented builds, each in a directory of its own. `make fuzz` runs every
# fuzz target (fuzz/) for FUZZ_SECONDS, FUZZ_JOBS at a time; `make test` runs
# each for 20 s. `make sanitize` runs the unit and system tests against the
# program built with AddressSanitizer and UndefinedBehaviorSanitizer.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 1
SAN_BUILD ?= build-asan

fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARNWICK_FUZZ=ON \
	  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCHMARKS=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)

fuzz: fuzz-build
	bash fuzz/run.sh -b $(FUZZ_BUILD) -t $(FUZZ_SECONDS) -j $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	bash fuzz/run.sh -b $(FUZZ_BUILD) -t 20

sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON \
	  -DTARNWICK_BENCHMARKS=OFF >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	bash tests/sanitize.sh -j $(JOBS) $(SAN_BUILD)

test: unit-test system-test package-test fuzz-smoke

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(DEB_OUT) $(FUZZ_BUILD) $(SAN_BUILD)
