/*
 * Rates partitions of items by Variation of Information and Binder loss and searches for one of
 * small expected loss. Draws are first reduced to distinct partitions in canonical labels with
 * counts or weights, and the later loops run over those distinct partitions. The search begins by
 * ranking recorded partitions, then improves the best one and several random allocations by moving
 * items, merging groups and rebuilding groups. Inside the search, contingency tables against all
 * distinct partitions are kept in step with the labels, so a move is scored by table look-ups.
 * Each finished start is scored afresh by the expected loss, and the smallest VI wins.
 */
#include "summary/Partition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "common/ToolsCommon.h"

namespace velmora::tools {

namespace {

// Zero gives 0, the limit of x log2 x; without the test, 0 times log2(0) would be NaN and a single
// empty cell would spoil a whole sum.
double XLog2X(double x) {
  return x > 0.0 ? x * std::log2(x) : 0.0;
}
// Zero or one item gives 0. The product is formed in long long because n (n − 1) passes the range
// of int from about n = 46 342.
long long Pairs(long long n) {
  return n * (n - 1) / 2;
}

/// Dense labels 0 … K − 1 of `labels` in the order of first appearance, and K.
std::pair<IntVec, int> Dense(std::span<const int> labels) {
  std::map<int, int> index;
  IntVec dense(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] < 0) StopRunF("A partition holds the negative label %d.\n", labels[i]);
    // The size is read before the insertion, so a new label gets the count of labels seen so far,
    // while a known label keeps its number. Labels 7, 3, 7, 0 become 0, 1, 0, 2 with K = 3.
    const auto [it, added] = index.try_emplace(labels[i], static_cast<int>(index.size()));
    dense[i] = it->second;
  }
  return {dense, static_cast<int>(index.size())};
}

/// The contingency table of two partitions given as bit sets: `a` holds ka words for each of
/// the `words` words of items (word-major), b likewise with kb; `sa` and `sb` are their group
/// sizes. `cells` gets the ka · kb counts. The last row and column follow from the sizes, so only
/// (ka − 1)(kb − 1) intersections are counted.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("popcnt", "default")))
#endif
void CountOverlaps(const std::uint64_t* a, int ka, const int* sa, const std::uint64_t* b, int kb,
                   const int* sb, int words, int* cells) {
  // The counts below are added up word by word, so whatever the caller left in the cells must go
  // first.
  std::fill(cells, cells + static_cast<std::size_t>(ka) * kb, 0);
  for (int w = 0; w < words; ++w) {
    const std::uint64_t* aw = a + static_cast<std::size_t>(w) * ka;
    const std::uint64_t* bw = b + static_cast<std::size_t>(w) * kb;
    for (int i = 0; i + 1 < ka; ++i) {
      const std::uint64_t x = aw[i];
      // A group with no item among these 64 adds nothing to its row, so the inner loop can be
      // skipped.
      if (x == 0) continue;
      int* row = cells + static_cast<std::size_t>(i) * kb;
      for (int j = 0; j + 1 < kb; ++j) row[j] += __builtin_popcountll(x & bw[j]);
    }
  }
  // The last column of each counted row is the group's size less the cells already counted. With a
  // single group in b nothing was counted, and the cell is the size itself.
  for (int i = 0; i + 1 < ka; ++i) {
    int rest = sa[i];
    for (int j = 0; j + 1 < kb; ++j) rest -= cells[i * kb + j];
    cells[i * kb + kb - 1] = rest;
  }
  // The last row takes what the rows above leave of each size in b. It runs over all kb columns,
  // the last one included, so it has to come after the loop that fills the last column.
  for (int j = 0; j < kb; ++j) {
    int rest = sb[j];
    for (int i = 0; i + 1 < ka; ++i) rest -= cells[i * kb + j];
    cells[(ka - 1) * kb + j] = rest;
  }
}

}  // namespace

// Renames the groups of each draw by first appearance, so that two draws with the same grouping
// give identical rows, and then looks the row up among those already stored. An empty span passes
// the check and leaves zero draws.
PartitionDraws::PartitionDraws(std::span<const Label> labels, int N) : N_(N) {
  // N is tested first, which keeps the remainder from dividing by zero.
  if (N < 1 || labels.size() % static_cast<std::size_t>(N) != 0) {
    StopRunF("Recorded partitions: %zu labels are not a whole number of partitions of %d.\n",
             labels.size(), N);
  }
  draws_ = static_cast<int>(labels.size() / static_cast<std::size_t>(N));
  // One entry for each value a 16-bit label can take, so any label is a valid index; −1 marks a
  // label not yet met in the current draw.
  std::vector<int> remap(static_cast<std::size_t>(kMaxLabels) + 1, -1);
  std::vector<Label> used, canonical(static_cast<std::size_t>(N));
  std::unordered_map<std::uint64_t, IntVec> by_hash;
  distinct_of_.resize(static_cast<std::size_t>(draws_));
  for (int t = 0; t < draws_; ++t) {
    const Label* row = labels.data() + static_cast<std::size_t>(t) * N;
    int k = 0;
    std::uint64_t hash = 1469598103934665603ULL;
    for (int i = 0; i < N; ++i) {
      int& to = remap[row[i]];
      if (to < 0) {
        to = k++;
        used.push_back(row[i]);
      }
      canonical[i] = static_cast<Label>(to);
      hash = (hash ^ static_cast<std::uint64_t>(to)) * 1099511628211ULL;
    }
    // Resets just the labels this draw used, which costs k steps per draw instead of a sweep over
    // all 65 536 entries.
    for (Label l : used) remap[l] = -1;
    used.clear();
    // The hash merely narrows the candidates. Different partitions may share one, so the list
    // holds all of them and the comparison of the full rows decides.
    IntVec& same = by_hash[hash];
    int found = -1;
    for (int u : same) {
      if (std::memcmp(partition(u).data(), canonical.data(), canonical.size() * sizeof(Label)) ==
          0) {
        found = u;
        break;
      }
    }
    if (found < 0) {
      // The new index is the current length of count_, so it must be read before count_ grows
      // below. Draws are visited in order, which makes t the first draw showing this partition.
      found = distinct();
      same.push_back(found);
      labels_.insert(labels_.end(), canonical.begin(), canonical.end());
      groups_.push_back(k);
      count_.push_back(0);
      first_draw_.push_back(t);
      largest_groups_ = std::max(largest_groups_, k);
    }
    ++count_[found];
    distinct_of_[t] = found;
  }
  // Without weights the mass of a partition is its number of draws, so the loss code can use
  // masses in both cases.
  mass_.assign(count_.begin(), count_.end());
  total_mass_ = draws_;
}

// Builds the distinct partitions as in the unweighted case, then replaces their masses by sums of
// draw weights. The counts stay numbers of draws.
PartitionDraws::PartitionDraws(std::span<const Label> labels, int N,
                               std::span<const double> draw_weights)
    : PartitionDraws(labels, N) {
  if (draw_weights.size() != static_cast<std::size_t>(draws_)) {
    StopRunF("Recorded partitions: %zu weights for %d draws.\n", draw_weights.size(), draws_);
  }
  weighted_ = true;
  mass_.assign(mass_.size(), 0.0);
  total_mass_ = 0.0;
  for (int t = 0; t < draws_; ++t) {
    // Written as a negation so that NaN, for which every comparison is false, is rejected as well.
    if (!(draw_weights[t] > 0.0)) {
      StopRunF("Recorded partitions: draw %d has weight %g; weights must be positive.\n", t + 1,
               draw_weights[t]);
    }
    mass_[distinct_of_[t]] += draw_weights[t];
    total_mass_ += draw_weights[t];
  }
}

// Fills the full contingency table in one pass and sums both losses from its margins and cells.
// For a = 0 0 1 1 and b = 0 0 0 1 the sizes are 2, 2 and 3, 1 and the cells 2, 0, 1, 1: Binder
// gives (1 + 1 + 3 − 2) / 6 = 0.5, VI (2 + 2 + 4.755 − 4) / 4 ≈ 1.19 bits.
PartitionLoss PartitionLosses(std::span<const int> a, std::span<const int> b) {
  if (a.size() != b.size() || a.empty()) {
    StopRunF("Partition losses: the partitions have %zu and %zu items.\n", a.size(), b.size());
  }
  const auto [da, ka] = Dense(a);
  const auto [db, kb] = Dense(b);
  std::vector<long long> cells(static_cast<std::size_t>(ka) * kb, 0), na(ka, 0), nb(kb, 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    ++cells[static_cast<std::size_t>(da[i]) * kb + db[i]];
    ++na[da[i]];
    ++nb[db[i]];
  }
  double vi = 0.0;
  long long binder = 0;
  for (long long n : na) {
    vi += XLog2X(static_cast<double>(n));
    binder += Pairs(n);
  }
  for (long long n : nb) {
    vi += XLog2X(static_cast<double>(n));
    binder += Pairs(n);
  }
  for (long long n : cells) {
    vi -= 2.0 * XLog2X(static_cast<double>(n));
    binder -= 2 * Pairs(n);
  }
  const long long N = static_cast<long long>(a.size());
  PartitionLoss loss;
  // Rounding can leave a tiny negative sum for equal partitions; VI is never below 0.
  loss.vi = std::max(0.0, vi / static_cast<double>(N));
  loss.binder = N > 1 ? static_cast<double>(binder) / static_cast<double>(Pairs(N)) : 0.0;
  return loss;
}

// The partition's own term is the same against every draw, so it is computed once and added at the
// end; the loop averages the rest over the distinct partitions. The draws must hold at least one
// partition, since the means divide by their number or mass.
PartitionLoss ExpectedLoss(std::span<const int> partition, const PartitionDraws& draws) {
  const int N = draws.N();
  if (partition.size() != static_cast<std::size_t>(N)) {
    StopRunF("Expected loss: the partition has %zu items, the draws %d.\n", partition.size(), N);
  }
  const auto [c, K] = Dense(partition);
  IntVec sizes(static_cast<std::size_t>(K), 0);
  for (int g : c) ++sizes[g];
  double own_vi = 0.0;
  long long own_binder = 0;
  for (int n : sizes) {
    own_vi += XLog2X(n);
    own_binder += Pairs(n);
  }
  // Unweighted Binder sums stay in whole numbers and are therefore exact; only weights force them
  // into floating point.
  double vi = 0.0, binder_weighted = 0.0;
  long long binder = 0;
  std::vector<int> cells, other;
  for (int u = 0; u < draws.distinct(); ++u) {
    const int g = draws.groups(u);
    const auto p = draws.partition(u);
    cells.assign(static_cast<std::size_t>(K) * g, 0);
    other.assign(static_cast<std::size_t>(g), 0);
    for (int i = 0; i < N; ++i) {
      ++cells[static_cast<std::size_t>(c[i]) * g + p[i]];
      ++other[p[i]];
    }
    double vi_u = 0.0;
    long long binder_u = 0;
    for (int n : other) {
      vi_u += XLog2X(n);
      binder_u += Pairs(n);
    }
    for (int n : cells) {
      // Cells of 0 or 1 contribute nothing to either loss, and in a sparse table this saves many
      // logarithms.
      if (n > 1) {
        vi_u -= 2.0 * XLog2X(n);
        binder_u -= 2 * Pairs(n);
      }
    }
    vi += draws.mass(u) * vi_u;
    if (draws.weighted()) {
      binder_weighted += draws.mass(u) * static_cast<double>(binder_u);
    } else {
      binder += draws.count(u) * binder_u;
    }
  }
  // Unweighted, the mass of a partition is its count, and the sums are those of the counts.
  const double binder_mean = draws.weighted() ? binder_weighted / draws.total_mass()
                                              : static_cast<double>(binder) / draws.draws();
  PartitionLoss loss;
  loss.vi = std::max(0.0, (own_vi + vi / draws.total_mass()) / N);
  loss.binder =
      N > 1 ? (static_cast<double>(own_binder) + binder_mean) / static_cast<double>(Pairs(N)) : 0.0;
  return loss;
}

// Compares recorded partitions by their expected VI, using cross tables between pairs of distinct
// partitions. Needs at least one recorded draw, as the result is read from the winning index at
// the end.
RecordedBest BestRecordedPartition(const PartitionDraws& draws, long long max_pairs) {
  const int N = draws.N(), U = draws.distinct();
  // Rounded up to whole words: N = 130 gives 193 / 64 = 3.
  const int words = (N + 63) / 64;
  // Bit sets of the groups of every distinct partition, word-major.
  std::vector<std::size_t> offset(static_cast<std::size_t>(U) + 1, 0);
  for (int u = 0; u < U; ++u) {
    offset[u + 1] = offset[u] + static_cast<std::size_t>(words) * draws.groups(u);
  }
  std::vector<std::uint64_t> bits(offset[U], 0);
  std::vector<std::size_t> first_size(static_cast<std::size_t>(U) + 1, 0);
  for (int u = 0; u < U; ++u) first_size[u + 1] = first_size[u] + draws.groups(u);
  std::vector<int> group_sizes(first_size[U], 0);
  DoubleVec own_vi(static_cast<std::size_t>(U), 0.0);
  std::vector<long long> own_binder(static_cast<std::size_t>(U), 0);
  for (int u = 0; u < U; ++u) {
    const int k = draws.groups(u);
    const auto p = draws.partition(u);
    int* sizes = group_sizes.data() + first_size[u];
    for (int i = 0; i < N; ++i) {
      // Words are grouped by item block first and group second, the layout CountOverlaps reads.
      // Item 70 with label 2 among k = 3 groups goes to word 1 · 3 + 2 = 5 of its partition, bit
      // 6.
      bits[offset[u] + static_cast<std::size_t>(i / 64) * k + p[i]] |= std::uint64_t{1} << (i % 64);
      ++sizes[p[i]];
    }
    for (int g = 0; g < k; ++g) {
      const int n = sizes[g];
      own_vi[u] += XLog2X(n);
      own_binder[u] += Pairs(n);
    }
  }
  // The cross terms Σ_ab f(n_ab) of a pair of distinct partitions.
  DoubleVec flog(static_cast<std::size_t>(N) + 1);
  // A cell never exceeds N, so the table covers every count that the cross terms look up.
  for (int n = 0; n <= N; ++n) flog[n] = XLog2X(n);
  std::vector<int> cells;
  auto cross = [&](int u, int v, double& vi, long long& binder) {
    const int ku = draws.groups(u), kv = draws.groups(v);
    // Resizing keeps old contents, so both branches below clear the cells before counting.
    cells.resize(static_cast<std::size_t>(ku) * kv);
    // Picks the cheaper count: word intersections cost about ku · kv · words, the direct tally N
    // steps. With N = 1000 there are 16 words, so 7 by 8 groups (896) use the bit sets and 8 by 8
    // (1024) the tally.
    if (static_cast<long long>(ku) * kv * words <= N) {
      CountOverlaps(bits.data() + offset[u], ku, group_sizes.data() + first_size[u],
                    bits.data() + offset[v], kv, group_sizes.data() + first_size[v], words,
                    cells.data());
    } else {
      std::fill(cells.begin(), cells.end(), 0);
      const auto pu = draws.partition(u), pv = draws.partition(v);
      for (int i = 0; i < N; ++i) ++cells[static_cast<std::size_t>(pu[i]) * kv + pv[i]];
    }
    vi = 0.0;
    binder = 0;
    for (int n : cells) {
      vi += flog[n];
      binder += Pairs(n);
    }
  };

  // Expected loss of u times the number of draws, less its own term: Σ_v count_v (own_v − 2 X_uv).
  IntVec candidates;
  // Includes the pairs of a partition with itself. At the default limit of 2 100 000, up to 2048
  // distinct partitions (2 098 176 pairs) are compared in full.
  const long long all_pairs = static_cast<long long>(U) * (U + 1) / 2;
  DoubleVec sum_vi(static_cast<std::size_t>(U), 0.0),
      sum_binder_weighted(draws.weighted() ? static_cast<std::size_t>(U) : 0, 0.0);
  std::vector<long long> sum_binder(static_cast<std::size_t>(U), 0);
  // Adds partition v's term to u's sums: its count times the term, or its weight times it.
  const auto add = [&](int u, int v, double vi_term, long long binder_term) {
    sum_vi[u] += draws.mass(v) * vi_term;
    if (draws.weighted()) {
      sum_binder_weighted[u] += draws.mass(v) * static_cast<double>(binder_term);
    } else {
      sum_binder[u] += draws.count(v) * binder_term;
    }
  };
  if (all_pairs <= max_pairs) {
    candidates.resize(static_cast<std::size_t>(U));
    std::iota(candidates.begin(), candidates.end(), 0);
    for (int u = 0; u < U; ++u) {
      for (int v = u; v < U; ++v) {
        double x = 0.0;
        long long y = 0;
        // Against itself a partition's table is diagonal, so the cross term equals its own term
        // and no counting is needed.
        if (u == v) {
          x = own_vi[u];
          y = own_binder[u];
        } else {
          cross(u, v, x, y);
        }
        add(u, v, own_vi[v] - 2.0 * x, own_binder[v] - 2 * y);
        // The cross term is symmetric, so one table serves the sums of both partitions.
        if (u != v) add(v, u, own_vi[u] - 2.0 * x, own_binder[u] - 2 * y);
      }
    }
  } else {
    // Each candidate is compared with all U partitions, so max_pairs / U of them stay within the
    // budget, with at least one kept. U = 3000 at the default limit gives M = 700 and candidates
    // 0, 4, 8, 12, …
    const int M = static_cast<int>(std::max<long long>(1, max_pairs / U));
    for (int j = 0; j < M; ++j) {
      candidates.push_back(static_cast<int>(static_cast<long long>(j) * U / M));
    }
    for (int u : candidates) {
      for (int v = 0; v < U; ++v) {
        double x = own_vi[u];
        long long y = own_binder[u];
        if (u != v) cross(u, v, x, y);
        add(u, v, own_vi[v] - 2.0 * x, own_binder[v] - 2 * y);
      }
    }
  }
  RecordedBest best;
  best.candidates = static_cast<int>(candidates.size());
  int best_u = -1;
  for (int u : candidates) {
    const double vi = std::max(0.0, (own_vi[u] + sum_vi[u] / draws.total_mass()) / N);
    // Strictly smaller, so a tie keeps the earlier candidate; distinct partitions are numbered by
    // first appearance, which makes that the earlier draw.
    if (best_u < 0 || vi < best.loss.vi) {
      best_u = u;
      best.loss.vi = vi;
      const double binder_mean = draws.weighted()
                                     ? sum_binder_weighted[u] / draws.total_mass()
                                     : static_cast<double>(sum_binder[u]) / draws.draws();
      best.loss.binder =
          N > 1 ? (static_cast<double>(own_binder[u]) + binder_mean) / static_cast<double>(Pairs(N))
                : 0.0;
    }
  }
  best.draw = draws.first_draw(best_u);
  return best;
}

namespace {

/// The state of the greedy search: a partition of the items placed so far, held as the
/// contingency tables of its groups against every distinct recorded partition.
class Search {
 public:
  // Stores the recorded labels item by item, so that scoring one item reads U adjacent labels. The
  // cell for group g, partition u and label l lies at (g · U + u) · stride + l, where the stride
  // fits the partition with the most groups.
  Search(const PartitionDraws& draws, int max_groups)
      : N_(draws.N()),
        U_(draws.distinct()),
        stride_(std::max(1, draws.largest_groups())),
        max_groups_(max_groups),
        transposed_(static_cast<std::size_t>(N_) * U_),
        weight_(static_cast<std::size_t>(U_)),
        delta_(static_cast<std::size_t>(N_) + 1),
        flog_(static_cast<std::size_t>(N_) + 1),
        sizes_(static_cast<std::size_t>(max_groups), 0),
        tables_(static_cast<std::size_t>(max_groups) * U_ * stride_, 0),
        label_(static_cast<std::size_t>(N_), -1) {
    for (int u = 0; u < U_; ++u) {
      const auto p = draws.partition(u);
      for (int i = 0; i < N_; ++i) transposed_[static_cast<std::size_t>(i) * U_ + u] = p[i];
      weight_[u] = draws.mass(u) / draws.total_mass();
    }
    // The change of n log2 n when a cell or a group grows from n to n + 1.
    for (int n = 0; n <= N_; ++n) {
      delta_[n] = XLog2X(n + 1.0) - XLog2X(n);
      flog_[n] = XLog2X(n);
    }
  }

  // A label of −1 means the item is not placed; sizes, tables and labels must be reset together
  // because Insert and Remove change them together.
  void Clear() {
    std::fill(sizes_.begin(), sizes_.end(), 0);
    std::fill(tables_.begin(), tables_.end(), 0);
    std::fill(label_.begin(), label_.end(), -1);
  }

  /// Puts every item in the group of `labels` (0 … max_groups − 1).
  void Place(std::span<const int> labels) {
    Clear();
    for (int i = 0; i < N_; ++i) Insert(i, labels[i]);
  }

  /// Sequential allocation of the items in `order`.
  void Allocate(std::span<const int> order) {
    Clear();
    // The first item finds no occupied group and opens an empty one; later items are weighed
    // against what has been placed before them.
    for (int i : order) Insert(i, BestGroup(i, -1));
  }

  /// Sweetening: passes over the items in random orders until no item moves.
  void Sweeten(ToolRng& rng) {
    // The cap bounds the work should items keep moving without settling.
    constexpr int kMaxPasses = 100;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool moved = false;
      for (int i : rng.Permutation(N_)) {
        // Read before Remove, which overwrites the label with −1. The item has to be out of the
        // tables before scoring, or it would count towards its own group.
        const int from = label_[i];
        Remove(i);
        const int to = BestGroup(i, from);
        Insert(i, to);
        moved = moved || to != from;
      }
      if (!moved) break;
    }
  }

  /// Sweetening, merges of two groups and zealous updates (a group taken apart and its items
  /// allocated again one by one) while any of them lowers the expected loss.
  void Improve(ToolRng& rng) {
    constexpr int kMaxRounds = 50;
    for (int round = 0; round < kMaxRounds; ++round) {
      Sweeten(rng);
      // Both steps are run and stored before the test, so a successful merge does not skip the
      // rebuilding of groups.
      const bool merged = Merge();
      const bool zealous = Zealous(rng);
      if (!merged && !zealous) break;
    }
  }

  IntVec labels() const { return label_; }

 private:
  /// N times the change of the expected VI when item i (not placed) joins group g, less the
  /// part that does not depend on g: Δ(n_g) − 2 Σ_u w_u Δ(n_g,u,label).
  double Score(int i, int g) const {
    const int* table = tables_.data() + static_cast<std::size_t>(g) * U_ * stride_;
    const Label* l = transposed_.data() + static_cast<std::size_t>(i) * U_;
    double s = 0.0;
    for (int u = 0; u < U_; ++u, table += stride_) s += weight_[u] * delta_[table[l[u]]];
    return delta_[sizes_[g]] - 2.0 * s;
  }

  /// The group of smallest score for item i: `stay` (its group before it was taken out, or −1)
  /// unless another is strictly better; an empty group (score 0) only when strictly better too.
  int BestGroup(int i, int stay) const {
    int best = -1, empty = -1;
    double best_score = 0.0;
    if (stay >= 0) {
      best = stay;
      best_score = Score(i, stay);
    }
    for (int g = 0; g < max_groups_; ++g) {
      if (g == stay) continue;
      if (sizes_[g] == 0) {
        // Empty groups are interchangeable, so remembering the first is enough.
        if (empty < 0) empty = g;
        continue;
      }
      const double s = Score(i, g);
      if (best < 0 || s < best_score) {
        best = g;
        best_score = s;
      }
    }
    // An item that was alone leaves its old group empty, and staying there already means a group
    // of its own; moving to another empty group would only count as a false move in Sweeten.
    if (empty >= 0 && (best < 0 || 0.0 < best_score) && !(stay >= 0 && sizes_[stay] == 0)) {
      best = empty;
    }
    return best;
  }

  /// N times the expected VI, less the part that does not depend on the partition.
  double Total() const {
    double own = 0.0, cross = 0.0;
    for (int g = 0; g < max_groups_; ++g) {
      if (sizes_[g] == 0) continue;
      own += flog_[sizes_[g]];
      const int* table = tables_.data() + static_cast<std::size_t>(g) * U_ * stride_;
      for (int u = 0; u < U_; ++u, table += stride_) {
        double s = 0.0;
        for (int k = 0; k < stride_; ++k) s += flog_[table[k]];
        cross += weight_[u] * s;
      }
    }
    return own - 2.0 * cross;
  }

  /// Merges the two groups whose union lowers the expected loss most, as long as one does.
  bool Merge() {
    bool merged = false;
    for (;;) {
      int best_a = -1, best_b = -1;
      double best = 0.0;
      for (int a = 0; a < max_groups_; ++a) {
        if (sizes_[a] == 0) continue;
        for (int b = a + 1; b < max_groups_; ++b) {
          if (sizes_[b] == 0) continue;
          const int* ta = tables_.data() + static_cast<std::size_t>(a) * U_ * stride_;
          const int* tb = tables_.data() + static_cast<std::size_t>(b) * U_ * stride_;
          double cross = 0.0;
          for (int u = 0; u < U_; ++u, ta += stride_, tb += stride_) {
            double s = 0.0;
            for (int k = 0; k < stride_; ++k) {
              // Where one of the two cells is 0 the union leaves the other as it was, and the
              // change is 0.
              if (ta[k] > 0 && tb[k] > 0) s += flog_[ta[k] + tb[k]] - flog_[ta[k]] - flog_[tb[k]];
            }
            cross += weight_[u] * s;
          }
          const double change =
              flog_[sizes_[a] + sizes_[b]] - flog_[sizes_[a]] - flog_[sizes_[b]] - 2.0 * cross;
          if (change < best) {
            best = change;
            best_a = a;
            best_b = b;
          }
        }
      }
      if (best_a < 0) return merged;
      // Moving the items one at a time through Remove and Insert keeps sizes, tables and labels
      // consistent.
      for (int i = 0; i < N_; ++i) {
        if (label_[i] == best_b) {
          Remove(i);
          Insert(i, best_a);
        }
      }
      merged = true;
    }
  }

  /// Takes each group apart in turn and allocates its items again in a random order; keeps the
  /// result when it lowers the expected loss.
  bool Zealous(ToolRng& rng) {
    bool improved = false;
    // The order is drawn once, so a group emptied by an earlier step may still come up and is
    // skipped.
    for (int g : rng.Permutation(max_groups_)) {
      if (sizes_[g] == 0) continue;
      const double before = Total();
      // Must be a copy: Place clears label_ before it reads the labels it was given.
      const IntVec saved = label_;
      IntVec items;
      for (int i = 0; i < N_; ++i) {
        if (label_[i] == g) items.push_back(i);
      }
      // All items leave before any is placed again, so none is drawn back by members not yet
      // reallocated. The emptied group may be opened again.
      for (int i : items) Remove(i);
      for (int k : rng.Permutation(static_cast<int>(items.size()))) {
        Insert(items[k], BestGroup(items[k], -1));
      }
      // The relative margin keeps rounding noise from passing as progress and prolonging the
      // rounds in Improve. From a total of −5000 the fall must exceed 0.000005.
      if (Total() < before - 1e-9 * std::max(1.0, std::abs(before))) {
        improved = true;
      } else {
        Place(saved);
      }
    }
    return improved;
  }

  // Adds the item to one cell per distinct partition. It must not be placed already, since its old
  // cells would then stay counted.
  void Insert(int i, int g) {
    label_[i] = g;
    ++sizes_[g];
    int* table = tables_.data() + static_cast<std::size_t>(g) * U_ * stride_;
    const Label* l = transposed_.data() + static_cast<std::size_t>(i) * U_;
    for (int u = 0; u < U_; ++u, table += stride_) ++table[l[u]];
  }

  // Exact inverse of Insert; the item must be placed, because its label selects the group to
  // reduce.
  void Remove(int i) {
    const int g = label_[i];
    label_[i] = -1;
    --sizes_[g];
    int* table = tables_.data() + static_cast<std::size_t>(g) * U_ * stride_;
    const Label* l = transposed_.data() + static_cast<std::size_t>(i) * U_;
    for (int u = 0; u < U_; ++u, table += stride_) --table[l[u]];
  }

  // Members are initialised in the order declared here, so these four must stay ahead of the
  // vectors whose lengths are computed from them.
  int N_, U_, stride_, max_groups_;
  std::vector<Label> transposed_;  ///< N × U labels
  DoubleVec weight_;               ///< share of the draws of each distinct partition
  DoubleVec delta_, flog_;
  // Items per group; 0 marks a group free to be opened.
  IntVec sizes_;
  std::vector<int> tables_;  ///< max_groups × U × stride cells
  // Group of each item, −1 while it is not placed.
  IntVec label_;
};

}  // namespace

// Labels 4 2 2 4 9 2 have sizes 2, 3 and 1 in order of appearance, so they become 1 0 0 1 2 0.
IntVec NumberBySize(std::span<const int> labels) {
  const auto [dense, K] = Dense(labels);
  IntVec sizes(static_cast<std::size_t>(K), 0), first(static_cast<std::size_t>(K), -1);
  for (std::size_t i = 0; i < dense.size(); ++i) {
    ++sizes[dense[i]];
    if (first[dense[i]] < 0) first[dense[i]] = static_cast<int>(i);
  }
  IntVec order(static_cast<std::size_t>(K));
  std::iota(order.begin(), order.end(), 0);
  // No two groups share a first item, so the order is total and the result does not depend on how
  // std::sort treats equal elements.
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    return sizes[a] != sizes[b] ? sizes[a] > sizes[b] : first[a] < first[b];
  });
  IntVec rank(static_cast<std::size_t>(K));
  // Inverts the order: from the group at each rank to the rank of each group.
  for (int r = 0; r < K; ++r) rank[order[r]] = r;
  IntVec numbered(dense.size());
  for (std::size_t i = 0; i < dense.size(); ++i) numbered[i] = rank[dense[i]];
  return numbered;
}

PointEstimate SearchPointEstimate(const PartitionDraws& draws, const SearchOptions& options) {
  if (draws.draws() < 1) StopRun("Point estimate: there are no recorded partitions.\n");
  // Raised to the largest recorded partition if need be, so that the best recorded one fits when
  // it is placed as a start.
  const int max_groups = std::max(options.max_groups, draws.largest_groups());
  PointEstimate estimate;
  estimate.best = BestRecordedPartition(draws);
  const auto best = draws.partition(draws.distinct_of(estimate.best.draw));
  estimate.best_labels = NumberBySize(IntVec(best.begin(), best.end()));

  Search search(draws, max_groups);
  // One generator runs through all starts in turn, so the result depends on the seed and on the
  // number of starts.
  ToolRng rng(options.seed);
  bool first = true;
  // Start 0 refines the best recorded partition and the others begin from random orders, so starts
  // = 4 makes five searches.
  for (int start = 0; start <= options.starts; ++start) {
    if (start == 0) {
      search.Place(estimate.best_labels);
    } else {
      search.Allocate(rng.Permutation(draws.N()));
    }
    search.Improve(rng);
    const IntVec labels = NumberBySize(search.labels());
    const PartitionLoss loss = ExpectedLoss(labels, draws);
    // The flag accepts the first result whatever its loss, since the default loss of 0 could not
    // be beaten. On a tie the earlier start is kept.
    if (first || loss.vi < estimate.loss.vi) {
      estimate.labels = labels;
      estimate.loss = loss;
      first = false;
    }
  }
  // NumberBySize leaves no gaps from 0 upwards, so the largest label plus one is the number of
  // groups.
  estimate.groups = 1 + *std::max_element(estimate.labels.begin(), estimate.labels.end());
  return estimate;
}

}  // namespace velmora::tools
