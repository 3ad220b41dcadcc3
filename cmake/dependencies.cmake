# Every third-party library the project builds with, declared once, each with the Debian package
# that provides it (scripts/install-deps installs them all). A missing one stops the configuration
# with the package to install, instead of an error from deep inside a subfolder. Each is its own
# find_package call, so that every header folder the sources include is looked for by name.

# Stops the configuration: `what` was not found, Debian's `package` provides it.
function(ipb_missing what package)
  message(FATAL_ERROR
    "${what} was not found: install Debian's ${package} (as root: apt-get install ${package}), "
    "or run scripts/install-deps, which installs everything the build needs.")
endfunction()

find_package(Threads QUIET)
if(NOT Threads_FOUND)
  ipb_missing("The platform's threads" libc6-dev)
endif()
# JSON models and evidence files.
find_package(simdjson CONFIG QUIET)
if(NOT simdjson_FOUND)
  ipb_missing("simdjson (JSON files)" libsimdjson-dev)
endif()
# .gz files.
find_package(ZLIB QUIET)
if(NOT ZLIB_FOUND)
  ipb_missing("zlib (.gz files)" zlib1g-dev)
endif()
# XMLBIF models.
find_package(EXPAT QUIET)
if(NOT EXPAT_FOUND)
  ipb_missing("expat (XMLBIF files)" libexpat1-dev)
endif()
# The programs' command lines (<CLI/CLI.hpp>).
find_package(CLI11 CONFIG QUIET)
if(NOT CLI11_FOUND)
  ipb_missing("CLI11 (the programs' command lines, <CLI/CLI.hpp>)" libcli11-dev)
endif()
if(IPB_BUILD_TESTS)
  # The test suites (<gtest/gtest.h>).
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    ipb_missing("GoogleTest (the test suites, <gtest/gtest.h>)" libgtest-dev)
  endif()
  # GMP's C++ interface, for the tests' exact oracles; it has a pkg-config file only.
  find_package(PkgConfig QUIET)
  if(NOT PkgConfig_FOUND)
    ipb_missing("pkg-config" pkgconf)
  endif()
  pkg_check_modules(GMPXX QUIET IMPORTED_TARGET gmpxx)
  if(NOT GMPXX_FOUND)
    ipb_missing("gmpxx (GMP's C++ interface, for the tests' exact oracles)" libgmp-dev)
  endif()
endif()
if(IPB_BUILD_BENCH)
  # The benchmarks (<benchmark/benchmark.h>).
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    ipb_missing("Google Benchmark (the benchmarks, <benchmark/benchmark.h>)" libbenchmark-dev)
  endif()
endif()
# Python, numpy, pytest and pybind11 are found in python/CMakeLists.txt, which picks the
# interpreter first.
