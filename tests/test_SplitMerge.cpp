#include "sampler/SplitMerge.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_linalg.h>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"
#include "base/RunError.h"

namespace velmora {
namespace {

/// The smallest p-value that a correct move's draws are expected to show.
constexpr double kMinPValue = 1e-4;

/// A layout of D latent columns (the first `n_cns` continuous, precision 0.5; the others of
/// precision 1), Q factors and G groups, with loadings, latent rows in two clusters and a prior
/// whose intercepts are independent of the loadings.
struct Fixture {
  Layout layout;
  params pars;
  priors prior;
  DoubleMat Iq;

  Fixture(int N, int D, int n_cns, int Q, int G, unsigned seed) : Iq(Identity(Q)) {
    layout.N = N;
    layout.D = layout.J = D;
    layout.CnsIndx = layout.OrdIndx = n_cns;
    layout.Q = Q;
    layout.G = G;
    allocate_params(pars, G, D, Q, N, D);
    allocate_priors(prior, G, Q);
    std::mt19937 gen(seed);
    std::normal_distribution<double> normal;
    for (int d = 0; d < D; ++d) pars.inv_psi[d] = d < n_cns ? 0.5 : 1.0;
    for (int g = 0; g < G; ++g) {
      pars.pi_vec[g] = 1.0 / G;
      for (int d = 0; d < D; ++d) {
        pars.lambda[g][d][0] = 0.5 * normal(gen);
        for (int q = 0; q < Q; ++q) pars.A[g][d][q] = pars.lambda[g][d][q + 1] = 0.6 * normal(gen);
      }
    }
    for (int i = 0; i < N; ++i) {
      const double shift = i % 2 == 0 ? 1.2 : -1.2;  // two clusters
      for (int d = 0; d < D; ++d) pars.Z[i][d] = shift * (d % 2 == 0 ? 1 : -1) + normal(gen);
    }
    std::vector<int> groups(static_cast<std::size_t>(N));
    for (int i = 0; i < N; ++i) groups[i] = i % G;
    SetLabels(groups);
    for (int g = 0; g < G; ++g) prior.alpha[g] = 1.0 + 0.5 * g;
    prior.beta1 = prior.beta2 = 7.0;
    prior.invSig_lam = DoubleScalarMatMul(Identity(Q + 1), 0.8);
    prior.mu_lam[0] = 0.3;
  }

  void SetLabels(const std::vector<int>& groups) {
    for (int i = 0; i < layout.N; ++i) {
      for (int g = 0; g < layout.G; ++g) pars.Alloc[i][g] = g == groups[i] ? 1 : 0;
    }
    map(pars.Alloc, pars.ind);
    table(pars.ind, pars.ng);
  }
};

/// log N(y; mean, Sigma) by a dense Cholesky factorisation.
double DenseLogNormal(const std::vector<double>& y, const std::vector<double>& mean,
                      std::vector<double> Sigma) {
  const auto n = y.size();
  gsl_matrix_view S = gsl_matrix_view_array(Sigma.data(), n, n);
  gsl_linalg_cholesky_decomp1(&S.matrix);
  std::vector<double> r(n);
  for (std::size_t k = 0; k < n; ++k) r[k] = y[k] - mean[k];
  gsl_vector_view rv = gsl_vector_view_array(r.data(), n);
  double log_det = 0.0;
  for (std::size_t k = 0; k < n; ++k) log_det += 2.0 * std::log(gsl_matrix_get(&S.matrix, k, k));
  std::vector<double> x = r;
  gsl_vector_view xv = gsl_vector_view_array(x.data(), n);
  gsl_linalg_cholesky_solve(&S.matrix, &rv.vector, &xv.vector);
  double quad = 0.0;
  for (std::size_t k = 0; k < n; ++k) quad += r[k] * x[k];
  return -0.5 * (static_cast<double>(n) * std::log(2.0 * std::numbers::pi) + log_det + quad);
}

/// C = Λ P⁻¹ Λᵀ + Ψ, dense (D × D, row by row).
std::vector<double> DenseRowCovariance(const DoubleMat& A, std::span<const double> inv_psi,
                                       const DoubleMat& P) {
  const int D = A.rows(), Q = A.cols();
  std::vector<double> Pinv(static_cast<std::size_t>(Q) * Q);
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) Pinv[q * Q + r] = P[q][r];
  }
  gsl_matrix_view Pv = gsl_matrix_view_array(Pinv.data(), Q, Q);
  gsl_linalg_cholesky_decomp1(&Pv.matrix);
  gsl_linalg_cholesky_invert(&Pv.matrix);
  std::vector<double> C(static_cast<std::size_t>(D) * D, 0.0);
  for (int d = 0; d < D; ++d) {
    for (int e = 0; e < D; ++e) {
      double s = d == e ? 1.0 / inv_psi[d] : 0.0;
      for (int q = 0; q < Q; ++q) {
        for (int r = 0; r < Q; ++r) s += A[d][q] * gsl_matrix_get(&Pv.matrix, q, r) * A[e][r];
      }
      C[static_cast<std::size_t>(d) * D + e] = s;
    }
  }
  return C;
}

struct EvidenceCase {
  int n, Q;
  bool other_prior;  // a factor prior precision other than the identity
};

// The density of n rows with their scores and their common intercepts integrated out, against the
// dense n·D-dimensional normal: mean μ0, covariance I_n ⊗ C + (1/τ) 1 1ᵀ ⊗ I_D.
TEST(GroupEvidence, MatchesTheDenseJointDensityOfTheRows) {
  const EvidenceCase cases[] = {{0, 1, false}, {1, 1, false}, {2, 2, false},
                                {5, 2, true},  {6, 3, false}, {9, 1, true}};
  for (const EvidenceCase& c : cases) {
    const int D = 5;
    Fixture f(std::max(c.n, 1), D, 2, c.Q, 1, 7 + c.n);
    DoubleMat P = Identity(c.Q);
    if (c.other_prior) {
      for (int q = 0; q < c.Q; ++q) P[q][q] = 1.5 + q;
      if (c.Q > 1) P[0][1] = P[1][0] = 0.4;
    }
    const double mu0 = 0.3, tau = 0.8;
    const GroupEvidence evidence(f.pars.A[0], f.pars.inv_psi, P, mu0, tau);
    DoubleVec sum(static_cast<std::size_t>(D), 0.0);
    double quad = 0.0;
    for (int i = 0; i < c.n; ++i) {
      for (int d = 0; d < D; ++d) sum[d] += f.pars.Z[i][d];
      quad += evidence.RowQuadratic(f.pars.Z[i]);
    }
    const double got = evidence(c.n, sum, quad);
    if (c.n == 0) {
      EXPECT_EQ(got, 0.0);
      continue;
    }
    const std::vector<double> C = DenseRowCovariance(f.pars.A[0], f.pars.inv_psi, P);
    const auto nD = static_cast<std::size_t>(c.n) * D;
    std::vector<double> y(nD), mean(nD, mu0), Sigma(nD * nD, 0.0);
    for (int i = 0; i < c.n; ++i) {
      for (int d = 0; d < D; ++d) y[static_cast<std::size_t>(i) * D + d] = f.pars.Z[i][d];
    }
    for (int i = 0; i < c.n; ++i) {
      for (int k = 0; k < c.n; ++k) {
        for (int d = 0; d < D; ++d) {
          for (int e = 0; e < D; ++e) {
            double s = (d == e ? 1.0 / tau : 0.0);
            if (i == k) s += C[static_cast<std::size_t>(d) * D + e];
            Sigma[(static_cast<std::size_t>(i) * D + d) * nD + static_cast<std::size_t>(k) * D +
                  e] = s;
          }
        }
      }
    }
    EXPECT_NEAR(got, DenseLogNormal(y, mean, Sigma), 1e-9) << "n " << c.n << ", Q " << c.Q;
  }
}

// The intercepts drawn given a set of rows against their exact posterior with the scores
// integrated out: precision τ I + n C⁻¹, mean its inverse times (τ μ0 1 + C⁻¹ Σ z_i). Means of
// every column and the variances and one covariance, from 20,000 draws, within 4.5 standard
// errors.
TEST(GroupEvidence, InterceptDrawsHaveTheirPosteriorMeanAndCovariance) {
  const int D = 4, Q = 2, n = 6, draws = 20000;
  Fixture f(n, D, 2, Q, 1, 31);
  const double mu0 = 0.3, tau = 0.8;
  const GroupEvidence evidence(f.pars.A[0], f.pars.inv_psi, f.Iq, mu0, tau);
  DoubleVec sum(static_cast<std::size_t>(D), 0.0);
  for (int i = 0; i < n; ++i) {
    for (int d = 0; d < D; ++d) sum[d] += f.pars.Z[i][d];
  }
  // Exact posterior, dense.
  std::vector<double> C = DenseRowCovariance(f.pars.A[0], f.pars.inv_psi, f.Iq);
  gsl_matrix_view Cv = gsl_matrix_view_array(C.data(), D, D);
  gsl_linalg_cholesky_decomp1(&Cv.matrix);
  gsl_linalg_cholesky_invert(&Cv.matrix);
  std::vector<double> H(static_cast<std::size_t>(D) * D), rhs(D);
  for (int d = 0; d < D; ++d) {
    rhs[d] = tau * mu0;
    for (int e = 0; e < D; ++e) {
      H[d * D + e] = n * gsl_matrix_get(&Cv.matrix, d, e) + (d == e ? tau : 0.0);
      rhs[d] += gsl_matrix_get(&Cv.matrix, d, e) * sum[e];
    }
  }
  gsl_matrix_view Hv = gsl_matrix_view_array(H.data(), D, D);
  gsl_linalg_cholesky_decomp1(&Hv.matrix);
  gsl_linalg_cholesky_invert(&Hv.matrix);  // the covariance
  std::vector<double> mean(D, 0.0);
  for (int d = 0; d < D; ++d) {
    for (int e = 0; e < D; ++e) mean[d] += gsl_matrix_get(&Hv.matrix, d, e) * rhs[e];
  }

  Stream stream(11);
  DoubleVec m(static_cast<std::size_t>(D));
  std::vector<double> s1(D, 0.0), s2(D, 0.0);
  double s01 = 0.0;
  for (int k = 0; k < draws; ++k) {
    evidence.DrawIntercepts(n, sum, m, stream);
    for (int d = 0; d < D; ++d) {
      s1[d] += m[d];
      s2[d] += (m[d] - mean[d]) * (m[d] - mean[d]);
    }
    s01 += (m[0] - mean[0]) * (m[1] - mean[1]);
  }
  for (int d = 0; d < D; ++d) {
    const double var = gsl_matrix_get(&Hv.matrix, d, d);
    EXPECT_NEAR(s1[d] / draws, mean[d], 4.5 * std::sqrt(var / draws)) << "mean of column " << d;
    EXPECT_NEAR(s2[d] / draws, var, 4.5 * var * std::sqrt(2.0 / draws)) << "variance " << d;
  }
  const double v0 = gsl_matrix_get(&Hv.matrix, 0, 0), v1 = gsl_matrix_get(&Hv.matrix, 1, 1);
  const double c01 = gsl_matrix_get(&Hv.matrix, 0, 1);
  EXPECT_NEAR(s01 / draws, c01, 4.5 * std::sqrt((v0 * v1 + c01 * c01) / draws));
}

struct InvarianceCase {
  int N, G, Q, D;
  bool group_precisions = false;  ///< each group with its own precision of the continuous column
};

// One pair move from an exact draw of the groups' distribution (every labelling enumerated, its
// probability from SplitMergeLogTarget) must leave that distribution: 20,000 independent
// replications, chi-square over the labellings (those expected fewer than 5 times pooled). The
// move must also change the groups often (here in about 30 % of the replications), or the test
// would show nothing. A move that leaves the reverse proposal probability out of its ratio fails
// with p = 1e-34 (two groups); one whose target leaves out the weights' Γ terms with p below
// 1e-47 in both cases. With each group's own precision (--precisions group), a move that scans
// with the shared ones fails with p = 6e-120.
TEST(SplitMergeAttempt, OneMoveFromTheTargetKeepsTheTarget) {
  const InvarianceCase cases[] = {{7, 2, 1, 3}, {6, 3, 1, 4}, {6, 3, 1, 4, true}};
  for (const InvarianceCase& c : cases) {
    Fixture f(c.N, c.D, 1, c.Q, c.G, 5);
    if (c.group_precisions) {
      f.pars.group_inv_psi = TwodDoubleMemAlloc(c.G, c.D);
      for (int g = 0; g < c.G; ++g) {
        for (int d = 0; d < c.D; ++d) f.pars.group_inv_psi[g][d] = d == 0 ? 0.25 + g : 1.0;
      }
    }
    std::vector<std::vector<int>> states;
    std::vector<double> log_p;
    int count = 1;
    for (int i = 0; i < c.N; ++i) count *= c.G;
    for (int s = 0; s < count; ++s) {
      std::vector<int> labels(static_cast<std::size_t>(c.N));
      for (int i = 0, v = s; i < c.N; ++i, v /= c.G) labels[i] = v % c.G;
      states.push_back(labels);
      log_p.push_back(SplitMergeLogTarget(f.layout, f.Iq, f.prior, f.pars, labels));
    }
    const double top = *std::max_element(log_p.begin(), log_p.end());
    std::vector<double> p(log_p.size());
    double total = 0.0;
    for (std::size_t s = 0; s < p.size(); ++s) total += p[s] = std::exp(log_p[s] - top);
    for (double& v : p) v /= total;

    const int reps = 20000;
    std::mt19937 gen(99);
    std::discrete_distribution<int> exact(p.begin(), p.end());
    Stream stream(2007);
    std::vector<double> seen(p.size(), 0.0);
    int changed = 0;
    for (int r = 0; r < reps; ++r) {
      std::vector<int> labels = states[static_cast<std::size_t>(exact(gen))];
      bool attempted = false;
      changed += SplitMergeAttempt(f.layout, f.Iq, f.prior, f.pars, labels, stream, attempted);
      int index = 0;
      for (int i = c.N - 1; i >= 0; --i) index = index * c.G + labels[i];
      seen[index] += 1.0;
    }
    double chi2 = 0.0, pooled_seen = 0.0, pooled_expected = 0.0;
    int cells = 0;
    for (std::size_t s = 0; s < p.size(); ++s) {
      const double expected = p[s] * reps;
      if (expected < 5.0) {
        pooled_seen += seen[s];
        pooled_expected += expected;
        continue;
      }
      chi2 += (seen[s] - expected) * (seen[s] - expected) / expected;
      ++cells;
    }
    if (pooled_expected > 0.0) {
      chi2 += (pooled_seen - pooled_expected) * (pooled_seen - pooled_expected) / pooled_expected;
      ++cells;
    }
    EXPECT_GT(gsl_cdf_chisq_Q(chi2, cells - 1), kMinPValue)
        << "N " << c.N << ", G " << c.G << ": chi-square " << chi2 << " on " << cells - 1;
    EXPECT_GT(changed, reps / 10) << "N " << c.N << ", G " << c.G;
  }
}

// The whole step: labels, the intercepts of the groups that changed, the scores and the weights
// rewritten consistently; a rejected or empty attempt takes its draws and writes nothing; one
// group means no move and no draw.
TEST(SplitMergeMoves, WritesAConsistentStateAndCounts) {
  Fixture f(40, 6, 2, 2, 3, 17);
  Stream stream(3);
  SplitMergeTally tally;
  SplitMergeMoves(f.layout, f.Iq, f.prior, f.pars, stream, 30, &tally);
  EXPECT_EQ(tally.attempted, 30);
  EXPECT_GT(tally.accepted, 0);
  double total_weight = 0.0;
  for (int g = 0; g < f.layout.G; ++g) total_weight += f.pars.pi_vec[g];
  EXPECT_NEAR(total_weight, 1.0, 1e-12);
  DoubleVec ng(f.pars.ng.size(), 0.0);
  for (int i = 0; i < f.layout.N; ++i) {
    int ones = 0;
    for (int g = 0; g < f.layout.G; ++g) ones += f.pars.Alloc[i][g];
    EXPECT_EQ(ones, 1);
    EXPECT_EQ(f.pars.Alloc[i][static_cast<int>(f.pars.ind[i])], 1);
    ng[static_cast<std::size_t>(f.pars.ind[i])] += 1.0;
    EXPECT_EQ(f.pars.theta_til[i][0], 1.0);
    for (int q = 0; q < f.layout.Q; ++q) EXPECT_EQ(f.pars.theta_til[i][q + 1], f.pars.theta[i][q]);
  }
  for (std::size_t g = 0; g < ng.size(); ++g) EXPECT_EQ(ng[g], f.pars.ng[g]);

  Fixture one(10, 3, 1, 1, 1, 2);
  Stream a(5), b(5);
  SplitMergeTally none;
  SplitMergeMoves(one.layout, one.Iq, one.prior, one.pars, a, 5, &none);
  EXPECT_EQ(none.attempted, 0);
  EXPECT_EQ(a.State(), b.State());
}

TEST(SplitMergeMoves, RefusesAPriorThatTiesTheInterceptsToTheLoadings) {
  Fixture f(10, 3, 1, 1, 2, 2);
  f.prior.invSig_lam[0][1] = f.prior.invSig_lam[1][0] = 0.1;
  Stream stream(1);
  EXPECT_THROW(SplitMergeMoves(f.layout, f.Iq, f.prior, f.pars, stream, 1), RunError);
}

}  // namespace
}  // namespace velmora
