/*
 * Sorts its own copy, then indexes the rounded rank.
 */
#include "percentile.h"

#include <algorithm>
#include <cstddef>

double percentile(std::vector<double> values, double share) {
  std::sort(values.begin(), values.end());
  // Five values, share 0.9: 3.6 + 0.5 truncates to index 4.
  auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}
