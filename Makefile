# Quorvel: one command each, from a fresh clone.
#   make run    installs what is missing, builds (release) and starts the main job
#   make test   installs, builds with ASan+UBSan, runs every test (C++, web, browser)
#   make bench  builds the page, release build, runs the benchmarks and prints their figures
#   make fuzz   clang-19 libFuzzer builds of the fuzz targets (no desktop program), each run
#               for a bounded time

JOBS      ?= $(shell nproc)
GENERATOR := -G Ninja
WEB       := apps/desktop/web
FUZZ_SECONDS ?= 60

.PHONY: all setup test run bench fuzz web-build web-test clean

all: test

setup:
	@tools/setup.sh

build/asan/build.ninja: CMakeLists.txt
	cmake -S . -B build/asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON

build/release/build.ninja: CMakeLists.txt
	cmake -S . -B build/release $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_BENCH=ON

web-build: setup
	@if [ -f $(WEB)/package.json ]; then cd $(WEB) && npm run build; fi

web-test: setup
	@if [ -f $(WEB)/package.json ]; then \
	  cd $(WEB) && npm run typecheck && npm test && npm run build && npm run test:browser; \
	fi

test: setup web-test build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

run: setup web-build build/release/build.ninja
	cmake --build build/release -j $(JOBS)
	tools/run-main.sh build/release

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
