/*
 * Advances the caller's generator in unsigned arithmetic, whose wraparound supplies the modulus,
 * and owns the shared instance.
 */
#include "driver/random.hpp"

namespace ipb {

int next_rand(rand_gen& g) {
  g.state = g.state * 214013u + 2531011u;
  ++g.calls;
  return static_cast<int>((g.state >> 16) & 0x7fffu);
}

double draw(rand_gen& g) { return static_cast<double>(next_rand(g)) / 32768.0; }

rand_gen& program_rand() {
  static rand_gen g;
  return g;
}

}  // namespace ipb
