// ipbounds: the worked example, then the randomised benchmark. Arguments are ignored.
#include "driver/demo.hpp"
#include "driver/run_bench.hpp"

int main() {
  ipb::run_demo();
  ipb::run_sweep();
  return 0;
}
