// Convergence diagnostics against R's posterior (1.4.0) and coda (0.19) packages on fixed
// series, and the quantiles against R's quantile(). The reference values were computed once
// with this R code and are written out below, so that the test needs no R:
//
//   library(posterior); library(coda)
//   series <- function(n, a, chain, shift = 0) {
//     y <- numeric(n); prev <- 0
//     for (t in 1:n) {
//       u <- t * 0.6180339887498949 + chain * 0.1234567
//       u <- u - floor(u)
//       prev <- a * prev + (u - 0.5)
//       y[t] <- prev + shift
//     }
//     y
//   }
//   # for each case: chains c = 1 ... C, optionally m <- round(m * 3)
//   m <- sapply(seq_along(shifts), function(c) series(n, a, c, shifts[c]))
//   sprintf("%.17g", c(rhat(m), ess_bulk(m), ess_tail(m)))
//   sprintf("%.17g", sapply(1:ncol(m), function(c) geweke.diag(mcmc(m[, c]))$z))
//   sprintf("%.17g", quantile(x, c(0.05, 0.5, 0.95), names = FALSE))
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/ToolsCommon.h"
#include "summary/Diagnostics.h"

namespace velmora::tools {
namespace {

DoubleVec Series(int n, double a, int chain, double shift) {
  DoubleVec y(static_cast<std::size_t>(n));
  double prev = 0.0;
  for (int t = 1; t <= n; ++t) {
    double u = t * 0.6180339887498949 + chain * 0.1234567;
    u = u - std::floor(u);
    prev = a * prev + (u - 0.5);
    y[t - 1] = prev + shift;
  }
  return y;
}

void ExpectClose(double actual, double expected, const char* what) {
  EXPECT_NEAR(actual, expected, 1e-9 * std::max(1.0, std::abs(expected))) << what;
}

TEST(tools_Diagnostics, AgreeWithRsPosteriorAndCodaOnFixedSeries) {
  const struct {
    const char* name;
    int n;
    double a;
    std::vector<double> shifts;  ///< one per chain
    bool whole;                  ///< rounded to whole numbers (ties)
    double rhat, ess_bulk, ess_tail;
    std::vector<double> geweke;  ///< one per chain
  } cases[] = {
      {"four mixing chains",
       100,
       0.8,
       {0, 0, 0, 0},
       false,
       1.0037687653600567,
       182.90544998530231,
       159.91406989146461,
       {2.7149113545338293, 1.9989985533769559, 1.9648631723519945, -0.31910653569742597}},
      {"two chains apart, odd length",
       51,
       0.5,
       {0, 1},
       false,
       1.8155484533335979,
       3.7198419267565259,
       78.808788814236436,
       {3.1054132639810672, 0.7101089285847193}},
      {"whole numbers with ties",
       60,
       0.9,
       {0, 0, 0},
       true,
       1.0661150184468471,
       41.799495044545118,
       71.746118460669308,
       {3.6895809760375387, 3.0068394496521247, 4.3475625174983135}},
      {"one long chain",
       500,
       0.95,
       {0},
       false,
       0.99838042613282796,
       100.90250617677128,
       132.54523903874036,
       {1.8364580382322351}},
      {"antithetic",
       200,
       -0.6,
       {0, 0},
       false,
       0.99521702608377427,
       782.79235458910068,
       457.54639330178873,
       {-0.43814038222161295, 0.29969294236877164}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int chains = static_cast<int>(c.shifts.size());
    ChainDraws draws(chains, c.n);
    for (int k = 0; k < chains; ++k) {
      const DoubleVec y = Series(c.n, c.a, k + 1, c.shifts[k]);
      for (int t = 0; t < c.n; ++t) draws[k][t] = c.whole ? std::round(y[t] * 3) : y[t];
    }
    ExpectClose(SplitRhat(draws), c.rhat, "R-hat");
    ExpectClose(BulkEss(draws), c.ess_bulk, "bulk ESS");
    ExpectClose(TailEss(draws), c.ess_tail, "tail ESS");
    for (int k = 0; k < chains; ++k) ExpectClose(GewekeZ(draws.row(k)), c.geweke[k], "Geweke z");
  }
}

TEST(tools_Diagnostics, ConstantOrTooShortDrawsAreUndefined) {
  ChainDraws constant(2, 10);
  for (std::size_t k = 0; k < constant.size(); ++k) constant.data()[k] = 3.0;
  EXPECT_TRUE(std::isnan(SplitRhat(constant)));
  EXPECT_TRUE(std::isnan(BulkEss(constant)));
  EXPECT_TRUE(std::isnan(TailEss(constant)));
  EXPECT_TRUE(std::isnan(GewekeZ(constant.row(0))));
  ChainDraws short_chain(1, 4);
  for (int t = 0; t < 4; ++t) short_chain[0][t] = t;
  EXPECT_TRUE(std::isnan(BulkEss(short_chain)));  // two halves of 2 draws
  // Chains each constant at their own value: the classic R-hat is infinite.
  ChainDraws apart(2, 10);
  for (int t = 0; t < 10; ++t) {
    apart[0][t] = 1.0;
    apart[1][t] = t < 5 ? 1.0 : 2.0;
  }
  EXPECT_GT(SplitRhat(apart), 1.01);
}

TEST(tools_Quantile, IsRsTypeSeven) {
  DoubleVec x = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5};
  const double probs[] = {0.05, 0.5, 0.95};
  EXPECT_EQ(Quantiles(x, probs), (DoubleVec{1, 4, 7.5}));
  DoubleVec y = {0.25, -1.5, 2};
  const DoubleVec q = Quantiles(y, probs);
  ExpectClose(q[0], -1.3249999999999997, "q05");
  EXPECT_EQ(q[1], 0.25);
  ExpectClose(q[2], 1.8249999999999997, "q95");
  EXPECT_TRUE(std::isnan(Quantile({}, 0.5)));
  // Against the definition on sorted values: long samples, with and without ties, skewed.
  ToolRng rng(5);
  for (const int n : {65, 200, 2000, 5001}) {
    for (const double grain : {0.0, 0.25}) {
      DoubleVec v(static_cast<std::size_t>(n));
      for (double& value : v) {
        value = std::exp(2.0 * rng.Normal());
        if (grain > 0) value = std::round(value / grain) * grain;
      }
      DoubleVec sorted = v;
      std::sort(sorted.begin(), sorted.end());
      const double p3[] = {0.05, 0.5, 0.95};
      const DoubleVec got = Quantiles(v, p3);
      for (int k = 0; k < 3; ++k) {
        const double h = (n - 1) * p3[k];
        const std::size_t lo = static_cast<std::size_t>(std::floor(h));
        const double frac = h - static_cast<double>(lo);
        const double want = lo + 1 < sorted.size() && sorted[lo + 1] != sorted[lo]
                                ? (1 - frac) * sorted[lo] + frac * sorted[lo + 1]
                                : sorted[lo];
        EXPECT_EQ(got[k], want) << n << " " << grain << " " << p3[k];
      }
    }
  }
  EXPECT_DOUBLE_EQ(StandardDeviation(DoubleVec{1, 2, 3, 4}), std::sqrt(5.0 / 3.0));
}

}  // namespace
}  // namespace velmora::tools
