/*
 * Reduces a vector to its mean, and to its spread around that mean.
 */
#include "StatsBase.h"

#include "MiscCFuncs.h"

namespace velmora {

double meanVec(std::span<const double> vec) {
  return sum(vec) / static_cast<double>(vec.size());
}

double varVec(std::span<const double> a) {
  const double m = meanVec(a);
  // Subtracting in double gives −1 for an empty vector, where size_t would wrap.
  const double divisor = static_cast<double>(a.size()) - 1.0;
  double v = 0.0;
  for (double x : a) v += (x - m) * (x - m) / divisor;
  return v;
}

}  // namespace velmora
