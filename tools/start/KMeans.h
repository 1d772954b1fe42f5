// k-means on a feature matrix of the observed data: k-means++ seeding (Arthur and Vassilvitskii,
// 2007), Lloyd's iterations, several seeded restarts. The features: continuous values and
// ordinal codes standardised; a nominal variable the centred indicator columns of its
// categories, scaled so that the variable has total variance 1.
#pragma once

#include <vector>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "data/ObservedData.h"

namespace velmora::tools {

/// velmora-init's number of k-means runs when --restarts is not given.
inline constexpr int kKMeansDefaultRestarts = 10;

/// The k-means feature matrix (N rows).
DoubleMat KMeansFeatures(const DoubleMat& Y, const DataLayout& layout);

struct KMeansResult {
  IntVec labels;     ///< group 0 … G − 1 of each row; every group non-empty
  double wss = 0.0;  ///< within-group sum of squares
};

/// The best of `restarts` seeded k-means runs on the rows of X (X.rows() ≥ G).
KMeansResult KMeans(const DoubleMat& X, int G, int restarts, ToolRng& rng);
/// Every one of those runs, in their order (the same draws as KMeans).
std::vector<KMeansResult> KMeansRuns(const DoubleMat& X, int G, int restarts, ToolRng& rng);

}  // namespace velmora::tools
