#include "sampler/ObservedLikelihood.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_randist.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/ArrayHelpers.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// A small model: its layout and one sweep's parameters, drawn from a fixed stream.
struct Model {
  Layout layout;
  DoubleArray3d lambda;
  DoubleVec inv_psi, pi_vec;
  DoubleMat GamMat;
  DoubleMat group_inv_psi;  ///< G × D, each group's own precisions; empty when they share inv_psi
};

/// Gives each group of `m` its own precisions of the continuous columns, spread over 0.2 to 5,
/// from a stream of `seed`.
void GiveGroupsOwnPrecisions(Model& m, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const Layout& l = m.layout;
  m.group_inv_psi = TwodDoubleMemAlloc(l.G, l.D);
  for (int g = 0; g < l.G; ++g) {
    for (int d = 0; d < l.D; ++d) m.group_inv_psi[g][d] = d < l.CnsIndx ? 0.2 + 4.8 * unif(gen) : 1;
  }
}

/// The likelihood of the model's parameters: with each group's own precisions when it has them.
ObservedLogLikelihood Likelihood(const Model& m, const Layout& l) {
  if (m.group_inv_psi.rows() != 0) {
    return ObservedLogLikelihood(l, m.lambda, m.group_inv_psi, m.pi_vec, m.GamMat);
  }
  return ObservedLogLikelihood(l, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
}

/// `cont` continuous columns, ordinal variables with the categories of `kord`, nominal
/// variables with those of `knom`; intercepts and loadings drawn with the given spread.
Model MakeModel(int Q, int G, int cont, std::vector<int> kord, std::vector<int> knom, unsigned seed,
                double loading_sd = 0.8) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  Model m;
  m.layout = testing::OneRowLayout(Q, G, cont, kord, knom);
  const Layout& l = m.layout;
  const int D = l.D;
  m.lambda = ThreedDoubleMemAlloc(G, D, Q + 1);
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) {
      m.lambda[g][d][0] = normal(gen);
      for (int q = 1; q <= Q; ++q) m.lambda[g][d][q] = loading_sd * normal(gen);
    }
  }
  m.inv_psi = DoubleVec(static_cast<std::size_t>(D), 1.0);
  for (int c = 0; c < cont; ++c) m.inv_psi[static_cast<std::size_t>(c)] = 0.5 + 2.0 * unif(gen);
  m.pi_vec = DoubleVec(static_cast<std::size_t>(G));
  double total = 0.0;
  for (double& p : m.pi_vec) total += (p = 0.2 + unif(gen));
  for (double& p : m.pi_vec) p /= total;
  m.GamMat = TwodDoubleMemAlloc(l.OrdIndx, std::max(l.maxKord, 1) + 1);
  for (int j = 0; j < l.nOrd; ++j) {
    const int d = cont + j, K = kord[static_cast<std::size_t>(j)];
    m.GamMat[d][0] = -kInf;
    double t = -1.0 - unif(gen);
    for (int k = 1; k < K; ++k, t += 0.4 + 1.2 * unif(gen)) m.GamMat[d][k] = t;
    m.GamMat[d][K] = kInf;
  }
  return m;
}

/// A row of data: continuous values and categories drawn from the stream (not from the model:
/// the likelihood must hold for any row).
DoubleVec MakeRow(const Model& m, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.2);
  const Layout& l = m.layout;
  DoubleVec y(static_cast<std::size_t>(l.J));
  for (int c = 0; c < l.CnsIndx; ++c) y[static_cast<std::size_t>(c)] = normal(gen);
  for (int j = 0; j < l.nOrd; ++j) {
    std::uniform_int_distribution<int> cat(1,
                                           static_cast<int>(l.Kord[static_cast<std::size_t>(j)]));
    y[static_cast<std::size_t>(l.CnsIndx + j)] = cat(gen);
  }
  for (int n = 0; n < l.nNom && l.OrdIndx + n < l.J; ++n) {
    std::uniform_int_distribution<int> cat(1,
                                           static_cast<int>(l.Knom[static_cast<std::size_t>(n)]));
    y[static_cast<std::size_t>(l.OrdIndx + n)] = cat(gen);
  }
  return y;
}

/// log p(y | g) by brute force: a Gauss–Legendre product grid of `nodes` points per dimension
/// on [−R, R]^Q over the scores, with every factor's density evaluated directly (the continuous
/// columns' normal densities too, with no closed form).
double BruteGroupLogDensity(const Model& m, const DoubleVec& y, int g, int nodes, double R) {
  const Layout& l = m.layout;
  const int Q = l.Q;
  gsl_integration_glfixed_table* table =
      gsl_integration_glfixed_table_alloc(static_cast<std::size_t>(nodes));
  std::vector<double> x(static_cast<std::size_t>(nodes)), w(static_cast<std::size_t>(nodes));
  for (int k = 0; k < nodes; ++k) {
    gsl_integration_glfixed_point(-R, R, static_cast<std::size_t>(k),
                                  &x[static_cast<std::size_t>(k)], &w[static_cast<std::size_t>(k)],
                                  table);
  }
  gsl_integration_glfixed_table_free(table);
  std::size_t points = 1;
  for (int q = 0; q < Q; ++q) points *= static_cast<std::size_t>(nodes);
  std::vector<double> log_terms(points), theta(static_cast<std::size_t>(Q));
  std::vector<double> mu(static_cast<std::size_t>(l.D));
  for (std::size_t p = 0; p < points; ++p) {
    std::size_t rest = p;
    double s = 0.0;
    for (int q = 0; q < Q; ++q) {
      const std::size_t j = rest % static_cast<std::size_t>(nodes);
      rest /= static_cast<std::size_t>(nodes);
      theta[static_cast<std::size_t>(q)] = x[j];
      s += std::log(w[j]) - 0.5 * x[j] * x[j] - 0.5 * std::log(2.0 * std::numbers::pi);
    }
    for (int d = 0; d < l.D; ++d) {
      double v = m.lambda[g][d][0];
      for (int q = 0; q < Q; ++q) v += m.lambda[g][d][q + 1] * theta[static_cast<std::size_t>(q)];
      mu[static_cast<std::size_t>(d)] = v;
    }
    for (int c = 0; c < l.CnsIndx; ++c) {
      if (std::isnan(y[static_cast<std::size_t>(c)])) continue;
      const double precision = m.group_inv_psi.rows() != 0 ? m.group_inv_psi[g][c]
                                                           : m.inv_psi[static_cast<std::size_t>(c)];
      const double sd = 1.0 / std::sqrt(precision);
      s += std::log(gsl_ran_gaussian_pdf(
          y[static_cast<std::size_t>(c)] - mu[static_cast<std::size_t>(c)], sd));
    }
    for (int d = l.CnsIndx; d < l.OrdIndx; ++d) {
      if (std::isnan(y[static_cast<std::size_t>(d)])) continue;
      const int cat = static_cast<int>(y[static_cast<std::size_t>(d)]);
      const double md = mu[static_cast<std::size_t>(d)];
      const double lo = m.GamMat[d][cat - 1] - md, hi = m.GamMat[d][cat] - md;
      // From the nearer tail, so that an interval far above the mean keeps its digits.
      s += std::log(lo > 0.0 ? gsl_cdf_gaussian_Q(lo, 1.0) - gsl_cdf_gaussian_Q(hi, 1.0)
                             : gsl_cdf_gaussian_P(hi, 1.0) - gsl_cdf_gaussian_P(lo, 1.0));
    }
    for (int n = 0; n < l.nNom && l.OrdIndx + n < l.J; ++n) {
      const double v = y[static_cast<std::size_t>(l.nom_J[static_cast<std::size_t>(n)])];
      if (std::isnan(v)) continue;
      const std::size_t L = static_cast<std::size_t>(l.Knom[static_cast<std::size_t>(n)] - 1);
      s += NominalLogProbability({mu.data() + l.nom_D[static_cast<std::size_t>(n)], L},
                                 static_cast<int>(v));
    }
    log_terms[p] = s;
  }
  return logsum(log_terms);
}

struct LikelihoodCase {
  std::string name;
  int Q, cont;
  std::vector<int> kord, knom;
  int brute_nodes;
  double loading_sd = 0.8;
  std::vector<int> missing = {};  ///< columns of the row set missing
  bool extreme_thresholds = false;
  bool group_precisions = false;  ///< each group with its own precisions
};

TEST(ObservedLogLikelihood, AgreesWithBruteForceIntegrationOverTheScores) {
  const std::vector<LikelihoodCase> cases = {
      {"continuous alone, Q 1", 1, 3, {}, {}, 2000},
      {"ordinal alone, Q 1", 1, 0, {4, 3, 5}, {}, 2000},
      {"nominal alone, K 2 to 5, Q 1", 1, 0, {}, {2, 3, 4, 5}, 2000},
      {"mixed, Q 1, strong loadings", 1, 2, {4, 2}, {3, 4}, 4000, 2.5},
      {"continuous alone, Q 2", 2, 4, {}, {}, 200},
      {"ordinal alone, Q 2", 2, 0, {3, 4, 6}, {}, 200},
      {"nominal alone, Q 2", 2, 0, {}, {2, 3, 5}, 200},
      {"mixed, Q 2", 2, 2, {3, 4}, {3, 4}, 200},
      {"mixed with missing entries, Q 2", 2, 3, {3, 4}, {3, 4}, 200, 0.8, {0, 3, 6}},
      {"mixed, Q 3", 3, 2, {3}, {3, 4}, 70},
      {"extreme thresholds, Q 2", 2, 1, {4, 3}, {3}, 200, 0.8, {}, true},
      {"continuous alone, Q 1, group precisions", 1, 3, {}, {}, 2000, 0.8, {}, false, true},
      {"mixed with missing entries, Q 2, group precisions",
       2,
       3,
       {3, 4},
       {3, 4},
       200,
       0.8,
       {1, 4},
       false,
       true},
  };
  for (const LikelihoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (unsigned seed = 1; seed <= 3; ++seed) {
      Model m = MakeModel(c.Q, 2, c.cont, c.kord, c.knom, 100 * seed + static_cast<unsigned>(c.Q),
                          c.loading_sd);
      if (c.group_precisions) GiveGroupsOwnPrecisions(m, 11 * seed);
      DoubleVec y = MakeRow(m, 7 * seed);
      for (int col : c.missing) y[static_cast<std::size_t>(col)] = kNaN;
      if (c.extreme_thresholds) {
        // The first ordinal variable's interval far above every mean, the second's far below.
        const int d1 = c.cont, d2 = c.cont + 1;
        m.GamMat[d1][1] = -1.0, m.GamMat[d1][2] = 6.5, m.GamMat[d1][3] = 7.5;
        y[static_cast<std::size_t>(d1)] = 3;
        m.GamMat[d2][1] = -9.0, m.GamMat[d2][2] = 0.0;
        y[static_cast<std::size_t>(d2)] = 1;
      }
      const ObservedLogLikelihood loglik = Likelihood(m, m.layout);
      std::vector<double> joint(2);
      for (int g = 0; g < 2; ++g) {
        const double brute = BruteGroupLogDensity(m, y, g, c.brute_nodes, 9.0);
        EXPECT_NEAR(loglik.GroupLogDensity(y.data(), g), brute, 1e-5)
            << "seed " << seed << " group " << g;
        joint[static_cast<std::size_t>(g)] =
            std::log(m.pi_vec[static_cast<std::size_t>(g)]) + brute;
      }
      EXPECT_NEAR(loglik(y.data()), logsum(joint), 1e-5) << "seed " << seed;
    }
  }
}

TEST(ObservedLogLikelihood, ARowWithNothingObservedHasLikelihoodOne) {
  const Model m = MakeModel(2, 3, 2, {3}, {4}, 5);
  const DoubleVec y(static_cast<std::size_t>(m.layout.J), kNaN);
  const ObservedLogLikelihood loglik(m.layout, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
  EXPECT_NEAR(loglik(y.data()), 0.0, 1e-12);
}

// The categories' probabilities of one variable, the others missing, sum to one and match
// the frequencies of categories drawn from the model given the group (chi-square over the
// categories, 20,000 draws).
TEST(ObservedLogLikelihood, CategoryProbabilitiesMatchDrawsFromTheModel) {
  const Model m = MakeModel(2, 2, 1, {5}, {4}, 11, 1.2);
  const Layout& l = m.layout;
  const ObservedLogLikelihood loglik(l, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
  std::mt19937 gen(2027);
  std::normal_distribution<double> normal(0.0, 1.0);
  const int g = 1, draws = 20000;
  struct Variable {
    int column, K;
  };
  for (const Variable v : {Variable{1, 5}, Variable{2, 4}}) {
    SCOPED_TRACE("column " + std::to_string(v.column));
    std::vector<double> prob(static_cast<std::size_t>(v.K));
    double total = 0.0;
    for (int k = 1; k <= v.K; ++k) {
      DoubleVec y(static_cast<std::size_t>(l.J), kNaN);
      y[static_cast<std::size_t>(v.column)] = k;
      total += prob[static_cast<std::size_t>(k - 1)] =
          std::exp(loglik.GroupLogDensity(y.data(), g));
    }
    EXPECT_NEAR(total, 1.0, 1e-6);
    std::vector<int> count(static_cast<std::size_t>(v.K), 0);
    for (int r = 0; r < draws; ++r) {
      const double t0 = normal(gen), t1 = normal(gen);
      auto latent = [&](int d) {
        return m.lambda[g][d][0] + m.lambda[g][d][1] * t0 + m.lambda[g][d][2] * t1 + normal(gen);
      };
      int cat = 1;
      if (v.column == 1) {
        const double z = latent(1);
        while (cat < v.K && z > m.GamMat[1][cat]) ++cat;
      } else {
        double best = 0.0;
        for (int k = 0; k < v.K - 1; ++k) {
          const double z = latent(l.nom_D[0] + k);
          if (z > best) best = z, cat = k + 2;
        }
      }
      ++count[static_cast<std::size_t>(cat - 1)];
    }
    double chi2 = 0.0;
    for (int k = 0; k < v.K; ++k) {
      const double expected = draws * prob[static_cast<std::size_t>(k)];
      chi2 += (count[static_cast<std::size_t>(k)] - expected) *
              (count[static_cast<std::size_t>(k)] - expected) / expected;
    }
    EXPECT_GT(gsl_cdf_chisq_Q(chi2, v.K - 1), 1e-3) << "chi-square " << chi2;
  }
}

TEST(ObservedLogLikelihood, CategoryProbabilitiesAgreeWithBruteForceIntegration) {
  // Loadings of spread 3 and 6 with one factor make the two latent values of a three-category
  // nominal variable correlated beyond 0.925 (either sign), the branch of the bivariate normal
  // that differs from the one of small correlations. Four categories take the quadrature.
  struct Case {
    int Q;
    double loading_sd;
    unsigned seed;
    int brute_nodes;
    std::vector<int> kord = {2, 5}, knom = {2, 3, 3, 4};
  };
  for (const Case& c :
       {Case{2, 0.8, 3, 200, {2, 5}, {2, 3, 3}}, Case{1, 3.0, 5, 4000}, Case{1, 6.0, 6, 4000},
        Case{1, 6.0, 7, 4000}, Case{3, 1.5, 8, 90, {3, 4}, {}}}) {
    SCOPED_TRACE("Q " + std::to_string(c.Q) + ", loadings " + std::to_string(c.loading_sd) +
                 ", seed " + std::to_string(c.seed));
    const Model m = MakeModel(c.Q, 2, 1, c.kord, c.knom, c.seed, c.loading_sd);
    const Layout& l = m.layout;
    const ObservedLogLikelihood loglik(l, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
    for (int g = 0; g < l.G; ++g) {
      for (int j = l.CnsIndx; j < l.J; ++j) {
        const bool ordinal = j < l.OrdIndx;
        const int K = static_cast<int>(ordinal ? l.Kord[static_cast<std::size_t>(j - l.CnsIndx)]
                                               : l.Knom[static_cast<std::size_t>(j - l.OrdIndx)]);
        std::vector<double> p(static_cast<std::size_t>(K));
        loglik.CategoryProbabilities(j, g, p);
        double total = 0.0;
        for (int k = 1; k <= K; ++k) {
          DoubleVec y(static_cast<std::size_t>(l.J), kNaN);
          y[static_cast<std::size_t>(j)] = k;
          const double brute = std::exp(BruteGroupLogDensity(m, y, g, c.brute_nodes, 8.5));
          const double got = p[static_cast<std::size_t>(k - 1)];
          // The closed forms to rounding; four categories to the quadrature's accuracy, which
          // on a row of one variable with loadings of spread 6 is near 1e-3.
          EXPECT_NEAR(got, brute, (K <= 3 ? 1e-9 : 5e-3) * brute + 1e-12)
              << "group " << g << ", column " << j << ", category " << k;
          total += got;
        }
        EXPECT_NEAR(total, 1.0, K <= 3 ? 1e-12 : 2e-3) << "group " << g << ", column " << j;
      }
    }
    std::vector<double> wrong(2);
    EXPECT_THROW(loglik.CategoryProbabilities(0, 0, wrong), RunError);  // continuous
    EXPECT_THROW(loglik.CategoryProbabilities(1, 0, std::span<double>(wrong).first(1)), RunError);
  }
}

TEST(ObservedLogLik, GivesTheSameValuesOnAnyNumberOfThreads) {
  const Model m = MakeModel(2, 3, 2, {3, 4}, {3}, 21);
  DoubleMat Y = TwodDoubleMemAlloc(40, m.layout.J);
  for (int i = 0; i < 40; ++i) {
    const DoubleVec y = MakeRow(m, static_cast<unsigned>(i + 1));
    std::copy(y.begin(), y.end(), Y[i]);
  }
  Y[3][0] = kNaN;
  const ObservedLogLikelihood loglik(m.layout, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
  const DoubleVec one = ObservedLogLik(loglik, Y, 1);
  for (int threads : {2, 3, 8}) EXPECT_EQ(ObservedLogLik(loglik, Y, threads), one) << threads;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(one[static_cast<std::size_t>(i)], loglik(Y[i]));
}

// The prediction's shortcut: rows whose bounds settle get probability 1 of a group within 1e-7 of
// the quadrature's probabilities, the others the quadrature's own. Rows drawn from the model
// settle; random rows of a model of few variables do not, and a row with missing entries
// settles on what it has. A search started from the scores of one before gives the same.
TEST(ObservedLogLikelihood, SettledGroupProbabilitiesAgreeWithTheQuadrature) {
  struct Case {
    const char* name;
    int Q, cont;
    std::vector<int> kord, knom;
  };
  const std::vector<Case> cases = {
      {"many variables, Q 2", 2, 4, std::vector<int>(20, 4), std::vector<int>(15, 3)},
      {"few variables, Q 1", 1, 1, {3, 4}, {3, 2}},
      {"nominal of 4 and 5 categories, Q 2", 2, 2, {3, 5, 4, 3}, {4, 4, 3, 2, 5, 4}},
  };
  int settled = 0, unsettled = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = MakeModel(c.Q, 3, c.cont, c.kord, c.knom, 31, 0.8);
    const ObservedLogLikelihood loglik(m.layout, m.lambda, m.inv_psi, m.pi_vec, m.GamMat);
    const Layout& l = m.layout;
    std::mt19937 gen(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<double> exact(3), fast(3);
    for (int i = 0; i < 30; ++i) {
      DoubleVec y = MakeRow(m, static_cast<unsigned>(i + 1));
      if (i % 2 == 0) {
        // Drawn from group i % 3: latent values from the model, categories by the thresholds
        // and by the nominal rule.
        const DoubleMat& lam = m.lambda[i % 3];
        std::vector<double> theta(static_cast<std::size_t>(c.Q)), z(static_cast<std::size_t>(l.D));
        for (double& t : theta) t = normal(gen);
        for (int d = 0; d < l.D; ++d) {
          double v = lam[d][0] + normal(gen) / std::sqrt(m.inv_psi[static_cast<std::size_t>(d)]);
          for (int q = 0; q < c.Q; ++q) v += lam[d][q + 1] * theta[static_cast<std::size_t>(q)];
          z[static_cast<std::size_t>(d)] = v;
        }
        for (int d = 0; d < l.CnsIndx; ++d)
          y[static_cast<std::size_t>(d)] = z[static_cast<std::size_t>(d)];
        for (int d = l.CnsIndx; d < l.OrdIndx; ++d) {
          int k = 1;
          while (z[static_cast<std::size_t>(d)] > m.GamMat[d][k]) ++k;
          y[static_cast<std::size_t>(d)] = k;
        }
        for (int n = 0; n < l.nNom; ++n) {
          const int d0 = l.nom_D[static_cast<std::size_t>(n)];
          const int L = static_cast<int>(l.Knom[static_cast<std::size_t>(n)]) - 1;
          int cat = 1;
          double top = 0.0;
          for (int k = 0; k < L; ++k) {
            if (z[static_cast<std::size_t>(d0 + k)] > top)
              top = z[static_cast<std::size_t>(d0 + k)], cat = k + 2;
          }
          y[static_cast<std::size_t>(l.OrdIndx + n)] = cat;
        }
      }
      if (i % 5 == 0) y[static_cast<std::size_t>(l.J - 1)] = y[0] = kNaN;
      ASSERT_TRUE(loglik.GroupProbabilities(y.data(), exact));
      ASSERT_TRUE(loglik.GroupProbabilities(y.data(), fast, 1e-7));
      bool shortcut = false;
      for (int g = 0; g < 3; ++g) {
        EXPECT_NEAR(fast[static_cast<std::size_t>(g)], exact[static_cast<std::size_t>(g)], 1e-7)
            << "row " << i << " group " << g;
        shortcut = shortcut || (fast[static_cast<std::size_t>(g)] == 0.0 &&
                                exact[static_cast<std::size_t>(g)] > 0.0);
      }
      (shortcut ? settled : unsettled) += 1;
      if (!shortcut) {
        EXPECT_EQ(fast, exact) << "row " << i;
        continue;
      }
      // Started from scores that a first search left (as the next sweep starts), and from poor
      // ones, the answer stands.
      std::vector<double> start(static_cast<std::size_t>(3 * c.Q), kNaN), again(3);
      for (const double from : {kNaN, 3.0}) {
        if (!std::isnan(from)) std::fill(start.begin(), start.end(), from);
        for (int call = 0; call < 2; ++call) {
          ASSERT_TRUE(loglik.GroupProbabilities(y.data(), again, 1e-7, start));
          EXPECT_EQ(again, fast) << "row " << i << " from " << from << ", call " << call;
          EXPECT_NE(
              std::count_if(start.begin(), start.end(), [](double x) { return std::isnan(x); }),
              static_cast<std::ptrdiff_t>(start.size()))
              << "row " << i << ": no group left its scores";
        }
      }
    }
  }
  // Both ways are taken.
  EXPECT_GE(settled, 10);
  EXPECT_GE(unsettled, 10);
}

TEST(NominalLogProbabilityDerivatives, MatchFiniteDifferencesOfTheLogProbability) {
  const std::vector<std::vector<double>> mus = {
      {0.3}, {-0.4, 1.1}, {0.2, -0.7, 1.5}, {-2.0, 0.5, 0.1, 3.0}, {4.0, -3.0, 0.0, -1.0}};
  for (const std::vector<double>& mu : mus) {
    const int L = static_cast<int>(mu.size());
    for (int y = 1; y <= L + 1; ++y) {
      SCOPED_TRACE("L " + std::to_string(L) + " y " + std::to_string(y));
      std::vector<double> grad(mu.size()), hess(mu.size() * mu.size());
      const double value = NominalLogProbabilityDerivatives(mu, y, grad, hess);
      EXPECT_NEAR(value, NominalLogProbability(mu, y), 1e-12);
      const double h = 1e-4;
      for (int k = 0; k < L; ++k) {
        std::vector<double> up = mu, down = mu;
        up[static_cast<std::size_t>(k)] += h;
        down[static_cast<std::size_t>(k)] -= h;
        EXPECT_NEAR(grad[static_cast<std::size_t>(k)],
                    (NominalLogProbability(up, y) - NominalLogProbability(down, y)) / (2 * h),
                    1e-6);
        std::vector<double> g_up(mu.size()), g_down(mu.size()), h_scratch(hess.size());
        NominalLogProbabilityDerivatives(up, y, g_up, h_scratch);
        NominalLogProbabilityDerivatives(down, y, g_down, h_scratch);
        for (int l = 0; l < L; ++l) {
          EXPECT_NEAR(
              hess[static_cast<std::size_t>(l * L + k)],
              (g_up[static_cast<std::size_t>(l)] - g_down[static_cast<std::size_t>(l)]) / (2 * h),
              1e-6);
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora
