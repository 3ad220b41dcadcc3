#include "cli/command.hpp"

#include <algorithm>
#include <cstdio>

namespace ipb::cli {
namespace {

// Built on first use, so that registrations from any file's initializers find it ready.
std::vector<command>& registry() {
  static std::vector<command> all;
  return all;
}

}  // namespace

bool add_command(command c) {
  registry().push_back(std::move(c));
  return true;
}

std::vector<command> commands() {
  std::vector<command> all = registry();
  std::stable_sort(all.begin(), all.end(), [](const command& a, const command& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  return all;
}

void complain(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
}

}  // namespace ipb::cli
