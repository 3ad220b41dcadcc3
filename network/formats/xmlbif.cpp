// The XMLBIF reader: expat parses the XML; the elements are gathered into the structure the BIF
// readers share, which then makes the network exactly as for a precise BIF file.
#include "formats/xmlbif.hpp"

#include <expat.h>

#include <charconv>
#include <cmath>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "formats/bif_parse.hpp"
#include "net/name_index.hpp"

namespace ipb::formats {
namespace {

using net::error;
using net::error_code;

// One variable element as read, not yet checked: its states keep the order of the file, and `at`
// is the byte offset of its start tag, kept for messages.
struct xml_variable {
  std::string name;
  std::vector<std::string> outcomes;
  std::size_t at = 0;
};

// One definition with its names still as text, because it may stand before the variables it
// mentions; from_text resolves them once the whole file has been gathered. table_at is 0 until a
// TABLE element opens, and has_table is set when one closes.
struct xml_definition {
  std::string child;
  std::vector<std::string> given;
  std::string table;
  std::size_t at = 0, table_at = 0;
  bool has_table = false;
};

// What expat's callbacks share through the user-data pointer. on_start pushes a name on path and
// adds an empty record to vars or defs, on_text collects characters, and on_end files them into
// the newest record and pops path. Nothing is judged at this stage: from_text does the checking
// after the parse.
struct gather {
  XML_Parser parser = nullptr;
  std::vector<std::string> path;  // open elements, upper case
  std::string text;               // character data of the innermost element
  std::string network_name;
  std::vector<xml_variable> vars;
  std::vector<xml_definition> defs;

  // The start of the event being handled, or 0 when expat has no position and returns a negative
  // index. Needs the parser alive.
  [[nodiscard]] std::size_t offset() const {
    const XML_Index i = XML_GetCurrentByteIndex(parser);
    return i < 0 ? 0 : static_cast<std::size_t>(i);
  }
  // The parent is the last entry but one, so on_end must ask before it pops path.
  [[nodiscard]] bool in(std::string_view parent) const {
    return path.size() >= 2 && path[path.size() - 2] == parent;
  }
};

std::string upper(const char* s) {
  std::string u(s);
  for (char& c : u) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return u;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Without this return, substr would throw on text of white space alone.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char**) {
  auto& g = *static_cast<gather*>(user);
  g.path.push_back(upper(name));
  // Drops text met before a child element, such as the line breaks between tags, so that a value
  // holds only its own characters.
  g.text.clear();
  const std::string& n = g.path.back();
  if (n == "VARIABLE") {
    g.vars.push_back({});
    g.vars.back().at = g.offset();
  } else if (n == "DEFINITION" || n == "PROBABILITY") {
    g.defs.push_back({});
    g.defs.back().at = g.offset();
  } else if (n == "TABLE" && !g.defs.empty()) {
    g.defs.back().table_at = g.offset();
  }
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
  auto& g = *static_cast<gather*>(user);
  // expat may deliver one run of text in several calls, and s is not null-terminated, so each
  // piece is appended by its length.
  g.text.append(s, static_cast<std::size_t>(len));
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto& g = *static_cast<gather*>(user);
  const std::string n = g.path.back();
  // Table text can stay untrimmed, since from_text splits it on white space anyway.
  const std::string t = n == "TABLE" ? g.text : trimmed(g.text);
  if (n == "NAME" && g.in("VARIABLE") && !g.vars.empty()) {
    g.vars.back().name = t;
  } else if (n == "NAME" && g.in("NETWORK")) {
    g.network_name = t;
  } else if ((n == "OUTCOME" || n == "VALUE") && g.in("VARIABLE") && !g.vars.empty()) {
    g.vars.back().outcomes.push_back(t);
  } else if (n == "FOR" && !g.defs.empty()) {
    g.defs.back().child = t;
  } else if (n == "GIVEN" && !g.defs.empty()) {
    g.defs.back().given.push_back(t);
  } else if (n == "TABLE" && !g.defs.empty()) {
    g.defs.back().table = t;
    g.defs.back().has_table = true;
  }
  g.path.pop_back();
  g.text.clear();
}

// Parses the whole text into a gather, then fills a bif::file in order: all variables with their
// states, the match of definitions to variables, and last the parents and tables. A definition may
// name a parent declared after its child, and the size of a table needs the state count of every
// parent.
net::result<net::network> from_text(std::string_view text, std::string_view name, double epsilon,
                                    bif::budget& memory) {
  auto fail = [](error_code c, std::string m) {
    return net::result<net::network>{net::network(), {c, std::move(m)}};
  };
  auto where = [&](std::size_t at) { return place(name, text, at); };
  gather g;
  g.parser = XML_ParserCreate(nullptr);
  if (!g.parser) return fail(error_code::out_of_memory, std::string(name) + ": out of memory");
  XML_SetUserData(g.parser, &g);
  XML_SetElementHandler(g.parser, on_start, on_end);
  XML_SetCharacterDataHandler(g.parser, on_text);
  // The final 1 marks this as the whole input, so a document that stops inside an element fails
  // too.
  const bool ok = XML_Parse(g.parser, text.data(), static_cast<int>(text.size()), 1) != 0;
  std::string fault;
  if (!ok) {
    // Both the position and the error code live in the parser, so the message is made before it is
    // freed.
    fault = where(g.offset()) + ": not well-formed XML: " +
            XML_ErrorString(XML_GetErrorCode(g.parser));
  }
  XML_ParserFree(g.parser);
  if (!ok) return fail(error_code::syntax, fault);

  // Into the BIF readers' structure. Names and states are kept in `names`, which the file's
  // views point into.
  std::deque<std::string> names;
  // The file holds views into `names`, and a deque keeps its elements in place as more are pushed
  // at the end; a vector would move them and leave the views dangling.
  bif::file f;
  f.name = name;
  f.text = text;
  names.push_back(g.network_name);
  f.network_name = names.back();
  std::vector<std::string_view> var_names;
  net::name_index index;
  index.reset(g.vars.size());
  for (std::size_t i = 0; i < g.vars.size(); ++i) {
    const xml_variable& xv = g.vars[i];
    if (xv.name.empty()) return fail(error_code::syntax, where(xv.at) + ": a variable without <NAME>");
    names.push_back(xv.name);
    var_names.push_back(names.back());
    const auto id = static_cast<std::uint32_t>(i);
    // insert returns the id that holds the name: an id other than the one given means that an
    // earlier variable already has it.
    if (const std::uint32_t first = index.insert(id, var_names); first != id) {
      return fail(error_code::duplicate_name, where(xv.at) + ": variable '" + xv.name +
                                                  "' is declared twice (first at " +
                                                  where(g.vars[first].at) + ")");
    }
    const std::size_t k = xv.outcomes.size();
    if (k < 2 || k > static_cast<std::size_t>(net::max_states)) {
      return fail(error_code::bad_states, where(xv.at) + ": variable '" + xv.name + "' has " +
                                              std::to_string(k) + " states; a variable has 2 to " +
                                              std::to_string(net::max_states));
    }
    bif::variable var;
    var.name = names.back();
    var.at = xv.at;
    var.state_begin = static_cast<std::uint32_t>(f.states.size());
    for (const std::string& o : xv.outcomes) {
      // Only this variable's own states are compared, from state_begin on; other variables may
      // reuse names such as yes and no.
      for (std::uint32_t s = var.state_begin; s < f.states.size(); ++s) {
        if (f.states[s] == o) {
          return fail(k == 2 ? error_code::not_binary : error_code::bad_states,
                      where(xv.at) + ": variable '" + xv.name + "' has two states named '" + o +
                          "'");
        }
      }
      names.push_back(o);
      f.states.push_back(names.back());
    }
    var.state_end = static_cast<std::uint32_t>(f.states.size());
    f.vars.push_back(var);
  }
  // def_of starts at 0, which is also the index of a real definition, so `has` tells whether an
  // entry is filled in.
  std::vector<std::uint8_t> has(f.vars.size(), 0);
  std::vector<std::size_t> def_of(f.vars.size(), 0);
  for (std::size_t d = 0; d < g.defs.size(); ++d) {
    const xml_definition& xd = g.defs[d];
    const std::int64_t found = index.find(xd.child, var_names);
    if (found < 0) {
      return fail(error_code::unknown_variable, where(xd.at) + ": a definition for '" + xd.child +
                                                    "', which no variable declares");
    }
    const auto v = static_cast<std::uint32_t>(found);
    if (has[v]) {
      return fail(error_code::duplicate_name, where(xd.at) + ": a second definition for '" +
                                                  xd.child + "' (first at " +
                                                  where(g.defs[def_of[v]].at) + ")");
    }
    has[v] = 1;
    def_of[v] = d;
  }
  // Goes in the order of the variables, not of the definitions, so the parent, source and value
  // ranges are laid end to end by variable index.
  for (std::uint32_t v = 0; v < f.vars.size(); ++v) {
    bif::variable& var = f.vars[v];
    if (!has[v]) {
      return fail(error_code::missing_table, where(var.at) + ": variable '" +
                                                 std::string(var.name) + "' has no definition");
    }
    const xml_definition& xd = g.defs[def_of[v]];
    auto who = [&] { return where(xd.at) + ": variable '" + std::string(var.name) + "'"; };
    if (xd.given.size() > static_cast<std::size_t>(net::max_parents)) {
      return fail(error_code::too_many_parents,
                  who() + " has " + std::to_string(xd.given.size()) + " parents; at most " +
                      std::to_string(net::max_parents) + " are supported");
    }
    var.parent_begin = static_cast<std::uint32_t>(f.parents.size());
    std::uint64_t n = 1;
    for (const std::string& p : xd.given) {
      const std::int64_t u = index.find(p, var_names);
      if (u < 0) {
        return fail(error_code::unknown_parent, who() + ": parent '" + p + "' is not a variable");
      }
      if (static_cast<std::uint32_t>(u) == v) {
        return fail(error_code::self_parent, who() + " is listed as its own parent");
      }
      for (std::uint32_t j = var.parent_begin; j < f.parents.size(); ++j) {
        if (f.parents[j] == static_cast<std::uint32_t>(u)) {
          return fail(error_code::repeated_parent, who() + " lists parent '" + p + "' twice");
        }
      }
      f.parents.push_back(static_cast<std::uint32_t>(u));
      // n counts the parent configurations: parents with 2 and 3 states give 6, no parents give 1.
      // Multiplying stops once n is past 2^40, so that a long parent list cannot keep driving it
      // towards overflow.
      if (n <= (std::uint64_t{1} << 40)) {
        n *= static_cast<std::uint64_t>(f.vars[static_cast<std::size_t>(u)].states());
      }
    }
    var.parent_end = static_cast<std::uint32_t>(f.parents.size());
    const int ks = var.states();
    if (auto e = net::check_rows_memory(n, ks, memory.limit, var.name);
        e.code != error_code::none) {
      e.message = where(xd.at) + ": " + e.message;
      return {net::network(), e};
    }
    const auto uks = static_cast<std::uint64_t>(ks);
    // Each configuration is charged 8 bytes per state for the values and 8 for its source entry: 6
    // configurations of 3 states cost 6 * 32 = 192 bytes.
    if (!memory.take(n * (8 * uks + 8))) {
      return fail(error_code::too_large, who() + ": its table does not fit the memory limit of " +
                                             std::to_string(memory.limit) + " bytes");
    }
    var.configurations = n;
    var.table_begin = f.source.size();
    var.value_begin = f.p.size();
    var.block_at = xd.at;
    // Every configuration gets the same offset, as only the position of the table element was
    // recorded; without a table it is the definition's own.
    f.source.resize(var.table_begin + n, xd.table_at ? xd.table_at : xd.at);
    // The numbers of the table, separated by white space.
    if (!xd.has_table) return fail(error_code::table_size, who() + " has no <TABLE>");
    const std::string& t = xd.table;
    std::size_t i = 0;
    std::uint64_t count = 0;
    while (i < t.size()) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
      if (i >= t.size()) break;
      std::size_t j = i;
      while (j < t.size() && t[j] != ' ' && t[j] != '\t' && t[j] != '\n' && t[j] != '\r') ++j;
      double x = 0;
      const auto r = std::from_chars(t.data() + i, t.data() + j, x);
      // from_chars stops at the first character it cannot use, so a token such as 0.5x shows as
      // r.ptr short of the token's end.
      if (r.ptr != t.data() + j || r.ec != std::errc()) {
        return fail(error_code::syntax, where(xd.table_at) + ": variable '" +
                                            std::string(var.name) + "': '" + t.substr(i, j - i) +
                                            "' in <TABLE> is not a number");
      }
      // The negated form also catches nan, which from_chars accepts.
      if (!(x >= 0.0 && x <= 1.0)) {
        return fail(error_code::probability, where(xd.table_at) + ": variable '" +
                                                 std::string(var.name) + "': the probability " +
                                                 t.substr(i, j - i) + " is outside [0, 1]");
      }
      // Surplus numbers are counted for the message but not stored, so p does not outgrow what the
      // budget was charged for.
      if (count < n * uks) f.p.push_back(x);
      ++count;
      i = j;
    }
    if (count != n * uks) {
      return fail(error_code::table_size,
                  where(xd.table_at) + ": the table of '" + std::string(var.name) + "' holds " +
                      std::to_string(count) + " values; with " + std::to_string(xd.given.size()) +
                      (xd.given.size() == 1 ? " parent" : " parents") + " and " +
                      std::to_string(ks) + " states it needs " + std::to_string(n * uks));
    }
  }
  // The views in f point into text, name and `names`, all still alive during this call.
  return bif::contaminate(f, epsilon, memory);
}

// The network in `text`, read or decompressed from `name`.
net::result<net::network> from_read(net::result<std::string> text, std::string_view name,
                                    double epsilon, const read_options& options) {
  if (!text.ok()) return {net::network(), std::move(text.err)};
  // Runs before expat sees the text, so that an empty file or a stray byte gets the message shared
  // by the readers and not an XML one.
  if (auto e = check_text(name, text.value); e.code != error_code::none) {
    return {net::network(), e};
  }
  bif::budget memory{options.memory_limit ? options.memory_limit : net::physical_memory(), 0};
  (void)memory.take(text.value.size());
  return from_text(text.value, name, epsilon, memory);
}

}  // namespace

net::result<net::network> read_xmlbif(const std::string& path, double epsilon,
                                      const read_options& options) {
  // Tested first, so a bad epsilon is reported without opening the file.
  if (auto e = check_epsilon(epsilon); e.code != error_code::none) return {net::network(), e};
  return guard_memory(path, [&] {
    return from_read(read_file(path, options.memory_limit), path, epsilon, options);
  });
}

net::result<net::network> read_xmlbif_text(std::string_view bytes, std::string_view name,
                                           double epsilon, const read_options& options) {
  if (auto e = check_epsilon(epsilon); e.code != error_code::none) return {net::network(), e};
  return guard_memory(name, [&] {
    return from_read(decompress(bytes, name, options.memory_limit), name, epsilon, options);
  });
}

}  // namespace ipb::formats
