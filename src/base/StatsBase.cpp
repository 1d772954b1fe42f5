/*
 * Computes the mean and sample variance of a vector, and the chance-corrected agreement of two
 * partitions from counts of item pairs.
 */
#include "base/StatsBase.h"

#include <map>
#include <utility>

#include "base/ArrayHelpers.h"
#include "base/Mem.h"

namespace velmora {

double meanVec(std::span<const double> vec) {
  return sum(vec) / static_cast<double>(vec.size());
}

// Divides each squared deviation by n − 1 before adding it, which fixes the rounding: {1, 2, 3}
// has mean 2 and gives 0.5 + 0 + 0.5 = 1.
double varVec(std::span<const double> a) {
  const double m = meanVec(a);
  const double divisor = static_cast<double>(a.size()) - 1.0;
  double v = 0.0;
  for (double x : a) v += (x - m) * (x - m) / divisor;
  return v;
}

namespace {

// Unordered pairs among n items; a group of one adds 0.
double Pairs(double n) {
  return n * (n - 1.0) / 2.0;
}

}  // namespace

double AdjustedRandIndex(std::span<const int> a, std::span<const int> b) {
  if (a.size() != b.size() || a.empty()) {
    StopRunF("Adjusted Rand index: the partitions have %zu and %zu items.\n", a.size(), b.size());
  }
  std::map<std::pair<int, int>, double> cells;
  std::map<int, double> rows, cols;
  for (std::size_t i = 0; i < a.size(); ++i) {
    cells[{a[i], b[i]}] += 1.0;
    rows[a[i]] += 1.0;
    cols[b[i]] += 1.0;
  }
  const double total = Pairs(static_cast<double>(a.size()));
  // A single item forms no pair, and expected below would divide by zero.
  if (total == 0.0) return 1.0;
  double index = 0.0, sum_a = 0.0, sum_b = 0.0;
  for (const auto& [cell, n] : cells) index += Pairs(n);
  for (const auto& [label, n] : rows) sum_a += Pairs(n);
  for (const auto& [label, n] : cols) sum_b += Pairs(n);
  // For a = {0,0,1,1} and b = {0,0,1,2}: index 1, sum_a 2, sum_b 1, total 6, so expected is 1/3,
  // largest 1.5 and the result 4/7.
  const double expected = sum_a * sum_b / total;
  const double largest = (sum_a + sum_b) / 2.0;
  // Equal only when both partitions are one group, or both every item alone: the same partition.
  if (largest == expected) return 1.0;
  return (index - expected) / (largest - expected);
}

}  // namespace velmora
