// The fixed worked example: predictive bounds of a child with two parents.
#pragma once

namespace ipb {

// Prints "0.172000, 0.518000" and a newline: the predictive bounds of the example.
void run_demo();

}  // namespace ipb
