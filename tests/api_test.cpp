// The checked API: one table of bad descriptions with the error each must give, the order check
// against the dense meaning of both tables, and the results on valid input against the core's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "ipbounds/ipbounds.hpp"
#include "tests/oracle.hpp"

namespace ipb {
namespace {

using checked::error_code;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// A node description that owns its arrays: the worked example's two dense tables, q and active.
struct model {
  int n = 2;
  // Two values per parent, the lower end at 2i and the upper at 2i + 1: parent 0 lies in [0.9,
  // 1.0] and parent 1 in [0.2, 0.82].
  std::vector<double> ppa = {0.9, 1.0, 0.2, 0.82};
  std::int32_t lower_kind = CPD_DENSE, upper_kind = CPD_DENSE;
  std::vector<std::uint32_t> lower_idx, upper_idx;
  // Entry x belongs to configuration x, in which parent 0 is the high bit: with n = 2,
  // configuration 2 means that only parent 0 is set. WorkedExample depends on this order, because
  // the upper table differs between configurations 1 and 2.
  std::vector<double> lower = {0.8, 0.5, 0.5, 0.1}, upper = {0.9, 0.7, 0.5, 0.4};
  bool two_tables = true;
  std::vector<double> q = {0.3, 0.9};
  std::vector<unsigned> active = {1, 1};
  checked::options opt;

  // Copies the fields as they stand and derives no size from n, so a model with n = -1 or with
  // arrays of the wrong length can still be described. q, active and opt are not part of a node;
  // the tests pass them separately.
  checked::node view() const {
    checked::node nd;
    nd.n = n;
    nd.ppa = ppa;
    nd.lower = {lower_kind, lower_idx, lower};
    nd.upper = {upper_kind, upper_idx, upper};
    nd.two_tables = two_tables;
    return nd;
  }
};

// n = 30 with two empty sparse tables: tiny to describe, far too large to compute.
void huge(model& m) {
  m.n = 30;
  // The array lengths must suit the new n (2n = 60 ends here, 30 flags in active), or a size error
  // would be reported before the memory limit is looked at.
  m.ppa.assign(60, 0.5);
  // An unlisted entry means 0 in the lower table and 1 in the upper one, so the empty pair is in
  // order at every configuration.
  m.lower_kind = CPD_SPARSE0;
  m.upper_kind = CPD_SPARSE1;
  m.lower.clear();
  m.upper.clear();
  m.active.assign(30, 1);
  m.opt.memory_limit = std::uint64_t{1} << 30;
}

// One row of the table. The edit is applied to a fresh default model, which is valid, so a row
// only has to spell out its own fault. A null diagnostic_message means that both entry points give
// the same text.
struct bad_case {
  const char* name;
  // A plain function pointer takes lambdas without captures as well as a named function such as
  // huge.
  void (*edit)(model&);
  bool diagnostic_only;  // a fault in q or active, which only lambda_bounds takes
  error_code code;
  const char* message;
  const char* diagnostic_message;  // when lambda_bounds says it differently (memory needed)
};

// Some rows hold a second fault on purpose and so fix the order of the checks: array sizes come
// before the memory limit, the limit before the values, and the values before the order of the two
// tables.
const bad_case bad_cases[] = {
    {"n below 0", [](model& m) { m.n = -1; }, false, error_code::parent_count,
     "n = -1 is outside 0 to 30", nullptr},
    {"n above 30", [](model& m) { m.n = 31; }, false, error_code::parent_count,
     "n = 31 is outside 0 to 30", nullptr},
    {"n far below", [](model& m) { m.n = std::numeric_limits<int>::min(); }, false,
     error_code::parent_count, "n = -2147483648 is outside 0 to 30", nullptr},
    {"unknown engine", [](model& m) { m.opt.eng = static_cast<checked::engine>(7); }, false,
     error_code::unknown_engine,
     "options.eng = 7 is not an engine of this build (0 walk, 1 transform, 2 automatic)", nullptr},
    {"ppa too short", [](model& m) { m.ppa.pop_back(); }, false, error_code::array_size,
     "ppa holds 3 values; n = 2 (2n values) needs 4", nullptr},
    {"ppa too long", [](model& m) { m.ppa.push_back(0.5); }, false, error_code::array_size,
     "ppa holds 5 values; n = 2 (2n values) needs 4", nullptr},
    {"q too short", [](model& m) { m.q = {0.5}; }, true, error_code::array_size,
     "q holds 1 value; the child's interval needs 2", nullptr},
    {"active too long", [](model& m) { m.active.push_back(1); }, true, error_code::array_size,
     "active holds 3 values; n = 2 needs 2", nullptr},
    {"active empty", [](model& m) { m.active.clear(); }, true, error_code::array_size,
     "active holds 0 values; n = 2 needs 2", nullptr},
    {"ppa above 1", [](model& m) { m.ppa[3] = 1.5; }, false, error_code::probability,
     "ppa[3] (upper end of parent 1) = 1.5 is outside [0, 1]", nullptr},
    {"ppa below 0", [](model& m) { m.ppa[2] = -0.25; }, false, error_code::probability,
     "ppa[2] (lower end of parent 1) = -0.25 is outside [0, 1]", nullptr},
    {"ppa NaN", [](model& m) { m.ppa[0] = nan; }, false, error_code::probability,
     "ppa[0] (lower end of parent 0) is not a number", nullptr},
    {"parent interval inverted",
     [](model& m) {
       // Both ends stay inside [0, 1], so the range check passes and only the order of the ends
       // can be rejected.
       m.ppa = {0.9, 1.0, 0.82, 0.2};
     },
     false, error_code::interval_order, "parent 1: lower end 0.82 is above its upper end 0.2",
     nullptr},
    {"threads zero", [](model& m) { m.opt.threads = 0; }, false, error_code::thread_count,
     "options.threads = 0 is outside 1 to 64", nullptr},
    {"threads above 64", [](model& m) { m.opt.threads = 65; }, false, error_code::thread_count,
     "options.threads = 65 is outside 1 to 64", nullptr},
    {"q above 1", [](model& m) { m.q[1] = 1.25; }, true, error_code::probability,
     "q[1] = 1.25 is outside [0, 1]", nullptr},
    {"q NaN", [](model& m) { m.q[0] = nan; }, true, error_code::probability, "q[0] is not a number",
     nullptr},
    {"unknown lower kind", [](model& m) { m.lower_kind = 7; }, false, error_code::unknown_kind,
     "lower.kind = 7 is not a kind code (0 sparse0, 1 sparse1, 2 dense)", nullptr},
    {"unknown upper kind", [](model& m) { m.upper_kind = -1; }, false, error_code::unknown_kind,
     "upper.kind = -1 is not a kind code (0 sparse0, 1 sparse1, 2 dense)", nullptr},
    {"dense count short", [](model& m) { m.lower.pop_back(); }, false, error_code::table_size,
     "lower.data holds 3 entries; a dense table for n = 2 needs 2^n = 4", nullptr},
    {"dense count long", [](model& m) { m.upper.push_back(1.0); }, false, error_code::table_size,
     "upper.data holds 5 entries; a dense table for n = 2 needs 2^n = 4", nullptr},
    {"sparse idx shorter than data",
     [](model& m) {
       m.lower_kind = CPD_SPARSE0;
       m.lower_idx = {0, 1, 2};
     },
     false, error_code::table_size,
     "lower.idx holds 3 entries and lower.data 4; a sparse table needs one index per entry",
     nullptr},
    {"sparse over 2^n entries",
     [](model& m) {
       // The counts of idx and data agree, so the limit of 2^n entries is what fails. Index 0 is
       // also listed twice, but the size is reported first.
       m.upper_kind = CPD_SPARSE1;
       m.upper = {0.9, 0.7, 0.5, 0.4, 1.0};
       m.upper_idx = {0, 1, 2, 3, 0};
     },
     false, error_code::table_size, "upper lists 5 entries; n = 2 has only 2^n = 4 configurations",
     nullptr},
    {"sparse index at 2^n",
     [](model& m) {
       // With n = 2 the configurations are 0 to 3, so 4 is the smallest index that must fail. The
       // message names the position in idx, here 1.
       m.lower_kind = CPD_SPARSE0;
       m.lower = {0.8, 0.1};
       m.lower_idx = {0, 4};
     },
     false, error_code::index_range, "lower.idx[1] = 4 is not below 2^n = 4", nullptr},
    {"sparse index far above",
     [](model& m) {
       // The largest 32-bit index must be compared and printed as unsigned: 4294967295, not -1.
       m.upper_kind = CPD_SPARSE1;
       m.upper = {0.9};
       m.upper_idx = {0xffffffffu};
     },
     false, error_code::index_range, "upper.idx[0] = 4294967295 is not below 2^n = 4", nullptr},
    {"entry above 1", [](model& m) { m.upper[1] = inf; }, false, error_code::probability,
     "upper.data[1] = inf is outside [0, 1]", nullptr},
    {"entry NaN", [](model& m) { m.lower[2] = nan; }, false, error_code::probability,
     "lower.data[2] is not a number", nullptr},
    {"sparse entry below 0",
     [](model& m) {
       // Even the smallest excess below 0 is refused, with no tolerance. Configuration 0 is
       // unlisted and so means 1, above the upper table's 0.9, yet the value fault is the one
       // reported.
       m.lower_kind = CPD_SPARSE1;
       m.lower = {0.8, -1e-300};
       m.lower_idx = {3, 1};
     },
     false, error_code::probability, "lower.data[1] = -1e-300 is outside [0, 1]", nullptr},
    {"too large for the limit", [](model& m) { m.opt.memory_limit = 100; }, false,
     error_code::too_large,
     "the model needs 128 bytes of working memory, more than the limit of 100 bytes",
     "the model needs 176 bytes of working memory, more than the limit of 100 bytes"},
    {"n = 30 too large, before any value",
     [](model& m) {
       // The NaNs must go unnoticed: the limit is tested before any value is read. Without lists
       // or scratch the diagnostic needs 30 parents * 8 * 2^30 bytes plus 30 * 24 bytes of bounds
       // and counts, which is 257698038480.
       huge(m);
       m.ppa[7] = nan;
       m.q[0] = nan;
     },
     false, error_code::too_large,
     "the model needs 17179869184 bytes (16.0 GiB) of working memory, more than the limit of "
     "1073741824 bytes (1.0 GiB)",
     "the model needs 257698038480 bytes (240.0 GiB) of working memory, more than the limit of "
     "1073741824 bytes (1.0 GiB)"},
    {"a value fault found once the memory fits",
     [](model& m) {
       // With the limit out of the way the NaN must be found before the working memory is taken,
       // or this row would ask for 16 GiB or more. Position 7 = 2 * 3 + 1 is the upper end of
       // parent 3.
       huge(m);
       m.ppa[7] = nan;
       m.opt.memory_limit = UINT64_MAX;
     },
     false, error_code::probability, "ppa[7] (upper end of parent 3) is not a number", nullptr},
    {"n = 30 too large", huge, false, error_code::too_large,
     "the model needs 17179869184 bytes (16.0 GiB) of working memory, more than the limit of "
     "1073741824 bytes (1.0 GiB)",
     "the model needs 257698038480 bytes (240.0 GiB) of working memory, more than the limit of "
     "1073741824 bytes (1.0 GiB)"},
    {"sparse index listed twice",
     [](model& m) {
       // Both entries for configuration 2 hold 0.5, so a repeat is an error even when the values
       // agree. The message gives the two positions in idx and then the configuration.
       m.lower_kind = CPD_SPARSE0;
       m.lower = {0.5, 0.8, 0.5};
       m.lower_idx = {2, 0, 2};
     },
     false, error_code::index_repeated, "lower.idx[0] and lower.idx[2] both list configuration 2",
     nullptr},
    {"lower above upper, dense", [](model& m) { m.lower[3] = 0.6; }, false, error_code::table_order,
     "at configuration 3 the lower table (0.6) is above the upper one (0.4)", nullptr},
    {"lower above upper, unlisted in both",
     [](model& m) {
       // Configuration 0 is in order (0.8 against 0.9) and so is 1 (unlisted 1 against 1.0).
       // Configuration 2 is listed in neither table, so 1 meets 0 there, and it is named rather
       // than 3, which fails in the same way.
       m.lower_kind = CPD_SPARSE1;  // unlisted: 1
       m.lower = {0.8};
       m.lower_idx = {0};
       m.upper_kind = CPD_SPARSE0;  // unlisted: 0
       m.upper = {1.0, 0.9};
       m.upper_idx = {1, 0};
     },
     false, error_code::table_order,
     "at configuration 2 the lower table (1) is above the upper one (0)", nullptr},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// bad_case. Without it a failing row would be shown as raw bytes.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

class Rejects : public ::testing::TestWithParam<bad_case> {};

// Runs each row through both entry points and compares the code and the whole message, so any
// change of wording in the library has to be made in the table too.
TEST_P(Rejects, WithItsMessage) {
  const bad_case& c = GetParam();
  model m;
  c.edit(m);
  // pi_bounds takes neither q nor active, so it has no fault to find in the rows that spoil only
  // those.
  if (!c.diagnostic_only) {
    const auto r = checked::pi_bounds(m.view(), m.opt);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.err.code, c.code) << checked::code_name(r.err.code);
    EXPECT_EQ(r.err.message, c.message);
    // A failed result must not look like an answer: both ends are NaN and both corner lists are
    // empty.
    EXPECT_TRUE(std::isnan(r.value.min) && std::isnan(r.value.max));
    EXPECT_TRUE(r.value.min_corners.empty() && r.value.max_corners.empty());
  }
  const auto d = checked::lambda_bounds(m.view(), m.q, m.active, m.opt);
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(d.err.code, c.code) << checked::code_name(d.err.code);
  EXPECT_EQ(d.err.message, c.diagnostic_message ? c.diagnostic_message : c.message);
  // On failure the diagnostic gives no entries at all, not one NaN entry per parent.
  EXPECT_TRUE(d.value.empty());
}

// Test names may hold only letters, digits and underscores, so "n below 0" becomes n_below_0. The
// row names must still differ after this replacement, because GoogleTest refuses duplicates.
INSTANTIATE_TEST_SUITE_P(CheckedApi, Rejects, ::testing::ValuesIn(bad_cases),
                         [](const auto& param_info) {
                           std::string s = param_info.param.name;
                           for (char& ch : s) {
                             // std::isalnum is undefined for negative values other than EOF, and
                             // plain char may be signed, hence the cast.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return s;
                         });

// The memory counted is what the chosen engine takes and the lists of the parents computed: the
// worked example's dense tables take 8 doubles of walk scratch (64 bytes) or 16 of transform
// workspace (two tables, two levels), plus a pair of lists of 2^n words per parent computed and
// 12 bytes of bounds and counts per parent.
TEST(CheckedApi, ChargesTheChosenEngineAndTheParentsComputed) {
  // Traced for two active parents on the walk: 64 bytes of scratch, 2 * 32 bytes of lists, and 2 *
  // 24 bytes of bounds and counts (a double and a 4-byte count for each end) make 176. Each
  // inactive parent saves its 32 bytes of lists but keeps its 24. The transform has 128 bytes in
  // place of the 64, which gives 240.
  struct charge {
    checked::engine eng;
    std::vector<unsigned> active;
    const char* bytes;
  } charges[] = {
      {checked::engine::walk, {1, 1}, "176 bytes"},
      {checked::engine::walk, {1, 0}, "144 bytes"},
      {checked::engine::walk, {0, 0}, "112 bytes"},
      {checked::engine::transform, {1, 1}, "240 bytes"},
      {checked::engine::automatic, {1, 1}, "176 bytes"},  // the walk is cheaper here
  };
  for (const charge& c : charges) {
    model m;
    m.opt.eng = c.eng;
    // The limit lies below every total in the table, so each call fails and its message reveals
    // the amount charged.
    m.opt.memory_limit = 100;
    m.active = c.active;
    const auto d = checked::lambda_bounds(m.view(), m.q, m.active, m.opt);
    EXPECT_EQ(d.err.code, error_code::too_large);
    EXPECT_EQ(d.err.message, std::string("the model needs ") + c.bytes +
                                 " of working memory, more than the limit of 100 bytes");
  }
}

TEST(CheckedApi, SingleTableModeNeitherReadsNorChecksTheUpperTable) {
  model m;
  m.two_tables = false;
  // Kind 99 and an empty array would each be an error if the upper table were looked at.
  m.upper_kind = 99;
  m.upper.clear();
  EXPECT_TRUE(checked::pi_bounds(m.view()).ok());
  EXPECT_TRUE(checked::lambda_bounds(m.view(), m.q, m.active).ok());
  EXPECT_EQ(checked::check(m.view()).code, error_code::none);
}

TEST(CheckedApi, WorkedExample) {
  const model m;
  const auto r = checked::pi_bounds(m.view());
  ASSERT_TRUE(r.ok()) << r.err.message;
  // The minimum comes from the lower table with both parents at their upper ends, 1.0 and 0.82:
  // 0.18 * 0.5 + 0.82 * 0.1 = 0.172. The maximum comes from the upper table at the lower ends, 0.9
  // and 0.2: 0.08 * 0.9 + 0.02 * 0.7 + 0.72 * 0.5 + 0.18 * 0.4 = 0.518.
  EXPECT_NEAR(r.value.min, 0.172, 1e-12);
  EXPECT_NEAR(r.value.max, 0.518, 1e-12);
  // In a corner number a set bit stands for a parent at its upper end, so 3 is both upper ends and
  // 0 both lower ends.
  EXPECT_EQ(r.value.min_corners, std::vector<std::uint32_t>{3});
  EXPECT_EQ(r.value.max_corners, std::vector<std::uint32_t>{0});
}

TEST(CheckedApi, VersionIsTheProjects) {
  // The three numbers, the string and library_version() must be changed together, or this test
  // fails.
  const std::string composed = std::to_string(version_major) + "." + std::to_string(version_minor) +
                               "." + std::to_string(version_patch);
  EXPECT_EQ(composed, version_string);
  EXPECT_STREQ(library_version(), version_string);
}

// ---- Random models --------------------------------------------------------------------------

const std::int32_t kinds[] = {CPD_DENSE, CPD_SPARSE0, CPD_SPARSE1};

// Stores a dense table in `kind`: every configuration whose value differs from the kind's
// unlisted value is listed, and about a third of the others too, in a shuffled order.
oracle::stored store_randomly(const std::vector<double>& table, std::int32_t kind, oracle::lcg& g) {
  std::vector<std::uint32_t> listed;
  const double unlisted = (kind == CPD_SPARSE1) ? 1.0 : 0.0;
  for (std::uint32_t x = 0; x < table.size(); ++x) {
    // The random draw happens only for values equal to the unlisted one. Such entries are
    // redundant, and listing some of them checks that an explicit 0 or 1 means the same as a
    // missing entry.
    if (table[x] != unlisted || g.below(3) == 0) listed.push_back(x);
  }
  // A Fisher-Yates shuffle from the back: place e - 1 is swapped with one of the places 0 to e -
  // 1. Testing e > 1 also covers an empty list, where e - 1 would wrap around.
  for (std::size_t e = listed.size(); e > 1; --e) {
    std::swap(listed[e - 1], listed[g.below(static_cast<std::uint32_t>(e))]);
  }
  return oracle::store(table, kind, listed);
}

checked::table view_of(const oracle::stored& s, std::int32_t kind) { return {kind, s.idx, s.data}; }

// Pairs of tables, lower below upper; ends, 0 and 1 are frequent so that sparse storage pays.
void random_pair(int n, oracle::lcg& g, std::vector<double>& lo, std::vector<double>& up) {
  const std::size_t N = std::size_t{1} << n;
  lo.resize(N);
  up.resize(N);
  for (std::size_t x = 0; x < N; ++x) {
    const double a = g.below(3) == 0 ? 0.0 : g.value_with_ends();
    const double b = g.below(3) == 0 ? 1.0 : g.value_with_ends();
    // Taking the smaller and the larger draw puts the pair in order. A forced 0 in a always ends
    // up in lo and a forced 1 in b always in up, the values that SPARSE0 and SPARSE1 leave
    // unlisted.
    lo[x] = std::min(a, b);
    up[x] = std::max(a, b);
  }
}

std::vector<double> random_ppa(int n, oracle::lcg& g) {
  std::vector<double> ppa(2 * static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double a = g.value_with_ends();
    // Some parents degenerate.
    const double b = g.below(5) == 0 ? a : g.value_with_ends();
    ppa[2 * static_cast<std::size_t>(i)] = std::min(a, b);
    ppa[2 * static_cast<std::size_t>(i) + 1] = std::max(a, b);
  }
  return ppa;
}

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// so 1.0 becomes "1" as in the expected messages. It adds no terminating zero, hence the string is
// built from the two pointers; 40 characters are enough for any double.
std::string shortest(double x) {
  char buf[40];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

// Exact equality, except that two NaNs count as equal, which == would deny.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(CheckedApi, GivesExactlyTheCoresResults) {
  // The fixed seed repeats the same models on each run. Adding, removing or reordering a draw
  // changes every model after it.
  oracle::lcg g{2024};
  for (int n = 0; n <= 7; ++n) {
    for (std::int32_t lk : kinds) {
      for (std::int32_t uk : kinds) {
        for (int ntab : {1, 2}) {
          SCOPED_TRACE("n " + std::to_string(n) + " kinds " + std::to_string(lk) + "/" +
                       std::to_string(uk) + " ntab " + std::to_string(ntab));
          const std::size_t N = std::size_t{1} << n;
          std::vector<double> lo, up;
          random_pair(n, g, lo, up);
          oracle::stored ls = store_randomly(lo, lk, g), us = store_randomly(up, uk, g);
          const std::vector<double> ppa = random_ppa(n, g);
          checked::node nd;
          nd.n = n;
          nd.ppa = ppa;
          nd.lower = view_of(ls, lk);
          nd.upper = view_of(us, uk);
          nd.two_tables = (ntab == 2);

          // The core, called directly with caller-sized arrays.
          table_pair cpt = {oracle::record(ls, lk), oracle::record(us, uk)};
          // The extra element keeps the array from being empty when both sparse tables list
          // nothing.
          std::vector<double> scratch(ls.data.size() + us.data.size() + 1);
          double bounds[2];
          int nties[2];
          // Room for two lists of up to N corners: the minimum's start at 0 and the maximum's at
          // N, each with its length in nties. For n = 2 they start at 0 and 4.
          std::vector<std::uint32_t> vlist(2 * N);
          ipb::pi_bounds(n, ntab, cpt, ppa.data(), bounds, nties, vlist.data(), scratch.data());

          const auto r = checked::pi_bounds(nd);
          ASSERT_TRUE(r.ok()) << r.err.message;
          EXPECT_TRUE(same(r.value.min, bounds[0]));
          EXPECT_TRUE(same(r.value.max, bounds[1]));
          EXPECT_EQ(r.value.min_corners,
                    std::vector<std::uint32_t>(vlist.begin(), vlist.begin() + nties[0]));
          EXPECT_EQ(r.value.max_corners,
                    std::vector<std::uint32_t>(
                        vlist.begin() + static_cast<std::ptrdiff_t>(N),
                        vlist.begin() + static_cast<std::ptrdiff_t>(N) + nties[1]));

          // The two values are drawn independently, so q[0] may be above q[1] and the call must
          // still succeed. Braces evaluate from left to right, which keeps the sequence of draws
          // fixed.
          const double q[2] = {g.value_with_ends(), g.below(4) == 0 ? 0.5 : g.value_with_ends()};
          std::vector<unsigned> active(static_cast<std::size_t>(n));
          for (unsigned& a : active) a = g.below(4) != 0 ? 1u : 0u;
          std::vector<double> lb(2 * active.size());
          std::vector<unsigned> lt(2 * active.size());
          // One row of N corners per parent, and one more element so that n = 0 does not give an
          // empty array.
          std::vector<std::uint32_t> lv(active.size() * N + 1);
          // The scratch size depends on q as well as on the tables, so it has to be asked for with
          // the same q that is passed to the call.
          std::vector<double> lscratch(lambda_scratch(n, ntab, cpt, q) + 1);
          ASSERT_TRUE(ipb::lambda_bounds(n, ntab, cpt, ppa.data(), lb.data(), q, lt.data(),
                                         lv.data(), lscratch.data(), lscratch.size(),
                                         active.data()));

          const auto d = checked::lambda_bounds(nd, q, active);
          ASSERT_TRUE(d.ok()) << d.err.message;
          ASSERT_EQ(d.value.size(), active.size());
          for (std::size_t s = 0; s < active.size(); ++s) {
            const checked::extremes& x = d.value[s];
            // For a parent that was not asked for, the checked API promises NaN and empty lists;
            // what the core leaves in its arrays there is not compared.
            if (active[s] == 0) {
              EXPECT_TRUE(std::isnan(x.min) && std::isnan(x.max));
              EXPECT_TRUE(x.min_corners.empty() && x.max_corners.empty());
              continue;
            }
            EXPECT_TRUE(same(x.min, lb[2 * s]));
            EXPECT_TRUE(same(x.max, lb[2 * s + 1]));
            // Each row is split in two: the minimum's corners start at its beginning and the
            // maximum's at N / 2. For n = 3 and parent 2 the row starts at 16 and the second list
            // at 20.
            const auto row = lv.begin() + static_cast<std::ptrdiff_t>(s * N);
            const auto half = static_cast<std::ptrdiff_t>(N / 2);
            EXPECT_EQ(x.min_corners, std::vector<std::uint32_t>(row, row + lt[2 * s]));
            EXPECT_EQ(x.max_corners,
                      std::vector<std::uint32_t>(row + half, row + half + lt[2 * s + 1]));
          }
        }
      }
    }
  }
}

// The order check against the dense meanings of both tables: the first configuration at which
// the lower is above the upper one, whatever the two storages.
TEST(CheckedApi, OrderCheckMatchesTheDenseMeanings) {
  oracle::lcg g{77};
  int rejected = 0;
  const int rounds = 400;
  for (int round = 0; round < rounds; ++round) {
    const int n = static_cast<int>(g.below(7));
    const std::int32_t lk = kinds[g.below(3)], uk = kinds[g.below(3)];
    std::vector<double> lo, up;
    random_pair(n, g, lo, up);
    // Swap a few configurations' ends, or none.
    const std::uint32_t swaps = g.below(3);
    for (std::uint32_t k = 0; k < swaps; ++k) {
      const std::size_t x = g.below(static_cast<std::uint32_t>(lo.size()));
      // A swap need not cause a fault: the two values may be equal, or a second swap may undo the
      // first. The expected verdict is therefore worked out from the tables and not from the
      // number of swaps.
      std::swap(lo[x], up[x]);
    }
    oracle::stored ls = store_randomly(lo, lk, g), us = store_randomly(up, uk, g);
    // Every parent is the valid point interval [0.5, 0.5], so the order of the tables is the only
    // thing that can fail.
    const std::vector<double> ppa(2 * static_cast<std::size_t>(n), 0.5);
    checked::node nd;
    nd.n = n;
    nd.ppa = ppa;
    nd.lower = view_of(ls, lk);
    nd.upper = view_of(us, uk);

    const std::vector<double> dl = oracle::dense_meaning(ls, lk, n);
    const std::vector<double> du = oracle::dense_meaning(us, uk, n);
    std::string expected;
    for (std::size_t x = 0; x < dl.size(); ++x) {
      // Equal values are in order. An expected text that stays empty means that the model must be
      // accepted, with an empty message.
      if (dl[x] > du[x]) {
        expected = "at configuration " + std::to_string(x) + " the lower table (" +
                   shortest(dl[x]) + ") is above the upper one (" + shortest(du[x]) + ")";
        break;
      }
    }
    const checked::error e = checked::check(nd);
    EXPECT_EQ(e.code, expected.empty() ? error_code::none : error_code::table_order);
    EXPECT_EQ(e.message, expected);
    rejected += expected.empty() ? 0 : 1;
  }
  // The models must exercise both verdicts.
  EXPECT_GT(rejected, rounds / 10);
  // With 400 rounds the rejected models must number more than 40 and fewer than 360, so that
  // neither verdict goes nearly untested.
  EXPECT_LT(rejected, rounds - rounds / 10);
}

}  // namespace
}  // namespace ipb

namespace ipb {
namespace {

// Every engine behind the checked API gives the walk's results. Entries in 64ths and parent
// ends in quarters keep every corner value exact, so that ties are exact and the lists must be
// equal entry by entry.
TEST(CheckedApi, EnginesAgree) {
  oracle::lcg g{99};
  for (int trial = 0; trial < 40; ++trial) {
    const int n = static_cast<int>(g.below(7));
    const std::size_t N = std::size_t{1} << n;
    std::vector<double> lo(N), up(N);
    for (std::size_t x = 0; x < N; ++x) {
      // The draw is 0 to 64, so both 0 and 1 can occur. With at most six parents in quarters, each
      // product is a multiple of 1 / (64 * 4^6) = 2^-18, well within the 53 bits of a double.
      const double a = g.below(65) / 64.0, b = g.below(65) / 64.0;
      lo[x] = std::min(a, b);
      up[x] = std::max(a, b);
    }
    std::vector<double> ppa(2 * static_cast<std::size_t>(n));
    for (double& v : ppa) v = g.below(5) / 4.0;
    // Writing the test as i + 1 < size avoids a wrap-around for n = 0, where the array is empty.
    for (std::size_t i = 0; i + 1 < ppa.size(); i += 2) {
      if (ppa[i] > ppa[i + 1]) std::swap(ppa[i], ppa[i + 1]);
    }
    const std::int32_t lk = kinds[g.below(3)], uk = kinds[g.below(3)];
    oracle::stored ls = store_randomly(lo, lk, g), us = store_randomly(up, uk, g);
    checked::node nd;
    nd.n = n;
    nd.ppa = ppa;
    nd.lower = view_of(ls, lk);
    nd.upper = view_of(us, uk);
    // Every third trial, starting with the first, uses the lower table alone, so both modes are
    // compared.
    nd.two_tables = trial % 3 != 0;
    const double q[2] = {g.below(5) / 4.0, g.below(5) / 4.0};
    // All parents are active, so no diagnostic entry escapes the comparison.
    const std::vector<unsigned> active(static_cast<std::size_t>(n), 1u);

    // The reference results are computed once with default options; each engine and thread count
    // below is held against them.
    const auto pw = checked::pi_bounds(nd);
    const auto lw = checked::lambda_bounds(nd, q, active);
    ASSERT_TRUE(pw.ok() && lw.ok());
    for (checked::engine e : {checked::engine::transform, checked::engine::automatic}) {
      // The number of threads must change neither the bounds nor the order of the corners in the
      // lists.
      for (int threads : {1, 3}) {
        SCOPED_TRACE("trial " + std::to_string(trial) + " engine " +
                     std::to_string(static_cast<int>(e)) + " threads " + std::to_string(threads));
        checked::options opt;
        opt.eng = e;
        opt.threads = threads;
        const auto p = checked::pi_bounds(nd, opt);
        ASSERT_TRUE(p.ok()) << p.err.message;
        EXPECT_NEAR(p.value.min, pw.value.min, 1e-12);
        EXPECT_NEAR(p.value.max, pw.value.max, 1e-12);
        EXPECT_EQ(p.value.min_corners, pw.value.min_corners);
        EXPECT_EQ(p.value.max_corners, pw.value.max_corners);
        const auto l = checked::lambda_bounds(nd, q, active, opt);
        ASSERT_TRUE(l.ok()) << l.err.message;
        for (std::size_t s = 0; s < active.size(); ++s) {
          // The first test is needed for NaN and for equal infinities, whose difference is NaN and
          // would fail the tolerance.
          EXPECT_TRUE(same(l.value[s].min, lw.value[s].min) ||
                      std::fabs(l.value[s].min - lw.value[s].min) < 1e-12);
          EXPECT_TRUE(same(l.value[s].max, lw.value[s].max) ||
                      std::fabs(l.value[s].max - lw.value[s].max) < 1e-12);
          EXPECT_EQ(l.value[s].min_corners, lw.value[s].min_corners);
          EXPECT_EQ(l.value[s].max_corners, lw.value[s].max_corners);
        }
      }
    }
  }
}

}  // namespace
}  // namespace ipb
