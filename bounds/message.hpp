// The message candidates of one corner for the diagnostic bounds.
//
// An end lam of the child's likelihood interval stands for likelihood lam for child = 1 and
// 1 - lam for child = 0. With the split sums S1, S0 of a table evaluated with the receiving
// parent s held at 0.5 (each half the expected table entry given s = 1 or s = 0),
//
//   A = (1 - lam) + (4 lam - 2) S1    the likelihood of the evidence given s = 1,
//   B = (1 - lam) + (4 lam - 2) S0    the likelihood given s = 0,
//
// and the normalised message read at s = 1 is A / (A + B).
#pragma once

#include <cstdint>

#include "kernel/tolerance.hpp"

namespace ipb {

// The kept candidate of one pass at one corner.
struct message_pick {
  double value;  // the kept message value
  unsigned tag;  // 0: end q[0] gave it, 1: end q[1], 2: both ends within EPS of each other
  bool defined;  // false when neither end gives a defined message at this corner
};

// The message for end lam from the sums S1 and S0. When A + B is below EPS the evidence is
// (near) impossible under both values of s and the message is undefined: `defined` is cleared.
[[nodiscard]] inline double message_value(double lam, double s1, double s0, bool& defined) {
  const double a = (1.0 - lam) + (4.0 * lam - 2.0) * s1;
  const double b = (1.0 - lam) + (4.0 * lam - 2.0) * s0;
  defined = (a + b) >= EPS;
  return defined ? a / (a + b) : 0.0;
}

// The candidate of pass p (0 the minimum, 1 the maximum) at a corner whose split sums are
// sum[t][b] (table t: 0 lower, 1 upper; b: the value of s). In two-table mode each end takes S1
// and S0 from the tables that make its message extreme over every table between the two: for
// the minimum with lam >= 0.5, or the maximum with lam < 0.5, S1 from the lower and S0 from the
// upper table, otherwise the other way round. In single-table mode both come from the lower one.
//
// Two defined ends that tie exactly keep h[1]; within EPS the strictly better one is kept; the
// tag is 2 in both cases. An undefined end never wins over a defined one.
[[nodiscard]] inline message_pick pick_message(int p, bool two_tables, const double q[2],
                                               const double sum[2][2]) {
  double h[2];
  bool ok[2];
  for (int e = 0; e < 2; ++e) {
    const double lam = q[e];
    int t1 = 0, t0 = 0;
    if (two_tables) {
      const bool lower_s1 = (p == 0) == (lam >= 0.5);
      t1 = lower_s1 ? 0 : 1;
      t0 = lower_s1 ? 1 : 0;
    }
    h[e] = message_value(lam, sum[t1][1], sum[t0][0], ok[e]);
  }
  if (ok[0] && ok[1]) {
    const bool first = (p == 0) ? (h[0] < h[1]) : (h[0] > h[1]);
    const unsigned tag = near_equal(h[0], h[1]) ? 2u : (first ? 0u : 1u);
    return {first ? h[0] : h[1], tag, true};
  }
  if (ok[0]) return {h[0], 0u, true};
  if (ok[1]) return {h[1], 1u, true};
  return {0.0, 0u, false};
}

}  // namespace ipb
