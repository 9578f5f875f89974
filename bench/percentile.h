// The share-th percentile of measured values, as the network benchmarks print them.
#pragma once

#include <vector>

// The value at position share * (count - 1), rounded to the nearest, of the values in
// ascending order; share from 0 (the least) to 1 (the greatest). `values` is not empty.
[[nodiscard]] double percentile(std::vector<double> values, double share);
