#include "sampler/IntegratedMove.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_integration.h>
#include <gsl/gsl_linalg.h>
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
#include "model/SamplerKinds.h"
#include "model/Velmora_structs.h"
#include "random/CounterStream.h"
#include "random/Stream.h"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// One observation and one sweep's parameters: `cont` continuous columns, the ordinal variables
/// of `kord` categories and the nominal ones of `knom`, Q scores, G groups.
struct OneRow {
  Layout layout;
  params pars;
  DoubleMat GamMat;
};

OneRow MakeOneRow(int Q, int G, int cont, std::vector<int> kord, std::vector<int> knom,
                  const std::vector<double>& y, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  OneRow m;
  m.layout = testing::OneRowLayout(Q, G, cont, kord, knom);
  const Layout& l = m.layout;
  const int D = l.D;
  allocate_params(m.pars, G, D, Q, 1, l.J);
  params& p = m.pars;
  for (int g = 0; g < G; ++g) {
    p.pi_vec[g] = (g + 1.0) / (G * (G + 1) / 2.0);
    for (int d = 0; d < D; ++d) {
      p.lambda[g][d][0] = 0.8 * normal(gen);
      for (int q = 1; q <= Q; ++q) p.lambda[g][d][q] = 0.9 * normal(gen);
    }
  }
  for (int d = 0; d < D; ++d) p.inv_psi[d] = d < cont ? 0.7 + 0.3 * d : 1.0;
  m.GamMat = TwodDoubleMemAlloc(l.OrdIndx, std::max(l.maxKord, 1) + 1);
  for (int j = 0; j < l.nOrd; ++j) {
    double* gam = m.GamMat[cont + j];
    gam[0] = -kInf;
    for (int k = 1; k < kord[j]; ++k) gam[k] = 0.7 * (k - 1);
    gam[kord[j]] = kInf;
  }
  for (int j = 0; j < l.J; ++j) p.Y[0][j] = y[j];
  for (int c = 0; c < cont; ++c) p.Z[0][c] = y[c];
  p.ind[0] = 0.0;
  p.Alloc[0][0] = 1;
  return m;
}

/// P(W_p > 0, W_p > W_o) for W ~ N((mu_p, mu_o), I): ∫_0^∞ φ(t − mu_p) Φ(t − mu_o) dt.
double NominalUpper(double mu_p, double mu_o) {
  struct Means {
    double p, o;
  } means{mu_p, mu_o};
  gsl_function f;
  f.function = [](double t, void* v) {
    const Means& m = *static_cast<Means*>(v);
    return gsl_ran_ugaussian_pdf(t - m.p) * gsl_cdf_ugaussian_P(t - m.o);
  };
  f.params = &means;
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(200);
  double result = 0.0, error = 0.0;
  gsl_integration_qagiu(&f, 0.0, 0.0, 1e-12, 200, w, &result, &error);
  gsl_integration_workspace_free(w);
  return result;
}

/// log p(θ, y | g) with Q = 1 and every factor evaluated directly: the prior of the score, the
/// continuous columns' normal densities, an ordinal variable's interval, a nominal variable of
/// three categories by one-dimensional integration.
double BruteJoint(const OneRow& m, int g, double theta) {
  const Layout& l = m.layout;
  const params& p = m.pars;
  const double* y = p.Y[0];
  const auto mean = [&](int d) { return p.lambda[g][d][0] + p.lambda[g][d][1] * theta; };
  double s = std::log(gsl_ran_ugaussian_pdf(theta));
  for (int c = 0; c < l.CnsIndx; ++c) {
    s += std::log(gsl_ran_gaussian_pdf(y[c] - mean(c), 1.0 / std::sqrt(p.inv_psi[c])));
  }
  for (int d = l.CnsIndx; d < l.OrdIndx; ++d) {
    const int k = static_cast<int>(y[d]);
    s += std::log(gsl_cdf_ugaussian_P(m.GamMat[d][k] - mean(d)) -
                  gsl_cdf_ugaussian_P(m.GamMat[d][k - 1] - mean(d)));
  }
  for (int n = 0; n < l.nNom; ++n) {
    const int d = l.nom_D[n], k = static_cast<int>(y[l.nom_J[n]]);
    const double m0 = mean(d), m1 = mean(d + 1);
    s += std::log(k == 1   ? gsl_cdf_ugaussian_P(-m0) * gsl_cdf_ugaussian_P(-m1)
                  : k == 2 ? NominalUpper(m0, m1)
                           : NominalUpper(m1, m0));
  }
  return s;
}

/// The brute-force conditional of the score in group g on a grid over [−10, 10]: log p(y | g) by
/// the trapezoid rule, the mode by golden section and the curvature there by central
/// differences, and the distribution function at the grid points.
struct BruteGroup {
  double log_density = 0.0, mode = 0.0, curvature = 0.0;
  std::vector<double> grid, cdf;
};

BruteGroup Brute(const OneRow& m, int g) {
  BruteGroup b;
  constexpr int kPoints = 4001;
  const double h = 20.0 / (kPoints - 1);
  std::vector<double> f(kPoints);
  double top = -kInf;
  for (int k = 0; k < kPoints; ++k) {
    b.grid.push_back(-10.0 + k * h);
    f[k] = BruteJoint(m, g, b.grid[k]);
    top = std::max(top, f[k]);
  }
  b.cdf.assign(kPoints, 0.0);
  for (int k = 1; k < kPoints; ++k) {
    b.cdf[k] = b.cdf[k - 1] + 0.5 * h * (std::exp(f[k - 1] - top) + std::exp(f[k] - top));
  }
  b.log_density = top + std::log(b.cdf.back());
  for (double& c : b.cdf) c /= b.cdf.back();
  double lo = -8.0, hi = 8.0;
  const double r = (std::sqrt(5.0) - 1.0) / 2.0;
  for (int it = 0; it < 200; ++it) {
    const double a = hi - r * (hi - lo), c = lo + r * (hi - lo);
    if (BruteJoint(m, g, a) > BruteJoint(m, g, c)) {
      hi = c;
    } else {
      lo = a;
    }
  }
  b.mode = 0.5 * (lo + hi);
  const double e = 1e-3;
  b.curvature = -(BruteJoint(m, g, b.mode + e) - 2.0 * BruteJoint(m, g, b.mode) +
                  BruteJoint(m, g, b.mode - e)) /
                (e * e);
  return b;
}

/// log of the t density of kProposalDegrees with centre `mode` and scale 1/√curvature (Q = 1).
double BruteT(double theta, double mode, double curvature) {
  const double nu = kProposalDegrees, u2 = curvature * (theta - mode) * (theta - mode);
  return std::lgamma(0.5 * (nu + 1.0)) - std::lgamma(0.5 * nu) -
         0.5 * std::log(nu * std::numbers::pi) + 0.5 * std::log(curvature) -
         0.5 * (nu + 1.0) * std::log1p(u2 / nu);
}

struct RowCase {
  const char* name;
  int cont;
  std::vector<double> y;
};

class IntegratedWeight : public ::testing::TestWithParam<RowCase> {};

// The move's proposal of the group and its weight w(g, θ), against the same quantities computed
// by brute force (no quadrature, no Newton steps, no closed form for a nominal category).
TEST_P(IntegratedWeight, AgreesWithBruteForce) {
  const RowCase& c = GetParam();
  const OneRow m = MakeOneRow(1, 3, c.cont, {3}, {3}, c.y, 5);
  const ObservedLogLikelihood loglik(m.layout, m.pars, m.GamMat);
  const IntegratedProposal proposal = PrepareIntegratedMove(m.layout, loglik, m.pars, 0);
  std::vector<BruteGroup> brute;
  std::vector<double> log_joint;
  for (int g = 0; g < 3; ++g) {
    brute.push_back(Brute(m, g));
    log_joint.push_back(std::log(m.pars.pi_vec[g]) + brute[g].log_density);
  }
  const double log_sum = logsum(log_joint);
  for (int g = 0; g < 3; ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_NEAR(std::exp(proposal.log_q[g]), std::exp(log_joint[g] - log_sum), 1e-5);
    EXPECT_NEAR(proposal.scores[g].mode[0], brute[g].mode, 1e-6);
    EXPECT_NEAR(proposal.scores[g].U[0] * proposal.scores[g].U[0], brute[g].curvature,
                1e-4 * brute[g].curvature);
    EXPECT_FALSE(proposal.scores[g].exact);
    for (double theta : {-2.0, -0.4, 0.0, 0.9, 3.0}) {
      const double expected = BruteJoint(m, g, theta) - brute[g].log_density -
                              BruteT(theta, brute[g].mode, brute[g].curvature);
      const double theta_span[1] = {theta};
      EXPECT_NEAR(IntegratedLogWeight(loglik, proposal, g, theta_span), expected, 1e-5)
          << "theta " << theta;
    }
  }
  // The current state: group 0, score 0.
  EXPECT_NEAR(
      proposal.log_w_current,
      BruteJoint(m, 0, 0.0) - brute[0].log_density - BruteT(0.0, brute[0].mode, brute[0].curvature),
      1e-5);
}

INSTANTIATE_TEST_SUITE_P(Rows, IntegratedWeight,
                         ::testing::Values(RowCase{"OrdinalAndNominal", 0, {2, 3}},
                                           RowCase{"WithContinuous", 1, {0.6, 1, 1}},
                                           RowCase{"NominalFirstCategory", 1, {-1.1, 3, 1}}),
                         [](const auto& test) { return std::string(test.param.name); });

/// Repeated moves of the one observation of `m` (the parameters fixed): its group after each
/// move into `groups`, its score into `scores`; returns the moves accepted.
long long RepeatMoves(OneRow& m, StreamKind kind, int moves, std::vector<int>& groups,
                      std::vector<double>& scores) {
  Stream stream(17);
  CounterStream counter{17, 0};
  IntegratedTally tally;
  for (int k = 0; k < moves; ++k) {
    if (kind == StreamKind::kParallel) {
      IntegratedMoves(m.layout, m.GamMat, m.pars, counter, 1, &tally);
      ++counter.sweep;
    } else {
      IntegratedMoves(m.layout, m.GamMat, m.pars, stream, 1, &tally);
    }
    const int g = static_cast<int>(std::find(m.pars.Alloc[0], m.pars.Alloc[0] + m.layout.G, 1) -
                                   m.pars.Alloc[0]);
    m.pars.ind[0] = g;  // as the sweep's labels after the moves
    groups.push_back(g);
    scores.push_back(m.pars.theta[0][0]);
  }
  EXPECT_EQ(tally.proposed, moves);
  return tally.accepted;
}

// The moves of one observation, its parameters fixed, keep the exact conditional of its group
// and score: the groups of every fifth move against the brute-force p(g | y) (chi-square), its
// scores against the brute-force distribution function of the mixture (Kolmogorov–Smirnov).
TEST(IntegratedMoves, KeepTheConditionalOfGroupAndScore) {
  for (StreamKind kind : {StreamKind::kDesign, StreamKind::kParallel}) {
    SCOPED_TRACE(kind == StreamKind::kParallel ? "parallel stream" : "design stream");
    OneRow m = MakeOneRow(1, 3, 1, {3}, {3}, {0.6, 1, 1}, 5);
    std::vector<BruteGroup> brute;
    std::vector<double> log_joint, prob;
    for (int g = 0; g < 3; ++g) {
      brute.push_back(Brute(m, g));
      log_joint.push_back(std::log(m.pars.pi_vec[g]) + brute[g].log_density);
    }
    for (int g = 0; g < 3; ++g) prob.push_back(std::exp(log_joint[g] - logsum(log_joint)));
    std::vector<int> groups;
    std::vector<double> scores;
    const long long accepted = RepeatMoves(m, kind, 20000, groups, scores);
    EXPECT_GT(accepted, 20000 * 0.6);
    std::vector<double> counts(3, 0.0), thinned;
    for (std::size_t k = 4; k < groups.size(); k += 5) {
      counts[groups[k]] += 1.0;
      thinned.push_back(scores[k]);
    }
    EXPECT_GT(testing::ChiSquarePValue(counts, prob), 1e-4);
    const auto cdf = [&](double x) {
      double s = 0.0;
      for (int g = 0; g < 3; ++g) {
        const std::vector<double>& grid = brute[g].grid;
        const auto it = std::upper_bound(grid.begin(), grid.end(), x);
        if (it == grid.begin()) continue;
        if (it == grid.end()) {
          s += prob[g];
          continue;
        }
        const std::size_t k = static_cast<std::size_t>(it - grid.begin());
        const double t = (x - grid[k - 1]) / (grid[k] - grid[k - 1]);
        s += prob[g] * ((1.0 - t) * brute[g].cdf[k - 1] + t * brute[g].cdf[k]);
      }
      return s;
    };
    EXPECT_GT(testing::KsPValue(thinned, cdf), 1e-4);
  }
}

/// log N(y; m_g, Λ_g Λ_gᵀ + Ψ) of the continuous row, with the D × D covariance formed and
/// factored.
double DenseLogDensity(const OneRow& m, int g) {
  const int C = m.layout.CnsIndx, Q = m.layout.Q;
  gsl_matrix* S = gsl_matrix_alloc(C, C);
  gsl_vector* r = gsl_vector_alloc(C);
  for (int a = 0; a < C; ++a) {
    gsl_vector_set(r, a, m.pars.Y[0][a] - m.pars.lambda[g][a][0]);
    for (int b = 0; b < C; ++b) {
      double v = a == b ? 1.0 / m.pars.inv_psi[a] : 0.0;
      for (int q = 1; q <= Q; ++q) v += m.pars.lambda[g][a][q] * m.pars.lambda[g][b][q];
      gsl_matrix_set(S, a, b, v);
    }
  }
  gsl_linalg_cholesky_decomp1(S);
  double log_det = 0.0;
  for (int a = 0; a < C; ++a) log_det += 2.0 * std::log(gsl_matrix_get(S, a, a));
  gsl_vector* x = gsl_vector_alloc(C);
  gsl_linalg_cholesky_solve(S, r, x);
  double quad = 0.0;
  for (int a = 0; a < C; ++a) quad += gsl_vector_get(r, a) * gsl_vector_get(x, a);
  gsl_matrix_free(S);
  gsl_vector_free(r);
  gsl_vector_free(x);
  return -0.5 * C * std::log(2.0 * std::numbers::pi) - 0.5 * log_det - 0.5 * quad;
}

// With only continuous columns the scores' conditional is normal and proposed exactly: every
// move is accepted, so each group is a fresh draw from the proposal, which must be p(g | y)
// (against the dense normal densities, chi-square).
TEST(IntegratedMoves, AcceptEveryMoveWhenTheScoreProposalIsExact) {
  for (StreamKind kind : {StreamKind::kDesign, StreamKind::kParallel}) {
    SCOPED_TRACE(kind == StreamKind::kParallel ? "parallel stream" : "design stream");
    OneRow m = MakeOneRow(2, 3, 4, {}, {}, {0.4, -1.0, 0.8, 0.1}, 9);
    std::vector<double> log_joint, prob;
    for (int g = 0; g < 3; ++g) {
      log_joint.push_back(std::log(m.pars.pi_vec[g]) + DenseLogDensity(m, g));
    }
    for (int g = 0; g < 3; ++g) prob.push_back(std::exp(log_joint[g] - logsum(log_joint)));
    std::vector<int> groups;
    std::vector<double> scores;
    EXPECT_EQ(RepeatMoves(m, kind, 5000, groups, scores), 5000);
    std::vector<double> counts(3, 0.0);
    for (int g : groups) counts[g] += 1.0;
    EXPECT_GT(testing::ChiSquarePValue(counts, prob), 1e-4);
  }
}

}  // namespace
}  // namespace velmora
