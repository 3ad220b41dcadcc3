/// \file
/// Variable elimination on a reduced problem, in three arithmetics over one plan:
///
/// - point: every parameter at a value; gives N0 = P(Q = 0, e) and N1 = P(Q = 1, e) (up to a
///   common power of two) and, by a reverse pass, the derivatives of both with respect to every
///   parameter;
/// - relaxation, plain part: every parameter anywhere in an interval; gives outward-rounded
///   enclosures of every message that does not involve the query;
/// - relaxation, query chain: for a target state s and a number t, a certified lower bound L(t) of
///   min over the box of f_t = P(Q = s, e) - t P(e) with its slope in t. f_t >= 0 on the box means
///   P(Q = s | e) >= t at every distribution of the box that gives e positive probability, so the
///   largest t with L(t) >= 0 is a certified lower bound of the posterior (L is concave and
///   non-increasing in t, so Newton steps find it).
///
/// The query enters as an indicator factor on Q (the "chain" origin); the messages that descend
/// from it form the chain, at most one per bucket, and every other factor is non-negative. When a
/// variable y is eliminated while its own table is still a separate factor, the two entries
/// 1 - x and x of one parameter are kept together: the relaxation takes the best end of x for the
/// sum over y instead of bounding 1 - x and x apart. The elimination order is min-fill.
///
/// Values are kept with a power-of-two exponent per table, so long products of small
/// probabilities do not underflow; exponents never change a ratio or a sign.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infer/relevance.hpp"

namespace ipb::infer::elim {

struct table_info {
  std::vector<std::uint32_t> scope;  ///< local variables, ascending
  std::uint64_t offset = 0;          ///< first entry in the workspace
  std::int32_t input = -1;           ///< factor index; -2 the query indicator; -1 a message
  bool chain = false;                ///< the query indicator or a message descending from it
  bool coupled_use = false;          ///< an input eliminated together with its own variable
  std::uint64_t option_offset = 0;   ///< for coupled_use: first of its end options (8 per entry)
};

struct bucket {
  std::uint32_t var = 0;                ///< the eliminated local variable
  std::uint32_t out = 0;                ///< table receiving the message
  std::uint32_t out_bits = 0;           ///< variables of the message
  std::vector<std::uint32_t> slots;     ///< tables in the bucket: plain ones, then coupled ones
  std::uint32_t plain = 0;              ///< how many slots are plain
  std::int32_t chain = -1;              ///< slot of the chain table, or -1
  std::vector<std::uint32_t> stride_y;  ///< per slot: index step of the eliminated variable
  std::vector<std::uint32_t> steps;     ///< per slot, per message bit: index step
};

struct plan {
  std::uint32_t vars = 0;
  std::int32_t indicator = -1;  ///< table of the query indicator, or -1 without a query
  std::vector<std::uint32_t> order;
  std::vector<table_info> tables;
  std::vector<bucket> buckets;
  std::vector<std::uint32_t> finals;  ///< tables without variables, multiplied at the end
  std::int32_t chain_final = -1;      ///< the final that carries the chain, or -1
  std::uint64_t entries = 0;          ///< workspace entries for all tables
  std::uint64_t options = 0;          ///< workspace doubles for coupled end options
  std::uint32_t width = 0;            ///< most variables in one bucket (message plus y)
  std::uint32_t max_slots = 0;
};

/// How the greedy elimination order is made. With width_cap 0 it is min-fill; otherwise
/// variables go before their parents wherever the buckets stay within `width_cap` variables,
/// which tightens the relaxation at some cost in width. With query_first the query is eliminated
/// first, so that the chain runs through every bucket.
struct order_rule {
  std::uint32_t width_cap = 0;
  bool query_first = false;
  const std::atomic<bool>* cancel = nullptr;  ///< once true, make_plan gives up (returns nothing)
};

/// The elimination plan of a problem, with the query indicator when `with_query` (the problem
/// must have a query then). Returns nothing when the tables would need more than `max_entries`
/// entries (the problem is too wide to eliminate). `order`, when given, is used as it is.
[[nodiscard]] std::optional<plan> make_plan(const reduced_problem& pb, bool with_query,
                                            std::uint64_t max_entries, order_rule rule = {},
                                            const std::vector<std::uint32_t>* order = nullptr);

/// Scratch memory for one thread's evaluations of one plan.
struct workspace {
  std::vector<double> val;  ///< 2 per entry: (lo, hi), (value, slope) or the two channels
  /// Point evaluation in long double (64-bit mantissa, exponent to 2^-16382), so that products
  /// of tiny entries neither underflow to a false zero nor lose digits: the two channels and,
  /// for the gradient, their derivatives.
  std::vector<long double> pval, padj, pscratch;
  std::vector<double> adj;  ///< 2 per entry: derivatives of the two channels
  std::vector<double> opt;  ///< coupled end options
  std::vector<int> exp;     ///< per table: true value = stored * 2^exp
  std::vector<int> shift;   ///< per bucket: the scaling applied to its message
  std::vector<std::uint32_t> idx;
  std::vector<double> scratch;
  int final_shift = 0;                ///< scaling applied to the point result
  double final_lo = 1, final_hi = 1;  ///< product of the finals off the chain (relaxation)
  int final_exp = 0;  ///< true product of the finals off the chain = final_lo (or hi) * 2^final_exp
  int chain_exp = 0;  ///< after relax_chain: the true L(t) is the returned value * 2^chain_exp
  int grad_exp = 0;   ///< after relax_gradient: true derivatives are dlo, dhi * 2^grad_exp
  void init(const plan& pl);
};

/// Point evaluation at parameter values `theta` (one per parameter, each in its interval).
/// Returns {N0, N1} scaled by one common power of two (zero when P(e) = 0).
std::array<double, 2> point_eval(const plan& pl, const reduced_problem& pb, const double* theta,
                                 workspace& ws);
/// After point_eval with the same theta: d0[p] and d1[p] receive dN0/dtheta_p and dN1/dtheta_p,
/// in the scale of point_eval's result.
void point_gradient(const plan& pl, const reduced_problem& pb, workspace& ws, double* d0,
                    double* d1);

/// Loads the relaxation's inputs for the box lo[p] <= theta_p <= hi[p]. With `indicators`, every
/// entry becomes 0 or 1 by whether it is surely positive (lower end) and possibly positive (upper
/// end) on the box, for the exact zero tests of the evidence.
void relax_load(const plan& pl, const reduced_problem& pb, const double* lo, const double* hi,
                workspace& ws, bool indicators);
/// Computes every message off the chain. Returns the product of the finals off the chain as
/// {lo, hi}, scaled by a power of two (for a plan without query: an enclosure of P(e) on the box).
std::array<double, 2> relax_plain(const plan& pl, workspace& ws);
/// After relax_plain: {L(t), dL/dt} for target state `target` (both scaled by one positive
/// power of two, so the sign of L and the Newton step are exact).
std::array<double, 2> relax_chain(const plan& pl, workspace& ws, double t, int target);

/// After relax_plain: encloses, over the box and every t in [t_lo, t_hi], the derivative of
/// f_t = P(Q = target, e) - t P(e) with respect to every parameter: dlo[p] <= df_t/dtheta_p <=
/// dhi[p], all scaled by one positive power of two (signs are exact). A parameter whose
/// derivative keeps one strict sign has its minimiser at one end throughout the box. Overwrites
/// the chain messages (a later relax_chain recomputes them).
void relax_gradient(const plan& pl, const reduced_problem& pb, workspace& ws, double t_lo,
                    double t_hi, int target, double* dlo, double* dhi);

}  // namespace ipb::infer::elim
