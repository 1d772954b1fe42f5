// Mean and sample variance of a vector.
#pragma once

#include <span>

namespace velmora {

/// sum(vec) / length.
double meanVec(std::span<const double> vec);

/// Sample variance with divisor length − 1, accumulated term by term as (a[i] − m)² / (la − 1);
/// NaN for a single element.
double varVec(std::span<const double> a);

}  // namespace velmora
