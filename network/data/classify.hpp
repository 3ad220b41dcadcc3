/// \file
/// Credal classification: per record the classes that no other class dominates (c is dominated
/// when the upper bound of P(C = c | e) lies below the lower bound of P(C = c' | e) for some c'),
/// beside the class the precise network at the centre of the intervals predicts, and the
/// standard figures of credal classification over records whose class is known.
///
/// The class column is never evidence. On a naive structure (the class a root, every other
/// variable its child and nothing else) each record's bounds are a closed form over per-feature
/// factors prepared once; any other network runs inference per record on a plan made once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/records.hpp"
#include "infer/infer.hpp"
#include "net/network.hpp"

namespace ipb::data {

/// Per record: the non-dominated classes as a bit set (bit x for state x; 0 when the record's
/// evidence is impossible), and the precise network's class (-1 when impossible there). A tie of
/// the precise network at 1/2 goes to state 0. For a binary class, `lower` and `upper` bound
/// P(C = state 1 | e) (NaN where impossible).
struct class_answers {
  std::vector<std::uint64_t> sets;
  std::vector<std::int8_t> precise;
  std::vector<double> lower, upper;
};

/// A network prepared to classify records by one variable.
class classifier {
 public:
  classifier();
  ~classifier();
  classifier(classifier&&) noexcept;
  classifier& operator=(classifier&&) noexcept;

  /// Prepares `net` (which must outlive the classifier) for the class variable `cls`, with the
  /// inference options for the general path. Errors: bad_argument (cls out of range),
  /// out_of_memory.
  [[nodiscard]] static net::result<classifier> make(const net::network& net, std::uint32_t cls,
                                                    const infer::options& opt = {});
  /// Whether the closed form of a naive structure is used.
  [[nodiscard]] bool naive() const;
  /// Classifies the records `rows` of `t` (all of them when `rows` is empty), answers in that
  /// order into `out` (resized). Errors of the general path other than impossible evidence (the
  /// record's answer is then empty), with the record's line.
  net::error run(const table& t, std::span<const std::uint64_t> rows, int threads,
                 class_answers& out) const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

/// The running sums behind the figures, so that parts (folds) can be added up.
struct tally {
  std::uint64_t records = 0;     ///< every record classified
  std::uint64_t possible = 0;    ///< evidence possible
  std::uint64_t single = 0;      ///< possible, one class
  std::uint64_t scored = 0;      ///< possible, with a known class
  std::uint64_t scored_single = 0, single_right = 0;
  std::uint64_t scored_set = 0, set_right = 0;
  double discounted = 0, u65 = 0, u80 = 0;
  std::uint64_t precise_scored = 0, precise_right = 0;
  /// The precise network's hits on the scored records the credal answer decided (one class)
  /// and on those it left undecided.
  std::uint64_t decided = 0, decided_right = 0, undecided = 0, undecided_right = 0;

  void add(const tally& o);
};

/// Adds the answers for the records `rows` of `t` (all when empty) to `into`; the truth is
/// column `cls` of `t` (missing: not scored).
void score(const table& t, std::uint32_t cls, std::span<const std::uint64_t> rows,
           const class_answers& a, tally& into);

/// The figures (nullopt where there is no denominator).
struct figures {
  std::uint64_t records = 0;
  std::optional<double> determinacy;          ///< single-class answers / possible records
  std::optional<double> single_accuracy;      ///< right / single-class answers with a truth
  std::optional<double> set_accuracy;         ///< holding the truth / set answers with a truth
  std::optional<double> discounted_accuracy;  ///< mean of x = [truth in set] / |set|
  std::optional<double> u65, u80;             ///< means of 1.6x - 0.6x^2 and 2.2x - 1.2x^2
  std::optional<double> precise_accuracy;     ///< the centre network's accuracy
  std::optional<double> precise_accuracy_decided, precise_accuracy_undecided;
};
[[nodiscard]] figures figures_of(const tally& t);

/// Cross-validation: `folds` folds made from `seed` (record i goes to fold perm[i] mod folds
/// for a permutation drawn from the seed), and for each s the structure learnt on the other
/// folds, classifying each fold; the figures pool every fold. `fold_of` (when given) receives
/// each record's fold; `answers` (when given) one class_answers per s over all records.
/// Errors: bad_argument (folds below 2 or above the records, cls out of range, a bad s), and
/// those of classification.
struct evaluate_options {
  int folds = 10;
  std::vector<double> s{1.0, 2.0, 4.0};
  std::uint64_t seed = 1;
  int threads = 1;
};
[[nodiscard]] net::result<std::vector<figures>> evaluate(
    const net::network& structure, const table& t, std::uint32_t cls, const evaluate_options& opt,
    std::vector<std::uint32_t>* fold_of = nullptr, std::vector<class_answers>* answers = nullptr);

}  // namespace ipb::data
