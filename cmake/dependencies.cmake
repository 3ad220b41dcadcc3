# Every third-party library the project builds with, declared once, each with the Debian package
# that provides it (scripts/install-deps installs them all). A missing one stops the configuration
# with the package to install, instead of an error from deep inside a subfolder.

# Stops the configuration: `what` was not found, Debian's `package` provides it.
function(ipb_missing what package)
  message(FATAL_ERROR
    "${what} was not found: install Debian's ${package} (as root: apt-get install ${package}), "
    "or run scripts/install-deps, which installs everything the build needs.")
endfunction()

# find_package(name [CONFIG]), stopping with ipb_missing when it is not found. A macro, so that
# what the package sets is set here.
macro(ipb_find name what package)
  find_package(${name} ${ARGN} QUIET)
  if(NOT ${name}_FOUND)
    ipb_missing("${what}" ${package})
  endif()
endmacro()

ipb_find(Threads "The platform's threads" libc6-dev)
ipb_find(simdjson "simdjson (JSON files)" libsimdjson-dev CONFIG)
ipb_find(ZLIB "zlib (.gz files)" zlib1g-dev)
ipb_find(EXPAT "expat (XMLBIF files)" libexpat1-dev)
ipb_find(CLI11 "CLI11 (the programs' command lines, <CLI/CLI.hpp>)" libcli11-dev CONFIG)
if(IPB_BUILD_TESTS)
  ipb_find(GTest "GoogleTest (the test suites, <gtest/gtest.h>)" libgtest-dev)
  # GMP's C++ interface, for the tests' exact oracles; it has a pkg-config file only.
  ipb_find(PkgConfig "pkg-config" pkgconf)
  pkg_check_modules(GMPXX QUIET IMPORTED_TARGET gmpxx)
  if(NOT GMPXX_FOUND)
    ipb_missing("gmpxx (GMP's C++ interface, for the tests' exact oracles)" libgmp-dev)
  endif()
endif()
if(IPB_BUILD_BENCH)
  ipb_find(benchmark "Google Benchmark (the benchmarks, <benchmark/benchmark.h>)" libbenchmark-dev)
endif()
# Python, numpy, pytest and pybind11 are found in python/CMakeLists.txt, which picks the
# interpreter first.
