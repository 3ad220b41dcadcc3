/// \file
/// The figures of credal classification as the classify and evaluate subcommands print them.
#pragma once

#include <optional>
#include <string>

#include "data/classify.hpp"

namespace ipb::cli {

/// One JSON object: {["s": S, ]"records", "determinacy", "single_accuracy", "set_accuracy",
/// "discounted_accuracy", "u65", "u80", "precise_accuracy"}, null where there is no denominator.
[[nodiscard]] std::string figures_json(const data::figures& f, std::optional<double> s);

/// A text line of a figure: "NAME  VALUE" (6 decimals, or "-").
[[nodiscard]] std::string figure_text(std::optional<double> x);

}  // namespace ipb::cli
