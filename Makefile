# The two commands of the README: `make run` and `make test`. Both install what is missing,
# build incrementally and are quick when nothing changed.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench web setup-build setup-test configure

run: setup-build build
	$(BUILD)/dravo

test: setup-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

setup-build:
	@bash scripts/setup.sh build

setup-test:
	@bash scripts/setup.sh test

# The browser application is built from its lock file when it has one.
web:
	@if [ -f web/package.json ]; then bash scripts/build-web.sh; fi

# Ninja schedules the whole tree at once (faster clean builds than make); a build folder made
# by another generator is configured afresh. Warnings in our own targets are errors (the libraries
# we build on keep theirs); a folder configured before that is switched over in place.
configure:
	@if [ -f $(BUILD)/CMakeCache.txt ] && [ ! -f $(BUILD)/build.ninja ]; then rm -rf $(BUILD); fi
	@[ -f $(BUILD)/CMakeCache.txt ] || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRAVO_WERROR=ON
	@grep -q '^DRAVO_WERROR:BOOL=ON$$' $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -DDRAVO_WERROR=ON

build: web configure
	cmake --build $(BUILD) -j $(JOBS)

# The benchmark programs that bench/*/run.sh run (not built by `make build` nor `make test`).
bench: setup-test web configure
	cmake --build $(BUILD) -j $(JOBS) --target dravo bench
