// The benchmark's pseudo-random generator: a 32-bit linear congruential generator that starts
// at 1 and is never seeded, so that every run builds the same models.
#pragma once

#include <cstdint>

namespace ipb {

struct rand_gen {
  std::uint32_t state = 1;
  std::uint64_t calls = 0;  // how many numbers have been drawn, for checking draw orders
};

// Advances the state to state * 214013 + 2531011 (mod 2^32) and returns its bits 16 to 30: an
// integer from 0 to 32767.
[[nodiscard]] int next_rand(rand_gen& g);

// next_rand / 32768.0: a multiple of 1/32768 in [0, 1), never 1.0.
[[nodiscard]] double draw(rand_gen& g);

// The generator of the program, whose state carries over from each benchmark case to the next.
[[nodiscard]] rand_gen& program_rand();

}  // namespace ipb
