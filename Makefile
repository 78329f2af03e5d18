# The two commands of the README: `make run` and `make test`. Both install what is missing,
# build incrementally and are quick when nothing changed.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build web setup-build setup-test configure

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

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: $(BUILD)/CMakeCache.txt

build: web configure
	cmake --build $(BUILD) -j $(JOBS)
