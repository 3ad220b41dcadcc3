// The message candidates of one corner for the diagnostic bounds.
//
// An end lam of the child's likelihood interval stands for likelihood lam for child = 1 and
// 1 - lam for child = 0. The tables are evaluated with the receiving parent s held at 0.5, so that
// each half of a table (s = 0, s = 1) carries weight 1/2; for table t and half b let
//
//   d[t][b] = sum over the half of p(x) w(x)          (half the expected entry E_b given s = b)
//   k[t][b] = sum over the half of (1 - p(x)) w(x)    (half of 1 - E_b; d + k = 1/2).
//
// The likelihood of the evidence given s = b is L_b = lam E_b + (1 - lam)(1 - E_b), formed as
//
//   L_b = (1 - lam) + (4 lam - 2) d[t][b]   when lam >= 1/2,
//   L_b = lam + (2 - 4 lam) k[t][b]         when lam <  1/2,
//
// two terms that are never negative. With A = L_1 and B = L_0 the normalised message read at
// s = 1 is A / (A + B), always in [0, 1]. The message is defined where A + B > 0; each form is
// zero exactly when both its terms are, so the zero test needs nothing but exact zeros: A + B = 0
// only for lam = 1 with d = 0 in both halves (the evidence says the child is 1, and no table entry
// of the corner allows it) or lam = 0 with k = 0 (every entry is 1 and the evidence says 0).
//
// The sums come from the engines. A sum formed by adding terms that are never negative (d from
// the entries, k from their complements) is zero exactly when every term is, and keeps its
// relative accuracy however small it gets; the other one of each pair, formed as 1/2 minus it,
// only keeps its absolute accuracy. So each engine forms d directly when an end of q lies within
// EXACT_BAND of 1 and k directly when one lies within EXACT_BAND of 0 (needed_sums); for ends
// between, A + B >= 2 EXACT_BAND, and either way of forming the sums is accurate enough.
#pragma once

#include <cstdint>

#include "kernel/tolerance.hpp"

namespace ipb {

// Ends of q nearer than this to 0 or 1 need the sums of their form added without cancellation.
inline constexpr double EXACT_BAND = 1.0 / 32;

// Which sums an engine must form by adding terms that are never negative.
struct sum_needs {
  bool d;  // the sums of the entries (an end of q within EXACT_BAND of 1)
  bool k;  // the sums of their complements (an end within EXACT_BAND of 0)
};

[[nodiscard]] inline sum_needs needed_sums(const double q[2]) {
  sum_needs need{false, false};
  for (int e = 0; e < 2; ++e) {
    need.d = need.d || q[e] > 1.0 - EXACT_BAND;
    need.k = need.k || q[e] < EXACT_BAND;
  }
  return need;
}

// The sums of one corner: d and k for table t (0 lower, 1 upper; the lower one only in
// single-table mode) and half b.
struct node_sums {
  double d[2][2];
  double k[2][2];
};

// Completes the sums of table t when only one kind was formed: the other is 1/2 minus it,
// never below 0.
inline void derive_k(node_sums& s, int t) {
  for (int b = 0; b < 2; ++b) {
    const double k = 0.5 - s.d[t][b];
    s.k[t][b] = k > 0.0 ? k : 0.0;
  }
}
inline void derive_d(node_sums& s, int t) {
  for (int b = 0; b < 2; ++b) {
    const double d = 0.5 - s.k[t][b];
    s.d[t][b] = d > 0.0 ? d : 0.0;
  }
}

// The likelihood form of one end: L = u + w * x with x = k (uses_k) or d.
struct end_form {
  double u, w;
  bool uses_k;
};

[[nodiscard]] inline end_form make_end_form(double lam) {
  if (lam >= 0.5) return {1.0 - lam, 4.0 * lam - 2.0, false};
  return {lam, 2.0 - 4.0 * lam, true};
}

inline void make_end_forms(const double q[2], end_form f[2]) {
  f[0] = make_end_form(q[0]);
  f[1] = make_end_form(q[1]);
}

// The kept candidate of one pass at one corner.
struct message_pick {
  double value;  // the kept message value, in [0, 1]
  unsigned tag;  // 0: end q[0] gave it, 1: end q[1], 2: both ends within EPS of each other
  bool defined;  // false when neither end gives a defined message at this corner
};

// The extreme of one end in pass p (0 the minimum, 1 the maximum). In two-table mode the message
// ranges over every table between the two: A over [A_lo, A_hi] and B over [B_lo, B_hi]
// independently (they read different halves), and A / (A + B) rises with A and falls with B. The
// vertex of the monotone pick, (A_lo, B_hi) for the minimum and (A_hi, B_lo) for the maximum, is
// taken as the selection table says: for the minimum with lam >= 1/2, or the maximum with
// lam < 1/2, A from the lower and B from the upper table, otherwise the other way round. Where
// that vertex leaves the message undefined (both at 0), the extreme over the rest of the box is
// taken, whose closed form is read at the box's other corners: for the minimum, A = 0 and B = 0
// there; if some admissible B is positive the message reaches 0, otherwise B is 0 throughout and
// every A > 0 gives 1. The maximum mirrors it. For tables whose lower entries lie above the upper
// ones (which the core accepts) the monotone vertex is kept as it is; the closed form is then
// read on the box spanned by the two tables' values.
[[nodiscard]] inline bool end_extreme(int p, bool two_tables, const end_form& f, const node_sums& s,
                                      double& h) {
  const double(&x)[2][2] = f.uses_k ? s.k : s.d;
  int ta = 0, tb = 0;
  if (two_tables) {
    // A rises with d and with k alike, and d rises with the entries while k falls: the least A
    // comes from the lower table in the d form and from the upper one in the k form.
    const bool lower_a = (p == 0) != f.uses_k;
    ta = lower_a ? 0 : 1;
    tb = lower_a ? 1 : 0;
  }
  const double a = f.u + f.w * x[ta][1];
  const double b = f.u + f.w * x[tb][0];
  const double ab = a + b;
  if (ab > 0.0) {
    h = a / ab;
    return true;
  }
  if (!two_tables) return false;
  const double a_other = f.u + f.w * x[tb][1];
  const double b_other = f.u + f.w * x[ta][0];
  if (p == 0) {
    if (b_other > 0.0) {
      h = 0.0;
      return true;
    }
    if (a_other > 0.0) {
      h = 1.0;
      return true;
    }
  } else {
    if (a_other > 0.0) {
      h = 1.0;
      return true;
    }
    if (b_other > 0.0) {
      h = 0.0;
      return true;
    }
  }
  return false;
}

// The candidate of pass p at a corner with sums s, over both ends of q (forms f).
//
// Two defined ends that tie exactly keep h[1]; within EPS the strictly better one is kept; the
// tag is 2 in both cases. An undefined end never wins over a defined one.
[[nodiscard]] inline message_pick pick_message(int p, bool two_tables, const end_form f[2],
                                               const node_sums& s) {
  double h[2] = {0.0, 0.0};
  const bool ok0 = end_extreme(p, two_tables, f[0], s, h[0]);
  const bool ok1 = end_extreme(p, two_tables, f[1], s, h[1]);
  if (ok0 && ok1) {
    const bool first = (p == 0) ? (h[0] < h[1]) : (h[0] > h[1]);
    const unsigned tag = near_equal(h[0], h[1]) ? 2u : (first ? 0u : 1u);
    return {first ? h[0] : h[1], tag, true};
  }
  if (ok0) return {h[0], 0u, true};
  if (ok1) return {h[1], 1u, true};
  return {0.0, 0u, false};
}

}  // namespace ipb
