/// \file
/// Inference on a network: the least and the greatest posterior probability of state 1 of every
/// variable given evidence, over every distribution of the strong extension (every
/// P(X = 1 | configuration) anywhere in its interval, independently).
///
/// One call (network, evidence, options) serves every engine; the engine is chosen by name.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infer/request.hpp"
#include "net/network.hpp"

namespace ipb::infer {

/// A network prepared for many queries: the propagation schedule, made once, and the storage of
/// every message and of the node engines, reused by every run. The network must outlive the plan
/// and stay unchanged. One run at a time (a run may use several threads, options.threads).
class plan {
 public:
  plan();
  ~plan();
  plan(plan&&) noexcept;
  plan& operator=(plan&&) noexcept;

  /// Prepares `net`. Errors: out_of_memory.
  [[nodiscard]] static net::result<plan> make(const net::network& net);
  /// As infer(net, ev, opt) on the plan's network.
  [[nodiscard]] net::result<posterior> run(const evidence& ev, const options& opt = {});
  /// The same into `out`, reusing its storage. Returns the error (code none on success); on error
  /// `out` holds nothing meaningful.
  net::error run(const evidence& ev, const options& opt, posterior& out);
  /// Bytes the plan holds (schedules, messages, working memory).
  [[nodiscard]] std::uint64_t bytes() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

/// The posterior bounds of every variable (or of options.query). Method exact on a network with
/// loops runs the search of infer/search.hpp (exact within options.budget, else brackets; a
/// variable whose relevant part is too wide to eliminate gets the bracket [0, 1]).
/// Errors: impossible_evidence (every distribution gives the evidence probability 0; the message
/// names an observation involved), bad_argument (options or evidence out of range),
/// unknown_variable (an index out of range), out_of_memory.
[[nodiscard]] net::result<posterior> infer(const net::network& net, const evidence& ev,
                                           const options& opt = {});

/// The same for a request (its network must be set; bad_argument otherwise).
[[nodiscard]] net::result<posterior> infer(const request& rq);

}  // namespace ipb::infer
