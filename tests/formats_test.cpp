// The file formats: the sample networks, the BIF forms, round trips, the pair's tightening, the
// epsilon form, DOT, and the table of bad inputs with the message each must give.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/bif.hpp"
#include "formats/dot.hpp"
#include "formats/json.hpp"
#include "formats/load.hpp"
#include "formats/text.hpp"
#include "formats/xmlbif.hpp"
#include "net/network.hpp"

namespace {

using ipb::net::error_code;
using ipb::net::network;
namespace fmt = ipb::formats;

// Runs the readers and writers over sample files, generated texts and hand-written ones, and
// compares networks, numbers and complete error messages. Sample files are found through data() in
// the directory IPB_TEST_DATA, and must() unwraps a result that is expected to be good, so a test
// can chain reading, writing and reading again. In the tables the first parent is the highest bit
// of a configuration, and for a binary variable the stored ends are those of state 1. The table of
// bad inputs at the end goes through the text readers with made-up file names, which the expected
// messages quote.
std::string data(const std::string& f) { return std::string(IPB_TEST_DATA) + "/" + f; }

// Takes the result by value so that its network can be moved out. A failure is recorded but does
// not stop the test, since gtest's ASSERT macros cannot be used in a function that returns a
// value; the caller then works on whatever network the failed result holds.
network must(ipb::net::result<network> r) {
  EXPECT_TRUE(r.ok()) << r.err.message;
  return std::move(r.value);
}

std::string cycle_of(const network& net) {
  std::string s;
  // The separator goes before every name but the first, so an empty cycle gives an empty string.
  for (const auto v : net.cycle()) s += (s.empty() ? "" : " - ") + net.var_name(v);
  return s;
}

// Copies the view into a vector, because std::span has no operator== and gtest can print a
// vector's elements when a comparison fails.
std::vector<double> vec(std::span<const double> s) { return {s.begin(), s.end()}; }

// --- the sample networks --------------------------------------------------------------------

struct sample {
  const char* file;
  std::uint32_t variables;
  std::uint64_t edges;
  // The largest number of parents that one variable has.
  int in_degree;
  bool polytree;
};

TEST(Formats, SampleNetworksLoadWithTheirStructure) {
  // Figures from the data's own README, not from this code.
  const sample samples[] = {
      {"cancer.bif", 5, 4, 2, true},        {"earthquake.bif", 5, 4, 2, true},
      {"asia.bif", 8, 8, 2, false},         {"win95pts.bif", 76, 112, 7, false},
      {"andes.bif.gz", 223, 338, 6, false},
  };
  for (const auto& s : samples) {
    SCOPED_TRACE(s.file);
    // No epsilon is given, so the rows are read as single distributions; the check for 0 free
    // parameters below depends on that.
    const network net = must(fmt::load_model({{data(s.file)}, {}, 0}));
    EXPECT_EQ(net.size(), s.variables);
    EXPECT_EQ(net.edges(), s.edges);
    EXPECT_EQ(net.max_in_degree(), s.in_degree);
    EXPECT_EQ(net.is_polytree(), s.polytree);
    EXPECT_EQ(net.free_parameters(), 0u);  // precise networks
    // The reported cycle is one: consecutive variables adjacent, none twice.
    const auto cyc = net.cycle();
    for (std::size_t i = 0; i < cyc.size(); ++i) {
      // The index wraps, so the last variable must also touch the first and the path closes. An
      // edge may run either way along the cycle, hence the look into both parent lists.
      const auto a = cyc[i], b = cyc[(i + 1) % cyc.size()];
      const auto pa = net.parents(a), pb = net.parents(b);
      EXPECT_TRUE(std::find(pa.begin(), pa.end(), b) != pa.end() ||
                  std::find(pb.begin(), pb.end(), a) != pb.end());
      EXPECT_EQ(std::count(cyc.begin(), cyc.end(), a), 1);
    }
  }
  const network asia = must(fmt::read_bif(data("asia.bif")));
  // The start and the direction of the cycle are pinned as well, not just its members, so another
  // search order in the network code would show here.
  EXPECT_EQ(cycle_of(asia), "smoke - lung - either - dysp - bronc");
}

TEST(Formats, RowsAreMatchedByStateNamesNotPosition) {
  // asia.bif lists dysp's rows as (yes, yes), (no, yes), (yes, no), (no, no); state 1 is "no".
  // By configuration (bronc the high bit, "yes" = 0): P(dysp = no | ...) = 0.1, 0.2, 0.3, 0.9.
  const network asia = must(fmt::read_bif(data("asia.bif")));
  const auto dysp = static_cast<std::uint32_t>(asia.find("dysp"));
  EXPECT_EQ(vec(asia.lower(dysp)), (std::vector<double>{0.1, 0.2, 0.3, 0.9}));
  EXPECT_EQ(vec(asia.upper(dysp)), (std::vector<double>{0.1, 0.2, 0.3, 0.9}));
  // The table stores the probability of state 1, so this confirms that the figures 0.1 to 0.9
  // above are those of no.
  EXPECT_EQ(asia.state_name(dysp, 1), "no");
  const auto either = static_cast<std::uint32_t>(asia.find("either"));
  // State 1 is no here too. either is no for certain when both its parents are no, which is the
  // last configuration, with both bits set; in the other three it is yes.
  EXPECT_EQ(vec(asia.lower(either)), (std::vector<double>{0, 0, 0, 1}));
  // The first parent gives the high bit of a configuration, so the order of the parents decides
  // which table entry belongs to which case.
  EXPECT_EQ(asia.var_name(asia.parents(either)[0]), "lung");
}

TEST(Formats, MultiStateSamplesLoadAndRoundTripThroughJson) {
  const struct {
    const char* file;
    std::uint32_t variables, multi;
    const char* name;
    std::vector<std::string> states;
  } cases[] = {
      {"survey.bif", 6, 2, "T", {"car", "train", "other"}},
      {"alarm.bif", 37, 24, "CVP", {"LOW", "NORMAL", "HIGH"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // At 0 the rows stay single distributions, and at 0.05 they become intervals, so both forms of
    // a row with several states go through the JSON writer and back.
    for (const double eps : {0.0, 0.05}) {
      const network net = must(fmt::read_bif(data(c.file), eps));
      EXPECT_EQ(net.size(), c.variables);
      EXPECT_FALSE(net.is_binary());
      std::uint32_t multi = 0;
      // The comparison adds 1 for a variable with more than two states and 0 otherwise.
      for (std::uint32_t v = 0; v < net.size(); ++v) multi += net.state_count(v) > 2;
      EXPECT_EQ(multi, c.multi);
      const auto v = static_cast<std::uint32_t>(net.find(c.name));
      const auto st = net.states(v);
      EXPECT_EQ(std::vector<std::string>(st.begin(), st.end()), c.states);
      // Every row is a credal set over the states: per-state ends that admit a distribution,
      // of width epsilon (or 0) around the file's probabilities.
      for (std::uint64_t x = 0; x < net.configurations(v); ++x) {
        const auto r = net.row(v, x);
        double sl = 0, su = 0;
        for (int s = 0; s < r.states; ++s) {
          sl += r.lower(s);
          su += r.upper(s);
          // A lower end is (1 - eps) p and the upper end is the same plus eps, so the width is eps
          // whatever p is: p = 0.2 with 0.05 gives [0.19, 0.24].
          EXPECT_NEAR(r.upper(s) - r.lower(s), eps, 1e-12);
        }
        // Some distribution fits between the ends exactly when the lower ends sum to at most 1 and
        // the upper ends to at least 1. With eps 0 both sums are 1 up to rounding, which the slack
        // of 1e-12 absorbs.
        EXPECT_LE(sl, 1.0 + 1e-12);
        EXPECT_GE(su, 1.0 - 1e-12);
      }
      const std::string text = fmt::to_json(net);
      const network back = must(fmt::read_json_text(text, "back.json"));
      EXPECT_TRUE(identical(net, back));
      // Writing the copy must reproduce the text character for character, so the writer cannot
      // depend on anything that reading loses.
      EXPECT_EQ(fmt::to_json(back), text);
    }
  }
}

// An XMLBIF text of a precise network (every row one distribution), written here from the model.
std::string to_xmlbif(const network& net) {
  std::string x = "<?xml version=\"1.0\"?>\n<BIF VERSION=\"0.3\">\n<NETWORK>\n<NAME>" + net.name() +
                  "</NAME>\n";
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    x += "<VARIABLE TYPE=\"nature\">\n  <NAME>" + net.var_name(v) + "</NAME>\n";
    for (const auto& st : net.states(v)) x += "  <OUTCOME>" + st + "</OUTCOME>\n";
    x += "  <PROPERTY>position = (0, 0)</PROPERTY>\n</VARIABLE>\n";
  }
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    x += "<DEFINITION>\n  <FOR>" + net.var_name(v) + "</FOR>\n";
    for (const auto u : net.parents(v)) x += "  <GIVEN>" + net.var_name(u) + "</GIVEN>\n";
    x += "  <TABLE>";
    // The values run configuration by configuration and over the states within one, so state st of
    // configuration c is number c * states + st of the table.
    for (std::uint64_t c = 0; c < net.configurations(v); ++c) {
      const auto r = net.row(v, c);
      for (int st = 0; st < r.states; ++st) {
        // A binary row keeps the file's P(state 1) exactly; state 0 need only sum to 1.
        x += ipb::net::shortest(r.states == 2 && st == 0 ? 1.0 - r.lower(1) : r.lower(st)) + " ";
      }
    }
    x += "</TABLE>\n</DEFINITION>\n";
  }
  return x + "</NETWORK>\n</BIF>\n";
}

TEST(Formats, XmlbifReadsAsTheSameBif) {
  for (const char* file : {"survey.bif", "alarm.bif", "asia.bif"}) {
    SCOPED_TRACE(file);
    // The XML is written once, from the precise reading. Epsilon is applied afterwards by each
    // reader, so the two have to widen the same rows in the same way.
    const std::string xml = to_xmlbif(must(fmt::read_bif(data(file))));
    for (const double eps : {0.0, 0.05}) {
      const network a = must(fmt::read_bif(data(file), eps));
      const network b = must(fmt::read_xmlbif_text(xml, "n.xml", eps));
      // The same structure, and rows equal up to the rounding of rows scaled to sum to 1.
      ASSERT_EQ(a.size(), b.size());
      // Names, states and parents are compared before the numbers, because the rows below are
      // matched by index and would mean nothing if an order differed.
      for (std::uint32_t v = 0; v < a.size(); ++v) {
        ASSERT_EQ(a.var_name(v), b.var_name(v));
        ASSERT_TRUE(std::ranges::equal(a.states(v), b.states(v)));
        ASSERT_TRUE(std::ranges::equal(a.parents(v), b.parents(v)));
        for (std::uint64_t c = 0; c < a.configurations(v); ++c) {
          for (int st = 0; st < a.state_count(v); ++st) {
            EXPECT_NEAR(a.row(v, c).lower(st), b.row(v, c).lower(st), 1e-15);
            EXPECT_NEAR(a.row(v, c).upper(st), b.row(v, c).upper(st), 1e-15);
          }
        }
      }
    }
  }
  // load_model takes it by its extension, and by its first character without one.
  {
    const std::string xml = to_xmlbif(must(fmt::read_bif(data("survey.bif"))));
    const std::string dir = ::testing::TempDir();
    for (const char* name : {"survey_model.xml", "survey_model.txt"}) {
      const std::string path = dir + name;
      // The temporary stream is destroyed at the end of the statement, which writes out and closes
      // the file before load_model opens it.
      std::ofstream(path) << xml;
      const auto loaded = fmt::load_model({{path}, 0.05, 0});
      ASSERT_TRUE(loaded.ok()) << loaded.err.message;
      // A variable with three states shows that the content was understood as the survey model and
      // not merely accepted.
      EXPECT_EQ(loaded.value.state_count(0), 3);
      std::remove(path.c_str());
    }
  }
  // Each text is a single line, so the column carries the whole position. A wrong state count is
  // placed at its VARIABLE tag (15), an unknown parent at the DEFINITION tag (90) and a wrong
  // table at the TABLE tag (134), while the parser's own error points into the closing tag that
  // does not match (61).
  const struct {
    std::string text;
    error_code code;
    const char* message;
  } bad[] = {
      {"<BIF><NETWORK><VARIABLE><NAME>A</NAME><OUTCOME>x</OUTCOME></NETWORK></BIF>",
       error_code::syntax, "x.xml:1:61: not well-formed XML: mismatched tag"},
      {"<BIF><NETWORK><VARIABLE><NAME>A</NAME><OUTCOME>x</OUTCOME></VARIABLE></NETWORK></BIF>",
       error_code::bad_states, "x.xml:1:15: variable 'A' has 1 states; a variable has 2 to 255"},
      {"<BIF><NETWORK><VARIABLE><NAME>A</NAME><OUTCOME>x</OUTCOME><OUTCOME>y</OUTCOME>"
       "<OUTCOME>z</OUTCOME></VARIABLE><DEFINITION><FOR>A</FOR><TABLE>0.5 0.5</TABLE>"
       "</DEFINITION></NETWORK></BIF>",
       error_code::table_size,
       "x.xml:1:134: the table of 'A' holds 2 values; with 0 parents and 3 states it needs 3"},
      {"<BIF><NETWORK><VARIABLE><NAME>A</NAME><OUTCOME>x</OUTCOME><OUTCOME>y</OUTCOME>"
       "</VARIABLE><DEFINITION><FOR>A</FOR><GIVEN>B</GIVEN><TABLE>0.5 0.5</TABLE>"
       "</DEFINITION></NETWORK></BIF>",
       error_code::unknown_parent, "x.xml:1:90: variable 'A': parent 'B' is not a variable"},
  };
  for (const auto& c : bad) {
    const auto r = fmt::read_xmlbif_text(c.text, "x.xml");
    EXPECT_EQ(r.err.code, c.code) << c.message;
    EXPECT_EQ(r.err.message, c.message);
  }
}

TEST(Formats, MultiStateJsonFormsReadAsTheyAreMeant) {
  // Per-state rows, a binary per-state row (at least one pair), vertices, and the shorthand.
  const network net = must(fmt::read_json_text(R"({"variables": [
      {"name": "A", "states": ["x", "y", "z"], "p": [[0.2, [0.1, 0.5], [0.1, 0.9]]]},
      {"name": "B", "parents": ["A"], "p": [0.5, [0.7, [0.3, 0.3]], {"vertices": [[0.3, 0.7], [0.6, 0.4]]}]},
      {"name": "C", "states": ["a", "b", "c"], "parents": ["B"],
       "p": [{"vertices": [[0.3, 0.3, 0.4], [1, 0, 0]]}, [0.1, 0.2, 0.7]]}]})",
                                                 "m.json"));
  ASSERT_EQ(net.state_count(0), 3);
  // Reachable form: state 1 at most 1 - 0.2 - 0.1, state 2 at least 1 - 0.2 - 0.5.
  const auto a = net.row(0, 0);
  // A single number in a row of three states gives both ends, so state 0 is fixed at 0.2 and the
  // other two share 0.8.
  EXPECT_EQ(a.lower(0), 0.2);
  EXPECT_EQ(a.upper(1), 0.5);
  // These two ends come out of subtractions, 1 - 0.2 - 0.5 and 1 - 0.2 - 0.1, so they are compared
  // with room for rounding. The 0.5 of state 1 is below its own bound of 0.7, stays as written and
  // is compared exactly.
  EXPECT_DOUBLE_EQ(a.lower(2), 0.3);
  EXPECT_DOUBLE_EQ(a.upper(2), 0.7);
  // B is binary: [0.7, [0.3, 0.3]] is P(state 1) = 0.3, the vertices give [0.4, 0.7].
  EXPECT_EQ(net.state_count(1), 2);
  // For a binary variable, vertices lose nothing by becoming an interval: their second components,
  // 0.7 and 0.4, are its ends.
  EXPECT_EQ(vec(net.lower(1)), (std::vector<double>{0.5, 0.3, 0.4}));
  EXPECT_EQ(vec(net.upper(1)), (std::vector<double>{0.5, 0.3, 0.7}));
  const auto c = net.row(2, 0);
  // With three states the vertices are kept as they are, since an interval for each state would
  // also admit distributions outside their hull.
  EXPECT_EQ(c.kind, ipb::net::row_kind::vertices);
  ASSERT_EQ(c.vertex_count(), 2u);
  // The arguments are the vertex and the state: the second vertex is (1, 0, 0), so its state 0 has
  // probability 1.
  EXPECT_EQ(c.vertex(1, 0), 1.0);
  EXPECT_EQ(net.free_parameters(), 3u);  // A's two wide states less one, B's hull, C's pair
  const std::string text = fmt::to_json(net);
  // The writer uses the stored form, not the form that was read: [0.7, [0.3, 0.3]] comes back as
  // the number 0.3 and B's vertices as the pair [0.4, 0.7].
  EXPECT_NE(text.find(R"("p": [0.5, 0.3, [0.4, 0.7]])"), std::string::npos) << text;
  EXPECT_TRUE(identical(net, must(fmt::read_json_text(text, "back.json"))));
}

// --- BIF forms ------------------------------------------------------------------------------

TEST(Formats, TableFormDefaultRowsAndProperties) {
  // The same networks written out by hand in JSON.
  const char* table_json = R"({"name": "table form", "variables": [
    {"name": "A", "states": ["a0", "a1"], "parents": [], "p": [0.3]},
    {"name": "B", "states": ["b0", "b1"], "parents": [], "p": [0.6]},
    {"name": "X", "states": ["x0", "x1"], "parents": ["A", "B"], "p": [0.1, 0.2, 0.3, 0.4]}]})";
  // The last parent changes fastest, so Wet's four entries stand for (no, off), (no, on), (yes,
  // off) and (yes, on).
  const char* default_json = R"({"name": "Default and property", "variables": [
    {"name": "Rain", "states": ["no", "yes"], "parents": [], "p": [0.2]},
    {"name": "Sprinkler", "states": ["off", "on"], "parents": ["Rain"], "p": [0.5, 0.01]},
    {"name": "Wet", "states": ["dry", "wet"], "parents": ["Rain", "Sprinkler"],
     "p": [0, 0.9, 0.9, 0.9]}]})";
  EXPECT_TRUE(ipb::net::identical(must(fmt::read_bif(data("table_form.bif"))),
                                  must(fmt::read_json_text(table_json, "t.json"))));
  EXPECT_TRUE(ipb::net::identical(must(fmt::read_bif(data("default_property.bif"))),
                                  must(fmt::read_json_text(default_json, "d.json"))));
}

TEST(Formats, BifPairEqualsTheEpsilonFormOfItsPreciseFile) {
  // The pair was made from asia.bif with epsilon 0.05 (and written in decimals).
  std::vector<std::string> notes;
  const network pair = must(
      fmt::read_bif_pair(data("asia_eps05_lower.bif"), data("asia_eps05_upper.bif"), {}, &notes));
  // The two files agree to within the 1e-12 that a note needs. The message after << is built only
  // when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(notes.empty()) << notes.front();
  const network eps = must(fmt::read_bif(data("asia.bif"), 0.05));
  const network precise = must(fmt::read_bif(data("asia.bif")));
  // The loop uses one index for the pair, the epsilon form and the precise network, so the lengths
  // have to agree before it starts.
  ASSERT_EQ(pair.all_lower().size(), eps.all_lower().size());
  for (std::size_t i = 0; i < pair.all_lower().size(); ++i) {
    const double p = precise.all_lower()[i];
    // With p = 0.1 the ends are 0.095 and 0.145. The pair is allowed 1e-12 because its numbers
    // went through decimals in a file; the epsilon form is computed directly from p and held to
    // 1e-15.
    EXPECT_NEAR(pair.all_lower()[i], 0.95 * p, 1e-12) << i;
    EXPECT_NEAR(pair.all_upper()[i], 0.95 * p + 0.05, 1e-12) << i;
    EXPECT_NEAR(eps.all_lower()[i], 0.95 * p, 1e-15) << i;
    EXPECT_NEAR(eps.all_upper()[i], 0.95 * p + 0.05, 1e-15) << i;
    EXPECT_EQ(precise.all_upper()[i], p);
  }
  // Each of the 18 configurations of the eight binary variables holds an interval 0.05 wide and so
  // counts as one free parameter.
  EXPECT_EQ(pair.free_parameters(), 18u);
  // Epsilon 1 is the vacuous network.
  const network vacuous = must(fmt::read_bif(data("asia.bif"), 1.0));
  // The factor 1 - epsilon is 0 here and removes p altogether, so the ends are 0 and 0 + 1 and can
  // be compared exactly.
  for (const double x : vacuous.all_lower()) EXPECT_EQ(x, 0.0);
  for (const double x : vacuous.all_upper()) EXPECT_EQ(x, 1.0);
}

// The head stops in the middle of A's table, so each file adds its own numbers for A and then its
// block for B. The word table stands at 3:21, the position that the first note gives.
const char* pair_head = R"(variable A { type discrete [ 2 ] { a0, a1 }; }
variable B { type discrete [ 2 ] { b0, b1 }; }
probability ( A ) { table )";

TEST(Formats, PairTighteningIsNotedOncePerFile) {
  // A's files: lower (0.1, 0.1), upper (0.7, 0.9). P(a1) in [max(0.1, 1 - 0.7), min(0.9,
  // 1 - 0.1)] = [0.3, 0.9]; lower's 0.1 for a1 rises to 0.3; upper's 0.7 for a0 stays (1 - 0.3).
  // B: rows; lower (a0) 0.2, 0.2 and (a1) 0.5, 0.1; upper (a0) 0.9, 0.6 and (a1) 0.6, 0.5.
  // (a0): [max(0.2, 0.1), min(0.6, 0.8)] = [0.2, 0.6]: upper's 0.9 for b0 falls to 0.8 and
  // lower's 0.2 for b0 rises to 1 - 0.6. (a1): [max(0.1, 0.4), min(0.5, 0.5)] = [0.4, 0.5]:
  // lower's 0.1 for b1 rises to 0.4. Three lower values moved, one upper.
  const std::string lo = std::string(pair_head) +
                         "0.1, 0.1; }\nprobability ( B | A ) {\n  (a0) 0.2, 0.2;\n"
                         "  (a1) 0.5, 0.1;\n}\n";
  const std::string up = std::string(pair_head) +
                         "0.7, 0.9; }\nprobability ( B | A ) {\n  (a1) 0.6, 0.5;\n"
                         "  (a0) 0.9, 0.6;\n}\n";
  std::vector<std::string> notes;
  const network net = must(fmt::read_bif_pair_text(lo, "lo.bif", up, "up.bif", {}, &notes));
  // Written as 1 - 0.7 because in doubles that is 0.30000000000000004, the value in the note, and
  // not the literal 0.3.
  EXPECT_EQ(vec(net.lower(0)), std::vector<double>{1 - 0.7});
  EXPECT_EQ(vec(net.upper(0)), std::vector<double>{0.9});
  EXPECT_EQ(vec(net.lower(1)), (std::vector<double>{0.2, 0.4}));
  EXPECT_EQ(vec(net.upper(1)), (std::vector<double>{0.6, 0.5}));
  // One note for each file that was changed, the lower file first. A note gives the number of
  // changes and describes the first of them, so three raised values still make one note.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0],
            "lo.bif: 3 lower probabilities raised by more than 1e-12 to agree with up.bif; the "
            "first at lo.bif:3:21: variable 'A', state 'a1', 0.1 -> 0.30000000000000004");
  EXPECT_EQ(notes[1],
            "up.bif: 1 upper probability lowered by more than 1e-12 to agree with lo.bif; the "
            "first at up.bif:6:3: variable 'B', configuration (a0), state 'b0', 0.9 -> 0.8");
}

// --- round trips ----------------------------------------------------------------------------

TEST(Formats, JsonRoundTripsBitForBit) {
  std::vector<network> nets;
  for (const char* f : {"asia.bif", "win95pts.bif", "andes.bif.gz", "default_property.bif"}) {
    // Epsilon 0.05 widens each precise entry, so the JSON has to carry two ends per configuration
    // instead of one number.
    nets.push_back(must(fmt::read_bif(data(f), 0.05)));
  }
  nets.push_back(
      must(fmt::read_bif_pair(data("asia_eps05_lower.bif"), data("asia_eps05_upper.bif"))));
  // Awkward doubles: random bits in [0, 1], subnormals, the ends; names needing escapes. (-0 is
  // stored as 0, below.)
  {
    std::mt19937_64 rng(7);
    ipb::net::network_builder b;
    b.set_name("quote \" backslash \\ tab \t unicode \xc3\xa9");
    const std::vector<std::string> states{"n\"o", "y\\es"};
    for (std::uint32_t v = 0; v < 40; ++v) {
      std::vector<std::uint32_t> parents;
      // Parents are chosen among the four variables before v at most. Their indices are lower than
      // v, so no cycle can arise, and a table has at most 2^4 = 16 configurations.
      for (std::uint32_t u = (v > 4 ? v - 4 : 0); u < v; ++u) {
        if (rng() % 2) parents.push_back(u);
      }
      const std::size_t n = std::size_t{1} << parents.size();
      std::vector<double> lo(n), up(n);
      for (std::size_t x = 0; x < n; ++x) {
        double a, c;
        do {
          // Non-negative doubles are ordered like their bits, and 1.0 is 0x3ff0000000000000, so
          // the remainder reaches all doubles from 0 to 1, subnormals included. Drawing the bits
          // spreads the values over the exponents, where a uniform draw would seldom give a very
          // small number.
          const std::uint64_t bits = rng() % 0x3ff0000000000001ull;  // [0, 1] as doubles
          std::memcpy(&a, &bits, 8);
        } while (!(a >= 0 && a <= 1));
        // A third of the entries are precise. The others get the narrowest interval that doubles
        // allow, so a writer that dropped the last digit would merge the two ends and fail.
        c = x % 3 == 0 ? a : std::nextafter(a, 2.0);
        // For a = 1 the next double lies above 1, which is no probability.
        if (c > 1) c = 1;
        if (x % 7 == 1) a = 0.0;
        // The least positive double, placed at configurations 2 and 13 where the table is long
        // enough; the line above puts a plain 0 at 1, 8 and 15.
        if (x % 11 == 2) a = 4.9406564584124654e-324;
        lo[x] = a;
        // a may have been replaced after c was formed. If c is 0 and a became the least positive
        // double, the pair would be out of order, so the larger of the two is stored.
        up[x] = std::max(a, c);
      }
      // Built in place: g++ 12 warns falsely about a literal plus a temporary string.
      std::string name = std::to_string(v);
      name.insert(0, 1, 'v');
      if (v % 5 == 0) name += " \"q\"";
      // Variables with an odd number carry state names that need escapes; the others pass an empty
      // list and leave the names to the builder.
      b.add_variable(name, v % 2 ? states : std::vector<std::string>{}, parents, lo, up);
    }
    nets.push_back(must(b.build()));
  }
  for (const auto& net : nets) {
    const std::string text = fmt::to_json(net);
    const network back = must(fmt::read_json_text(text, "rt.json"));
    EXPECT_TRUE(ipb::net::identical(net, back)) << net.name();
    EXPECT_EQ(fmt::to_json(back), text);
  }
}

// Every number of a JSON model reads as the nearest double to the decimal written, however many
// digits it has: against from_chars, which rounds correctly by definition of the standard.
TEST(Formats, JsonNumbersReadAsTheNearestDouble) {
  // The forms aim at rounding: more digits than a double can hold, a value exactly on a double and
  // one just above it, a halfway case, subnormals and underflow.
  const char* forms[] = {
      "0.25", "0.2500000000000000000000", "0.999999999999999999999", "1.0000000000000000000000",
      "0.1000000000000000055511151231257827021181583404541015625",  // 0.1 as a double, exactly
      "0.10000000000000000555111512312578270211815834045410156251",  // just above it
      "0.3333333333333333333333333333333333333333333333333333333333", "1e-5", "2.5E-1",
      "0.000000000000000000000000000000000000000000000000000000000000000000000000001234567",
      "4.9406564584124654e-324", "2.2250738585072011e-308",  // subnormal, below the least normal
      "2.4703282292062328e-324",  // half the least subnormal, rounding up to it
      "9.8813129168249309e-324", "0", "1", "0e10", "0.0000000000000000000000",
      "1e-400", "1.00000000000000011102230246251565404236316680908203125",  // halfway above 1
  };
  for (const char* form : forms) {
    const std::string text =
        std::string("{\"variables\": [{\"name\": \"A\", \"parents\": [], \"p\": [") + form + "]}]}";
    double want = 0;
    // When the number is out of range from_chars leaves want untouched, so the 0 set beforehand is
    // what the next test recognises.
    const auto r = std::from_chars(form, form + std::strlen(form), want);
    const auto got = fmt::read_json_text(text, "n.json");
    if (r.ec != std::errc{} && want == 0) {  // out of range: a clear error, or 0 for underflow
      // On underflow the reader may either refuse the number or take it as 0. Any other accepted
      // value is wrong.
      if (got.ok()) {
        EXPECT_EQ(got.value.lower(0)[0], 0.0) << form;
      }
      continue;
    }
    // A number that rounds to above 1 has to be refused as a probability. The last form lies
    // halfway between 1 and the next double; ties go to the even one, which is 1, so it passes on
    // to the exact comparison.
    if (!(want >= 0 && want <= 1)) {
      EXPECT_EQ(got.err.code, error_code::probability) << form;
      continue;
    }
    ASSERT_TRUE(got.ok()) << form << ": " << got.err.message;
    EXPECT_EQ(got.value.lower(0)[0], want) << form;
  }
  // -0 is a probability of 0, stored and written without a sign.
  const auto neg = must(fmt::read_json_text(
      "{\"variables\": [{\"name\": \"A\", \"parents\": [], \"p\": [-0.0]}]}", "n.json"));
  // -0.0 compares equal to 0.0, so the sign bit has to be looked at directly.
  EXPECT_FALSE(std::signbit(neg.lower(0)[0]));
  EXPECT_EQ(fmt::to_json(neg).find("-0"), std::string::npos) << fmt::to_json(neg);
}

TEST(Formats, JsonForms) {
  // Variables in any order, states optional, precise entries as numbers, parents optional.
  const network net = must(
      fmt::read_json_text("\xEF\xBB\xBF"
                          R"({"variables": [{"p": [[0.1, 0.2], 0.8], "parents": ["A"], "name": "B"},
                        {"name": "A", "states": ["no", "yes"], "p": [[0.2, 0.3]]}],
          "name": "n"})",
                          "f.json"));
  EXPECT_EQ(net.name(), "n");
  // Variables keep the order of the text: B is 0 although its parent A comes after it, so parents
  // must be resolved once all names are known.
  EXPECT_EQ(net.var_name(0), "B");
  // B lists no states and gets the names 0 and 1.
  EXPECT_EQ(net.state_name(0, 1), "1");
  EXPECT_EQ(net.state_name(1, 1), "yes");
  EXPECT_EQ(vec(net.lower(0)), (std::vector<double>{0.1, 0.8}));
  EXPECT_EQ(vec(net.upper(0)), (std::vector<double>{0.2, 0.8}));
  // The topological order, unlike the index order, puts the parent A (index 1) ahead of B.
  EXPECT_EQ(net.topological_order()[0], 1u);
  // A model without variables is valid and reads as an empty network rather than an error.
  EXPECT_TRUE(must(fmt::read_json_text(R"({"variables": []})", "e.json")).size() == 0);
}

// --- files and loading ----------------------------------------------------------------------

TEST(Formats, FilesAndLoading) {
  auto missing = fmt::load_model({{"/nonexistent/net.json"}, {}, 0});
  EXPECT_EQ(missing.err.code, error_code::not_found);
  // The system's own reason is part of the message, so this expects the wording of a POSIX system.
  EXPECT_EQ(missing.err.message, "cannot open '/nonexistent/net.json': No such file or directory");
  // The path exists, so the failure is one of reading and not the not_found of the case above.
  EXPECT_EQ(fmt::read_json(IPB_TEST_DATA).err.code, error_code::io);  // a directory

  // A file too large for the memory limit is refused before it is read.
  auto big = fmt::load_model({{data("win95pts.bif")}, {}, 1000});
  EXPECT_EQ(big.err.code, error_code::too_large) << big.err.message;
  // A table whose storage (2^20 * 16 bytes) fits the limit while reading it (24 bytes a
  // configuration) does not: the message gives the figure that ran out.
  {
    // Twenty binary parents give C 2^20 = 1048576 configurations. At 16 bytes each the storage
    // takes 16777216 bytes and fits the limit of 20 * 2^20 = 20971520; at 24 bytes each the
    // reading takes 25165824 and does not.
    std::string bif = "network n {}\n";
    std::string parents;
    for (int i = 0; i < 20; ++i) {
      bif += "variable P" + std::to_string(i) + " { type discrete [2] { a, b }; }\n";
      parents += (i ? ", P" : "P") + std::to_string(i);
    }
    bif += "variable C { type discrete [2] { a, b }; }\n";
    for (int i = 0; i < 20; ++i) {
      bif += "probability ( P" + std::to_string(i) + " ) { table 0.5, 0.5; }\n";
    }
    // One default row covers all the configurations, so the text itself stays small and it is the
    // table alone that goes over the limit.
    bif += "probability ( C | " + parents + " ) { default 0.5, 0.5; }\n";
    const auto wide = fmt::read_bif_text(bif, "wide.bif", 0, {20u << 20});
    EXPECT_EQ(wide.err.code, error_code::too_large);
    // The part compared ends before the limit is named, so the wording of that figure is not
    // pinned here.
    EXPECT_NE(wide.err.message.find("reading its table of 1048576 configurations needs 25165824 "
                                    "bytes, more than the "),
              std::string::npos)
        << wide.err.message;
  }

  // The format by content when the name does not tell it; gzip by content.
  const std::string dir = testing::TempDir();
  {
    // Both files get names whose endings say nothing about the format, which leaves the content to
    // decide. The streams are temporaries and are closed before the files are loaded.
    std::ofstream(dir + "/model.txt") << R"({"variables": [{"name": "A", "p": [0.5]}]})";
    std::ifstream gz(data("andes.bif.gz"), std::ios::binary);
    std::ofstream(dir + "/andes.data", std::ios::binary) << gz.rdbuf();
  }
  EXPECT_EQ(must(fmt::load_model({{dir + "/model.txt"}, {}, 0})).size(), 1u);
  EXPECT_EQ(must(fmt::load_model({{dir + "/andes.data"}, {}, 0})).size(), 223u);

  // Damaged gzip: truncated, and corrupted.
  std::ifstream in(data("andes.bif.gz"), std::ios::binary);
  const std::string gz((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first half still begins with the gzip header, so the data is taken for gzip and the
  // missing rest is noticed while decompressing.
  auto cut = fmt::read_bif_text(gz.substr(0, gz.size() / 2), "cut.bif.gz");
  EXPECT_EQ(cut.err.code, error_code::io);
  EXPECT_EQ(cut.err.message, "cut.bif.gz: the gzip data is truncated");
  std::string bad = gz;
  // Inverting starts at byte 20, past the ten fixed bytes of a gzip header, so the data is still
  // taken for gzip and the damage lies further in. What the decompressor then notices depends on
  // the bytes, so the code alone is checked and not the message.
  for (std::size_t i = 20; i < 60; ++i) bad[i] = static_cast<char>(~bad[i]);
  EXPECT_EQ(fmt::read_bif_text(bad, "bad.bif.gz").err.code, error_code::io);
  // Decompressing beyond the limit stops there.
  EXPECT_EQ(fmt::read_bif_text(gz, "andes.bif.gz", 0, {20000}).err.code, error_code::too_large);
  // Text growing towards the limit takes no more memory than the limit.
  const auto whole = fmt::decompress(gz, "andes.bif.gz");
  ASSERT_TRUE(whole.ok());
  const std::uint64_t size = whole.value.size();
  const auto tight = fmt::decompress(gz, "andes.bif.gz", size + 100);
  ASSERT_TRUE(tight.ok()) << tight.err.message;
  // capacity is what the string has allocated, where size would hide the excess: a buffer that
  // doubles as it grows can end up with nearly twice the text. The padding is allowed on top of
  // the limit.
  EXPECT_LE(tight.value.capacity(), size + 100 + fmt::text_padding);
  // Two gzip members are one file, as gunzip reads them; other bytes after the data are damage.
  const auto twice = fmt::decompress(gz + gz, "twice.gz");
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice.value, whole.value + whole.value);
  // The four letters are no gzip member, so unlike the second copy above they must not be dropped
  // silently, and the message counts them.
  const auto tail = fmt::decompress(gz + "junk", "tail.bif.gz");
  EXPECT_EQ(tail.err.code, error_code::io);
  EXPECT_EQ(tail.err.message, "tail.bif.gz: 4 bytes after the end of the gzip data");

  // Requests that name no model.
  const struct {
    fmt::model_source s;
    const char* message;
  } requests[] = {
      {{{}, {}, 0}, "no model file given"},
      {{{"a.bif", "b.bif", "c.bif"}, {}, 0},
       "a model is one file or a pair of BIF files, not 3 files"},
      {{{"a.json", "b.bif"}, {}, 0},
       "a pair of files must be BIF (lower, upper); 'a.json' is JSON"},
      {{{"a.bif", "b.bif"}, 0.1, 0}, "an epsilon applies to one precise BIF file, not to a pair"},
      {{{"a.json"}, 0.1, 0}, "an epsilon applies to one precise BIF file, not to JSON"},
      {{{"a.bif"}, 1.5, 0}, "epsilon = 1.5 is outside [0, 1]"},
      {{{"a.bif"}, -0.1, 0}, "epsilon = -0.1 is outside [0, 1]"},
      {{{"a.bif"}, std::nan(""), 0}, "epsilon = nan is outside [0, 1]"},
  };
  for (const auto& r : requests) {
    // Among the epsilons is a NaN. It fails every ordered comparison, so it is caught by asking
    // whether the value is inside [0, 1], not by asking whether it is below 0 or above 1.
    const auto got = fmt::load_model(r.s);
    EXPECT_EQ(got.err.code, error_code::bad_argument) << r.message;
    EXPECT_EQ(got.err.message, r.message);
  }
  // The BIF reader checks epsilon itself, without load_model in front of it, and prints 2.0 as 2.
  EXPECT_EQ(fmt::read_bif(data("asia.bif"), 2.0).err.message, "epsilon = 2 is outside [0, 1]");
}

// --- DOT ------------------------------------------------------------------------------------

TEST(Formats, DotDrawsEveryStatesInterval) {
  const network net = must(fmt::read_json_text(
      R"({"variables": [{"name": "A", "states": ["x", "y", "z"], "p": [[0.2, 0.3, 0.5]]},
          {"name": "B", "parents": ["A"], "p": [0.1, 0.2, 0.3]}]})",
      "s.json"));
  // One interval per state, variable after variable: the three states of A take entries 0 to 2 and
  // the two of B take entries 3 and 4.
  const std::vector<double> lo = {0.1, 0.2, 0.3, 0.4, 0.5}, up = {0.2, 0.3, 0.4, 0.6, 0.7};
  fmt::dot_posterior post;
  post.state_lower = lo;
  post.state_upper = up;
  const auto dot = fmt::to_dot(net, &post);
  ASSERT_TRUE(dot.ok()) << dot.err.message;
  EXPECT_NE(dot.value.find("v0 [label=\"A\\nP(x) = [0.100000, 0.200000]\\nP(y) = [0.200000, "
                           "0.300000]\\nP(z) = [0.300000, 0.400000]\"];"),
            std::string::npos)
      << dot.value;
  EXPECT_NE(dot.value.find("P(0) = [0.400000, 0.600000]\\nP(1) = [0.500000, 0.700000]"),
            std::string::npos);
  // Four upper ends for five states: arrays of the wrong length are refused rather than drawn in
  // part.
  post.state_upper = std::span<const double>(up).first(4);
  EXPECT_EQ(fmt::to_dot(net, &post).err.code, error_code::bad_argument);
}

TEST(Formats, DotDrawsTheGraphAndAPosterior) {
  const network net = must(fmt::read_json_text(
      R"({"name": "n", "variables": [{"name": "A \"x\"", "states": ["no", "yes"], "p": [0.5]},
          {"name": "B", "parents": ["A \"x\""], "p": [0.1, 0.2]},
          {"name": "C", "parents": ["B"], "p": [0.1, 0.2]}]})",
      "d.json"));
  const auto plain = fmt::to_dot(net);
  ASSERT_TRUE(plain.ok());
  // Nodes are called v0, v1 and so on by index, so the edges do not depend on the names; a name
  // appears in the label alone, with its quotes escaped.
  EXPECT_EQ(plain.value,
            "digraph \"n\" {\n  node [shape=box, style=rounded];\n  v0 [label=\"A \\\"x\\\"\"];\n"
            "  v1 [label=\"B\"];\n  v2 [label=\"C\"];\n  v0 -> v1;\n  v1 -> v2;\n}\n");
  // Here there is one interval per variable, that of its state 1. NaN means that there is none to
  // show, and C's box then holds just its name.
  const std::vector<double> lo{1, 0.25, std::nan("")}, up{1, 0.5, std::nan("")};
  // A is observed, and its ends of 1 say that state 1 was seen, so its box names the state yes in
  // place of an interval and is filled.
  const std::vector<std::uint8_t> observed{1, 0, 0};
  const fmt::dot_posterior post{lo, up, observed};
  std::ostringstream out;
  // This form writes to a stream and returns an error, where to_dot above returns the text in a
  // result.
  ASSERT_EQ(fmt::write_dot(net, out, &post).code, error_code::none);
  const std::string drawn = out.str();
  EXPECT_NE(drawn.find("  v0 [label=\"A \\\"x\\\"\\nobserved: yes\", style=\"rounded,filled\", "
                       "fillcolor=lightgray];\n"),
            std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("  v1 [label=\"B\\nP(1) = [0.250000, 0.500000]\"];\n"), std::string::npos)
      << drawn;
  EXPECT_NE(drawn.find("  v2 [label=\"C\"];\n"), std::string::npos) << drawn;
  // One lower end for three variables must be refused as well, although the upper ends have the
  // right length.
  const std::vector<double> short_lo{0.1};
  const fmt::dot_posterior wrong{short_lo, up, {}};
  EXPECT_EQ(fmt::to_dot(net, &wrong).err.code, error_code::bad_argument);
}

// --- the bad inputs -------------------------------------------------------------------------

enum class reader { json, bif, pair, precise };

struct bad_input {
  const char* what;
  reader how;
  std::string text, upper;  // upper: the pair's second file
  error_code code;
  std::string message;  // the whole message
  // The two size cases at the end of the table set it; the others leave it at 0.
  std::uint64_t memory_limit = 0;
};

// The file names given here are the ones the expected messages start with, so renaming one means
// changing all its messages. The memory limit reaches the json and bif readers alone; a case for
// the other two cannot set it.
ipb::net::result<network> read(const bad_input& c, std::vector<std::string>* notes) {
  switch (c.how) {
    case reader::json:
      return fmt::read_json_text(c.text, "t.json", {c.memory_limit});
    case reader::bif:
      return fmt::read_bif_text(c.text, "t.bif", 0, {c.memory_limit});
    case reader::precise:
      // Reads with an epsilon of 0.1, where the bif case passes 0; the message about a row that
      // does not sum to 1 is tested through this reader.
      return fmt::read_bif_text(c.text, "t.bif", 0.1);
    case reader::pair:
      return fmt::read_bif_pair_text(c.text, "lo.bif", c.upper, "up.bif", {}, notes);
  }
  // The switch returns for all four readers, so this empty result is reached only by a value
  // outside the enum's list.
  return {};
}

const std::string two =
    "variable A { type discrete [ 2 ] { a0, a1 }; }\n"
    "variable B { type discrete [ 2 ] { b0, b1 }; }\n";

TEST(Formats, BadInputsGiveTheirMessage) {
  // x gets 31 parents, one more than the supported 30. Its table of one entry is wrong too, but
  // the number of parents has to be reported first. The same text of 1151 bytes serves the limit
  // case, where 6 * 1151 = 6906 bytes are more than 4096.
  std::string many = R"({"variables": [)";
  std::string many_parents;
  for (int i = 0; i < 31; ++i) {
    many += R"({"name": "p)" + std::to_string(i) + R"(", "p": [0.5]}, )";
    many_parents += std::string(i ? ", " : "") + "\"p" + std::to_string(i) + "\"";
  }
  many += R"({"name": "x", "parents": [)" + many_parents + R"(], "p": [0.5]}]})";
  // 22 parents are within the supported number, but the two tables of doubles for x need 2 * 8 *
  // 2^22 = 67108864 bytes, four times the limit of 2^24 that the case sets.
  std::string deep_bif;
  for (int i = 0; i < 22; ++i)
    deep_bif += "variable p" + std::to_string(i) + " { type discrete [ 2 ] { a, b }; }\n";
  deep_bif += "variable x { type discrete [ 2 ] { a, b }; }\nprobability ( x | p0";
  for (int i = 1; i < 22; ++i) deep_bif += ", p" + std::to_string(i);
  deep_bif += " ) { default 0.5, 0.5; }\n";
  for (int i = 0; i < 22; ++i)
    deep_bif += "probability ( p" + std::to_string(i) + " ) { table 0.5, 0.5; }\n";

  // Lines and columns count from 1. In the contradicting pair P(b1) must be at least 0.5 and at
  // most 1 - 0.6 = 0.4, so nothing is left. The binary text gives its length, 17, because a string
  // made from the literal alone would end at the first zero byte.
  const std::vector<bad_input> cases = {
      // syntax, with what was expected
      {"json syntax", reader::json, R"({"variables": [{"name": "A" "p": [0.5]}]})", "",
       error_code::syntax, "t.json:1:29: expected ',' or '}', found '\"'"},
      {"bif syntax", reader::bif, "variable A {\n  type discrete [ 2 ] { a0, a1 }\n}\n", "",
       error_code::syntax, "t.bif:3:1: expected ';' after the state names, found '}'"},
      {"bif unknown block", reader::bif, "network n { }\nvariables A { }\n", "", error_code::syntax,
       "t.bif:2:1: expected 'network', 'variable' or 'probability', found 'variables'"},
      {"bif unclosed comment", reader::bif, "network n { }\n/* never closed\n", "",
       error_code::syntax, "t.bif:2:1: a comment opened with /* is not closed"},
      // truncated
      {"json truncated", reader::json, R"({"variables": [{"name": "A", "p": [0.5)", "",
       error_code::syntax, "t.json:1:39: unexpected end of the file; expected ',' or ']'"},
      {"bif truncated", reader::bif, two + "probability ( A ) { table 0.5, ", "",
       error_code::syntax, "t.bif:3:32: unexpected end of the file; expected a probability or ';'"},
      // empty
      {"json empty", reader::json, "", "", error_code::syntax, "t.json: the file is empty"},
      {"bif empty", reader::bif, "  \n", "", error_code::syntax, "t.bif: the file is empty"},
      // not UTF-8, binary
      {"json not utf-8", reader::json, "{\"variables\": [\xff\xfe]}", "", error_code::encoding,
       "t.json:1:16: not UTF-8 text (byte 0xff)"},
      {"bif binary", reader::bif, std::string("network n {\n}\n\x00\x01\x02", 17), "",
       error_code::encoding, "t.bif:3:1: binary data (byte 0x00)"},
      // names and parents
      {"json unknown parent", reader::json,
       R"({"variables": [{"name": "A", "parents": ["Z"], "p": [0.5, 0.5]}]})", "",
       error_code::unknown_parent, "t.json:1:16: variable 'A': parent 'Z' is not a variable"},
      {"bif unknown parent", reader::bif, two + "probability ( A | Z ) { default 0.5, 0.5; }\n", "",
       error_code::unknown_parent, "t.bif:3:19: variable 'A': parent 'Z' is not a variable"},
      {"json duplicate", reader::json,
       "{\"variables\": [\n {\"name\": \"A\", \"p\": [0.5]},\n {\"name\": \"A\", \"p\": [0.5]}]}",
       "", error_code::duplicate_name,
       "t.json:3:2: variable 'A' is defined twice (first at t.json:2:2)"},
      {"bif duplicate", reader::bif, two + "variable A { type discrete [ 2 ] { a0, a1 }; }\n", "",
       error_code::duplicate_name,
       "t.bif:3:10: variable 'A' is declared twice (first at t.bif:1:10)"},
      {"json own parent", reader::json,
       R"({"variables": [{"name": "A", "parents": ["A"], "p": [0.5, 0.5]}]})", "",
       error_code::self_parent, "t.json:1:16: variable 'A' is listed as its own parent"},
      {"bif own parent", reader::bif, two + "probability ( A | A ) { default 0.5, 0.5; }\n", "",
       error_code::self_parent, "t.bif:3:19: variable 'A' is listed as its own parent"},
      {"json parent twice", reader::json,
       R"({"variables": [{"name": "A", "p": [0.5]},
           {"name": "B", "parents": ["A", "A"], "p": [0.5, 0.5, 0.5, 0.5]}]})",
       "", error_code::repeated_parent, "t.json:2:12: variable 'B' lists parent 'A' twice"},
      {"bif parent twice", reader::bif, two + "probability ( B | A, A ) { default 0.5, 0.5; }\n",
       "", error_code::repeated_parent, "t.bif:3:22: variable 'B' lists parent 'A' twice"},
      {"json cycle", reader::json,
       R"({"variables": [{"name": "A", "parents": ["C"], "p": [0.5, 0.5]},
           {"name": "B", "parents": ["A"], "p": [0.5, 0.5]},
           {"name": "C", "parents": ["B"], "p": [0.5, 0.5]}]})",
       "", error_code::cycle, "t.json: the parents form a directed cycle: B -> C -> A -> B"},
      {"bif cycle", reader::bif,
       two + "probability ( A | B ) { default 0.5, 0.5; }\n"
             "probability ( B | A ) { default 0.5, 0.5; }\n",
       "", error_code::cycle, "t.bif: the parents form a directed cycle: B -> A -> B"},
      // states
      {"json one number for three states", reader::json,
       R"({"variables": [{"name": "A", "states": ["x", "y", "z"], "p": [0.5]}]})", "",
       error_code::table_size,
       "t.json:1:63: variable 'A': entry 0 of \"p\": the variable has 3 states, so a row is a "
       "list of 3 entries or {\"vertices\": [...]}, not one number"},
      {"json empty row", reader::json,
       R"({"variables": [{"name": "A", "states": ["x", "y", "z"], "p": [[0.5, 0.4, [0.3, 0.4]]]}]})",
       "", error_code::empty_row,
       "t.json:1:63: variable 'A': entry 0 of \"p\": the lower ends sum to 1.2 and the upper ends "
       "to 1.3, so no distribution fits (it needs lower sum <= 1 <= upper sum)"},
      {"json vertex not a distribution", reader::json,
       R"({"variables": [{"name": "A", "states": ["x", "y", "z"],
           "p": [{"vertices": [[0.2, 0.3, 0.5], [0.2, 0.3, 0.4]]}]}]})",
       "", error_code::not_distribution,
       "t.json:2:18: variable 'A': entry 0 of \"p\": vertex 1 sums to 0.9, not 1 (within 1e-9)"},
      {"json vertex of the wrong length", reader::json,
       R"({"variables": [{"name": "A", "states": ["x", "y", "z"], "p": [{"vertices": [[0.5, 0.5]]}]}]})",
       "", error_code::table_size,
       "t.json:1:77: variable 'A': entry 0 of \"p\": vertex 0 holds 2 probabilities; the variable "
       "has 3 states"},
      {"json two equal of three states", reader::json,
       R"({"variables": [{"name": "A", "states": ["x", "y", "x"], "p": [[0.2, 0.3, 0.5]]}]})", "",
       error_code::bad_states, "t.json:1:16: variable 'A' has two states named 'x'"},
      {"bif one state", reader::bif, "variable A {\n  type discrete [ 1 ] { x };\n}\n", "",
       error_code::bad_states, "t.bif:1:10: variable 'A' has 1 states; a variable has 2 to 255"},
      {"bif three state row of two values", reader::bif,
       "variable A {\n  type discrete [ 3 ] { x, y, z };\n}\n"
       "probability ( A ) { table 0.5, 0.5; }\n",
       "", error_code::table_size,
       "t.bif:4:21: the table of 'A' holds 2 values; with 0 parents and 3 states it needs 3 x 2^0 = "
       "3"},
      {"bif pair states differ", reader::pair,
       "variable A {\n  type discrete [ 3 ] { x, y, z };\n}\nprobability ( A ) { table 0.2, 0.3, "
       "0.4; }\n",
       "variable A {\n  type discrete [ 3 ] { x, y, w };\n}\nprobability ( A ) { table 0.3, 0.4, "
       "0.5; }\n",
       error_code::structure_mismatch,
       "lo.bif and up.bif differ: variable 'A' has states (x, y, z) in lo.bif:1:10 but (x, y, w) "
       "in up.bif:1:10"},
      {"bif pair empty row", reader::pair,
       "variable A {\n  type discrete [ 3 ] { x, y, z };\n}\nprobability ( A ) { table 0.4, 0.4, "
       "0.4; }\n",
       "variable A {\n  type discrete [ 3 ] { x, y, z };\n}\nprobability ( A ) { table 0.5, 0.5, "
       "0.5; }\n",
       error_code::empty_row,
       "lo.bif:4:21: variable 'A': the lower probabilities sum to 1.2000000000000002 and the upper "
       "probabilities to 1.5, so no distribution fits (it needs lower sum <= 1 <= upper sum; "
       "up.bif:4:21)"},
      {"bif count and list differ", reader::bif, "variable A { type discrete [ 2 ] { x }; }\n", "",
       error_code::syntax, "t.bif:1:10: variable 'A' declares 2 states but lists 1"},
      {"bif unknown state", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { (a0) 0.5, 0.5; (maybe) 0.5, 0.5; }\n",
       "", error_code::unknown_state,
       "t.bif:4:41: 'maybe' is not a state of parent 'A' (its states are a0, a1)"},
      // table sizes
      {"json table size", reader::json,
       R"({"variables": [{"name": "A", "p": [0.5]}, {"name": "B", "parents": ["A"], "p": [0.5]}]})",
       "", error_code::table_size,
       "t.json:1:80: variable 'B' has 1 parent, so \"p\" needs 2^1 = 2 entries, not 1"},
      {"bif table size", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5; }\nprobability ( B | A ) { table 0.5, 0.5; }\n",
       "", error_code::table_size,
       "t.bif:4:25: the table of 'B' holds 2 values; with 1 parent and 2 states it needs 2 x 2^1 = "
       "4"},
      {"bif row length", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5, 0.1; }\n"
             "probability ( B ) { table 0.5, 0.5; }\n",
       "", error_code::table_size,
       "t.bif:3:21: the table of 'A' holds 3 values; with 0 parents and 2 states it needs 2 x 2^0 "
       "= 2"},
      {"bif row of three", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { (a0) 0.5, 0.3, 0.2; (a1) 0.5, 0.5; }\n",
       "", error_code::table_size,
       "t.bif:4:25: a row of 'B' holds 3 values; the variable has 2 states"},
      {"bif row missing", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5; }\nprobability ( B | A ) { (a1) 0.5, 0.5; }\n",
       "", error_code::table_size,
       "t.bif:4:1: the probability block of 'B' gives nothing for configuration (a0) and has no "
       "default row"},
      {"bif row twice", reader::bif,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { (a1) 0.5, 0.5; (a0) 0.5, 0.5; (a1) 0.4, 0.6; }\n",
       "", error_code::table_size,
       "t.bif:4:55: configuration (a1) of 'B' is given twice (first at t.bif:4:25)"},
      // missing tables
      {"json missing p", reader::json, R"({"variables": [{"name": "A"}]})", "",
       error_code::missing_table, "t.json:1:16: variable 'A' has no \"p\" (its probability table)"},
      {"bif missing block", reader::bif, two + "probability ( A ) { table 0.5, 0.5; }\n", "",
       error_code::missing_table, "t.bif:2:10: variable 'B' has no probability block"},
      // values
      {"json lower above upper", reader::json,
       R"({"variables": [{"name": "A", "p": [[0.6, 0.4]]}]})", "", error_code::interval_order,
       "t.json:1:36: variable 'A': entry 0 of \"p\": the lower end 0.6 is above the upper end 0.4"},
      {"json outside", reader::json, R"({"variables": [{"name": "A", "p": [1.5]}]})", "",
       error_code::probability,
       "t.json:1:36: variable 'A': entry 0 of \"p\": 1.5 is outside [0, 1]"},
      {"json huge", reader::json, R"({"variables": [{"name": "A", "p": [1e400]}]})", "",
       error_code::probability,
       "t.json:1:36: variable 'A': entry 0 of \"p\": 1e400 is outside [0, 1]"},
      {"bif outside", reader::bif, two + "probability ( A ) { table -0.5, 1.5; }\n", "",
       error_code::probability, "t.bif:3:27: the probability -0.5 is outside [0, 1]"},
      {"bif nan", reader::bif, two + "probability ( A ) { table nan, 0.5; }\n", "",
       error_code::probability, "t.bif:3:27: the probability nan is not a number"},
      {"bif inf", reader::bif, two + "probability ( A ) { table 0.5, inf; }\n", "",
       error_code::probability, "t.bif:3:32: the probability inf is infinite"},
      {"bif not a number", reader::bif, two + "probability ( A ) { table 0.5, 0.5x; }\n", "",
       error_code::syntax, "t.bif:3:32: expected a probability or ';', found '0.5x'"},
      {"precise row sum", reader::precise,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) {\n  (a0) 0.5, 0.5;\n  (a1) 0.5, 0.6;\n}\n",
       "", error_code::row_sum,
       "t.bif:6:3: variable 'B', configuration (a1): the probabilities 0.5 and 0.6 sum to 1.1, not "
       "1 (within 1e-6)"},
      // pairs
      {"pair lower above upper", reader::pair,
       two + "probability ( A ) { table 0.6, 0.3; }\nprobability ( B ) { table 0.5, 0.5; }\n",
       two + "probability ( A ) { table 0.5, 0.7; }\nprobability ( B ) { table 0.5, 0.5; }\n",
       error_code::interval_order,
       "lo.bif:3:21: variable 'A': the lower probability 0.6 of state 'a0' is above its upper "
       "probability 0.5 (up.bif:3:21)"},
      {"pair contradiction", reader::pair,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { (a0) 0.6, 0.5; (a1) 0.5, 0.5; }\n",
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { (a0) 0.7, 0.6; (a1) 0.5, 0.5; }\n",
       error_code::contradiction,
       "lo.bif:4:25: variable 'B', configuration (a0): the lower and upper files contradict each "
       "other: P(b1) would lie in [max(0.5, 1 - 0.7), min(0.6, 1 - 0.6)] = [0.5, 0.4], which is "
       "empty (up.bif:4:25)"},
      {"pair parents differ", reader::pair,
       two + "probability ( A ) { table 0.5, 0.5; }\n"
             "probability ( B | A ) { default 0.5, 0.5; }\n",
       two + "probability ( A | B ) { default 0.5, 0.5; }\n"
             "probability ( B ) { table 0.5, 0.5; }\n",
       error_code::structure_mismatch,
       "lo.bif and up.bif differ: variable 'A' has no parents in lo.bif:3:1 but parents (B) in "
       "up.bif:3:1"},
      {"pair states differ", reader::pair,
       two + "probability ( A ) { table 0.5, 0.5; }\nprobability ( B ) { table 0.5, 0.5; }\n",
       "variable A { type discrete [ 2 ] { a1, a0 }; }\n"
       "variable B { type discrete [ 2 ] { b0, b1 }; }\n"
       "probability ( A ) { table 0.5, 0.5; }\nprobability ( B ) { table 0.5, 0.5; }\n",
       error_code::structure_mismatch,
       "lo.bif and up.bif differ: variable 'A' has states (a0, a1) in lo.bif:1:10 but (a1, a0) in "
       "up.bif:1:10"},
      {"pair variable missing", reader::pair,
       two + "probability ( A ) { table 0.5, 0.5; }\nprobability ( B ) { table 0.5, 0.5; }\n",
       "variable A { type discrete [ 2 ] { a0, a1 }; }\nprobability ( A ) { table 0.5, 0.5; }\n",
       error_code::structure_mismatch,
       "lo.bif and up.bif differ: variable 'B' (lo.bif:2:10) is not in up.bif"},
      // sizes
      {"json too many parents", reader::json, many, "", error_code::too_many_parents,
       "t.json:1:905: variable 'x' has 31 parents; at most 30 are supported"},
      {"json too large", reader::json, many, "", error_code::too_large,
       "t.json: parsing 1151 bytes of JSON needs about 6906 bytes, more than the memory limit of "
       "4096 bytes",
       4096},
      {"bif too large", reader::bif, deep_bif, "", error_code::too_large,
       "t.bif:24:15: variable 'x' has 22 parents: its tables need 67108864 bytes, more than the "
       "memory limit of 16777216 bytes",
       std::uint64_t{1} << 24},
  };
  for (const auto& c : cases) {
    std::vector<std::string> notes;
    auto r = read(c, &notes);
    EXPECT_EQ(r.err.code, c.code) << c.what << ": " << r.err.message;
    // The whole message is compared, so a change of wording, position or number format in a reader
    // has to be followed here.
    EXPECT_EQ(r.err.message, c.message) << c.what;
    // A failed read must leave an empty network in the result, not the variables it had read up to
    // the fault.
    EXPECT_EQ(r.value.size(), 0u) << c.what;
    // Notes describe the tightening of a pair that was accepted, so a pair that is refused must
    // not leave one behind.
    EXPECT_TRUE(notes.empty()) << c.what;
  }
}

}  // namespace
