// The compiled part of the ipbounds package. Function signatures come from the docstrings (first
// line, in the form Python's inspect module reads), so that they show Python's names and defaults.
#include <pybind11/pybind11.h>

#include "ipbounds/version.hpp"
#include "python/src/bindings.hpp"

PYBIND11_MODULE(_core, m) {
  pybind11::options options;
  options.disable_function_signatures();
  m.doc() = "The compiled routines of the ipbounds package; import ipbounds instead.";
  m.attr("__version__") = ipb::version_string;
  ipb::python::register_node(m);
  ipb::python::register_network(m);
  ipb::python::register_data(m);
}
