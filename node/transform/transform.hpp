// The transform engine: predictive and diagnostic bounds from every corner value at once.
//
// The probability that the child is 1 at every corner of the parents' box is one linear map of
// the table: along each parent, the pair of entries that differ only in that parent, (e0, e1),
// becomes ((1 - lo) e0 + lo e1, (1 - hi) e0 + hi e1). Applied along every parent in turn, like
// the butterflies of a fast transform, it gives all 2^n corner values in n 2^n operations,
// against 2^n passes over the table for the corner walk (bounds/pi_bounds.hpp). The diagnostic
// sums for parent s are the same map along every other parent, applied to the two halves of the
// table split by s; the parents are split in halves recursively so that the parents share most
// of that work (n log n 2^n in place of n^2 2^n). The maps run on units of at most 2^15 entries
// that stay in cache (tiles of the table, and super-groups that hold a segment of every tile), so
// that a call at n = 24 passes over its whole tables about a dozen times.
//
// Both routines are drop-in alternatives to pi_bounds and lambda_bounds: the same arguments and
// outputs (bounds, counts, lists in walk order with the same restart and append rule and the
// same tags), with `work` in place of `scratch`. Values within EPS of 0 or 1 act as exactly 0 or
// 1, parents narrower than EPS stay at their lower end, and sparse tables are expanded to their
// dense meaning. The messages are formed as bounds/message.hpp says, from sums that are formed
// without cancellation where an end of q needs it (the complemented tables are then mapped too),
// so that both engines decide alike where a message is defined. The bounds agree with the walk's
// to the accuracy that the README states; a corner whose value lies within that of a tie
// boundary (EPS from the bound) may be listed by one engine only. Entries of a list past its
// count hold what the walk leaves there (earlier lists' entries) only up to 12 kept parents,
// where one unit holds every corner; beyond, they are 0 in the TF_ROWS layout and untouched in
// the packed one.
//
// Nothing here allocates memory for data: `work` is the caller's, sized by the functions below.
// `threads` is an upper bound: a call borrows helpers from a process-wide pool of parked threads
// (started on first need, kept for later calls) only as far as they pay for themselves at its
// size, and fewer when no more can be had; the results are bit for bit the same for every count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/cpd.hpp"

namespace ipb {

// list_cap value that asks for the walk's list layout (full rows, cleared first).
inline constexpr std::uint32_t TF_ROWS = 0xffffffffu;

struct tf_options {
  int threads;             // helpers plus the caller, 1 to 64 (outside: clipped); default 1
  std::uint32_t list_cap;  // TF_ROWS, or the entries kept per list (0: no lists); see below
  int shared;              // lambda: nonzero splits the parents recursively, zero maps per parent
  int compact;             // lambda, packed lists: nonzero packs the selected parents' alone
};

inline constexpr tf_options TF_DEFAULTS = {1, TF_ROWS, 1, 0};

// List layouts. With list_cap == TF_ROWS the lists are those of the walk: pi_transform clears
// all 2N words of vlist and writes row 0 at 0 and row 1 at N; lambda_transform clears row s
// (N words at s*N) of each computed parent, the minimisers at s*N and the maximisers at
// s*N + N/2. With list_cap == c < TF_ROWS the lists are packed: pi_transform writes the
// minimisers at vlist[0..c) and the maximisers at vlist[c..2c); lambda_transform those of
// parent s at vlists[2cs..2cs+c) and [2cs+c..2cs+2c), or with `compact` those of the j-th
// selected parent (counting the parents with active[s] nonzero in increasing s) at
// vlists[2cj..2cj+2c), so that the lists take room for the selected parents alone. Only the
// first min(count, c) entries of a list are written, nothing else is touched, and the counts
// still count every listed corner. With c = 0 the list arrays are never touched and may be null.

// Work sizes. Each bounds what a call writes in `work` for every input that the size covers:
// "any node with n parents" means every table storage and count, every parent interval (however
// many parents are walked or kept) and every set of selected parents, with the same ntab; every
// list layout is covered. A call may use fewer helpers than its options allow (none free, the
// system's load), never more, so work sized for a thread count serves that count and every
// smaller one. docs/node-sizes.md lists every routine's arrays.

// Doubles of `work` for pi_transform, enough for any node with n parents and any options (every
// thread count): one table of 2^n per table used, the tile buffers of every member a call may
// use (2^12 doubles per table) and the gathering of the extremes (0 for n = 0).
[[nodiscard]] std::size_t pi_transform_work(int n, int ntab);

// Doubles of `work` for lambda_transform with this q and these options (null: the defaults; a
// call with more threads than the work was sized for would overrun it), enough for any node with
// n parents: two tables of 2^n per plane, the unit buffers of every member the call may use (at
// most 2^15 doubles per plane and level, a few levels each) and the gathering of the extremes
// (about 1 KB per parent and member); a call that keeps at most 12 parents works in one unit,
// whose levels of 2^k per plane (k kept parents) are taken into account too. A plane is a table,
// or in addition its complement when q has one end within EXACT_BAND of 0 and the other within
// EXACT_BAND of 1 (bounds/message.hpp).
[[nodiscard]] std::size_t lambda_transform_work(int n, int ntab, const double* q,
                                                const tf_options* opt);
// The same for any q: room for both planes of every table.
[[nodiscard]] std::size_t lambda_transform_work(int n, int ntab, const tf_options* opt);

// The same for this node (tables, parent intervals, q, active and options as the call gets
// them), never above the two above: one table of 2^n per plane fewer when every plane is a dense
// table (no complement, no entry below TINY_ENTRY) and every parent is either walked or selected
// (the call then maps from the caller's tables directly), and far less when one unit holds the
// kept parents. 0 when no parent is selected.
[[nodiscard]] std::size_t lambda_transform_work_for(int n, int ntab, const table_rec* cpt,
                                                    const double* ppa, const double* q,
                                                    const unsigned* active, const tf_options* opt);

// pi_bounds with the transform. Arguments as pi_bounds (bounds/pi_bounds.hpp), except:
// work     pi_transform_work(n, ntab) doubles, overwritten;
// vlist    laid out by opt->list_cap (above);
// opt      null for TF_DEFAULTS.
// With n = 0 the result is that of pi_bounds and neither vlist nor work is touched.
void pi_transform(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                  int* nties, std::uint32_t* vlist, double* work, const tf_options* opt = nullptr);

// lambda_bounds with the transform. Arguments as lambda_bounds (bounds/lambda_bounds.hpp),
// except:
// work     lambda_transform_work(n, ntab, q, opt) doubles, or lambda_transform_work_for of the
//          call's own arguments; overwritten;
// vlists   laid out by opt->list_cap (above);
// opt      null for TF_DEFAULTS.
// A parent without any defined message gets NaN bounds and counts 0, as in the walk. With n = 0
// nothing is written; active[s] = 0 leaves parent s's bounds, counts and lists untouched.
void lambda_transform(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                      const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                      const unsigned* active, const tf_options* opt = nullptr);

// The automatic choice: the walk when its cost (corners times stored entries) is below the
// transform's (n 2^n per table, times log n for the diagnostic bounds), the transform otherwise.
enum class tf_engine { walk, transform };

// The walk's cost counts the working copies it makes for this q (lambda_scratch).
[[nodiscard]] tf_engine pi_choice(int n, int ntab, const table_rec* cpt, const double* ppa);
[[nodiscard]] tf_engine lambda_choice(int n, int ntab, const table_rec* cpt, const double* ppa,
                                      const double* q, const unsigned* active,
                                      const tf_options* opt);

// Doubles of `work` for the automatic entry points: the chosen engine's need for this node
// (pi_walk_work or pi_transform_work; lambda_scratch or lambda_transform_work_for).
[[nodiscard]] std::size_t pi_auto_work(int n, int ntab, const table_rec* cpt, const double* ppa);
[[nodiscard]] std::size_t lambda_auto_work(int n, int ntab, const table_rec* cpt, const double* ppa,
                                           const double* q, const unsigned* active,
                                           const tf_options* opt);

// The walk (pi_bounds, lambda_bounds) with the list layouts of tf_options; threads and shared
// are not used. work holds the walk's scratch: pi_walk_work (the tables' counts) and
// lambda_scratch doubles (bounds/lambda_bounds.hpp).
[[nodiscard]] std::size_t pi_walk_work(int ntab, const table_rec* cpt);
void pi_bounds_walk(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                    int* nties, std::uint32_t* vlist, double* work,
                    const tf_options* opt = nullptr);
void lambda_bounds_walk(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                        const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                        const unsigned* active, const tf_options* opt = nullptr);

// pi_transform or the walk, whichever pi_choice names; same arguments and outputs as
// pi_transform (the walk's results go out in the layout that opt->list_cap asks for). work must
// hold pi_auto_work doubles.
void pi_bounds_auto(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                    int* nties, std::uint32_t* vlist, double* work,
                    const tf_options* opt = nullptr);

// lambda_transform or the walk, whichever lambda_choice names; as lambda_transform otherwise.
// work must hold lambda_auto_work doubles.
void lambda_bounds_auto(int n, int ntab, const table_rec* cpt, const double* ppa, double* bounds,
                        const double* q, unsigned* nties, std::uint32_t* vlists, double* work,
                        const unsigned* active, const tf_options* opt = nullptr);

}  // namespace ipb
