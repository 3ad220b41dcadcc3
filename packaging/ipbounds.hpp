// Everything ipbounds offers, in one include: the conditional tables and the evaluation kernel,
// the corner walk with the predictive and diagnostic bounds (no checks, caller-sized arrays), and
// the all-corners transform engine with its automatic choice, and the checked API that validates
// a node's description and allocates its own results; the network model and its file formats.
#pragma once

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
