/*
 * Turns observed columns into one numeric feature matrix and splits its rows into groups by
 * restarted k-means. KMeansFeatures builds the matrix, KMeansRuns performs the restarts one after
 * another, and KMeans keeps the run with the smallest within-group sum of squares. Each run seeds
 * its centres from the rows, then alternates assignment, repair of empty groups and recomputed
 * means. The restarts draw from one shared generator, so the draws a run gets depend on the runs
 * before it.
 */
#include "start/KMeans.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/StatsBase.h"

namespace velmora::tools {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kMaxLloydIterations = 100;

double SquaredDistance(const double* a, const double* b, int F) {
  double s = 0.0;
  for (int f = 0; f < F; ++f) s += (a[f] - b[f]) * (a[f] - b[f]);
  return s;
}

/// Seeds of Arthur and Vassilvitskii (2007), k-means++: the first centre uniformly, each next
/// one with probability proportional to the squared distance to the nearest centre so far.
void SeedCentres(const DoubleMat& X, DoubleMat& centres, ToolRng& rng) {
  const int N = X.rows(), F = X.cols(), G = centres.rows();
  // Infinity lets the first centre's distances replace every entry through the same min update as
  // later centres.
  DoubleVec nearest(static_cast<std::size_t>(N), kInf);
  int pick = rng.UniformInt(N);
  for (int g = 0; g < G; ++g) {
    if (g > 0) {
      double total = 0.0;
      for (double d : nearest) total += d;
      if (total > 0.0) {
        // With nearest = {0, 1, 3} and u = 1.5 the running sums are 0, 1 and 4, so row 2 is
        // picked. The strict comparison passes over rows of weight 0, which coincide with a
        // centre.
        const double u = rng.Uniform() * total;
        double cumulative = 0.0;
        pick = -1;
        for (int i = 0; i < N && pick < 0; ++i) {
          cumulative += nearest[i];
          if (cumulative > u) pick = i;
        }
        // Rounding can leave u at the very top: take the last point off the centres.
        for (int i = N - 1; pick < 0; --i) {
          if (nearest[i] > 0.0) pick = i;
        }
      } else {
        // A total of 0 means every row already coincides with a centre, so there are no weights to
        // draw by.
        pick = rng.UniformInt(N);
      }
    }
    std::copy(X[pick], X[pick] + F, centres[g]);
    for (int i = 0; i < N; ++i)
      nearest[i] = std::min(nearest[i], SquaredDistance(X[i], X[pick], F));
  }
}

/// One k-means run from k-means++ seeds: Lloyd's iterations until the labels settle. A group
/// left empty by an assignment takes the point farthest from its centre among the groups with
/// more than one point.
KMeansResult KMeansOnce(const DoubleMat& X, int G, ToolRng& rng) {
  const int N = X.rows(), F = X.cols();
  DoubleMat centres(G, F);
  SeedCentres(X, centres, rng);
  KMeansResult result;
  // No group is numbered -1, so the first pass always counts as a change.
  result.labels.assign(static_cast<std::size_t>(N), -1);
  IntVec sizes(static_cast<std::size_t>(G));
  DoubleVec distance(static_cast<std::size_t>(N));
  for (int iteration = 0; iteration < kMaxLloydIterations; ++iteration) {
    bool changed = false;
    std::fill(sizes.begin(), sizes.end(), 0);
    for (int i = 0; i < N; ++i) {
      int best = 0;
      double best_d = SquaredDistance(X[i], centres[0], F);
      for (int g = 1; g < G; ++g) {
        const double d = SquaredDistance(X[i], centres[g], F);
        // The strict test sends ties to the lowest group number; of two identical centres the
        // later one therefore gets no rows and is left to the repair below.
        if (d < best_d) {
          best_d = d;
          best = g;
        }
      }
      if (result.labels[i] != best) changed = true;
      result.labels[i] = best;
      distance[i] = best_d;
      ++sizes[best];
    }
    for (int g = 0; g < G; ++g) {
      if (sizes[g] > 0) continue;
      int farthest = -1;
      for (int i = 0; i < N; ++i) {
        // Taking only from groups of two or more keeps the repair from emptying another group.
        // With N ≥ G, an empty group implies that such a donor exists.
        if (sizes[result.labels[i]] > 1 && (farthest < 0 || distance[i] > distance[farthest])) {
          farthest = i;
        }
      }
      --sizes[result.labels[farthest]];
      result.labels[farthest] = g;
      distance[farthest] = 0.0;
      sizes[g] = 1;
      changed = true;
    }
    std::fill(centres.elements().begin(), centres.elements().end(), 0.0);
    for (int i = 0; i < N; ++i) {
      double* c = centres[result.labels[i]];
      for (int f = 0; f < F; ++f) c[f] += X[i][f];
    }
    for (int g = 0; g < G; ++g) {
      // The repair has made every size at least 1, so this never divides by zero.
      for (int f = 0; f < F; ++f) centres[g][f] /= sizes[g];
    }
    // Leaving only after the update means the centres are the means of the final labels, also when
    // the iteration limit ends the loop.
    if (!changed) break;
  }
  result.wss = 0.0;
  // Computed afresh because distance[] refers to the centres before the last update.
  for (int i = 0; i < N; ++i) result.wss += SquaredDistance(X[i], centres[result.labels[i]], F);
  return result;
}

}  // namespace

DoubleMat KMeansFeatures(const DoubleMat& Y, const DataLayout& layout) {
  const int N = layout.N;
  // One feature per continuous or ordinal column and K per nominal one: OrdIndx = 3 with Knom =
  // {2, 4} gives 9.
  int F = layout.OrdIndx;
  for (int K : layout.Knom) F += K;
  DoubleMat X(N, F);
  DoubleVec column(static_cast<std::size_t>(N));
  for (int j = 0; j < layout.OrdIndx; ++j) {
    for (int i = 0; i < N; ++i) column[i] = Y[i][j];
    const double mean = meanVec(column);
    const double sd = std::sqrt(varVec(column));
    // A constant column would have sd 0, so such columns must be rejected beforehand.
    for (int i = 0; i < N; ++i) X[i][j] = (column[i] - mean) / sd;
  }
  int f = layout.OrdIndx;
  for (std::size_t n = 0; n < layout.Knom.size(); ++n) {
    const int j = layout.OrdIndx + static_cast<int>(n);
    const int K = layout.Knom[n];
    const IntVec counts = CategoryCounts(Y, j, K);
    double variance = 0.0;
    // Sums p(1 − p) over the indicators. Two equally frequent categories give 0.25 + 0.25 = 0.5,
    // hence a scale of about 1.414 and features of ±0.707, whose variances add to 1.
    for (int c : counts)
      variance += (c / static_cast<double>(N)) * (1.0 - c / static_cast<double>(N));
    const double scale = 1.0 / std::sqrt(variance);
    for (int k = 0; k < K; ++k) {
      const double p = counts[k] / static_cast<double>(N);
      for (int i = 0; i < N; ++i) X[i][f + k] = ((Y[i][j] == k + 1 ? 1.0 : 0.0) - p) * scale;
    }
    f += K;
  }
  return X;
}

KMeansResult KMeans(const DoubleMat& X, int G, int restarts, ToolRng& rng) {
  std::vector<KMeansResult> runs = KMeansRuns(X, G, restarts, rng);
  std::size_t best = 0;
  for (std::size_t r = 1; r < runs.size(); ++r) {
    // Ties keep the earlier run. At least one restart is needed, since runs[best] is read
    // unconditionally.
    if (runs[r].wss < runs[best].wss) best = r;
  }
  return std::move(runs[best]);
}

std::vector<KMeansResult> KMeansRuns(const DoubleMat& X, int G, int restarts, ToolRng& rng) {
  std::vector<KMeansResult> runs;
  for (int r = 0; r < restarts; ++r) runs.push_back(KMeansOnce(X, G, rng));
  return runs;
}

}  // namespace velmora::tools
