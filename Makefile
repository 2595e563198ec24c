# Quorvel: one command each, from a fresh clone.
#   make run    installs what running needs, builds the programs (release) into
#               build/release/bin and starts the main job
#   make test   installs, builds with ASan+UBSan, runs every test (C++, web, browser)
#   make bench  builds the page, release build, runs the benchmarks and prints their figures
#   make fuzz   clang-19 libFuzzer builds of the fuzz targets (no desktop program), each run
#               for a bounded time
#   make install [PREFIX=~/.local]   the programs, desktop entry and icon into PREFIX
#   make uninstall [PREFIX=~/.local] takes out the agents' entries and browser manifests
#               (with backups) and the start-at-login entry that start a program in
#               PREFIX, then removes exactly what install wrote there

JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja
WEB       := apps/desktop/web
FUZZ_SECONDS ?= 60
PREFIX    ?= $(HOME)/.local

# The page build (apps/desktop/dist) is redone only when one of its inputs
# is newer than it.
WEB_DIST   := apps/desktop/dist/index.html
WEB_INPUTS := $(shell find $(WEB)/src $(WEB)/scripts -type f 2>/dev/null) \
              $(wildcard $(WEB)/index.html $(WEB)/package.json $(WEB)/package-lock.json \
                         $(WEB)/vite.config.ts $(WEB)/tsconfig.json)

.PHONY: all setup setup-run test run release-programs install uninstall bench fuzz web-build web-test clean

all: test

setup:
	@tools/setup.sh

# Only what building and running the programs needs (no test peers).
setup-run:
	@QUORVEL_SETUP_RUN=1 tools/setup.sh

build/asan/build.ninja: CMakeLists.txt
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON

web-build: $(WEB_DIST)

$(WEB_DIST): $(WEB_INPUTS) | setup-run
	cd $(WEB) && npm run build

web-test: setup
	@if [ -f $(WEB)/package.json ]; then \
	  cd $(WEB) && npm run typecheck && npm test && npm run build && npm run test:browser; \
	fi

test: setup web-test build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The five programs of the release build, nothing else (no tests, no benchmarks).
release-programs: setup-run web-build build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target programs

run: release-programs
	tools/run-main.sh build/release

install: release-programs
	tools/install.sh install build/release/bin "$(PREFIX)"

uninstall:
	tools/install.sh uninstall "$(PREFIX)"

bench: setup web-build build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	tools/run-bench.sh build/release

fuzz:
	@QUORVEL_SETUP_FUZZ=1 tools/setup.sh
	cmake -S . -B build/fuzz $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
	  -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_FUZZ=ON -DQUORVEL_BUILD_DESKTOP=OFF
	cmake --build build/fuzz -j $(JOBS)
	tools/run-fuzz.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
