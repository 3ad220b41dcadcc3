// Everything ipbounds offers, in one include: the conditional tables and the evaluation kernel,
// the corner walk with the predictive and diagnostic bounds (no checks, caller-sized arrays), and
// the all-corners transform engine with its automatic choice, and the checked API that validates
// a node's description and allocates its own results; the network model and its file formats.
#pragma once

// The headers need C++20; below it, one error that says so instead of many that do not.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "ipbounds needs C++20: compile with -std=c++20 or later"
// Stops the compilation here (a missing include is fatal), before the errors that would follow.
#include <ipbounds_needs_cxx20>
#else

#include "api/checked.hpp"
#include "bounds/extremes.hpp"
#include "bounds/lambda_bounds.hpp"
#include "bounds/message.hpp"
#include "bounds/pi_bounds.hpp"
#include "bounds/walk.hpp"
#include "formats/bif.hpp"
#include "formats/dot.hpp"
#include "formats/json.hpp"
#include "formats/load.hpp"
#include "formats/text.hpp"
#include "ipbounds/version.hpp"
#include "kernel/cpd.hpp"
#include "kernel/eval.hpp"
#include "kernel/tolerance.hpp"
#include "net/network.hpp"
#include "transform/transform.hpp"

#endif
