// A point estimate of the partition of the observations from the recorded partitions of a run,
// and the losses that rate a partition against them.
//
// Losses between two partitions a and b of N items, from their contingency table (n_ab items in
// group a of one and group b of the other, n_a and n_b the group sizes):
// - the Variation of Information (Meilă 2007), in bits:
//     VI = (1/N) [Σ_a n_a log2 n_a + Σ_b n_b log2 n_b − 2 Σ_ab n_ab log2 n_ab];
// - Binder's loss with equal costs, as the share of the N (N − 1) / 2 pairs of items that one
//   partition puts together and the other apart:
//     [Σ_a C(n_a, 2) + Σ_b C(n_b, 2) − 2 Σ_ab C(n_ab, 2)] / C(N, 2).
// The expected loss of a partition is its mean loss against the recorded partitions; the point
// estimate minimises the expected VI (Wade and Ghahramani 2018, "Bayesian cluster analysis:
// point estimation and credible balls", Bayesian Analysis 13, 559–626).
//
// The search is the greedy one of Dahl, Johnson and Müller (2022), "Search algorithms and loss
// functions for Bayesian clustering", Journal of Computational and Graphical Statistics 31,
// 1189–1201: sequential allocation (items in a random order, each put in the group, or a new
// group, that gives the smallest expected loss of the items placed so far) and sweetening (each
// item in turn taken out and put back where the expected loss is smallest, until no item
// moves), from several starts, one of them the best recorded partition. Moving one item changes
// only the cells of its groups, so every candidate move costs O(S) for S recorded partitions,
// and no N × N matrix is ever formed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/Mem.h"

namespace velmora::tools {

/// A group label of one observation in one recorded sweep.
using Label = std::uint16_t;
/// The most groups a run summary handles.
inline constexpr int kMaxLabels = 65535;

/// The recorded partitions of N items. Partitions that are the same up to the names of their
/// groups are kept once, with the number of draws that show them; each is stored with its groups
/// numbered 0, 1, … in the order of their first item, so that nothing depends on the sampler's
/// labels.
class PartitionDraws {
 public:
  /// `labels` holds `draws` rows of N labels (row-major), any values below kMaxLabels.
  PartitionDraws(std::span<const Label> labels, int N);
  /// The same with a weight of each draw (> 0, one per draw): the expected losses are then the
  /// weighted means over the draws.
  PartitionDraws(std::span<const Label> labels, int N, std::span<const double> draw_weights);

  int N() const { return N_; }
  int draws() const { return draws_; }
  int distinct() const { return static_cast<int>(count_.size()); }
  /// The most groups of any recorded partition.
  int largest_groups() const { return largest_groups_; }

  /// Distinct partition u, its groups numbered in order of first appearance.
  std::span<const Label> partition(int u) const {
    return {labels_.data() + static_cast<std::size_t>(u) * N_, static_cast<std::size_t>(N_)};
  }
  int groups(int u) const { return groups_[u]; }
  int count(int u) const { return count_[u]; }
  /// The weight of the draws that show distinct partition u (their number when unweighted), and
  /// that of all draws.
  double mass(int u) const { return mass_[u]; }
  double total_mass() const { return total_mass_; }
  bool weighted() const { return weighted_; }
  /// The first draw that shows distinct partition u.
  int first_draw(int u) const { return first_draw_[u]; }
  /// The distinct partition of draw t.
  int distinct_of(int t) const { return distinct_of_[t]; }

 private:
  int N_ = 0, draws_ = 0, largest_groups_ = 0;
  std::vector<Label> labels_;
  IntVec groups_, count_, first_draw_, distinct_of_;
  DoubleVec mass_;
  double total_mass_ = 0.0;
  bool weighted_ = false;
};

struct PartitionLoss {
  double vi = 0.0;      ///< Variation of Information, bits
  double binder = 0.0;  ///< share of pairs of items on which the partitions disagree
};

/// The losses between two partitions of the same items, given as labels (any whole numbers ≥ 0).
PartitionLoss PartitionLosses(std::span<const int> a, std::span<const int> b);

/// The expected losses of `partition` (labels 0 … K − 1) against the recorded partitions, in
/// O(S · (N + K · G)) for S distinct partitions of at most G groups.
PartitionLoss ExpectedLoss(std::span<const int> partition, const PartitionDraws& draws);

struct RecordedBest {
  int draw = -1;       ///< the first draw that shows it
  PartitionLoss loss;  ///< its expected losses
  int candidates = 0;  ///< distinct partitions whose expected loss was compared
};

/// The recorded partition of smallest expected VI (the first such draw on a tie). Every distinct
/// partition is compared while the pairs of them number at most `max_pairs`; beyond that,
/// max_pairs / S distinct partitions evenly spaced in the order of the draws are compared.
RecordedBest BestRecordedPartition(const PartitionDraws& draws, long long max_pairs = 2'100'000);

struct SearchOptions {
  int max_groups = 1;  ///< the most groups the estimate may have (the run's G)
  int starts = 4;      ///< sequential allocations from random orders, besides the best recorded
  std::uint64_t seed = 1;
};

struct PointEstimate {
  IntVec labels;  ///< groups 0 … groups − 1, numbered by decreasing size (NumberBySize)
  int groups = 0;
  PartitionLoss loss;  ///< expected losses of the estimate
  RecordedBest best;   ///< the best recorded partition
  IntVec best_labels;  ///< its groups, numbered by decreasing size
};

/// The partition of smallest expected VI found by the search.
PointEstimate SearchPointEstimate(const PartitionDraws& draws, const SearchOptions& options);

/// The groups of `labels` renumbered 0, 1, … by decreasing size, ties by their smallest item.
IntVec NumberBySize(std::span<const int> labels);

}  // namespace velmora::tools
