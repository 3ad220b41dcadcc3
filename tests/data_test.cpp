// Records, learning, many records and classification, each against an independent definition:
// counts made by a plain map over the records, one infer call per record, and figures worked
// out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "data/classify.hpp"
#include "data/learn.hpp"
#include "data/many.hpp"
#include "data/records.hpp"
#include "formats/json.hpp"
#include "infer/infer.hpp"
#include "tests/net_random.hpp"

namespace ipb {
namespace {

// Builds small binary networks and tables of records, runs them through the data routines and
// compares the answers with a slower or hand-made computation. Networks come from the toy text,
// from testing::random_network or from random_naive; tables come from random_table, CSV text or
// codes written out. A table holds its cells record by record in the network's variable order,
// with -1 for a gap. Each random test draws networks, tables and settings from one seeded
// generator, so adding or removing a draw changes all the data that follows in that test.
net::network from_json(const char* json) {
  auto r = formats::read_json_text(json, "test.json");
  // A failed read is reported without stopping, because gtest's ASSERT macros need a function that
  // returns void. The caller then goes on with whatever value the failed result holds.
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

// C -> A, C -> B, A -> D: a small polytree with named states.
const char* const toy = R"({"variables": [
  {"name": "C", "states": ["no", "yes"], "p": [[0.3, 0.6]]},
  {"name": "A", "parents": ["C"], "p": [[0.2, 0.4], [0.7, 0.9]]},
  {"name": "B", "states": ["lo", "hi"], "parents": ["C"], "p": [[0.1, 0.3], [0.5, 0.8]]},
  {"name": "D", "parents": ["A"], "p": [0.25, [0.6, 0.65]]}]})";

// Random records for `net`: each cell a random state, missing with probability `gap`.
data::table random_table(const net::network& net, std::mt19937_64& rng, std::uint64_t rows,
                         double gap) {
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<std::int8_t> cells(rows * net.size());
  // u lies in [0, 1), so a gap of 0 leaves no cell missing. The lowest bit of a second draw gives
  // state 0 or 1, which suits binary variables; a missing cell skips that draw.
  for (auto& c : cells) c = u(rng) < gap ? data::missing : static_cast<std::int8_t>(rng() & 1);
  auto t = data::table_from_codes(net, cells);
  EXPECT_TRUE(t.ok()) << t.err.message;
  return std::move(t.value);
}

// The byte order mark is a literal of its own because a hex escape swallows all hex digits that
// follow, and the B of the first column name is one.
TEST(DataRecords, ReadsNamesNumbersQuotesAndGaps) {
  const auto net = from_json(toy);
  // Columns out of order, D absent, a BOM, CRLF, a blank line, quoted fields.
  const std::string csv = "\xEF\xBB\xBF" "B,\"C\",A\r\nhi,yes,1\r\n\r\n\"lo\",,0\n,no,\n";
  auto r = data::read_records(csv, "t.csv", net);
  ASSERT_TRUE(r.ok()) << r.err.message;
  const auto& t = r.value;
  ASSERT_EQ(t.rows, 3u);
  // Cells follow the network's order C, A, B, D, not the header's. The record hi,yes,1 becomes 1,
  // 1, 1, -1: C is yes, A is 1, B is hi, and D has no column.
  const std::vector<std::int8_t> want = {1, 1, 1, -1, -1, 0, 0, -1, 0, -1, -1, -1};
  EXPECT_EQ(t.cells, want);
  EXPECT_EQ(t.line, (std::vector<std::uint64_t>{2, 4, 5}));
  EXPECT_EQ(t.column, (std::vector<std::uint8_t>{1, 1, 1, 0}));
}

TEST(DataRecords, ErrorsNameLineAndColumn) {
  const auto net = from_json(toy);
  struct bad_case {
    const char* csv;
    bool require_all;
    const char* prefix;  // the message starts with it
  };
  // Columns count from 1: in no,2 the bad 2 is at column 4. A record that is too short is reported
  // just after its end, and an unclosed quote at the place where it opened, even when the text
  // runs on over further lines.
  const bad_case cases[] = {
      {"C,A,X\n", false, "t.csv:1:5: column \"X\" names no variable"},
      {"C,A,C\n", false, "t.csv:1:5: column \"C\" is repeated"},
      {"C,A\nyes,1\nno,2\n", false, "t.csv:3:4: \"2\" is no state of \"A\""},
      {"C,A\nyes,1,1\n", false, "t.csv:2:7: the record has more fields"},
      {"C,A\nyes\n", false, "t.csv:2:4: the record has 1 fields, the header 2"},
      {"C,A\n\"yes,1\n", false, "t.csv:2:1: a quote that is never closed"},
      {"C,A\n\"yes\"x,1\n", false, "t.csv:2:6: text after a closing quote"},
      {"C,A\nno,1\nyes,\"1\n\n", false, "t.csv:3:5: a quote that is never closed"},
      {"C,A,B\nyes,1,hi\n", true, "t.csv:1:1: no column for the variable \"D\""},
      {"", false, "t.csv:1:1: expected a header"},
  };
  for (const auto& c : cases) {
    auto r = data::read_records(c.csv, "t.csv", net, {c.require_all, 1});
    ASSERT_FALSE(r.ok()) << c.csv;
    // rfind with start position 0 can match nowhere else, so this is a test for a prefix.
    EXPECT_EQ(r.err.message.rfind(c.prefix, 0), 0u) << r.err.message;
  }
}

TEST(DataRecords, PartsGiveTheSameTableAndTheFirstError) {
  const auto net = from_json(toy);
  std::mt19937_64 rng(7);
  std::string csv = "A,B,C,D\n";
  // The rows follow the CSV header A, B, C, D, not the network. The empty third entry makes about
  // a third of the cells gaps.
  const char* states[4][3] = {{"0", "1", ""}, {"lo", "hi", ""}, {"no", "yes", ""}, {"0", "1", ""}};
  for (int i = 0; i < 200000; ++i) {
    for (int v = 0; v < 4; ++v) {
      if (v) csv += ',';
      csv += states[v][rng() % 3];
    }
    // Every 1000th record is followed by a blank line, so line numbers drift away from record
    // numbers, and a part that derived its lines from a count of records would fail below.
    csv += i % 1000 == 0 ? "\n\n" : "\n";
  }
  auto one = data::read_records(csv, "t.csv", net, {false, 1});
  auto many = data::read_records(csv, "t.csv", net, {false, 8});
  ASSERT_TRUE(one.ok() && many.ok());
  EXPECT_EQ(one.value.cells, many.value.cells);
  EXPECT_EQ(one.value.line, many.value.line);
  // A bad cell far into the file: the same message either way.
  const std::size_t at = csv.find('\n', csv.size() * 3 / 4) + 1;
  // The insertion point follows a newline, so this becomes a line of its own. The bad cell, maybe,
  // starts at column 6.
  csv.insert(at, "1,hi,maybe,0\n");
  auto e1 = data::read_records(csv, "t.csv", net, {false, 1});
  auto e8 = data::read_records(csv, "t.csv", net, {false, 8});
  ASSERT_FALSE(e1.ok());
  EXPECT_EQ(e1.err.message, e8.err.message);
  const auto line = 1 + std::count(csv.begin(), csv.begin() + static_cast<std::ptrdiff_t>(at), '\n');
  EXPECT_EQ(e1.err.message.rfind("t.csv:" + std::to_string(line) + ":6: ", 0), 0u)
      << e1.err.message;
}

// Learning: every interval against counts made by a map keyed on (variable, configuration)
// over the records whose family is wholly observed.
TEST(DataLearn, IntervalsMatchCountsOverWholeFamilies) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const auto structure = testing::random_network(
        rng, {.variables = 7, .max_in_degree = 3, .extra_edges = trial % 3});
    // Odd trials have gaps, so some families are not wholly observed and must be left out of the
    // counts; even trials are complete.
    const auto t = random_table(structure, rng, 60 + trial * 10, trial % 2 ? 0.3 : 0.0);
    const double s = trial % 4 == 0 ? 0.0 : 0.5 * (trial % 4);
    std::map<std::pair<std::uint32_t, std::uint64_t>, std::array<double, 2>> n;
    for (std::uint64_t r = 0; r < t.rows; ++r) {
      for (std::uint32_t v = 0; v < structure.size(); ++v) {
        const auto ps = structure.parents(v);
        bool whole = t.row(r)[v] >= 0;
        std::uint64_t config = 0;
        for (std::size_t j = 0; j < ps.size(); ++j) {
          whole = whole && t.row(r)[ps[j]] >= 0;
          // The first parent is the highest bit: two parents in states 1 and 0 give config 2. A
          // missing parent leaves its bit at 0, which does not matter because whole is then false
          // and config goes unused.
          if (t.row(r)[ps[j]] == 1) config |= std::uint64_t{1} << (ps.size() - 1 - j);
        }
        if (whole) n[{v, config}][static_cast<std::size_t>(t.row(r)[v])] += 1;
      }
    }
    auto learnt = data::learn(structure, t, s);
    ASSERT_TRUE(learnt.ok()) << learnt.err.message;
    const auto& net = learnt.value;
    ASSERT_EQ(net.size(), structure.size());
    for (std::uint32_t v = 0; v < net.size(); ++v) {
      ASSERT_EQ(net.var_name(v), structure.var_name(v));
      ASSERT_TRUE(std::equal(net.parents(v).begin(), net.parents(v).end(),
                             structure.parents(v).begin(), structure.parents(v).end()));
      for (std::uint64_t c = 0; c < net.lower(v).size(); ++c) {
        const auto it = n.find({v, c});
        const double n1 = it == n.end() ? 0 : it->second[1];
        const double N = it == n.end() ? 0 : it->second[0] + it->second[1];
        // A configuration without records gets [0, 1], and testing N first also avoids 0 / 0 when
        // s is 0. With 3 ones in 10 records and s = 1 the ends are 3 / 11 and 4 / 11.
        const double lo = N == 0 ? 0.0 : n1 / (N + s), up = N == 0 ? 1.0 : (n1 + s) / (N + s);
        EXPECT_DOUBLE_EQ(net.lower(v)[c], lo) << "trial " << trial << " v " << v << " c " << c;
        EXPECT_DOUBLE_EQ(net.upper(v)[c], up) << "trial " << trial << " v " << v << " c " << c;
      }
    }
  }
  const auto structure = from_json(toy);
  EXPECT_FALSE(data::learn(structure, random_table(structure, rng, 5, 0), -1).ok());
}

// Many records against one infer call per record, on polytrees and networks with loops, with
// the same bits for any thread count, and impossible evidence marked.
TEST(DataMany, MatchesOneInferPerRecordForAnyThreads) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 8; ++trial) {
    const auto net = testing::random_network(
        rng, {.variables = 9, .extra_edges = trial % 2, .deterministic = 0.3});
    const auto t = random_table(net, rng, 300, 0.7);
    std::vector<std::uint32_t> query;
    // Trials 1, 4 and 7 ask for two variables; elsewhere the empty list stands for all of them, as
    // the size check below confirms.
    if (trial % 3 == 1) query = {0, 4};
    data::many_options mo;
    mo.infer.how = trial % 4 == 3 ? infer::method::loopy : infer::method::automatic;
    auto one = data::infer_records(net, t, query, mo);
    mo.threads = 4;
    auto four = data::infer_records(net, t, query, mo);
    ASSERT_TRUE(one.ok() && four.ok()) << one.err.message << four.err.message;
    const auto& m = one.value;
    const std::size_t q = m.query.size();
    EXPECT_EQ(q, query.empty() ? net.size() : query.size());
    // Bytes are compared rather than values, because impossible records hold NaN, which is unequal
    // to itself. The 8 is the size of a double.
    ASSERT_EQ(std::memcmp(m.lower.data(), four.value.lower.data(), m.lower.size() * 8), 0);
    ASSERT_EQ(std::memcmp(m.upper.data(), four.value.upper.data(), m.upper.size() * 8), 0);
    ASSERT_EQ(m.kinds, four.value.kinds);
    std::uint64_t impossible = 0;
    infer::evidence ev;
    infer::options opt = mo.infer;
    opt.query = m.query;
    for (std::uint64_t r = 0; r < t.rows; ++r) {
      data::evidence_of(t, r, ev);
      auto p = infer::infer(net, ev, opt);
      if (!p.ok()) {
        ASSERT_EQ(p.err.code, net::error_code::impossible_evidence) << p.err.message;
        ++impossible;
        for (std::size_t i = 0; i < q; ++i) {
          EXPECT_EQ(m.kinds[r * q + i], data::kind::impossible);
          EXPECT_TRUE(std::isnan(m.lower[r * q + i]));
        }
        continue;
      }
      for (std::size_t i = 0; i < q; ++i) {
        const auto v = m.query[i];
        // The answers of a record lie together at r * q + i, while infer indexes its own by
        // variable. With query {0, 4}, variable 4 of record 3 is at 7 here and at 4 there.
        EXPECT_EQ(m.lower[r * q + i], p.value.lower[v]);
        EXPECT_EQ(m.upper[r * q + i], p.value.upper[v]);
        EXPECT_EQ(m.kinds[r * q + i], data::row_kind(p.value, v));
      }
    }
    EXPECT_EQ(m.impossible, impossible);
  }
}

// A naive structure: class 0, features 1..f its children, with learnt-like intervals (some ends
// exactly 0 or 1).
net::network random_naive(std::mt19937_64& rng, int features) {
  std::uniform_real_distribution<double> u(0, 1);
  net::network_builder b;
  // lo is 0 or lies in [0, 1 - w], so lo + w exceeds 1 by rounding at most, which the min removes.
  // In all branches lo <= up holds.
  auto interval = [&](double& lo, double& up) {
    const double w = u(rng) < 0.2 ? 0.0 : 0.4 * u(rng);
    lo = u(rng) < 0.15 ? 0.0 : u(rng) * (1 - w);
    up = u(rng) < 0.1 ? 1.0 : std::min(1.0, lo + w);
  };
  double lo, up;
  interval(lo, up);
  const std::string st[2] = {"b", "m"};
  // The class is added first and so gets index 0, which the features below name as their parent.
  b.add_variable("class", st, std::span<const std::uint32_t>{}, std::span(&lo, 1),
                 std::span(&up, 1));
  for (int f = 0; f < features; ++f) {
    double l[2], h[2];
    interval(l[0], h[0]);
    interval(l[1], h[1]);
    const std::uint32_t parent = 0;
    std::string name = std::to_string(f);
    name.insert(0, 1, 'f');
    b.add_variable(name, {}, std::span(&parent, 1), l, h);
  }
  auto r = b.build();
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

TEST(DataClassify, NaiveClosedFormMatchesInfer) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 30; ++trial) {
    const auto net = random_naive(rng, 1 + trial % 6);
    auto c = data::classifier::make(net, 0);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.value.naive());
    const auto t = random_table(net, rng, 200, 0.3);
    data::class_answers a;
    ASSERT_EQ(c.value.run(t, {}, 1 + trial % 3, a).code, net::error_code::none);
    auto centre = data::centre(net);
    ASSERT_TRUE(centre.ok());
    infer::evidence ev;
    infer::options opt;
    opt.query = {0};
    for (std::uint64_t r = 0; r < t.rows; ++r) {
      data::evidence_of(t, r, ev);
      // The random table also holds values of the class. The classifier has to answer without
      // them, so the observation is removed before the two are compared.
      std::erase_if(ev.observed, [](const infer::observation& o) { return o.var == 0; });
      auto p = infer::infer(net, ev, opt);
      if (!p.ok()) {
        ASSERT_EQ(p.err.code, net::error_code::impossible_evidence);
        // An answer set is a bit mask in which bit c stands for class c; an impossible record gets
        // the empty set, 0.
        EXPECT_EQ(a.sets[r], 0u) << "trial " << trial << " record " << r;
      } else {
        const double l = p.value.lower[0], u = p.value.upper[0];
        EXPECT_NEAR(a.lower[r], l, 1e-12) << "trial " << trial << " record " << r;
        EXPECT_NEAR(a.upper[r], u, 1e-12) << "trial " << trial << " record " << r;
        // An interval above 1/2 leaves class 1 alone (mask 2), one below it class 0 (mask 1), and
        // one around it both (mask 3); [0.6, 0.8] gives 2. Ends within 1e-12 of 1/2 are not
        // judged, since the two computations may round to different sides.
        if (l > 0.5 + 1e-12) { EXPECT_EQ(a.sets[r], 2u); }
        if (u < 0.5 - 1e-12) { EXPECT_EQ(a.sets[r], 1u); }
        if (l < 0.5 - 1e-12 && u > 0.5 + 1e-12) { EXPECT_EQ(a.sets[r], 3u); }
      }
      auto q = infer::infer(centre.value, ev, opt);
      if (!q.ok()) {
        // -1 marks a record that is impossible in the precise network. Near 1/2 the class is left
        // unchecked, as rounding could favour either.
        EXPECT_EQ(a.precise[r], -1);
      } else if (std::abs(q.value.lower[0] - 0.5) > 1e-12) {
        EXPECT_EQ(a.precise[r], q.value.lower[0] > 0.5 ? 1 : 0);
      }
    }
  }
}

TEST(DataClassify, GeneralPathMatchesInferAndSkipsTheClass) {
  const auto net = from_json(toy);  // not naive: D hangs below A
  auto c = data::classifier::make(net, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c.value.naive());
  std::mt19937_64 rng(9);
  const auto t = random_table(net, rng, 100, 0.3);
  data::class_answers a;
  ASSERT_EQ(c.value.run(t, {}, 3, a).code, net::error_code::none);
  infer::evidence ev;
  for (std::uint64_t r = 0; r < t.rows; ++r) {
    data::evidence_of(t, r, ev);
    std::erase_if(ev.observed, [](const infer::observation& o) { return o.var == 0; });
    auto p = infer::infer(net, ev);
    // Every table entry of toy lies strictly between 0 and 1, so no record can be impossible.
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(a.lower[r], p.value.lower[0]);
    EXPECT_EQ(a.upper[r], p.value.upper[0]);
  }
}

// Figures against a table worked out by hand. Truth, answer set, precise class:
//   1: truth 1, {1},    precise 1   single, right; x = 1
//   2: truth 0, {1},    precise 0   single, wrong (precise right); x = 0
//   3: truth 0, {0, 1}, precise 1   set, holds it (precise wrong); x = 1/2
//   4: truth 1, {0, 1}, precise 1   set, holds it; x = 1/2
//   5: missing, {0},    precise 0   counts for determinacy only
//   6: truth 1, {},     precise -1  impossible: in no figure but records
TEST(DataClassify, FiguresOfAHandTable) {
  const auto net = from_json(toy);
  const std::int8_t m = data::missing;
  // Four cells per record in the order C, A, B, D, with C as the class; the truths read 1, 0, 0,
  // 1, missing, 1.
  const std::vector<std::int8_t> cells = {1, m, m, m, 0, m, m, m, 0, m, m, m,
                                          1, m, m, m, m, m, m, m, 1, m, m, m};
  auto t = data::table_from_codes(net, cells);
  ASSERT_TRUE(t.ok());
  data::class_answers a;
  a.sets = {2, 2, 3, 3, 1, 0};
  a.precise = {1, 0, 1, 1, 0, -1};
  data::tally sums;
  data::score(t.value, 0, {}, a, sums);
  const auto f = data::figures_of(sums);
  EXPECT_EQ(f.records, 6u);
  // Records 1, 2 and 5 have a single answer, out of the 5 that are possible.
  EXPECT_DOUBLE_EQ(*f.determinacy, 3.0 / 5);
  EXPECT_DOUBLE_EQ(*f.single_accuracy, 1.0 / 2);
  EXPECT_DOUBLE_EQ(*f.set_accuracy, 1.0);
  EXPECT_DOUBLE_EQ(*f.discounted_accuracy, 2.0 / 4);
  // The utility is 1.6 x - 0.6 x^2, which is 0.65 at x = 1/2 and 1 at x = 1. The next line uses
  // 2.2 x - 1.2 x^2, which is 0.8 at x = 1/2.
  EXPECT_DOUBLE_EQ(*f.u65, (1.0 + 0 + 2 * (0.8 - 0.15)) / 4);
  EXPECT_DOUBLE_EQ(*f.u80, (1.0 + 0 + 2 * (1.1 - 0.3)) / 4);
  EXPECT_DOUBLE_EQ(*f.precise_accuracy, 3.0 / 4);
  // The precise class is scored apart by whether the answer set is single: records 1 and 2 are
  // both right, while 3 is wrong and 4 right.
  EXPECT_DOUBLE_EQ(*f.precise_accuracy_decided, 1.0);
  EXPECT_DOUBLE_EQ(*f.precise_accuracy_undecided, 1.0 / 2);
  // Only set answers: no single accuracy; no truths at all: no accuracies.
  data::tally sets_only;
  // The answers run parallel to the list of records, not to the table: entry 0 belongs to index 2
  // and entry 1 to index 3.
  data::score(t.value, 0, std::vector<std::uint64_t>{2, 3}, {{3, 3}, {1, 1}, {}, {}}, sets_only);
  EXPECT_FALSE(data::figures_of(sets_only).single_accuracy);
  EXPECT_DOUBLE_EQ(*data::figures_of(sets_only).determinacy, 0.0);
  data::tally none;
  // Index 4 is the record without a truth, so it can count as decided but there is nothing to
  // compare it with.
  data::score(t.value, 0, std::vector<std::uint64_t>{4}, {{1}, {0}, {}, {}}, none);
  const auto g = data::figures_of(none);
  EXPECT_DOUBLE_EQ(*g.determinacy, 1.0);
  EXPECT_FALSE(g.single_accuracy || g.set_accuracy || g.discounted_accuracy || g.u65 || g.u80 ||
               g.precise_accuracy);
}

TEST(DataEvaluate, FoldsComeFromTheSeed) {
  std::mt19937_64 rng(21);
  const auto structure = random_naive(rng, 4);
  // 103 is no multiple of 5, so the folds cannot all be equal: three hold 21 records and two hold
  // 20.
  const auto t = random_table(structure, rng, 103, 0.1);
  data::evaluate_options o;
  o.folds = 5;
  o.s = {1, 4};
  std::vector<std::uint32_t> f1, f2, f3;
  auto a = data::evaluate(structure, t, 0, o, &f1);
  auto b = data::evaluate(structure, t, 0, o, &f2);
  // b repeats a's seed and must reproduce its folds and figures; for c the seed alone changes.
  o.seed = 2;
  auto c = data::evaluate(structure, t, 0, o, &f3);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.err.message;
  EXPECT_EQ(f1, f2);
  EXPECT_NE(f1, f3);
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0].determinacy, b.value[0].determinacy);
  EXPECT_EQ(a.value[1].u65, b.value[1].u65);
  // Every fold within one record of the others' size.
  std::vector<int> size(5);
  for (const auto f : f1) ++size[f];
  EXPECT_LE(*std::max_element(size.begin(), size.end()) - *std::min_element(size.begin(), size.end()), 1);
  // A stronger prior never decides more records.
  EXPECT_GE(*a.value[0].determinacy, *a.value[1].determinacy);
  // A single fold and more folds than the 103 records are both refused.
  o.folds = 1;
  EXPECT_FALSE(data::evaluate(structure, t, 0, o).ok());
  o.folds = 104;
  EXPECT_FALSE(data::evaluate(structure, t, 0, o).ok());
}

}  // namespace
}  // namespace ipb
