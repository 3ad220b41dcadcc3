# Every third-party library the project builds with, declared once, each with the Debian package
# that provides it (scripts/install-deps installs them all). A missing one stops the configuration
# with the package to install, instead of an error from deep inside a subfolder.

# ipb_require(<find_package arguments> DEBIAN <package>)
macro(ipb_require name)
  cmake_parse_arguments(IPB_REQ "" "DEBIAN" "" ${ARGN})
  find_package(${name} ${IPB_REQ_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${name}_FOUND)
    message(FATAL_ERROR
      "${name} was not found: install Debian's ${IPB_REQ_DEBIAN} "
      "(as root: apt-get install ${IPB_REQ_DEBIAN}), or run scripts/install-deps, which installs "
      "everything the build needs.")
  endif()
endmacro()

ipb_require(Threads DEBIAN libc6-dev)
ipb_require(simdjson CONFIG DEBIAN libsimdjson-dev)   # JSON models and evidence files
ipb_require(ZLIB DEBIAN zlib1g-dev)                   # .gz files
ipb_require(EXPAT DEBIAN libexpat1-dev)               # XMLBIF models
ipb_require(CLI11 CONFIG DEBIAN libcli11-dev)         # the programs' command lines
if(IPB_BUILD_TESTS)
  ipb_require(GTest DEBIAN libgtest-dev)
  # GMP's C++ interface, for the tests' exact oracles; it has a pkg-config file only.
  ipb_require(PkgConfig DEBIAN pkgconf)
  pkg_check_modules(GMPXX QUIET IMPORTED_TARGET gmpxx)
  if(NOT GMPXX_FOUND)
    message(FATAL_ERROR "gmpxx (GMP's C++ interface) was not found: install Debian's libgmp-dev "
                        "(as root: apt-get install libgmp-dev), or run scripts/install-deps.")
  endif()
endif()
if(IPB_BUILD_BENCH)
  ipb_require(benchmark DEBIAN libbenchmark-dev)
endif()
# Python, numpy, pytest and pybind11 are found in python/CMakeLists.txt, which picks the
# interpreter first.
