# Front door over the CMake presets.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: run test asan tsan bench build docs deps clean

# Every target that builds first installs the Debian packages that are missing (as root), or
# stops at once with the apt-get line to run (scripts/install-deps holds the one list).
deps:
	@bash scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	./build/release/driver/ipbounds

test: build
	ctest --preset release -j $(JOBS)

asan: deps
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -LE sweep

# ThreadSanitizer over the tests that run helper threads (label `threads`).
tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

bench: deps
	cmake --preset release -DIPB_BUILD_BENCH=ON
	cmake --build --preset release -j $(JOBS)
	./build/release/bench/ipbounds_bench

# The API reference of every public header (Doxygen, warnings are errors).
docs:
	@bash scripts/install-deps docs
	cmake --preset release
	cmake --build --preset release --target docs

clean:
	rm -rf build
