#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <vector>

#include "MiscCFuncs.h"
#include "RandVarSim.h"
#include "StatsBase.h"
#include "TestSupport.h"
#include "Velmora_Funcs.h"

namespace velmora {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::KsPValue;
using testing::StartStream;
using testing::ValuesTaken;

/// The smallest p-value that a correct sampler's draws are expected to show.
constexpr double kMinPValue = 1e-4;

/// A consistent sampler state on a small mixed-type layout, as the run driver holds it.
struct Model {
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0, nOrd = 0, nNom = 0;
  DoubleVec Kord, Knom, sig_MH;
  IntVec nom_D, nom_J, MHcount;
  DoubleMat GamMat, Iq;
  params pars;
  priors prior;

  void Sweep() {
    SampleParameters(G, D, Q, N, CnsIndx, OrdIndx, nOrd, Kord, Knom, sig_MH, MHcount, GamMat, Iq,
                     nNom, nom_D, nom_J, pars, prior);
  }
};

/// Ordinal thresholds (−∞, 0, 1, 2, …, +∞); latent values in the middle of their category and
/// nominal blocks that agree with theirs; data codes from a fixed generator.
Model MakeModel(int N, int n_cns, std::vector<int> kord, std::vector<int> knom, int Q, int G,
                unsigned seed = 1) {
  Model m;
  m.N = N;
  m.Q = Q;
  m.G = G;
  m.CnsIndx = n_cns;
  m.nOrd = static_cast<int>(kord.size());
  m.OrdIndx = n_cns + m.nOrd;
  m.nNom = static_cast<int>(knom.size());
  m.J = m.OrdIndx + m.nNom;
  m.D = m.OrdIndx;
  for (int k : knom) m.D += k - 1;
  m.Kord.assign(kord.begin(), kord.end());
  m.Knom.assign(knom.begin(), knom.end());
  const int maxKord = kord.empty() ? 0 : *std::max_element(kord.begin(), kord.end());
  m.GamMat = DoubleMat(m.OrdIndx, maxKord + 1);
  m.sig_MH.assign(kord.size(), 0.02);
  m.MHcount.assign(kord.size(), 0);
  m.Iq = Identity(Q);
  int first = m.OrdIndx;
  for (int n = 0; n < m.nNom; ++n) {
    m.nom_D.push_back(first);
    m.nom_J.push_back(m.OrdIndx + n);
    first += knom[n] - 1;
  }

  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  allocate_params(m.pars, G, m.D, Q, N, m.J);
  params& p = m.pars;
  for (int j = 0; j < m.nOrd; ++j) {
    double* gam = m.GamMat[n_cns + j];
    gam[0] = -kInf;
    for (int k = 1; k < kord[j]; ++k) gam[k] = k - 1.0;
    gam[kord[j]] = kInf;
  }
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < n_cns; ++j) p.Y[i][j] = p.Z[i][j] = 2.0 * normal(gen);
    for (int j = 0; j < m.nOrd; ++j) {
      const int K = kord[j];
      const int y = 1 + static_cast<int>(gen() % K);
      const double* gam = m.GamMat[n_cns + j];
      p.Y[i][n_cns + j] = y;
      p.Z[i][n_cns + j] = y == 1 ? -0.5 : y == K ? gam[K - 1] + 0.5 : 0.5 * (gam[y - 1] + gam[y]);
    }
    for (int n = 0; n < m.nNom; ++n) {
      const int y = 1 + static_cast<int>(gen() % knom[n]);
      p.Y[i][m.nom_J[n]] = y;
      for (int k = 0; k < knom[n] - 1; ++k) p.Z[i][m.nom_D[n] + k] = k == y - 2 ? 0.5 : -0.5;
    }
    p.theta_til[i][0] = 1.0;
    for (int q = 0; q < Q; ++q) p.theta_til[i][q + 1] = p.theta[i][q] = normal(gen);
  }
  for (int d = 0; d < m.D; ++d) p.inv_psi[d][d] = 1.0;
  for (int j = 0; j < n_cns; ++j) p.inv_psi[j][j] = 0.5;
  for (int g = 0; g < G; ++g) {
    p.pi_vec[g] = 1.0 / G;
    for (int d = 0; d < m.D; ++d) {
      for (int c = 0; c <= Q; ++c) p.lambda[g][d][c] = 0.3 * normal(gen);
      for (int q = 0; q < Q; ++q) p.A[g][d][q] = p.lambda[g][d][q + 1];
    }
  }
  allocate_priors(m.prior, G, Q);
  std::fill(m.prior.alpha.begin(), m.prior.alpha.end(), 40.0);
  m.prior.beta1 = m.prior.beta2 = 7.0;
  m.prior.invSig_lam = Identity(Q + 1);
  for (int c = 0; c <= Q; ++c) m.prior.invSig_lam[c][c] = 0.2;
  return m;
}

/// Puts observation i in group ind[i] and sets the sizes accordingly.
void SetGroups(params& p, const std::vector<int>& groups) {
  const int G = static_cast<int>(p.ng.size());
  p.Alloc = IntMat(static_cast<int>(groups.size()), G);
  std::fill(p.ng.begin(), p.ng.end(), 0.0);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    p.ind[i] = groups[i];
    p.Alloc[static_cast<int>(i)][groups[i]] = 1;
    p.ng[groups[i]] += 1.0;
  }
}

bool NominalAgrees(std::span<const double> w, int y) {
  if (y == 1) return std::all_of(w.begin(), w.end(), [](double v) { return v < 0.0; });
  const double top = w[y - 2];
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (static_cast<int>(k) != y - 2 && !(w[k] < top)) return false;
  }
  return top > 0.0;
}

/// Every latent value agrees with its observed category.
void ExpectLatentAgreesWithData(const Model& m) {
  const params& p = m.pars;
  for (int i = 0; i < m.N; ++i) {
    for (int j = m.CnsIndx; j < m.OrdIndx; ++j) {
      const int y = static_cast<int>(p.Y[i][j]);
      EXPECT_GE(p.Z[i][j], m.GamMat[j][y - 1]) << "observation " << i << " column " << j;
      EXPECT_LE(p.Z[i][j], m.GamMat[j][y]) << "observation " << i << " column " << j;
    }
    for (int n = 0; n < m.nNom; ++n) {
      const int L = static_cast<int>(m.Knom[n]) - 1;
      EXPECT_TRUE(NominalAgrees({p.Z[i] + m.nom_D[n], static_cast<std::size_t>(L)},
                                static_cast<int>(p.Y[i][m.nom_J[n]])))
          << "observation " << i << " nominal variable " << n;
    }
  }
}

struct LayoutCase {
  const char* name;
  int n_cns;
  std::vector<int> kord;
  std::vector<int> knom;
  int G;
};

class SweepInvariants : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SweepInvariants, HoldAfterEverySweep) {
  const LayoutCase& c = GetParam();
  Model m = MakeModel(30, c.n_cns, c.kord, c.knom, 2, c.G);
  const DoubleMat inv_psi_start = m.pars.inv_psi;
  const DoubleMat Z_start = m.pars.Z;
  StartStream(11);
  for (int sweep = 0; sweep < 4; ++sweep) {
    const DoubleMat theta_til_before = m.pars.theta_til;
    const DoubleArray3d lambda_before = m.pars.lambda;
    m.Sweep();
    const params& p = m.pars;

    double total = 0.0;
    for (int g = 0; g < m.G; ++g) total += p.ng[g];
    EXPECT_EQ(total, m.N);
    for (int i = 0; i < m.N; ++i) {
      int ones = 0;
      for (int g = 0; g < m.G; ++g) ones += p.Alloc[i][g];
      EXPECT_EQ(ones, 1);
      EXPECT_EQ(p.Alloc[i][static_cast<int>(p.ind[i])], 1);
      EXPECT_EQ(p.theta_til[i][0], 1.0);
      for (int q = 0; q < m.Q; ++q) EXPECT_EQ(p.theta_til[i][q + 1], p.theta[i][q]);
      for (int j = 0; j < m.CnsIndx; ++j) EXPECT_EQ(p.Z[i][j], Z_start[i][j]);
    }
    if (m.G == 1) {
      EXPECT_EQ(p.ng[0], m.N);
    }
    for (int g = 0; g < m.G; ++g) {
      for (int d = 0; d < m.D; ++d) {
        for (int q = 0; q < m.Q; ++q) EXPECT_EQ(p.A[g][d][q], p.lambda[g][d][q + 1]);
        // The means are those of the scores and loadings the sweep started from.
        for (int i = 0; i < m.N; i += 7) {
          double mu = 0.0;
          for (int q = 0; q <= m.Q; ++q) mu += theta_til_before[i][q] * lambda_before[g][d][q];
          EXPECT_EQ(p.Mu[g][i][d], mu);
        }
      }
    }
    for (int r = 0; r < m.D; ++r) {
      for (int s = 0; s < m.D; ++s) {
        if (r != s || r >= m.CnsIndx) {
          EXPECT_EQ(p.inv_psi[r][s], inv_psi_start[r][s]);
        }
      }
    }
    for (int j = 0; j < m.nOrd; ++j) {
      const double* gam = m.GamMat[m.CnsIndx + j];
      const int K = static_cast<int>(m.Kord[j]);
      EXPECT_EQ(gam[0], -kInf);
      EXPECT_EQ(gam[1], 0.0);
      EXPECT_EQ(gam[K], kInf);
      for (int k = 1; k < K; ++k) EXPECT_LE(gam[k], gam[k + 1]);
    }
    ExpectLatentAgreesWithData(m);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SweepInvariants,
                         ::testing::Values(LayoutCase{"Mixed", 2, {2, 3, 5}, {2, 3, 4}, 3},
                                           LayoutCase{"NoOrdinal", 2, {}, {3, 2}, 2},
                                           LayoutCase{"NoNominal", 2, {4, 3}, {}, 2},
                                           LayoutCase{"NoContinuous", 0, {3}, {3}, 2},
                                           LayoutCase{"OnlyContinuous", 3, {}, {}, 2},
                                           LayoutCase{"OneGroup", 1, {3}, {3}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Sweep, IsReproducibleFromTheSameStream) {
  Model a = MakeModel(25, 2, {3, 4}, {3}, 2, 3);
  Model b = a;
  StartStream(5);
  for (int s = 0; s < 3; ++s) a.Sweep();
  StartStream(5);
  for (int s = 0; s < 3; ++s) b.Sweep();
  EXPECT_EQ(a.pars.Z, b.pars.Z);
  EXPECT_EQ(a.pars.lambda, b.pars.lambda);
  EXPECT_EQ(a.pars.theta, b.pars.theta);
  EXPECT_EQ(a.GamMat, b.GamMat);
  EXPECT_EQ(a.MHcount, b.MHcount);
  EXPECT_EQ(a.pars.pi_vec, b.pars.pi_vec);
}

TEST(Sweep, GivesTheSameChainOnAnyNumberOfThreads) {
  const Model start = MakeModel(37, 2, {2, 3, 5}, {3, 4}, 2, 3);
  Model one = start;
  StartStream(6);
  for (int s = 0; s < 3; ++s) one.Sweep();
  const int next_one = std::rand();
  for (int threads : {2, 3, 8}) {
    Model many = start;
    StartStream(6);
    for (int s = 0; s < 3; ++s) {
      SampleParameters(many.G, many.D, many.Q, many.N, many.CnsIndx, many.OrdIndx, many.nOrd,
                       many.Kord, many.Knom, many.sig_MH, many.MHcount, many.GamMat, many.Iq,
                       many.nNom, many.nom_D, many.nom_J, many.pars, many.prior, threads);
    }
    EXPECT_EQ(many.pars.Z, one.pars.Z) << threads << " threads";
    EXPECT_EQ(many.pars.lambda, one.pars.lambda) << threads << " threads";
    EXPECT_EQ(many.pars.theta, one.pars.theta) << threads << " threads";
    EXPECT_EQ(many.pars.Alloc, one.pars.Alloc) << threads << " threads";
    EXPECT_EQ(many.GamMat, one.GamMat) << threads << " threads";
    EXPECT_EQ(many.MHcount, one.MHcount) << threads << " threads";
    EXPECT_EQ(std::rand(), next_one) << "the same number of draws";
  }
}

TEST(Sweep, ScoresAndLoadingsTakeOneSeedPerDraw) {
  Model m = MakeModel(20, 2, {3}, {3}, 2, 3);
  SetGroups(m.pars, std::vector<int>(20, 0));  // groups 1 and 2 are empty
  EXPECT_EQ(ValuesTaken(4242, [&] { ThetaFunc(m.Q, m.D, m.N, m.G, m.Iq, m.pars); }), m.G);
  EXPECT_EQ(ValuesTaken(4242, [&] { LambdaFunc(m.D, m.Q, m.N, m.G, m.prior, m.pars); }), m.G * m.D);
}

TEST(ZNomSim, ReturnsAVectorThatAgreesWithItsCategory) {
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 2.0);
  StartStream(8);
  for (int L : {1, 2, 4}) {
    for (int y = 1; y <= L + 1; ++y) {
      for (int trial = 0; trial < 200; ++trial) {
        DoubleVec vec(L), mean(L);
        for (int k = 0; k < L; ++k) {
          vec[k] = normal(gen);  // agrees with a random category, rarely with y
          mean[k] = normal(gen);
        }
        const DoubleVec out = ZNomSim(vec, y, mean, 1.0);
        ASSERT_TRUE(NominalAgrees(out, y)) << "L " << L << " y " << y << " trial " << trial;
        const DoubleVec again = ZNomSim(out, y, mean, 1.0);
        ASSERT_TRUE(NominalAgrees(again, y)) << "from an agreeing start";
      }
    }
  }
}

TEST(ZNomSim, DrawsTheObservedElementLast) {
  // Category 3 of four latent values: elements 0, 2, 3 below the incoming maximum, then element 1.
  const DoubleVec vec = {2.0, -1.0, 0.5, -0.3};
  const DoubleVec mean = {0.0, 0.1, 0.2, 0.3};
  StartStream(21);
  const DoubleVec out = ZNomSim(vec, 3, mean, 1.0);
  StartStream(21);
  const double z0 = rtruncn(0.0, 1.0, -kInf, 2.0);
  const double z2 = rtruncn(0.2, 1.0, -kInf, 2.0);
  const double z3 = rtruncn(0.3, 1.0, -kInf, 2.0);
  const double z1 = rtruncn(0.1, 1.0, std::max({z0, z2, z3, 0.0}), kInf);
  EXPECT_EQ(out, (DoubleVec{z0, z1, z2, z3}));
}

TEST(ZFunc, KeepsContinuousColumnsAndLatentValuesInsideTheirCategories) {
  Model m = MakeModel(40, 2, {2, 4}, {3, 2}, 1, 2);
  SetGroups(m.pars, std::vector<int>(40, 1));
  const DoubleMat Z_before = m.pars.Z;
  StartStream(2);
  ZFunc(m.N, m.D, m.CnsIndx, m.OrdIndx, m.GamMat, m.nNom, m.Knom, m.nom_D, m.nom_J, m.pars);
  ExpectLatentAgreesWithData(m);
  for (int i = 0; i < m.N; ++i) {
    for (int j = 0; j < m.CnsIndx; ++j) EXPECT_EQ(m.pars.Z[i][j], Z_before[i][j]);
    for (int j = m.CnsIndx; j < m.D; ++j) EXPECT_NE(m.pars.Z[i][j], Z_before[i][j]);
  }
}

/// Log acceptance ratio of a threshold move, written out as ratios of probabilities.
double HandRatio(const Model& m, int c, const DoubleVec& u, double sigma) {
  const double* gam = m.GamMat[c];
  auto Phi = [](double x) { return gsl_cdf_ugaussian_P(x); };
  double likelihood = 1.0;
  for (int i = 0; i < m.N; ++i) {
    const int y = static_cast<int>(m.pars.Y[i][c]);
    const double mu = m.pars.Mu[static_cast<int>(m.pars.ind[i])][i][c];
    likelihood *= (Phi(u[y] - mu) - Phi(u[y - 1] - mu)) / (Phi(gam[y] - mu) - Phi(gam[y - 1] - mu));
  }
  const int K = static_cast<int>(u.size()) - 1;
  double proposal = 1.0;
  for (int k = 2; k < K; ++k) {
    proposal *= (Phi((gam[k + 1] - gam[k]) / sigma) - Phi((u[k - 1] - gam[k]) / sigma)) /
                (Phi((u[k + 1] - u[k]) / sigma) - Phi((gam[k - 1] - u[k]) / sigma));
  }
  return std::log(likelihood * proposal);
}

TEST(GammaFunc, AcceptsExactlyWhenTheUniformIsBelowTheRatio) {
  Model m = MakeModel(6, 0, {4}, {}, 1, 2);
  SetGroups(m.pars, {0, 0, 1, 1, 1, 0});
  const double codes[] = {1, 2, 3, 4, 2, 3};
  for (int i = 0; i < m.N; ++i) {
    m.pars.Y[i][0] = codes[i];
    for (int g = 0; g < m.G; ++g) m.pars.Mu[g][i][0] = 0.4 * i - 0.6 + g;
  }
  m.sig_MH[0] = 0.6;  // wide proposals, so that both outcomes occur
  int accepted = 0, rejected = 0;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Model trial = m;
    StartStream(seed);
    GammaFunc(trial.N, 1, 0, 1, trial.Kord, trial.sig_MH, trial.MHcount, trial.GamMat, trial.pars);

    StartStream(seed);
    const double* gam = m.GamMat[0];
    DoubleVec u = {-kInf, 0.0, 0.0, 0.0, kInf};
    u[2] = rtruncn(gam[2], 0.6, u[1], gam[3]);
    u[3] = rtruncn(gam[3], 0.6, u[2], gam[4]);
    const bool accept = std::log(runif(0.0, 1.0)) < HandRatio(m, 0, u, 0.6);
    EXPECT_EQ(trial.MHcount[0], accept ? 1 : 0) << "seed " << seed;
    EXPECT_EQ(trial.GamMat[0][2], accept ? u[2] : gam[2]);
    EXPECT_EQ(trial.GamMat[0][3], accept ? u[3] : gam[3]);
    EXPECT_EQ(trial.GamMat[0][0], -kInf);
    EXPECT_EQ(trial.GamMat[0][1], 0.0);
    EXPECT_EQ(trial.GamMat[0][4], kInf);
    (accept ? accepted : rejected) += 1;
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(rejected, 0);
}

TEST(GammaFunc, TwoCategoriesTakeOneUniformAndNoProposal) {
  Model m = MakeModel(10, 1, {2, 2, 2}, {}, 1, 2);
  SetGroups(m.pars, std::vector<int>(10, 0));
  const DoubleMat gam_before = m.GamMat;
  EXPECT_EQ(ValuesTaken(4242,
                        [&] {
                          GammaFunc(m.N, m.nOrd, m.CnsIndx, m.OrdIndx, m.Kord, m.sig_MH, m.MHcount,
                                    m.GamMat, m.pars);
                        }),
            3);
  EXPECT_EQ(m.MHcount, (IntVec{1, 1, 1}));  // a uniform below 1 always accepts a ratio of 0
  EXPECT_EQ(m.GamMat, gam_before);
}

TEST(PsiFunc, DrawsFromTheGammaFullConditional) {
  Model m = MakeModel(20, 2, {}, {3}, 1, 2);
  std::vector<int> groups(20);
  for (int i = 0; i < 20; ++i) groups[i] = i % 2;
  SetGroups(m.pars, groups);
  double S = 0.0;  // squared deviations of column 1 from the own group's means
  for (int i = 0; i < m.N; ++i) {
    const double dev = m.pars.Z[i][1] - m.pars.Mu[groups[i]][i][1];
    S += dev * dev;
  }
  const double shape = 7.0 + 10.0, scale = 1.0 / (7.0 + 0.5 * S);
  StartStream(9);
  std::vector<double> draws;
  for (int k = 0; k < 4000; ++k) {
    PsiFunc(m.CnsIndx, m.N, m.D, m.prior, m.pars);
    draws.push_back(m.pars.inv_psi[1][1]);
    for (int d = 2; d < m.D; ++d) ASSERT_EQ(m.pars.inv_psi[d][d], 1.0);
  }
  EXPECT_GT(KsPValue(draws, [&](double x) { return gsl_cdf_gamma_P(x, shape, scale); }),
            kMinPValue);
}

TEST(ThetaFunc, DrawsFromThePriorWhenEveryLoadingIsZero) {
  Model m = MakeModel(50, 2, {3}, {3}, 2, 2);
  std::vector<int> groups(50);
  for (int i = 0; i < 50; ++i) groups[i] = i % 3 == 0;
  SetGroups(m.pars, groups);
  for (auto& A_g : m.pars.A) std::fill(A_g.elements().begin(), A_g.elements().end(), 0.0);
  StartStream(13);
  std::vector<double> first, second;
  double cross = 0.0;
  for (int k = 0; k < 60; ++k) {
    ThetaFunc(m.Q, m.D, m.N, m.G, m.Iq, m.pars);
    for (int i = 0; i < m.N; ++i) {
      first.push_back(m.pars.theta[i][0]);
      second.push_back(m.pars.theta[i][1]);
      cross += m.pars.theta[i][0] * m.pars.theta[i][1];
    }
  }
  auto Phi = [](double x) { return gsl_cdf_ugaussian_P(x); };
  EXPECT_GT(KsPValue(first, Phi), kMinPValue);
  EXPECT_GT(KsPValue(second, Phi), kMinPValue);
  EXPECT_LT(std::fabs(cross / first.size()), 4.0 / std::sqrt(first.size()));
}

TEST(LambdaFunc, AnEmptyGroupDrawsFromThePrior) {
  Model m = MakeModel(30, 1, {3}, {3}, 2, 2);
  SetGroups(m.pars, std::vector<int>(30, 0));
  StartStream(17);
  std::vector<std::vector<double>> coef(3);
  for (int k = 0; k < 400; ++k) {
    LambdaFunc(m.D, m.Q, m.N, m.G, m.prior, m.pars);
    for (int d = 0; d < m.D; ++d) {
      for (int c = 0; c < 3; ++c) coef[c].push_back(m.pars.lambda[1][d][c]);
    }
  }
  // Prior mean 0 and covariance 5 I: each coefficient is N(0, 5).
  for (int c = 0; c < 3; ++c) {
    EXPECT_GT(KsPValue(coef[c], [](double x) { return gsl_cdf_gaussian_P(x, std::sqrt(5.0)); }),
              kMinPValue)
        << "coefficient " << c;
  }
}

TEST(LambdaFunc, ALargeGroupConcentratesOnTheLeastSquaresFit) {
  const int N = 2000;
  Model m = MakeModel(N, 1, {}, {}, 1, 2);
  SetGroups(m.pars, std::vector<int>(N, 0));
  std::mt19937 gen(5);
  std::normal_distribution<double> normal;
  for (int i = 0; i < N; ++i) {
    m.pars.Z[i][0] = 1.5 + 0.7 * m.pars.theta[i][0] + 0.1 * normal(gen);
  }
  m.pars.inv_psi[0][0] = 100.0;
  StartStream(19);
  LambdaFunc(m.D, m.Q, m.N, m.G, m.prior, m.pars);
  EXPECT_NEAR(m.pars.lambda[0][0][0], 1.5, 0.02);
  EXPECT_NEAR(m.pars.lambda[0][0][1], 0.7, 0.02);
}

TEST(NormalLogDensity, AgreesWithTheDensityAndStaysFiniteWhereItUnderflows) {
  const struct {
    double x, precision;
  } cases[] = {{0.0, 1.0}, {1.3, 1.0}, {-2.5, 4.0}, {10.0, 0.01}, {0.2, 250.0}, {-30.0, 0.5}};
  for (const auto& c : cases) {
    const double sigma = std::sqrt(1.0 / c.precision);
    const double expected = std::log(gsl_ran_gaussian_pdf(c.x, sigma));
    EXPECT_NEAR(NormalLogDensity(c.precision)(c.x), expected, 1e-12 * (1.0 + std::fabs(expected)))
        << "x " << c.x << " precision " << c.precision;
  }
  EXPECT_EQ(gsl_ran_gaussian_pdf(40.0, 1.0), 0.0);
  EXPECT_NEAR(NormalLogDensity(1.0)(40.0), -800.0 - 0.5 * std::log(2.0 * M_PI), 1e-9);
}

/// A model with one latent column whose means the test sets itself.
Model MakeAllocModel(int N, int G) {
  Model m = MakeModel(N, 1, {}, {}, 1, G);
  return m;
}

TEST(AllocFunc, MatchesTheNormalDensityProbabilities) {
  const int N = 6000;
  Model m = MakeAllocModel(N, 2);
  m.pars.pi_vec = {0.3, 0.7};
  m.pars.inv_psi[0][0] = 2.0;
  for (int i = 0; i < N; ++i) {
    m.pars.Z[i][0] = 0.4;
    m.pars.Mu[0][i][0] = 0.0;
    m.pars.Mu[1][i][0] = 1.1;
  }
  const double sigma = std::sqrt(0.5);
  const double w0 = 0.3 * gsl_ran_gaussian_pdf(0.4, sigma);
  const double w1 = 0.7 * gsl_ran_gaussian_pdf(0.4 - 1.1, sigma);
  const double p0 = w0 / (w0 + w1);
  StartStream(23);
  AllocFunc(m.D, m.N, m.G, m.pars);
  int in0 = 0;
  for (int i = 0; i < N; ++i) in0 += m.pars.Alloc[i][0];
  EXPECT_NEAR(in0, N * p0, 4.0 * std::sqrt(N * p0 * (1 - p0)));
}

TEST(AllocFunc, SplitsEvenlyBetweenIdenticalGroupsAndNeverPicksAWeightOfZero) {
  const int N = 6000;
  Model m = MakeAllocModel(N, 3);
  m.pars.pi_vec = {0.5, 0.0, 0.5};
  for (int i = 0; i < N; ++i) {
    for (int g = 0; g < 3; ++g) m.pars.Mu[g][i][0] = 0.25;
  }
  StartStream(29);
  AllocFunc(m.D, m.N, m.G, m.pars);
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < N; ++i) {
    for (int g = 0; g < 3; ++g) counts[g] += m.pars.Alloc[i][g];
  }
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[0] + counts[2], N);
  EXPECT_NEAR(counts[0], N / 2.0, 4.0 * std::sqrt(N / 4.0));
}

TEST(AllocFunc, AnObservationFarFromEveryGroupGoesToTheNearest) {
  Model m = MakeAllocModel(3, 2);
  m.pars.inv_psi[0][0] = 100.0;  // a few units are many standard deviations
  for (int i = 0; i < 3; ++i) {
    m.pars.Z[i][0] = 50.0 + i;
    m.pars.Mu[0][i][0] = 0.0;
    m.pars.Mu[1][i][0] = 1.0;
  }
  StartStream(31);
  AllocFunc(m.D, m.N, m.G, m.pars);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.pars.Alloc[i][1], 1);
}

TEST(PiFunc, DrawsFromTheDirichletOfSizesPlusPrior) {
  Model m = MakeAllocModel(40, 3);
  m.pars.ng = {10.0, 30.0, 0.0};
  StartStream(37);
  const int draws = 3000;
  double mean[3] = {0, 0, 0};
  for (int k = 0; k < draws; ++k) {
    PiFunc(m.G, m.prior, m.pars);
    for (int g = 0; g < 3; ++g) mean[g] += m.pars.pi_vec[g] / draws;
  }
  const double a[3] = {50.0, 70.0, 40.0}, a0 = 160.0;
  for (int g = 0; g < 3; ++g) {
    const double p = a[g] / a0, sd = std::sqrt(p * (1 - p) / (a0 + 1) / draws);
    EXPECT_NEAR(mean[g], p, 4.0 * sd) << "group " << g;
  }
}

// ---- Recovery of simulated groups from a k-means start ----

/// Lloyd's k-means from the first G observations of a fixed shuffle.
std::vector<int> KMeans(const std::vector<std::vector<double>>& x, int G, int steps) {
  std::vector<std::vector<double>> centre(x.begin(), x.begin() + G);
  std::vector<int> label(x.size(), 0);
  for (int s = 0; s < steps; ++s) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      double best = kInf;
      for (int g = 0; g < G; ++g) {
        double dist = 0;
        for (std::size_t k = 0; k < x[i].size(); ++k) dist += std::pow(x[i][k] - centre[g][k], 2);
        if (dist < best) best = dist, label[i] = g;
      }
    }
    for (int g = 0; g < G; ++g) {
      std::vector<double> sum(x[0].size(), 0.0);
      int n = 0;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (label[i] != g) continue;
        ++n;
        for (std::size_t k = 0; k < sum.size(); ++k) sum[k] += x[i][k];
      }
      if (n > 0) {
        for (auto& v : sum) v /= n;
        centre[g] = sum;
      }
    }
  }
  return label;
}

TEST(Sweep, RecoversWellSeparatedGroupsFromAKMeansStart) {
  const int N = 150, G = 3, Q = 2;
  Model m = MakeModel(N, 3, {4, 4, 4}, {3, 3, 3}, Q, G, 77);
  params& p = m.pars;
  // Simulate from the model: group intercepts far apart, modest loadings, unit latent noise.
  std::mt19937 gen(99);
  std::normal_distribution<double> normal;
  std::vector<int> truth(N);
  std::vector<std::vector<double>> intercept(G, std::vector<double>(m.D));
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < m.D; ++d) intercept[g][d] = 2.5 * normal(gen);
  }
  const double gam[] = {-kInf, 0.0, 1.0, 2.0, kInf};
  for (int i = 0; i < N; ++i) {
    truth[i] = i % G;
    const double f0 = normal(gen), f1 = normal(gen);
    std::vector<double> z(m.D);
    for (int d = 0; d < m.D; ++d) {
      z[d] = intercept[truth[i]][d] + 0.5 * f0 - 0.3 * f1 + normal(gen);
    }
    for (int j = 0; j < 3; ++j) p.Y[i][j] = z[j];
    for (int j = 3; j < 6; ++j) {
      int y = 1;
      while (z[j] > gam[y]) ++y;
      p.Y[i][j] = y;
    }
    for (int n = 0; n < 3; ++n) {
      const double w0 = z[m.nom_D[n]], w1 = z[m.nom_D[n] + 1];
      p.Y[i][m.nom_J[n]] = (w0 < 0 && w1 < 0) ? 1 : (w0 > w1 ? 2 : 3);
    }
  }
  // A start that does not use the truth: k-means on the standardised data columns.
  std::vector<std::vector<double>> x(N, std::vector<double>(m.J));
  for (int j = 0; j < m.J; ++j) {
    double mean = 0, var = 0;
    for (int i = 0; i < N; ++i) mean += p.Y[i][j] / N;
    for (int i = 0; i < N; ++i) var += std::pow(p.Y[i][j] - mean, 2) / (N - 1);
    for (int i = 0; i < N; ++i) x[i][j] = (p.Y[i][j] - mean) / std::sqrt(var);
  }
  std::vector<int> order(N);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), gen);
  std::vector<std::vector<double>> shuffled;
  for (int i : order) shuffled.push_back(x[i]);
  const std::vector<int> start_shuffled = KMeans(shuffled, G, 10);
  std::vector<int> start(N);
  for (int k = 0; k < N; ++k) start[order[k]] = start_shuffled[k];
  SetGroups(p, start);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < 3; ++j) p.Z[i][j] = p.Y[i][j];
    for (int j = 3; j < 6; ++j) {
      const int y = static_cast<int>(p.Y[i][j]);
      m.GamMat[j][2] = 1.0;
      m.GamMat[j][3] = 2.0;
      p.Z[i][j] = y == 1 ? -0.5 : y == 4 ? 2.5 : y - 1.5;
    }
    for (int n = 0; n < 3; ++n) {
      const int y = static_cast<int>(p.Y[i][m.nom_J[n]]);
      for (int k = 0; k < 2; ++k) p.Z[i][m.nom_D[n] + k] = k == y - 2 ? 0.5 : -0.5;
    }
    p.theta[i][0] = p.theta[i][1] = 0.0;
    p.theta_til[i][1] = p.theta_til[i][2] = 0.0;
  }
  for (int g = 0; g < G; ++g) {
    p.pi_vec[g] = p.ng[g] / N;
    for (int d = 0; d < m.D; ++d) {
      double mean = 0.0;
      for (int i = 0; i < N; ++i) mean += start[i] == g ? p.Z[i][d] / p.ng[g] : 0.0;
      p.lambda[g][d][0] = mean;
      for (int q = 0; q < Q; ++q) p.A[g][d][q] = p.lambda[g][d][q + 1] = 0.05;
    }
  }
  for (int j = 0; j < 3; ++j) p.inv_psi[j][j] = 1.0;

  StartStream(3);
  for (int s = 0; s < 100; ++s) m.Sweep();
  double ari = 0.0;
  const int recorded = 50;
  for (int s = 0; s < recorded; ++s) {
    m.Sweep();
    std::vector<int> labels(N);
    for (int i = 0; i < N; ++i) labels[i] = static_cast<int>(p.ind[i]);
    ari += AdjustedRandIndex(truth, labels) / recorded;
  }
  EXPECT_GE(ari, 0.9);
}

}  // namespace
}  // namespace velmora
