/*
 * Draws a synthetic data set of continuous, ordinal and nominal variables from a mixture of factor
 * analysers and saves it beside the truth that made it. SimulateData checks the options, fixes the
 * parameters, groups and factor scores once, and then draws the observed columns one variable at a
 * time, repeating only a column's noise when a category is absent. Deleting entries comes last, on
 * a finished copy of the data. One random stream feeds the steps before that in a fixed sequence,
 * so moving, adding or removing a draw changes the data a given seed produces.
 */
#include "simulate/Simulate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "common/ToolsCommon.h"
#include "files/FileOps.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

/// Redraws of one variable's noise before giving up on showing all its categories.
constexpr int kMaxCategoryTries = 1000;

IntVec OrdinalCategories(const SimulateOptions& o) {
  const int nOrd = o.OrdIndx - o.CnsIndx;
  IntVec Kord(static_cast<std::size_t>(nOrd));
  // The remainder cycles through 0 … Kord − 2, so with Kord = 5 variable j = 3 gets 2 categories
  // and j = 4 gets 5 again. Kord = 1 would divide by zero; CheckSimulateOptions has refused it by
  // then.
  for (int j = 0; j < nOrd; ++j) Kord[static_cast<std::size_t>(j)] = o.Kord - j % (o.Kord - 1);
  return Kord;
}

IntVec NominalCategories(const SimulateOptions& o) {
  const int nNom = o.J - o.OrdIndx;
  // A single entry is spread over the whole block, which also gives an empty vector when there are
  // no nominal variables.
  if (o.Knom.size() == 1) return IntVec(static_cast<std::size_t>(nNom), o.Knom[0]);
  return o.Knom;
}

/// Marks round(share · count) of the `count` variables from `first` on, chosen at random.
void MarkSeparating(int first, int count, double share, ToolRng& rng, std::vector<char>& marks) {
  // A share within [0, 1] keeps chosen at or below count, so the loop stays inside the
  // permutation. Halves round away from zero.
  const int chosen = static_cast<int>(std::lround(share * count));
  const std::vector<int> order = rng.Permutation(count);
  for (int m = 0; m < chosen; ++m) {
    marks[static_cast<std::size_t>(first) + static_cast<std::size_t>(order[m])] = 1;
  }
}

/// Category of an ordinal latent value: k with gamma_{k-1} < z <= gamma_k.
int OrdinalCategory(double z, const double* gamma, int K) {
  // The thresholds increase, so the first one not below z decides. With K = 3 and inner thresholds
  // 0 and 1.2, z = 0 gives 1, z = 0.7 gives 2 and z = 5 falls through to 3; the infinite end
  // points are not read.
  for (int k = 1; k < K; ++k) {
    if (z <= gamma[k]) return k;
  }
  return K;
}

/// Category of a nominal latent block w[0 … L − 1]: 1 when all are negative, otherwise 2 plus
/// the position of the largest.
int NominalCategory(const double* w, int L) {
  // Testing the largest value alone is enough to know that all are negative. For w = (−0.3, 0.8,
  // 0.1) the largest is at position 1, giving category 3. L must be at least 1, which holds
  // because every nominal variable has 2 or more categories.
  int largest = 0;
  for (int k = 1; k < L; ++k) {
    if (w[k] > w[largest]) largest = k;
  }
  return w[largest] < 0.0 ? 1 : largest + 2;
}

}  // namespace

void CheckSimulateOptions(const SimulateOptions& o) {
  CheckLayoutOptions(o.N, o.J, o.CnsIndx, o.OrdIndx, o.Q, o.G);
  if (o.Kord < 2) StopRunF("--Kord %d: an ordinal variable needs at least 2 categories.\n", o.Kord);
  const int nNom = o.J - o.OrdIndx;
  // The list may not be empty even when there are no nominal variables; a single entry then passes
  // and is not used.
  if (o.Knom.empty() || (o.Knom.size() != 1 && o.Knom.size() != static_cast<std::size_t>(nNom))) {
    StopRunF(
        "--Knom: give one number of categories for all nominal variables or one for each of "
        "the %d nominal variables, not %zu.\n",
        nNom, o.Knom.size());
  }
  for (std::size_t n = 0; n < o.Knom.size(); ++n) {
    if (o.Knom[n] < 2) {
      StopRunF("--Knom: entry %zu is %d; a nominal variable needs at least 2 categories.\n", n + 1,
               o.Knom[n]);
    }
  }
  const int nOrd = o.OrdIndx - o.CnsIndx;
  // The first ordinal variable has the full Kord categories, so Kord is the largest count in its
  // block; it is left out when that block is empty.
  int most = nOrd > 0 ? o.Kord : 2;
  if (nNom > 0) most = std::max(most, *std::max_element(o.Knom.begin(), o.Knom.end()));
  if (o.N < most) {
    StopRunF("--N %d: every category must show in the data, and a variable has %d categories.\n",
             o.N, most);
  }
  if (!o.weights.empty()) {
    if (o.weights.size() != static_cast<std::size_t>(o.G)) {
      StopRunF("--weights: %zu weights given for --G %d groups.\n", o.weights.size(), o.G);
    }
    for (std::size_t g = 0; g < o.weights.size(); ++g) {
      // The negated comparison also refuses NaN, which fails every comparison. An infinite weight
      // would turn into NaN when divided by the total.
      if (!(o.weights[g] > 0.0) || !std::isfinite(o.weights[g])) {
        StopRunF("--weights: weight %zu is %g; every weight must be positive and finite.\n", g + 1,
                 o.weights[g]);
      }
    }
  }
  if (!(o.separating >= 0.0 && o.separating <= 1.0)) {
    StopRunF("--separating %g: the share of separating variables must lie between 0 and 1.\n",
             o.separating);
  }
  if (!(o.separation >= 0.0) || !std::isfinite(o.separation)) {
    StopRunF("--separation %g: it must be finite and not negative.\n", o.separation);
  }
  if (!(o.missing_rate >= 0.0 && o.missing_rate < 1.0)) {
    StopRunF("--missing-rate %g: the share of missing entries must lie in [0, 1).\n",
             o.missing_rate);
  }
  if (!(o.loading_sd >= 0.0) || !std::isfinite(o.loading_sd)) {
    StopRunF("--loading-sd %g: it must be finite and not negative.\n", o.loading_sd);
  }
}

namespace {

/// Entries of s.Y made missing completely at random, column by column (see the header).
void MakeMissing(const SimulateOptions& o, SimulatedSet& s) {
  // Every attempt reads from this copy, because a failed attempt has already overwritten part of
  // the column in Y with NaN.
  s.Y_complete = s.Y;
  ToolRng rng(o.seed ^ 0x6d697373696e67ULL);
  const int N = s.N;
  std::vector<char> seen;
  for (int j = 0; j < s.J; ++j) {
    const int K = j < o.CnsIndx ? 0 : j < o.OrdIndx ? s.Kord[j - o.CnsIndx] : s.Knom[j - o.OrdIndx];
    for (int attempt = 0;; ++attempt) {
      // The test comes before the draw, so exactly kMaxCategoryTries full draws are tried before
      // the run stops.
      if (attempt == kMaxCategoryTries) {
        StopRunF(
            "Variable %d: with --missing-rate %g its observed entries did not show all its "
            "categories in %d draws; use a smaller --missing-rate or a larger --N.\n",
            j + 1, o.missing_rate, kMaxCategoryTries);
      }
      seen.assign(static_cast<std::size_t>(K) + 1, 0);
      int observed = 0;
      for (int i = 0; i < N; ++i) {
        const double y = s.Y_complete[i][j];
        if (rng.Uniform() < o.missing_rate) {
          s.Y[i][j] = std::numeric_limits<double>::quiet_NaN();
        } else {
          // The value must be written back even though Y began with it: an earlier attempt may
          // have left NaN here.
          s.Y[i][j] = y;
          ++observed;
          if (K > 0) seen[static_cast<std::size_t>(y)] = 1;
        }
      }
      // Slot 0 of seen is skipped because categories start at 1. A continuous column needs just
      // one observed entry.
      const bool shown = K == 0 ? observed > 0 : std::count(seen.begin() + 1, seen.end(), 1) == K;
      if (shown) break;
    }
  }
}

}  // namespace

SimulatedSet SimulateData(const SimulateOptions& o) {
  CheckSimulateOptions(o);
  ToolRng rng(o.seed);
  SimulatedSet s;
  s.N = o.N;
  s.J = o.J;
  s.Q = o.Q;
  s.G = o.G;
  s.CnsIndx = o.CnsIndx;
  s.OrdIndx = o.OrdIndx;
  s.Kord = OrdinalCategories(o);
  s.Knom = NominalCategories(o);
  const int nOrd = o.OrdIndx - o.CnsIndx;
  const int nNom = o.J - o.OrdIndx;
  const int N = o.N, G = o.G, Q = o.Q;

  // Latent column layout: variable j owns columns first[j] … first[j] + width[j] − 1.
  IntVec first(static_cast<std::size_t>(o.J)), width(static_cast<std::size_t>(o.J), 1);
  int D = 0;
  for (int j = 0; j < o.J; ++j) {
    // With two continuous variables, one ordinal and one nominal of 3 categories, first is 0, 1,
    // 2, 3, the widths are 1, 1, 1, 2 and D is 5.
    first[j] = D;
    if (j >= o.OrdIndx) width[j] = s.Knom[j - o.OrdIndx] - 1;
    D += width[j];
  }
  s.D = D;

  s.pi = o.weights.empty() ? DoubleVec(static_cast<std::size_t>(G), 1.0) : o.weights;
  double total = 0.0;
  for (double w : s.pi) total += w;
  // Weights 1, 1, 2 become 0.25, 0.25, 0.5; the total is positive because each weight was checked
  // to be.
  for (double& w : s.pi) w /= total;

  std::vector<char> separates(static_cast<std::size_t>(o.J), 0);
  // Rounding is done per block: the default layout has 26, 371 and 341 variables, and a share of
  // 0.5 marks 13, 186 and 171 of them.
  MarkSeparating(0, o.CnsIndx, o.separating, rng, separates);
  MarkSeparating(o.CnsIndx, nOrd, o.separating, rng, separates);
  MarkSeparating(o.OrdIndx, nNom, o.separating, rng, separates);
  for (int j = 0; j < o.J; ++j) {
    if (separates[j]) s.separating.push_back(j + 1);
  }

  s.precisions.resize(static_cast<std::size_t>(o.CnsIndx));
  for (double& p : s.precisions) p = rng.Uniform(0.5, 2.0);

  const int maxKord = nOrd > 0 ? *std::max_element(s.Kord.begin(), s.Kord.end()) : 0;
  // Rows are indexed by variable number, so the continuous variables have rows too, which are not
  // filled here. A variable with fewer than maxKord categories has its +inf before the last
  // column.
  s.Gamma = DoubleMat(o.OrdIndx, maxKord + 1);
  for (int c = o.CnsIndx; c < o.OrdIndx; ++c) {
    const int K = s.Kord[c - o.CnsIndx];
    double* gamma = s.Gamma[c];
    gamma[0] = -std::numeric_limits<double>::infinity();
    gamma[1] = 0.0;
    for (int k = 2; k < K; ++k) gamma[k] = gamma[k - 1] + rng.Uniform(0.5, 1.5);
    gamma[K] = std::numeric_limits<double>::infinity();
  }

  s.lambda = DoubleMat(G * D, Q + 1);
  for (int j = 0; j < o.J; ++j) {
    for (int d = first[j]; d < first[j] + width[j]; ++d) {
      double base = 0.0;
      double sd = 1.0;
      if (j < o.CnsIndx) {
        base = rng.Normal();
        sd = 1.0 / std::sqrt(s.precisions[j]);
      } else if (j < o.OrdIndx) {
        // The lowest finite threshold is 0, so half the highest is the middle: thresholds 0, 1,
        // 2.2 give 1.1, and two categories give 0.
        base = s.Gamma[j][s.Kord[j - o.CnsIndx] - 1] / 2.0;
      }
      std::vector<int> order;
      if (separates[j]) order = rng.Permutation(G);
      for (int g = 0; g < G; ++g) {
        double* row = s.lambda[g * D + d];
        row[0] = base;
        // With G = 4, separation 2 and sd 1 the offsets are −3, −1, 1 and 3 in random order. They
        // sum to zero, so the plain average of the group intercepts stays at base.
        if (separates[j]) row[0] += o.separation * sd * (order[g] - (G - 1) / 2.0);
        for (int q = 1; q <= Q; ++q) row[q] = o.loading_sd * rng.Normal();
      }
    }
  }

  s.groups.resize(static_cast<std::size_t>(N));
  for (int& group : s.groups) {
    const double u = rng.Uniform();
    double cumulative = 0.0;
    // The last group is the default and takes whatever the others leave, so rounding in the
    // cumulative sum cannot leave an observation without a group. With weights 0.25, 0.25, 0.5, u
    // = 0.6 gives group 2.
    group = G - 1;
    for (int g = 0; g < G - 1; ++g) {
      cumulative += s.pi[g];
      if (u < cumulative) {
        group = g;
        break;
      }
    }
  }
  s.theta = DoubleMat(N, Q);
  for (double& t : s.theta.elements()) t = rng.Normal();

  s.Y = DoubleMat(N, o.J);
  DoubleMat mean(N, D);
  for (int i = 0; i < N; ++i) {
    for (int d = 0; d < D; ++d) {
      const double* row = s.lambda[s.groups[i] * D + d];
      double m = row[0];
      for (int q = 0; q < Q; ++q) m += row[q + 1] * s.theta[i][q];
      // The means are computed once, outside the retry loop below, so a redraw keeps the groups,
      // scores and loadings that are saved as truth.
      mean[i][d] = m;
    }
  }

  DoubleVec w;
  std::vector<char> seen;
  for (int j = 0; j < o.J; ++j) {
    const int L = width[j];
    const double sd = j < o.CnsIndx ? 1.0 / std::sqrt(s.precisions[j]) : 1.0;
    // K = 0 marks a continuous column, which has no categories to show and so leaves the retry
    // loop after one draw.
    const int K = j < o.CnsIndx ? 0 : (j < o.OrdIndx ? s.Kord[j - o.CnsIndx] : L + 1);
    w.resize(static_cast<std::size_t>(L));
    for (int attempt = 0;; ++attempt) {
      if (attempt == kMaxCategoryTries) {
        StopRunF(
            "Variable %d (%s, %d categories) did not show all its categories in %d draws of "
            "%d observations; use a larger --N, fewer categories or a smaller "
            "--separation.\n",
            j + 1, j < o.OrdIndx ? "ordinal" : "nominal", K, kMaxCategoryTries, N);
      }
      seen.assign(static_cast<std::size_t>(K) + 1, 0);
      for (int i = 0; i < N; ++i) {
        // All L latent values are drawn afresh for each observation before any is turned into a
        // category, since a nominal category depends on its whole block.
        for (int k = 0; k < L; ++k) w[k] = mean[i][first[j] + k] + sd * rng.Normal();
        double y = 0.0;
        if (j < o.CnsIndx) {
          y = w[0];
        } else if (j < o.OrdIndx) {
          y = OrdinalCategory(w[0], s.Gamma[j], K);
        } else {
          y = NominalCategory(w.data(), L);
        }
        s.Y[i][j] = y;
        if (K > 0) seen[static_cast<std::size_t>(y)] = 1;
      }
      if (K == 0 || std::count(seen.begin() + 1, seen.end(), 1) == K) break;
    }
  }
  // Without a missing rate Y_complete stays unfilled, and the writer and the printed summary use
  // its row count to tell the two cases apart.
  if (o.missing_rate > 0.0) MakeMissing(o, s);
  return s;
}

void WriteSimulatedSet(const SimulatedSet& s, const std::string& output_dir) {
  const fs::path dir(output_dir);
  const fs::path truth = dir / "truth";
  std::error_code ec;
  // Creating the inner folder also creates output_dir above it. The error code form reports
  // failure through ec, so the run can stop with a message naming the folder.
  fs::create_directories(truth, ec);
  if (ec) StopRunF("Cannot create the folder %s: %s.\n", truth.c_str(), ec.message().c_str());
  DataMatToFile(s.Y, (dir / "Y.txt").string());
  if (s.Y_complete.rows() > 0) DoubleMatToFile(s.Y_complete, (truth / "Y_complete.txt").string());
  IntVecToFile(s.groups, (truth / "groups.txt").string());
  IntVecToFile(s.separating, (truth / "separating.txt").string());
  DoubleVecToFile(s.pi, (truth / "pi.txt").string());
  DoubleMatToFile(s.lambda, (truth / "lambda.txt").string());
  DoubleMatToFile(s.Gamma, (truth / "Gamma.txt").string());
  DoubleVecToFile(s.precisions, (truth / "precisions.txt").string());
  DoubleMatToFile(s.theta, (truth / "theta.txt").string());
}

void RunSimulate(const SimulateOptions& options) {
  // SimulateData does not use the folder, so it is checked here, before any time goes into
  // simulating.
  if (options.output_dir.empty()) StopRun("--output-dir: a folder is needed.\n");
  const SimulatedSet set = SimulateData(options);
  WriteSimulatedSet(set, options.output_dir);
  const fs::path dir(options.output_dir);
  std::printf(
      "Wrote %d observations of %d variables (%d continuous, %d ordinal, %d nominal) to "
      "%s and the truth to %s\n",
      set.N, set.J, set.CnsIndx, set.OrdIndx - set.CnsIndx, set.J - set.OrdIndx,
      (dir / "Y.txt").c_str(), (dir / "truth").c_str());
  if (set.Y_complete.rows() > 0) {
    const std::span<const double> all = set.Y.elements();
    const auto missing =
        std::count_if(all.begin(), all.end(), [](double v) { return std::isnan(v); });
    std::printf("%td of the %zu entries are missing (NA); the complete data are in %s\n", missing,
                all.size(), (dir / "truth" / "Y_complete.txt").c_str());
  }
  // D is not an option but follows from the category counts: the defaults give 397 + 341 · 2 =
  // 1079.
  std::printf("N %d J %d D %d Q %d G %d CnsIndx %d OrdIndx %d\n", set.N, set.J, set.D, set.Q, set.G,
              set.CnsIndx, set.OrdIndx);
}

}  // namespace velmora::tools
