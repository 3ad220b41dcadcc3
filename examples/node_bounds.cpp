// Bounds on the two messages through one node of an interval-probability network, computed with
// the checked API of an installed ipbounds.
//
// The node is a diagnosis model's "dyspnoea", with three parents: lung disease (parent 0, the most
// significant configuration bit), bronchitis (parent 1) and asthma (parent 2). Its tables were
// estimated from records: combinations never seen have the vacuous interval [0, 1], so the lower
// table is mostly zeros and the upper one mostly ones. The same tables are given twice: dense,
// and sparse (only the informative entries listed), which must give the same bounds.
#include <cstdint>
#include <cstdio>
#include <ipbounds/ipbounds.hpp>
#include <string>
#include <vector>

namespace {

const char* const parent_names[3] = {"lung disease", "bronchitis", "asthma"};

// The parents at their upper end in a corner, as "bronchitis+asthma" (or "none").
std::string describe(std::uint32_t corner, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (corner & (1u << (n - 1 - i))) s += (s.empty() ? "" : "+") + std::string(parent_names[i]);
  }
  return s.empty() ? "none" : s;
}

void print_predictive(const char* label, const ipb::checked::node& nd) {
  const auto r = ipb::checked::pi_bounds(nd);
  if (!r.ok()) {
    std::printf("%s: error: %s\n", label, r.err.message.c_str());
    return;
  }
  std::printf("%s: P(dyspnoea) in [%.6f, %.6f], least at %s, greatest at %s\n", label, r.value.min,
              r.value.max, describe(r.value.min_corners[0], nd.n).c_str(),
              describe(r.value.max_corners[0], nd.n).c_str());
}

void print_diagnostic(const char* label, const ipb::checked::node& nd) {
  const double q[2] = {0.7, 0.9};  // an unreliable report of dyspnoea
  const unsigned active[3] = {1, 1, 1};
  const auto r = ipb::checked::lambda_bounds(nd, q, active);
  if (!r.ok()) {
    std::printf("%s: error: %s\n", label, r.err.message.c_str());
    return;
  }
  for (int s = 0; s < nd.n; ++s) {
    const ipb::checked::extremes& x = r.value[static_cast<std::size_t>(s)];
    std::printf("%s: message to %s in [%.6f, %.6f], least at %s (q[%u]), greatest at %s (q[%u])\n",
                label, parent_names[s], x.min, x.max,
                describe(ipb::checked::corner_of(x.min_corners[0]), nd.n).c_str(),
                ipb::checked::tag_of(x.min_corners[0]),
                describe(ipb::checked::corner_of(x.max_corners[0]), nd.n).c_str(),
                ipb::checked::tag_of(x.max_corners[0]));
  }
}

}  // namespace

int main() {
  std::printf("ipbounds %s\n", ipb::version_string);

  constexpr int n = 3;
  const double ppa[2 * n] = {0.01, 0.06, 0.40, 0.50, 0.05, 0.08};

  // Configuration x = 4 lung + 2 bronchitis + 1 asthma.
  const std::vector<double> lower = {0.05, 0.60, 0.70, 0.0, 0.65, 0.0, 0.85, 0.0};
  const std::vector<double> upper = {0.15, 0.80, 0.85, 1.0, 0.80, 1.0, 0.95, 1.0};
  ipb::checked::node dense;
  dense.n = n;
  dense.ppa = ppa;
  dense.lower = {ipb::CPD_DENSE, {}, lower};
  dense.upper = {ipb::CPD_DENSE, {}, upper};

  // The informative entries only: unlisted lower entries are 0, unlisted upper entries 1. The
  // order of a sparse list is free.
  const std::uint32_t lower_idx[] = {0, 1, 2, 4, 6};
  const double lower_data[] = {0.05, 0.60, 0.70, 0.65, 0.85};
  const std::uint32_t upper_idx[] = {6, 4, 2, 1, 0};
  const double upper_data[] = {0.95, 0.80, 0.85, 0.80, 0.15};
  ipb::checked::node sparse = dense;
  sparse.lower = {ipb::CPD_SPARSE0, lower_idx, lower_data};
  sparse.upper = {ipb::CPD_SPARSE1, upper_idx, upper_data};

  print_predictive("dense", dense);
  print_predictive("sparse", sparse);
  print_diagnostic("dense", dense);
  print_diagnostic("sparse", sparse);

  // A mistyped entry is reported, not computed with.
  const double typo[] = {0.05, 0.60, 7.0, 0.65, 0.85};
  ipb::checked::node wrong = sparse;
  wrong.lower.data = typo;
  print_predictive("mistyped", wrong);
  return 0;
}
