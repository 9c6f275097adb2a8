# The two set-up commands: `make demo` and `make test`. Both install what is
# missing (Debian packages, as root) and build first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps build test unit-test system-test package-test deb demo bench clean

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

test: unit-test system-test package-test

demo: build
	@bash scripts/demo.sh $(BUILD)

bench: build
	@bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(DEB_OUT)
