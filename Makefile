# Set-up, build and test on a Debian 12 machine (as root, or with sudo).
#   make run         install what is missing, build, open the window
#   make demo        the window beside a local stand-in endpoint (no cloud account needed)
#   make test        install what is missing, build, run every test
#   make test-asan   unit tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan   thread-heavy tests under ThreadSanitizer
#   make bench       benchmark programs        make fuzz   every fuzz target for FUZZ_SECONDS
BUILD        ?= build
JOBS         ?= 2
TYPE         ?= RelWithDebInfo
CTEST_ARGS   ?=
FUZZ_SECONDS ?= 30

CONFIGURE = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)
CTEST     = ctest --output-on-failure -j $(JOBS)

.PHONY: deps peers build run demo test test-asan test-tsan bench fuzz format clean

deps:
	@scripts/setup-deps.sh build app

peers:
	@scripts/setup-peers.sh

build: deps
	@$(CONFIGURE) -B $(BUILD) -DVYN_BUILD_TESTS=ON -DVYN_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/app/vyn-client-iot

demo: build peers
	scripts/run-demo.sh $(BUILD)

test: build peers
	cd $(BUILD) && $(CTEST) $(CTEST_ARGS)

test-asan: deps
	@$(CONFIGURE) -B build-asan -DVYN_SANITIZE=address,undefined -DVYN_BUILD_BENCH=OFF -DVYN_BUILD_APP=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST) -L unit

# setarch -R: GCC 12's ThreadSanitizer cannot map its shadow memory under full address-space
# randomisation on recent kernels.
test-tsan: deps peers
	@$(CONFIGURE) -B build-tsan -DVYN_SANITIZE=thread -DVYN_BUILD_BENCH=OFF -DVYN_BUILD_APP=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && setarch -R $(CTEST) -L threads

bench: build peers
	scripts/run-bench.sh $(BUILD)

fuzz:
	@scripts/setup-deps.sh build fuzz
	@CXX=clang++ $(CONFIGURE) -B build-fuzz -DVYN_BUILD_FUZZ=ON -DVYN_BUILD_TESTS=OFF -DVYN_BUILD_BENCH=OFF -DVYN_BUILD_APP=OFF >/dev/null
	cmake --build build-fuzz -j $(JOBS)
	scripts/run-fuzz.sh build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
