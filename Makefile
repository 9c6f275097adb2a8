# The two set-up commands: `make demo` and `make test`. Both install what is
# missing (Debian packages, as root) and build first.
#
# Each step prints one line with its result and duration; its whole output
# goes to $(BUILD)/logs/<step>.log, and a failing step prints that path and
# the log's last 40 lines. V=1 (or VERBOSE=1) shows the whole output as well.
BUILD ?= build
JOBS ?= $(shell nproc)
LOGS ?= $(BUILD)/logs
# Only when given: CMake's build takes any VERBOSE, even empty, as a request.
ifdef V
export V
endif
ifdef VERBOSE
export VERBOSE
endif

PHASE = bash scripts/phase.sh -l $(LOGS)
# ccache, when there is one, makes a fresh clone's build mostly cache hits.
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER = $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: all deps build test unit-test system-test package-test deb release demo bench clean \
	fuzz fuzz-build fuzz-smoke sanitize format lint

all: build

deps:
	@$(PHASE) run deps "installing build dependencies" -- bash scripts/install-deps.sh

build: deps
	@$(PHASE) run configure "configuring $(BUILD)" -- \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(LAUNCHER)
	@$(PHASE) build build "building $(BUILD)" -- cmake --build $(BUILD) -j $(JOBS)

# Each test suite ends with its counts; `make test` and `make sanitize` go
# on past a failing suite and end with a table of them all, whose last line
# is "N passed, M failed". SUMMARY=no leaves the table to the caller
# (.ci/run prints one for both).
SUMMARY ?= yes
RESET = $(if $(filter no,$(SUMMARY)),:,$(PHASE) reset)
SUMMARIZE = $(PHASE) $(if $(filter no,$(SUMMARY)),status,summary)

UNIT_TEST = $(PHASE) suite unit "unit tests" -- bash tests/unit.sh -j $(JOBS) $(BUILD)
# shellcheck and clang-tidy (scripts/lint.sh), over the build's compile database.
LINT = $(PHASE) suite lint "shellcheck and clang-tidy" -- bash scripts/lint.sh -j $(JOBS) $(BUILD)
SYSTEM_TEST = $(PHASE) suite system "system tests" -- bash tests/system/run.sh -b $(BUILD) -j $(JOBS)

unit-test: build
	@$(UNIT_TEST)

system-test: build
	@$(SYSTEM_TEST)

# The release (scripts/release/build.sh): one statically linked executable
# per architecture (amd64, arm64, armhf), built in a throw-away Debian root,
# packaged as .deb and .tar.gz in $(DIST) with SHA256SUMS; $(RELEASE_STAGE)
# keeps them unpacked for the tests. `make deb` builds the amd64 package
# alone; tests/package/run.sh tests it in a throw-away Debian root.
DIST ?= dist
RELEASE_STAGE ?= build-release
RELEASE_EXE = $(RELEASE_STAGE)/x86_64/root/usr/sbin/tarnwick-cli
RELEASE = $(PHASE) build release "building the release" -- \
	bash scripts/release/build.sh $(DIST) $(RELEASE_STAGE)
DEB_OUT ?= build-deb
DEB = $(PHASE) build deb "building the Debian package" -- bash scripts/release/build.sh -a amd64 $(DEB_OUT)
PACKAGE_TEST = $(PHASE) suite package "package test" -- bash tests/package/run.sh $(DEB_OUT)/tarnwick-cli_*_amd64.deb
# In `make test` the system suites run against the release executable (the
# release suite against all of them); the sanitizer build keeps its own run.
RELEASE_SYSTEM_TEST = $(PHASE) suite system "system tests, release executable" -- \
	env TW_RELEASE_STAGE=$(abspath $(RELEASE_STAGE)) TW_RELEASE_DIST=$(abspath $(DIST)) \
	bash tests/system/run.sh -b $(BUILD) -j $(JOBS) -p $(RELEASE_EXE)
RELEASE_PACKAGE_TEST = $(PHASE) suite package "package test" -- bash tests/package/run.sh $(DIST)/tarnwick-cli_*_amd64.deb
RPM_TEST = $(PHASE) suite rpm "RPM packages" -- bash tests/package/rpm.sh $(DIST)/tarnwick-cli-*.rpm
REALAGENT_TEST = $(PHASE) suite realagent "real agent and Puppet server" -- \
	bash tests/realagent/run.sh -b $(BUILD) -p $(RELEASE_EXE)

release: deps
	@$(RELEASE)

deb: deps
	@$(DEB)

package-test: deb
	@$(PACKAGE_TEST)

# Instrumented builds, each in a directory of its own. `make fuzz` runs every
# fuzz target (fuzz/) for FUZZ_SECONDS, FUZZ_JOBS at a time; `make test` runs
# each for 20 s. `make sanitize` runs the unit and system tests against the
# program built with AddressSanitizer and UndefinedBehaviorSanitizer.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_JOBS ?= 1
SAN_BUILD ?= build-asan

FUZZ_CONFIGURE = $(PHASE) run fuzz-configure "configuring $(FUZZ_BUILD)" -- \
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DTARNWICK_FUZZ=ON \
	  -DTARNWICK_TESTS=OFF -DTARNWICK_BENCHMARKS=OFF $(LAUNCHER)
FUZZ_COMPILE = $(PHASE) build fuzz-build "building $(FUZZ_BUILD)" -- \
	cmake --build $(FUZZ_BUILD) --target fuzzers -j $(JOBS)
FUZZ_SMOKE = $(PHASE) suite fuzz "fuzzing, 20 s a target" -- bash fuzz/run.sh -b $(FUZZ_BUILD) -t 20

fuzz-build: deps
	@$(FUZZ_CONFIGURE)
	@$(FUZZ_COMPILE)

# Its per-target figures are what `make fuzz` is for: shown as they come.
fuzz: fuzz-build
	bash fuzz/run.sh -b $(FUZZ_BUILD) -t $(FUZZ_SECONDS) -j $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	@$(FUZZ_SMOKE)

SAN_CONFIGURE = $(PHASE) run sanitize-configure "configuring $(SAN_BUILD)" -- \
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_SANITIZE=ON \
	  -DTARNWICK_BENCHMARKS=OFF $(LAUNCHER)
SAN_COMPILE = $(PHASE) build sanitize-build "building $(SAN_BUILD)" -- cmake --build $(SAN_BUILD) -j $(JOBS)
SAN_SUITES = sanitize-unit sanitize-system

sanitize: deps
	@$(RESET)
	@$(SAN_CONFIGURE) && $(SAN_COMPILE) && { \
	  $(PHASE) suite sanitize-unit "unit tests, ASan and UBSan" -- \
	    bash tests/sanitize.sh -j $(JOBS) $(SAN_BUILD) unit; \
	  $(PHASE) suite sanitize-system "system tests, ASan and UBSan" -- \
	    bash tests/sanitize.sh -j $(JOBS) $(SAN_BUILD) system; \
	} || true
	@$(SUMMARIZE) $(SAN_SUITES)

TEST_SUITES = unit lint system package rpm realagent fuzz

test: build
	@$(RESET)
	@$(UNIT_TEST) || true
	@$(LINT) || true
	@$(RELEASE) && { $(RELEASE_SYSTEM_TEST); $(RELEASE_PACKAGE_TEST); $(RPM_TEST); $(REALAGENT_TEST); } || true
	@$(FUZZ_CONFIGURE) && $(FUZZ_COMPILE) && $(FUZZ_SMOKE) || true
	@$(SUMMARIZE) $(TEST_SUITES)

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

# `make format` applies .clang-format to the C++ files changed in the work
# tree (FILES=... names others); the tree as a whole keeps its layout.
# `make lint` is make test's lint step on its own.
FILES ?= $(shell git diff --name-only --diff-filter=AM HEAD -- '*.cc' '*.h')

format:
	$(if $(strip $(FILES)),clang-format-14 -i $(FILES),@echo "no changed C++ files")

lint: build
	@$(LINT)

clean:
	rm -rf $(BUILD) $(DEB_OUT) $(FUZZ_BUILD) $(SAN_BUILD) $(DIST) $(RELEASE_STAGE)
