# Front door over the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test asan tsan bench build clean

build:
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/driver/ipbounds

test: build
	ctest --preset release -j $(JOBS)

asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -LE sweep

# ThreadSanitizer over the tests that run helper threads (label `threads`).
tsan:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench:
	cmake --preset release -DIPB_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	./build/release/bench/ipbounds_bench

clean:
	rm -rf build
