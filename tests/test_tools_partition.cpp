// The losses between partitions against a direct count over pairs and groups, the greedy
// point-estimate search against an exhaustive search over every partition of a few items, and
// the relabelling: the assignment against every permutation, and its freedom from the sampler's
// labels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <numeric>
#include <vector>

#include "common/ToolsCommon.h"
#include "summary/Partition.h"
#include "summary/Relabel.h"

namespace velmora::tools {
namespace {

/// VI from the entropies and mutual information, and Binder's loss pair by pair.
PartitionLoss DirectLoss(const IntVec& a, const IntVec& b) {
  const double N = static_cast<double>(a.size());
  std::map<int, double> na, nb;
  std::map<std::pair<int, int>, double> nab;
  for (std::size_t i = 0; i < a.size(); ++i) {
    na[a[i]] += 1;
    nb[b[i]] += 1;
    nab[{a[i], b[i]}] += 1;
  }
  double ha = 0, hb = 0, mi = 0;
  for (auto [k, n] : na) ha -= n / N * std::log2(n / N);
  for (auto [k, n] : nb) hb -= n / N * std::log2(n / N);
  for (auto [k, n] : nab) mi += n / N * std::log2(n * N / (na[k.first] * nb[k.second]));
  double disagree = 0, pairs = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t j = i + 1; j < a.size(); ++j) {
      disagree += (a[i] == a[j]) != (b[i] == b[j]) ? 1 : 0;
      pairs += 1;
    }
  }
  return {ha + hb - 2 * mi, pairs > 0 ? disagree / pairs : 0.0};
}

/// `draws` partitions of N items near a base partition: each item keeps its base group with
/// probability `keep`, otherwise takes a random one of G; labels shuffled in every draw.
std::vector<Label> NoisyDraws(const IntVec& base, int G, int draws, double keep,
                              std::uint64_t seed) {
  ToolRng rng(seed);
  std::vector<Label> labels;
  for (int t = 0; t < draws; ++t) {
    const std::vector<int> names = rng.Permutation(G);
    for (int g : base) {
      const int group = rng.Uniform() < keep ? g : rng.UniformInt(G);
      labels.push_back(static_cast<Label>(names[group]));
    }
  }
  return labels;
}

IntVec Row(const std::vector<Label>& labels, int N, int t) {
  const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(t) * N;
  return IntVec(labels.begin() + first, labels.begin() + first + N);
}

TEST(tools_PartitionLoss, MatchesTheDirectCountOnSmallCases) {
  const struct {
    IntVec a, b;
  } cases[] = {
      {{0, 0, 1, 1}, {5, 5, 2, 2}},                    // the same partition, other names
      {{0, 0, 0, 0, 0}, {0, 1, 2, 3, 4}},              // one group against all apart
      {{0, 0, 1, 1, 2, 2, 2}, {0, 1, 1, 2, 2, 2, 0}},  //
      {{3, 1, 3, 1, 7, 7, 1, 3}, {0, 0, 0, 1, 1, 1, 2, 2}},
      {{0}, {4}},
  };
  for (const auto& c : cases) {
    const PartitionLoss direct = DirectLoss(c.a, c.b);
    const PartitionLoss loss = PartitionLosses(c.a, c.b);
    EXPECT_NEAR(loss.vi, direct.vi, 1e-12);
    EXPECT_NEAR(loss.binder, direct.binder, 1e-15);
  }
  EXPECT_NEAR(PartitionLosses(IntVec{0, 0, 0, 0}, IntVec{0, 1, 2, 3}).vi, 2.0, 1e-15);  // log2 N

  // Expected losses: the mean over the draws, repeated draws counted each time.
  const IntVec base = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2};
  const int N = static_cast<int>(base.size());
  std::vector<Label> labels = NoisyDraws(base, 3, 40, 0.7, 5);
  const std::vector<Label> repeat(labels.begin(), labels.begin() + std::ptrdiff_t{5} * N);
  labels.insert(labels.end(), repeat.begin(), repeat.end());
  const PartitionDraws draws(labels, N);
  EXPECT_LT(draws.distinct(), draws.draws());
  const IntVec candidate = {1, 1, 0, 0, 2, 2, 2, 2, 0, 1};
  double vi = 0, binder = 0;
  for (int t = 0; t < draws.draws(); ++t) {
    const PartitionLoss l = DirectLoss(candidate, Row(labels, N, t));
    vi += l.vi / draws.draws();
    binder += l.binder / draws.draws();
  }
  const PartitionLoss expected = ExpectedLoss(candidate, draws);
  EXPECT_NEAR(expected.vi, vi, 1e-12);
  EXPECT_NEAR(expected.binder, binder, 1e-12);

  // The best recorded partition, with every pair compared and with a few candidates only.
  int best = 0;
  double best_vi = 1e300;
  for (int t = 0; t < draws.draws(); ++t) {
    const double v = ExpectedLoss(Row(labels, N, t), draws).vi;
    if (v < best_vi - 1e-12) {
      best_vi = v;
      best = t;
    }
  }
  const RecordedBest recorded = BestRecordedPartition(draws);
  EXPECT_EQ(recorded.draw, best);
  EXPECT_NEAR(recorded.loss.vi, best_vi, 1e-12);
  EXPECT_NEAR(recorded.loss.binder, ExpectedLoss(Row(labels, N, best), draws).binder, 1e-12);
  EXPECT_EQ(recorded.candidates, draws.distinct());
  const RecordedBest few = BestRecordedPartition(draws, 3LL * draws.distinct());
  EXPECT_EQ(few.candidates, 3);
  EXPECT_NEAR(few.loss.vi, ExpectedLoss(Row(labels, N, few.draw), draws).vi, 1e-12);
}

TEST(tools_PartitionDraws, KeepsEachPartitionOnceWhateverItsLabels) {
  const std::vector<Label> labels = {0, 0, 1, 2,  //
                                     2, 2, 0, 1,  // the first, renamed
                                     0, 1, 1, 2,  //
                                     1, 1, 1, 1};
  const PartitionDraws draws(labels, 4);
  EXPECT_EQ(draws.distinct(), 3);
  EXPECT_EQ(draws.count(0), 2);
  EXPECT_EQ(draws.distinct_of(1), 0);
  EXPECT_EQ(draws.first_draw(2), 3);
  EXPECT_EQ(draws.groups(2), 1);
  EXPECT_EQ(draws.largest_groups(), 3);
  const auto p = draws.partition(0);
  EXPECT_EQ(std::vector<Label>(p.begin(), p.end()), (std::vector<Label>{0, 0, 1, 2}));
  EXPECT_EQ(NumberBySize(IntVec{4, 7, 7, 4, 9, 7}), (IntVec{1, 0, 0, 1, 2, 0}));
  EXPECT_EQ(NumberBySize(IntVec{3, 3, 1, 1}), (IntVec{0, 0, 1, 1}));  // tie: smallest item
}

TEST(tools_PartitionDraws, WeightedDrawsCountAsRepeatedDraws) {
  // Draw t of weight 0.1 k_t is draw t repeated k_t times: the same expected losses, the same
  // best recorded partition and the same point estimate.
  const IntVec base = {0, 0, 0, 1, 1, 1, 2, 2, 2, 2};
  const int N = static_cast<int>(base.size()), T = 30;
  const std::vector<Label> labels = NoisyDraws(base, 3, T, 0.6, 9);
  ToolRng rng(10);
  DoubleVec weights;
  std::vector<Label> repeated;
  for (int t = 0; t < T; ++t) {
    const int k = 1 + rng.UniformInt(3);
    weights.push_back(0.1 * k);
    for (int r = 0; r < k; ++r) {
      repeated.insert(repeated.end(), labels.begin() + std::ptrdiff_t{t} * N,
                      labels.begin() + std::ptrdiff_t{t + 1} * N);
    }
  }
  const PartitionDraws weighted(labels, N, weights), plain(repeated, N);
  EXPECT_TRUE(weighted.weighted());
  EXPECT_FALSE(plain.weighted());
  for (int t = 0; t < T; t += 7) {
    const PartitionLoss a = ExpectedLoss(Row(labels, N, t), weighted),
                        b = ExpectedLoss(Row(labels, N, t), plain);
    EXPECT_NEAR(a.vi, b.vi, 1e-12);
    EXPECT_NEAR(a.binder, b.binder, 1e-12);
  }
  const RecordedBest wb = BestRecordedPartition(weighted), pb = BestRecordedPartition(plain);
  EXPECT_EQ(NumberBySize(Row(labels, N, wb.draw)), NumberBySize(Row(repeated, N, pb.draw)));
  EXPECT_NEAR(wb.loss.vi, pb.loss.vi, 1e-12);
  EXPECT_NEAR(wb.loss.binder, pb.loss.binder, 1e-12);
  const PointEstimate we = SearchPointEstimate(weighted, {3, 4, 1}),
                      pe = SearchPointEstimate(plain, {3, 4, 1});
  EXPECT_EQ(we.labels, pe.labels);
  EXPECT_NEAR(we.loss.vi, pe.loss.vi, 1e-12);
}

/// Every partition of N items into at most `most` groups, as labels by first appearance.
void EveryPartition(int N, int most, const std::function<void(const IntVec&)>& visit) {
  IntVec labels(static_cast<std::size_t>(N), 0);
  std::function<void(int, int)> next = [&](int i, int used) {
    if (i == N) {
      visit(labels);
      return;
    }
    for (int g = 0; g <= used && g < most; ++g) {
      labels[i] = g;
      next(i + 1, std::max(used, g + 1));
    }
  };
  next(0, 0);
}

TEST(tools_PointEstimate, FindsTheBestPartitionOfEveryPartitionOfAFewItems) {
  const struct {
    IntVec base;
    int G;
    double keep;
    std::uint64_t seed;
  } cases[] = {
      {{0, 0, 0, 1, 1, 1, 2, 2}, 3, 0.8, 1},
      {{0, 0, 1, 1, 2, 2, 3, 3}, 4, 0.5, 2},  // noisy: many partitions are close
      {{0, 0, 0, 0, 1, 1, 1}, 2, 0.6, 3},
      {{0, 1, 2, 0, 1, 2, 0, 1}, 5, 0.4, 4},
      {{0, 0, 0, 0, 0, 0}, 1, 1.0, 5},  // G = 1: one group
  };
  for (const auto& c : cases) {
    const int N = static_cast<int>(c.base.size());
    const std::vector<Label> labels = NoisyDraws(c.base, c.G, 60, c.keep, c.seed);
    const PartitionDraws draws(labels, N);
    double optimum = 1e300;
    EveryPartition(
        N, c.G, [&](const IntVec& p) { optimum = std::min(optimum, ExpectedLoss(p, draws).vi); });
    const PointEstimate estimate = SearchPointEstimate(draws, {c.G, 4, 1});
    EXPECT_NEAR(estimate.loss.vi, optimum, 1e-12) << "seed " << c.seed;
    EXPECT_LE(estimate.loss.vi, estimate.best.loss.vi + 1e-12);
    EXPECT_LE(estimate.groups, c.G);
    EXPECT_EQ(estimate.labels, NumberBySize(estimate.labels));
    EXPECT_NEAR(ExpectedLoss(estimate.labels, draws).binder, estimate.loss.binder, 1e-15);
  }
  // Random cases of 5 to 8 items, 1 to 5 groups and 10 to 69 draws, each item in its base group
  // with probability 0.5 to 1 (noisier draws leave several partitions within a whisker).
  ToolRng rng(77);
  for (int rep = 0; rep < 100; ++rep) {
    const int N = 5 + rng.UniformInt(4), G = 1 + rng.UniformInt(5);
    const double keep = 0.5 + 0.5 * rng.Uniform();
    IntVec base(static_cast<std::size_t>(N));
    for (int& b : base) b = rng.UniformInt(G);
    const PartitionDraws draws(NoisyDraws(base, G, 10 + rng.UniformInt(60), keep, rep), N);
    double optimum = 1e300;
    EveryPartition(
        N, G, [&](const IntVec& p) { optimum = std::min(optimum, ExpectedLoss(p, draws).vi); });
    EXPECT_NEAR(SearchPointEstimate(draws, {G, 4, 1}).loss.vi, optimum, 1e-12) << "case " << rep;
  }
}

TEST(tools_SolveAssignment, GivesTheCheapestPermutation) {
  ToolRng rng(3);
  for (int n = 1; n <= 6; ++n) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<long long> cost(static_cast<std::size_t>(n) * n);
      for (auto& c : cost) c = rng.UniformInt(7) - 5;  // many ties
      IntVec perm(static_cast<std::size_t>(n));
      std::iota(perm.begin(), perm.end(), 0);
      long long best = 1LL << 60;
      do {
        long long total = 0;
        for (int r = 0; r < n; ++r) total += cost[static_cast<std::size_t>(r) * n + perm[r]];
        best = std::min(best, total);
      } while (std::next_permutation(perm.begin(), perm.end()));
      const IntVec column = SolveAssignment(cost, n);
      IntVec sorted = column;
      std::sort(sorted.begin(), sorted.end());
      for (int r = 0; r < n; ++r) EXPECT_EQ(sorted[r], r);
      long long total = 0;
      for (int r = 0; r < n; ++r) total += cost[static_cast<std::size_t>(r) * n + column[r]];
      EXPECT_EQ(total, best);
    }
  }
}

TEST(tools_RelabelSweep, MatchesGroupsByOverlapWhateverTheSamplersLabels) {
  // Reference groups 0 (4 items), 1 (3), 2 (2); the sweep has them as 3, 0, 1 and an empty
  // group 2, with one item moved.
  const IntVec reference = {0, 0, 0, 0, 1, 1, 1, 2, 2};
  const std::vector<Label> raw = {3, 3, 3, 0, 0, 0, 0, 1, 1};
  const DoubleVec weights = {0.3, 0.2, 0.05, 0.45};
  EXPECT_EQ(RelabelSweep(raw, weights, reference, 3), (IntVec{1, 2, 3, 0}));

  // Groups that match no reference group follow the matched ones: by decreasing size, equal
  // sizes by their first observation, empty groups by decreasing weight. Here raw 4 and 1 match
  // reference groups 0 and 1; raw 3 (item 5), 0 (items 6, 7) and 5 (item 8) match none, and raw
  // 2 and 6 are empty. Neither the labels nor the weights give this order.
  EXPECT_EQ(RelabelSweep(std::vector<Label>{4, 4, 4, 1, 1, 3, 0, 0, 5},
                         DoubleVec{0.1, 0.2, 0.01, 0.05, 0.3, 0.25, 0.04},
                         IntVec{0, 0, 0, 1, 1, 0, 0, 0, 1}, 2),
            (IntVec{2, 1, 6, 3, 0, 4, 5}));

  // Any renaming of the sweep's groups (applied to its weights too) gives the same groups.
  ToolRng rng(9);
  const IntVec base = {0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3};
  const std::vector<Label> labels = NoisyDraws(base, 5, 30, 0.6, 11);
  const int N = static_cast<int>(base.size());
  for (int t = 0; t < 30; ++t) {
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(t) * N;
    const std::vector<Label> sweep(labels.begin() + first, labels.begin() + first + N);
    DoubleVec w(5);
    for (double& x : w) x = rng.Uniform();
    const IntVec relabel = RelabelSweep(sweep, w, base, 4);
    const std::vector<int> rename = rng.Permutation(5);
    std::vector<Label> renamed(sweep.size());
    DoubleVec renamed_w(5);
    for (std::size_t i = 0; i < sweep.size(); ++i)
      renamed[i] = static_cast<Label>(rename[sweep[i]]);
    for (int g = 0; g < 5; ++g) renamed_w[rename[g]] = w[g];
    const IntVec relabel2 = RelabelSweep(renamed, renamed_w, base, 4);
    for (int g = 0; g < 5; ++g) EXPECT_EQ(relabel2[rename[g]], relabel[g]);
  }
}

}  // namespace
}  // namespace velmora::tools
