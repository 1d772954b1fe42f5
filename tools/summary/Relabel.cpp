#include "summary/Relabel.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <vector>

namespace velmora::tools {

IntVec SolveAssignment(std::span<const long long> cost, int n) {
  // Rows and columns 1 … n; column 0 is the virtual start of each augmenting path.
  constexpr long long kInf = std::numeric_limits<long long>::max() / 4;
  const auto a = [&](int i, int j) { return cost[static_cast<std::size_t>(i - 1) * n + (j - 1)]; };
  std::vector<long long> u(static_cast<std::size_t>(n) + 1, 0), v(u.size(), 0), minv(u.size());
  IntVec p(u.size(), 0), way(u.size(), 0);
  std::vector<char> used(u.size());
  for (int i = 1; i <= n; ++i) {
    p[0] = i;
    int j0 = 0;
    std::fill(minv.begin(), minv.end(), kInf);
    std::fill(used.begin(), used.end(), 0);
    do {
      used[j0] = 1;
      const int i0 = p[j0];
      long long delta = kInf;
      int j1 = 0;
      for (int j = 1; j <= n; ++j) {
        if (used[j]) continue;
        const long long cur = a(i0, j) - u[i0] - v[j];
        if (cur < minv[j]) {
          minv[j] = cur;
          way[j] = j0;
        }
        if (minv[j] < delta) {
          delta = minv[j];
          j1 = j;
        }
      }
      for (int j = 0; j <= n; ++j) {
        if (used[j]) {
          u[p[j]] += delta;
          v[j] -= delta;
        } else {
          minv[j] -= delta;
        }
      }
      j0 = j1;
    } while (p[j0] != 0);
    do {
      const int j1 = way[j0];
      p[j0] = p[j1];
      j0 = j1;
    } while (j0 != 0);
  }
  IntVec column(static_cast<std::size_t>(n));
  for (int j = 1; j <= n; ++j) column[p[j] - 1] = j - 1;
  return column;
}

IntVec RelabelSweep(std::span<const Label> raw, std::span<const double> weights,
                    std::span<const int> reference, int K) {
  const int G = static_cast<int>(weights.size());
  const int N = static_cast<int>(raw.size());
  std::vector<long long> overlap(static_cast<std::size_t>(G) * K, 0);
  IntVec size(static_cast<std::size_t>(G), 0), first(static_cast<std::size_t>(G), N);
  for (int i = 0; i < N; ++i) {
    const int g = raw[i];
    ++overlap[static_cast<std::size_t>(g) * K + reference[i]];
    if (size[g]++ == 0) first[g] = i;
  }
  // The sweep's groups in an order free of their labels (weights tie only by accident; the label
  // decides then).
  IntVec order(static_cast<std::size_t>(G));
  std::iota(order.begin(), order.end(), 0);
  const auto label_free = [&](int a, int b) {
    if ((size[a] > 0) != (size[b] > 0)) return size[a] > 0;
    if (size[a] > 0) return first[a] < first[b];
    if (weights[a] != weights[b]) return weights[a] > weights[b];
    return a < b;
  };
  std::sort(order.begin(), order.end(), label_free);
  std::vector<long long> cost(static_cast<std::size_t>(G) * G, 0);
  for (int r = 0; r < G; ++r) {
    for (int k = 0; k < K; ++k) {
      cost[static_cast<std::size_t>(r) * G + k] =
          -overlap[static_cast<std::size_t>(order[r]) * K + k];
    }
  }
  const IntVec column = SolveAssignment(cost, G);
  IntVec relabel(static_cast<std::size_t>(G), -1);
  IntVec others;
  for (int r = 0; r < G; ++r) {
    if (column[r] < K) {
      relabel[order[r]] = column[r];
    } else {
      others.push_back(order[r]);
    }
  }
  // The groups without a reference match are numbered K, K + 1, … by decreasing size; equal
  // sizes keep the label-free order: a non-empty group by its first observation, an empty one by
  // decreasing weight.
  std::stable_sort(others.begin(), others.end(), [&](int a, int b) {
    if (size[a] != size[b]) return size[a] > size[b];
    return label_free(a, b);
  });
  for (std::size_t k = 0; k < others.size(); ++k) relabel[others[k]] = K + static_cast<int>(k);
  return relabel;
}

}  // namespace velmora::tools
