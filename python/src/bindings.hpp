// The package's compiled module, ipbounds._core, is put together from one binding file per part
// of the library; each registers its functions and types here and module.cpp calls them all.
#pragma once

#include <pybind11/pybind11.h>

namespace ipb::python {

/// node.cpp: pi_bounds and lambda_bounds over the checked API.
void register_node(pybind11::module_& m);

/// network.cpp: Network, load and loads (the network model, its readers, writers and inference).
void register_network(pybind11::module_& m);

/// data.cpp: the compiled half of ipbounds.data (learning, many records, classification).
void register_data(pybind11::module_& m);

}  // namespace ipb::python
