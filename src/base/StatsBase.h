// Mean and sample variance of a vector.
#pragma once

#include <span>

namespace velmora {

/// sum(vec) / length.
double meanVec(std::span<const double> vec);

/// Sample variance with divisor length − 1, accumulated term by term as (a[i] − m)² / (la − 1);
/// NaN for a single element.
double varVec(std::span<const double> a);

/// Adjusted Rand index of Hubert and Arabie (1985) between two partitions of the same items,
/// given as labels (any whole numbers; only which items share a label matters): 1 for the same
/// partition, about 0 for unrelated ones. When both partitions are trivial in the same way (one
/// group each, or every item alone) the index is 1. Stops the run when the lengths differ or are 0.
double AdjustedRandIndex(std::span<const int> a, std::span<const int> b);

}  // namespace velmora
