# The two commands of the README: `make run` and `make test`. Both install what is missing,
# build incrementally and are quick when nothing changed.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test build bench web setup-build setup-test configure asan tsan test-asan test-tsan

run: setup-build build
	$(BUILD)/dravo

# A failed run ends with why each failed test failed (its output is also inline, further up).
test: setup-test build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 || \
	  { rc=$$?; echo "Why the failed tests failed:"; bash $(CURDIR)/scripts/failed-tests.sh .; exit $$rc; }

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

# Sanitizer builds, each in a folder of its own: `make asan` (AddressSanitizer with
# UndefinedBehaviorSanitizer) and `make tsan` (ThreadSanitizer) build; `make test-asan` and
# `make test-tsan` run the tests on them (TESTS=<regex> for some of them). A report stops the
# process that made it, so its test fails; every report is also written to
# <folder>/sanitizer/<kind>.<pid>. The suppressions (with their reasons) are in tests/sanitizers/.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
SAN_TYPE ?= RelWithDebInfo
# Modules to instrument, e.g. SAN_MODULES='dravo_server;dravo_router' (empty: all); read when the
# folder is configured.
SAN_MODULES ?=
SAN_SUPP := $(CURDIR)/tests/sanitizers
ASAN_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer/asan \
	LSAN_OPTIONS=suppressions=$(SAN_SUPP)/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:suppressions=$(SAN_SUPP)/ubsan.supp:log_path=$(CURDIR)/$(ASAN_BUILD)/sanitizer/ubsan
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(SAN_SUPP)/tsan.supp:log_path=$(CURDIR)/$(TSAN_BUILD)/sanitizer/tsan

asan: setup-test web
	@[ -f $(ASAN_BUILD)/CMakeCache.txt ] || cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(SAN_TYPE) -DDRAVO_WERROR=ON -DDRAVO_SANITIZE=address "-DDRAVO_SANITIZE_MODULES=$(SAN_MODULES)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)

tsan: setup-test web
	@[ -f $(TSAN_BUILD)/CMakeCache.txt ] || cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(SAN_TYPE) -DDRAVO_WERROR=ON -DDRAVO_SANITIZE=thread "-DDRAVO_SANITIZE_MODULES=$(SAN_MODULES)"
	cmake --build $(TSAN_BUILD) -j $(JOBS)

test-asan: asan
	mkdir -p $(ASAN_BUILD)/sanitizer
	cd $(ASAN_BUILD) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800 $(if $(TESTS),-R '$(TESTS)')

test-tsan: tsan
	mkdir -p $(TSAN_BUILD)/sanitizer
	cd $(TSAN_BUILD) && $(TSAN_ENV) ctest --output-on-failure -j $(JOBS) --timeout 1800 $(if $(TESTS),-R '$(TESTS)')
