// The EM start of velmora-init: its log-likelihood against a dense computation, recovery of
// separated groups from a poor partition with a log-likelihood that never decreases, floored and
// held residual variances, the features, and results that depend on the seed alone.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_linalg.h>
#include <gsl/gsl_matrix.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "base/StatsBase.h"
#include "common/ToolsCommon.h"
#include "simulate/Simulate.h"
#include "start/EmStart.h"
#include "start/Init.h"

namespace velmora::tools {
namespace {

/// Well-separated mixed-type data: 120 observations of 3 continuous, 3 ordinal and 3 nominal
/// variables from 3 groups, every variable separating.
SimulatedSet SeparatedSet() {
  SimulateOptions o;
  o.N = 120;
  o.J = 9;
  o.CnsIndx = 3;
  o.OrdIndx = 6;
  o.G = 3;
  o.Q = 2;
  o.Kord = 4;
  o.Knom = {3};
  o.separating = 1.0;
  o.separation = 3.0;
  o.seed = 4;
  return SimulateData(o);
}

EmFeatureSet Features(const SimulatedSet& set) {
  return EmFeatures(set.Y, CheckObservedData(set.Y, set.CnsIndx, set.OrdIndx, "simulated"));
}

/// Σ_i log Σ_g π_g N(x_i; μ_g, Λ_g Λ_g' + Ψ), with the P × P covariances formed and factored.
double DenseLogLikelihood(const DoubleMat& X, const EmFit& fit, int G, int Q) {
  const int N = X.rows(), P = X.cols();
  double total = 0.0;
  std::vector<double> logd(static_cast<std::size_t>(N * G));
  for (int g = 0; g < G; ++g) {
    gsl_matrix* S = gsl_matrix_alloc(P, P);
    for (int a = 0; a < P; ++a) {
      for (int b = 0; b < P; ++b) {
        double v = a == b ? fit.psi[a] : 0.0;
        for (int q = 1; q <= Q; ++q) v += fit.coef[g * P + a][q] * fit.coef[g * P + b][q];
        gsl_matrix_set(S, a, b, v);
      }
    }
    EXPECT_EQ(gsl_linalg_cholesky_decomp1(S), 0);
    double logdet = 0.0;
    for (int a = 0; a < P; ++a) logdet += 2.0 * std::log(gsl_matrix_get(S, a, a));
    std::vector<double> y(static_cast<std::size_t>(P));
    for (int i = 0; i < N; ++i) {
      // Forward substitution L y = x − μ, then the Mahalanobis distance is y'y.
      double maha = 0.0;
      for (int a = 0; a < P; ++a) {
        double s = X[i][a] - fit.coef[g * P + a][0];
        for (int b = 0; b < a; ++b) s -= gsl_matrix_get(S, a, b) * y[b];
        y[a] = s / gsl_matrix_get(S, a, a);
        maha += y[a] * y[a];
      }
      logd[i * G + g] =
          std::log(fit.pi[g]) - 0.5 * (P * std::log(2.0 * std::numbers::pi) + logdet + maha);
    }
    gsl_matrix_free(S);
  }
  for (int i = 0; i < N; ++i) {
    const double* row = logd.data() + static_cast<std::size_t>(i) * G;
    double top = row[0];
    for (int g = 1; g < G; ++g) top = std::max(top, row[g]);
    double sum = 0.0;
    for (int g = 0; g < G; ++g) sum += std::exp(row[g] - top);
    total += top + std::log(sum);
  }
  return total;
}

TEST(tools_EmStart, FindsSeparatedGroupsFromAPoorPartitionWithoutALikelihoodThatDecreases) {
  const SimulatedSet set = SeparatedSet();
  const EmFeatureSet features = Features(set);
  // The truth with two of every three labels redrawn at random.
  ToolRng noise(9);
  IntVec first = set.groups;
  for (int i = 0; i < set.N; ++i) {
    if (i % 3 != 0) first[i] = noise.UniformInt(set.G);
  }
  ASSERT_LT(AdjustedRandIndex(first, set.groups), 0.3);

  for (int Q : {0, 2}) {
    SCOPED_TRACE(Q);
    ToolRng rng(1);
    const EmFit fit = FitFactorMixture(features, first, set.G, Q, EmSettings{}, rng);
    ASSERT_FALSE(fit.degenerate);
    EXPECT_TRUE(fit.converged);
    EXPECT_GE(AdjustedRandIndex(fit.labels, set.groups), 0.95);
    ASSERT_GE(fit.trace.size(), 3u);
    for (std::size_t t = 1; t < fit.trace.size(); ++t) {
      EXPECT_GE(fit.trace[t], fit.trace[t - 1] - 1e-9 * std::abs(fit.trace[t])) << t;
    }
    EXPECT_EQ(fit.loglik, fit.trace.back());
    // The log-likelihood of the Woodbury form is the dense one, for the parameters it reports.
    EXPECT_NEAR(fit.loglik, DenseLogLikelihood(features.X, fit, set.G, Q),
                1e-9 * std::abs(fit.loglik));
    for (int i = 0; i < set.N; ++i) {
      double sum = 0.0;
      for (int g = 0; g < set.G; ++g) sum += fit.resp[i][g];
      ASSERT_NEAR(sum, 1.0, 1e-12);
    }
  }
}

TEST(tools_EmStart, ResidualVariancesStayAtTheirFloorsOrAreHeld) {
  // Feature 0 is constant within each group, so its free psi sits at its floor; feature 1 is
  // free noise; feature 2 is noise whose psi is held.
  const int N = 40;
  EmFeatureSet features;
  features.X = DoubleMat(N, 3);
  ToolRng rng(3);
  IntVec groups(N);
  for (int i = 0; i < N; ++i) {
    groups[i] = i % 2;
    features.X[i][0] = groups[i] == 0 ? -1.0 : 1.0;
    features.X[i][1] = rng.Normal();
    features.X[i][2] = rng.Normal();
  }
  features.floor = {0.05, 0.001, 2.5};
  features.held = {0, 0, 1};
  const EmFit fit = FitFactorMixture(features, groups, 2, 1, EmSettings{}, rng);
  ASSERT_FALSE(fit.degenerate);
  EXPECT_EQ(fit.psi[0], 0.05);
  EXPECT_GT(fit.psi[1], 0.5);
  EXPECT_EQ(fit.psi[2], 2.5);
  EXPECT_TRUE(std::isfinite(fit.loglik));
  EXPECT_EQ(AdjustedRandIndex(fit.labels, groups), 1.0);
}

TEST(tools_EmStart, AStartWhoseGroupEmptiesIsDegenerate) {
  // Two tight clusters at -10 and +10; group 2 starts with one point of each, so that its mean
  // lies between them, where no row is: it loses every row at once.
  const int N = 20;
  EmFeatureSet features;
  features.X = DoubleMat(N, 1);
  IntVec first(N);
  for (int i = 0; i < N; ++i) {
    features.X[i][0] = (i < N / 2 ? -10.0 : 10.0) + 0.01 * i;
    first[i] = i < N / 2 ? 0 : 1;
  }
  first[0] = first[N - 1] = 2;
  features.floor = {1.0};
  features.held = {1};
  ToolRng rng(1);
  const EmFit fit = FitFactorMixture(features, first, 3, 0, EmSettings{}, rng);
  EXPECT_TRUE(fit.degenerate);
  EXPECT_FALSE(fit.converged);
  EXPECT_TRUE(fit.labels.empty());
  // The same rows in two groups are found.
  first[0] = 0;
  first[N - 1] = 1;
  const EmFit two = FitFactorMixture(features, first, 2, 0, EmSettings{}, rng);
  EXPECT_FALSE(two.degenerate);
  EXPECT_TRUE(two.converged);
}

TEST(tools_EmStart, StartsDependOnTheSeedAloneNotOnTheThreads) {
  const SimulatedSet set = SeparatedSet();
  const EmFeatureSet features = Features(set);
  EmSettings settings;
  settings.restarts = 6;
  settings.seed = 5;
  const EmStartResult one = EmStart(features, set.G, set.Q, settings);
  settings.threads = 3;
  const EmStartResult three = EmStart(features, set.G, set.Q, settings);
  EXPECT_EQ(one.best.labels, three.best.labels);
  EXPECT_EQ(one.best.trace, three.best.trace);
  EXPECT_EQ(one.best_start, three.best_start);
  EXPECT_EQ(one.iterations, three.iterations);
  ASSERT_EQ(one.logliks.size(), 6u);
  for (std::size_t r = 0; r < one.logliks.size(); ++r) {
    EXPECT_TRUE(one.logliks[r] == three.logliks[r] ||
                (std::isnan(one.logliks[r]) && std::isnan(three.logliks[r])))
        << r;
    if (!std::isnan(one.logliks[r])) {
      EXPECT_LE(one.logliks[r], one.best.loglik);
    }
  }
  EXPECT_GE(AdjustedRandIndex(one.best.labels, set.groups), 0.95);
  EXPECT_EQ(one.same_groups[one.best_start], 1);

  // The report gives the chosen log-likelihood first and the spread over the starts.
  const std::string report = EmStartReport(one);
  char best[64];
  std::snprintf(best, sizeof best, "EM start: log-likelihood %.4f (", one.best.loglik);
  EXPECT_EQ(report.rfind(best, 0), 0u) << report;
  for (const char* part : {"of 6", "median", "worst", "of the best", "with the same groups"}) {
    EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
  }

  // Groups that no other start found are called out; found twice, they are not.
  EmStartResult lonely = one;
  std::fill(lonely.same_groups.begin(), lonely.same_groups.end(), 0);
  lonely.same_groups[lonely.best_start] = 1;
  EXPECT_NE(EmStartReport(lonely).find("\nNote: only the chosen start found these groups"),
            std::string::npos);
  lonely.same_groups[lonely.best_start == 0 ? 1 : 0] = 1;
  EXPECT_EQ(EmStartReport(lonely).find("Note:"), std::string::npos);
}

TEST(tools_EmStart, StartsOnASubsampleEndWithAFitOnAllRows) {
  const SimulatedSet set = SeparatedSet();
  const EmFeatureSet features = Features(set);
  EmSettings settings;
  settings.restarts = 6;
  settings.seed = 5;
  const EmStartResult all = EmStart(features, set.G, set.Q, settings);
  // A subsample as large as the data is no subsample.
  settings.rows = set.N;
  const EmStartResult same = EmStart(features, set.G, set.Q, settings);
  EXPECT_EQ(same.rows, set.N);
  EXPECT_EQ(same.best.trace, all.best.trace);
  EXPECT_EQ(same.iterations, all.iterations);

  settings.rows = 40;
  const EmStartResult one = EmStart(features, set.G, set.Q, settings);
  settings.threads = 3;
  const EmStartResult three = EmStart(features, set.G, set.Q, settings);
  EXPECT_EQ(one.rows, 40);
  EXPECT_EQ(one.best.labels, three.best.labels);
  EXPECT_EQ(one.best.trace, three.best.trace);
  EXPECT_EQ(one.iterations, three.iterations);
  // Every start's log-likelihood and groups are of all rows, the best's from its run over them.
  ASSERT_EQ(one.best.labels.size(), static_cast<std::size_t>(set.N));
  EXPECT_NEAR(one.best.loglik, DenseLogLikelihood(features.X, one.best, set.G, one.Q),
              1e-8 * std::abs(one.best.loglik));
  for (std::size_t t = 1; t < one.best.trace.size(); ++t) {
    EXPECT_GE(one.best.trace[t], one.best.trace[t - 1] - 1e-9 * std::abs(one.best.trace[t]));
  }
  for (std::size_t r = 0; r < one.logliks.size(); ++r) {
    if (std::isnan(one.logliks[r])) continue;
    EXPECT_LE(one.logliks[r], one.best.loglik) << r;
    EXPECT_EQ(one.labels[r].size(), static_cast<std::size_t>(set.N)) << r;
  }
  EXPECT_GE(AdjustedRandIndex(one.best.labels, set.groups), 0.95);
  EXPECT_NE(EmStartReport(one).find("random subsample of 40 of the 120 rows"), std::string::npos)
      << EmStartReport(one);
  EXPECT_EQ(EmStartReport(all).find("subsample"), std::string::npos);
}

TEST(tools_EmStart, FeaturesAreScoresAndIndicatorsWithHeldVariances) {
  // One continuous, one ordinal (counts 1, 2, 1), one nominal with codes 1 and 3 only.
  const DoubleMat Y = [] {
    DoubleMat y(4, 3);
    const double rows[4][3] = {{0.5, 1, 1}, {1.5, 2, 3}, {-0.3, 2, 1}, {2.0, 3, 3}};
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 3; ++j) y[i][j] = rows[i][j];
    }
    return y;
  }();
  const EmFeatureSet f = EmFeatures(Y, CheckObservedData(Y, 1, 2, "Y"));
  // Continuous, ordinal, and the indicators of categories 1 and 3 (category 2 has nobody).
  ASSERT_EQ(f.X.cols(), 4);
  ASSERT_EQ(f.floor.size(), 4u);
  EXPECT_EQ(f.held, (IntVec{0, 1, 1, 1}));
  EXPECT_EQ(f.floor[0], kContinuousFloor);
  const double z = gsl_cdf_ugaussian_Pinv(0.125);  // scores z, 0, −z by symmetry
  const double sd = std::sqrt(2.0 * z * z / 3.0);
  const double expected[4] = {z / sd, 0.0, 0.0, -z / sd};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(f.X[i][1], expected[i], 1e-12) << i;
  // Held at the total variance (divisor N) of the standardised scores.
  EXPECT_NEAR(f.floor[1], 0.75, 1e-12);
  // Proportions 1/2: the indicators are ±0.5 scaled by 1 / sqrt(0.5), of variance 1/2.
  for (int i = 0; i < 4; ++i) {
    const double sign = Y[i][2] == 1 ? 1.0 : -1.0;
    EXPECT_NEAR(f.X[i][2], sign * 0.5 * std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(f.X[i][3], -sign * 0.5 * std::sqrt(2.0), 1e-12);
  }
  EXPECT_NEAR(f.floor[2], 0.5, 1e-12);
  EXPECT_NEAR(f.floor[3], 0.5, 1e-12);
}

}  // namespace
}  // namespace velmora::tools
