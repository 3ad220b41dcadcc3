// Posterior bounds on a whole network with an installed ipbounds: load a model file, observe a
// variable, and print the least and the greatest probability of every variable's second state;
// then the same on a small network with a loop, by the exact search.
//
//   network_infer MODEL.json
#include <cstdio>
#include <ipbounds/ipbounds.hpp>
#include <string>
#include <vector>

namespace {

int print(const ipb::net::network& net, const ipb::infer::posterior& post) {
  for (std::uint32_t v = 0; v < net.size(); ++v) {
    std::printf("%-12s %-4s [%.6f, %.6f]%s\n", net.var_name(v).c_str(), net.state_name(v, 1).c_str(),
                post.lower[v], post.upper[v], post.observed[v] ? " observed" : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: network_infer MODEL.json\n");
    return 2;
  }
  ipb::formats::model_source src;
  src.files = {argv[1]};
  auto net = ipb::formats::load_model(src);
  if (!net.ok()) {
    std::fprintf(stderr, "%s\n", net.err.message.c_str());
    return 1;
  }
  auto ev = ipb::infer::evidence_from_names(net.value, {{"call", "yes"}});
  if (!ev.ok()) {
    std::fprintf(stderr, "%s\n", ev.err.message.c_str());
    return 1;
  }
  auto r = ipb::infer::infer(net.value, ev.value);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.err.message.c_str());
    return 1;
  }
  std::printf("%s given call = yes:\n", net.value.name().c_str());
  print(net.value, r.value);

  // A diamond (one loop), built in code: A -> B, A -> C, B and C -> D.
  // Each table lists P(X = 1 | parents) for every parent configuration (parent 0 the high bit),
  // as a lower and an upper table.
  struct var {
    const char* name;
    std::vector<std::string> parents;
    std::vector<double> lower, upper;
  };
  const var vars[] = {{"A", {}, {0.3}, {0.4}},
                      {"B", {"A"}, {0.2, 0.7}, {0.3, 0.8}},
                      {"C", {"A"}, {0.6, 0.1}, {0.6, 0.2}},
                      {"D", {"B", "C"}, {0.05, 0.5, 0.6, 0.9}, {0.1, 0.5, 0.7, 0.95}}};
  ipb::net::network_builder b;
  b.set_name("diamond");
  for (const var& x : vars) b.add_variable(x.name, {}, x.parents, x.lower, x.upper);
  auto diamond = b.build();
  if (!diamond.ok()) {
    std::fprintf(stderr, "%s\n", diamond.err.message.c_str());
    return 1;
  }
  auto dev = ipb::infer::evidence_from_names(diamond.value, {{"D", "1"}});
  ipb::infer::options opt;
  opt.how = ipb::infer::method::exact;
  auto s = ipb::infer::infer(diamond.value, dev.value, opt);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.err.message.c_str());
    return 1;
  }
  std::printf("diamond given D = 1 (%s):\n",
              s.value.exact[0] && s.value.exact[1] && s.value.exact[2] ? "exact" : "brackets");
  return print(diamond.value, s.value);
}
