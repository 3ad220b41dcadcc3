# The public headers: what is installed under include/ipbounds/, what the umbrella header
# <ipbounds/ipbounds.hpp> includes and what the API reference documents. Every other header is
# internal to the library (it may change in any release) and is neither installed nor documented.
set(IPB_PUBLIC_HEADERS
  # Shared by both libraries: the error and result types.
  support/result.hpp
  # One node: tables, the evaluation kernel, the walk, the transform, the checked API.
  kernel/cpd.hpp kernel/eval.hpp kernel/tolerance.hpp
  bounds/extremes.hpp bounds/lambda_bounds.hpp bounds/message.hpp bounds/pi_bounds.hpp
  bounds/walk.hpp
  transform/transform.hpp
  api/checked.hpp
  # Whole networks: the model, its files, inference.
  net/network.hpp net/name_index.hpp
  formats/text.hpp formats/json.hpp formats/bif.hpp formats/xmlbif.hpp formats/dot.hpp
  formats/load.hpp formats/posterior_json.hpp
  infer/request.hpp infer/infer.hpp infer/search.hpp infer/evidence_file.hpp infer/multi.hpp
  # From data: records, learning, many records at once, classification.
  data/records.hpp data/learn.hpp data/many.hpp data/classify.hpp)

# The source of a public header: its name is relative to the folder of the layer that holds it
# (common/, node/ or network/), as it is included and installed.
function(ipb_header_source header out)
  foreach(layer common node network)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${layer}/${header})
      set(${out} ${PROJECT_SOURCE_DIR}/${layer}/${header} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "The public header ${header} is in no layer's folder (common/, node/, network/).")
endfunction()
