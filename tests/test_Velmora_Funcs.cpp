#include <gsl/gsl_cdf.h>
#include <gsl/gsl_linalg.h>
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
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "TestSupport.h"
#include "base/ArrayHelpers.h"
#include "base/StatsBase.h"
#include "random/RandVarSim.h"
#include "sampler/Missing.h"
#include "sampler/SplitMerge.h"
#include "sampler/Sweep.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

/// Test names and messages show the allocation step by its option value.
void PrintTo(Allocation allocation, std::ostream* os) {
  *os << KindWord(allocation);
}

void PrintTo(StreamKind kind, std::ostream* os) {
  *os << (kind == StreamKind::kParallel ? "parallel" : "design");
}

void PrintTo(Precisions precisions, std::ostream* os) {
  *os << KindWord(precisions);
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using testing::KsPValue;
using testing::ValuesTaken;

/// The smallest p-value that a correct sampler's draws are expected to show.
constexpr double kMinPValue = 1e-4;

/// A consistent sampler state on a small mixed-type layout, as the run driver holds it.
struct Model : Layout {
  DoubleVec sig_MH;
  IntVec MHcount;
  DoubleMat GamMat, Iq;
  params pars;
  priors prior;

  SweepState ForSweep() { return {*this, prior, Iq, pars, GamMat, sig_MH, MHcount}; }
  void Sweep(Stream& stream, SamplerOptions options = {}) {
    SweepState state = ForSweep();
    SampleParameters(state, stream, options);
  }
  void Sweep(CounterStream& counter, SamplerOptions options = {}) {
    SweepState state = ForSweep();
    SampleParameters(state, counter, options);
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
  m.maxKord = maxKord;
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
  for (int d = 0; d < m.D; ++d) p.inv_psi[d] = 1.0;
  for (int j = 0; j < n_cns; ++j) p.inv_psi[j] = 0.5;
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

/// Runs four sweeps of the given kind and checks what must hold after each one.
void ExpectInvariantsOverSweeps(const LayoutCase& c, Allocation allocation) {
  Model m = MakeModel(30, c.n_cns, c.kord, c.knom, 2, c.G);
  const DoubleVec inv_psi_start = m.pars.inv_psi;
  const DoubleMat Z_start = m.pars.Z;
  Stream stream(11);
  for (int sweep = 0; sweep < 4; ++sweep) {
    const DoubleMat theta_til_before = m.pars.theta_til;
    const DoubleArray3d lambda_before = m.pars.lambda;
    m.Sweep(stream, {1, allocation});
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
        // The means are those of the scores and loadings the sweep started from (the marginal
        // step computes them from the scores it draws, checked by the joint-distribution test).
        for (int i = 0; i < m.N && allocation == Allocation::kConditional; i += 7) {
          double mu = 0.0;
          for (int q = 0; q <= m.Q; ++q) mu += theta_til_before[i][q] * lambda_before[g][d][q];
          EXPECT_EQ(p.Mu[g][i][d], mu);
        }
      }
    }
    for (int d = m.CnsIndx; d < m.D; ++d) EXPECT_EQ(p.inv_psi[d], inv_psi_start[d]);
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

class SweepInvariants : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SweepInvariants, HoldAfterEverySweep) {
  ExpectInvariantsOverSweeps(GetParam(), Allocation::kConditional);
}

TEST_P(SweepInvariants, HoldAfterEveryMarginalSweep) {
  ExpectInvariantsOverSweeps(GetParam(), Allocation::kMarginal);
}

TEST_P(SweepInvariants, HoldAfterEveryCollapsedSweep) {
  ExpectInvariantsOverSweeps(GetParam(), Allocation::kCollapsed);
}

TEST_P(SweepInvariants, HoldAfterEveryIntegratedSweep) {
  ExpectInvariantsOverSweeps(GetParam(), Allocation::kIntegrated);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SweepInvariants,
                         ::testing::Values(LayoutCase{"Mixed", 2, {2, 3, 5}, {2, 3, 4}, 3},
                                           LayoutCase{"NoOrdinal", 2, {}, {3, 2}, 2},
                                           LayoutCase{"NoNominal", 2, {4, 3}, {}, 2},
                                           LayoutCase{"NoContinuous", 0, {3}, {3}, 2},
                                           LayoutCase{"OnlyContinuous", 3, {}, {}, 2},
                                           LayoutCase{"OneGroup", 1, {3}, {3}, 1}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(Sweep, IsReproducibleFromTheSameStream) {
  Model a = MakeModel(25, 2, {3, 4}, {3}, 2, 3);
  Model b = a;
  Stream stream(5);
  for (int s = 0; s < 3; ++s) a.Sweep(stream);
  stream = Stream(5);
  for (int s = 0; s < 3; ++s) b.Sweep(stream);
  EXPECT_EQ(a.pars.Z, b.pars.Z);
  EXPECT_EQ(a.pars.lambda, b.pars.lambda);
  EXPECT_EQ(a.pars.theta, b.pars.theta);
  EXPECT_EQ(a.GamMat, b.GamMat);
  EXPECT_EQ(a.MHcount, b.MHcount);
  EXPECT_EQ(a.pars.pi_vec, b.pars.pi_vec);
}

TEST(Sweep, GivesTheSameChainOnAnyNumberOfThreads) {
  const Model start = MakeModel(37, 2, {2, 3, 5}, {3, 4}, 2, 3);
  for (Allocation allocation : {Allocation::kConditional, Allocation::kMarginal,
                                Allocation::kCollapsed, Allocation::kIntegrated}) {
    const std::string_view kind = KindWord(allocation);
    Model one = start;
    Stream stream(6);
    for (int s = 0; s < 3; ++s) {
      one.Sweep(stream, {1, allocation});
    }
    const int next_one = stream.NextRand();
    for (int threads : {2, 3, 8}) {
      Model many = start;
      Stream again(6);
      for (int s = 0; s < 3; ++s) {
        many.Sweep(again, {threads, allocation});
      }
      EXPECT_EQ(many.pars.Z, one.pars.Z) << threads << " threads, " << kind;
      EXPECT_EQ(many.pars.lambda, one.pars.lambda) << threads << " threads, " << kind;
      EXPECT_EQ(many.pars.theta, one.pars.theta) << threads << " threads, " << kind;
      EXPECT_EQ(many.pars.Alloc, one.pars.Alloc) << threads << " threads, " << kind;
      EXPECT_EQ(many.GamMat, one.GamMat) << threads << " threads, " << kind;
      EXPECT_EQ(many.MHcount, one.MHcount) << threads << " threads, " << kind;
      EXPECT_EQ(again.NextRand(), next_one) << "the same number of draws, " << kind;
    }
  }
}

TEST(ParallelSweep, GivesTheSameChainOnAnyNumberOfThreads) {
  const Model start = MakeModel(37, 2, {2, 3, 5}, {3, 4}, 2, 3);
  for (Allocation allocation : {Allocation::kConditional, Allocation::kMarginal,
                                Allocation::kCollapsed, Allocation::kIntegrated}) {
    Model one = start;
    CounterStream counter{6, 0};
    for (int s = 0; s < 3; ++s) one.Sweep(counter, {1, allocation});
    EXPECT_EQ(counter.sweep, 3u);
    // The chain moved: every kind of unknown differs from the start.
    EXPECT_NE(one.pars.Z, start.pars.Z);
    EXPECT_NE(one.pars.lambda, start.pars.lambda);
    EXPECT_NE(one.pars.theta, start.pars.theta);
    EXPECT_NE(one.pars.inv_psi, start.pars.inv_psi);
    EXPECT_NE(one.pars.pi_vec, start.pars.pi_vec);
    EXPECT_NE(one.GamMat, start.GamMat);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(::testing::PrintToString(allocation) + ", " + std::to_string(threads) +
                   " threads");
      Model many = start;
      CounterStream again{6, 0};
      for (int s = 0; s < 3; ++s) many.Sweep(again, {threads, allocation});
      EXPECT_EQ(many.pars.Z, one.pars.Z);
      EXPECT_EQ(many.pars.lambda, one.pars.lambda);
      EXPECT_EQ(many.pars.theta, one.pars.theta);
      EXPECT_EQ(many.pars.Alloc, one.pars.Alloc);
      EXPECT_EQ(many.pars.inv_psi, one.pars.inv_psi);
      EXPECT_EQ(many.pars.pi_vec, one.pars.pi_vec);
      EXPECT_EQ(many.GamMat, one.GamMat);
      EXPECT_EQ(many.MHcount, one.MHcount);
    }
    // Another key gives another chain.
    Model other = start;
    CounterStream key7{7, 0};
    for (int s = 0; s < 3; ++s) other.Sweep(key7, {1, allocation});
    EXPECT_NE(other.pars.Z, one.pars.Z);
  }
}

TEST(Sweep, MarginalStepTakesItsDrawsInTheDocumentedOrder) {
  Model a = MakeModel(25, 2, {3, 4}, {3}, 2, 3);
  Model b = a;
  Stream stream(12);
  a.Sweep(stream, {1, Allocation::kMarginal});
  const int next = stream.NextRand();
  stream = Stream(12);
  params& p = b.pars;
  AllocMarginalFunc(b, b.Iq, p, stream);
  map(p.Alloc, p.ind);
  table(p.ind, p.ng);
  ThetaFunc(b, b.Iq, p, stream);
  RebuildThetaTil(p);
  GroupMeans(b, p);
  PiFunc(b, b.prior, p, stream);
  GammaFunc(b, b.sig_MH, b.MHcount, b.GamMat, p, stream);
  ZFunc(b, b.GamMat, p, stream);
  PsiFunc(b, b.prior, p, stream);
  ThetaFunc(b, b.Iq, p, stream);
  RebuildThetaTil(p);
  LambdaFunc(b, b.prior, p, stream);
  RebuildA(p);
  EXPECT_EQ(stream.NextRand(), next);
  EXPECT_EQ(a.pars.Alloc, p.Alloc);
  EXPECT_EQ(a.pars.Mu, p.Mu);
  EXPECT_EQ(a.pars.Z, p.Z);
  EXPECT_EQ(a.pars.theta, p.theta);
  EXPECT_EQ(a.pars.lambda, p.lambda);
  EXPECT_EQ(a.pars.inv_psi, p.inv_psi);
  EXPECT_EQ(a.GamMat, b.GamMat);
}

TEST(Sweep, CollapsedStepTakesItsDrawsInTheDocumentedOrder) {
  Model a = MakeModel(25, 2, {3, 4}, {3, 2}, 2, 3);
  Model b = a;
  Stream stream(13);
  a.Sweep(stream, {1, Allocation::kCollapsed});
  const int next = stream.NextRand();
  stream = Stream(13);
  params& p = b.pars;
  AllocMarginalFunc(b, b.Iq, p, stream);
  map(p.Alloc, p.ind);
  table(p.ind, p.ng);
  ThetaFunc(b, b.Iq, p, stream);
  RebuildThetaTil(p);
  GroupMeans(b, p);
  PiFunc(b, b.prior, p, stream);
  GammaFunc(b, b.sig_MH, b.MHcount, b.GamMat, p, stream);
  AllocCollapsedFunc(b, b.GamMat, p, stream);
  map(p.Alloc, p.ind);
  table(p.ind, p.ng);
  PsiFunc(b, b.prior, p, stream);
  ThetaFunc(b, b.Iq, p, stream);
  RebuildThetaTil(p);
  LambdaFunc(b, b.prior, p, stream);
  RebuildA(p);
  EXPECT_EQ(stream.NextRand(), next);
  EXPECT_EQ(a.pars.Alloc, p.Alloc);
  EXPECT_EQ(a.pars.ng, p.ng);
  EXPECT_EQ(a.pars.Z, p.Z);
  EXPECT_EQ(a.pars.theta, p.theta);
  EXPECT_EQ(a.pars.lambda, p.lambda);
  EXPECT_EQ(a.GamMat, b.GamMat);
}

TEST(Sweep, ScoresAndLoadingsTakeOneSeedPerDraw) {
  Model m = MakeModel(20, 2, {3}, {3}, 2, 3);
  SetGroups(m.pars, std::vector<int>(20, 0));  // groups 1 and 2 are empty
  EXPECT_EQ(ValuesTaken(4242, [&](Stream& stream) { ThetaFunc(m, m.Iq, m.pars, stream); }), m.G);
  EXPECT_EQ(ValuesTaken(4242, [&](Stream& stream) { LambdaFunc(m, m.prior, m.pars, stream); }),
            m.G * m.D);
}

TEST(ZNomSim, ReturnsAVectorThatAgreesWithItsCategory) {
  std::mt19937 gen(3);
  std::normal_distribution<double> normal(0.0, 2.0);
  Stream stream(8);
  for (int L : {1, 2, 4}) {
    for (int y = 1; y <= L + 1; ++y) {
      for (int trial = 0; trial < 200; ++trial) {
        DoubleVec vec(L), mean(L);
        for (int k = 0; k < L; ++k) {
          vec[k] = normal(gen);  // agrees with a random category, rarely with y
          mean[k] = normal(gen);
        }
        const DoubleVec out = ZNomSim(vec, y, mean, 1.0, stream);
        ASSERT_TRUE(NominalAgrees(out, y)) << "L " << L << " y " << y << " trial " << trial;
        const DoubleVec again = ZNomSim(out, y, mean, 1.0, stream);
        ASSERT_TRUE(NominalAgrees(again, y)) << "from an agreeing start";
      }
    }
  }
}

TEST(ZNomSim, DrawsTheObservedElementLast) {
  // Category 3 of four latent values: elements 0, 2, 3 below the incoming maximum, then element 1.
  const DoubleVec vec = {2.0, -1.0, 0.5, -0.3};
  const DoubleVec mean = {0.0, 0.1, 0.2, 0.3};
  Stream stream(21);
  const DoubleVec out = ZNomSim(vec, 3, mean, 1.0, stream);
  stream = Stream(21);
  const double z0 = rtruncn(0.0, 1.0, -kInf, 2.0, stream);
  const double z2 = rtruncn(0.2, 1.0, -kInf, 2.0, stream);
  const double z3 = rtruncn(0.3, 1.0, -kInf, 2.0, stream);
  const double z1 = rtruncn(0.1, 1.0, std::max({z0, z2, z3, 0.0}), kInf, stream);
  EXPECT_EQ(out, (DoubleVec{z0, z1, z2, z3}));
}

TEST(ZFunc, KeepsContinuousColumnsAndLatentValuesInsideTheirCategories) {
  Model m = MakeModel(40, 2, {2, 4}, {3, 2}, 1, 2);
  SetGroups(m.pars, std::vector<int>(40, 1));
  const DoubleMat Z_before = m.pars.Z;
  Stream stream(2);
  ZFunc(m, m.GamMat, m.pars, stream);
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
    Stream stream(seed);
    GammaFunc(trial, trial.sig_MH, trial.MHcount, trial.GamMat, trial.pars, stream);

    stream = Stream(seed);
    const double* gam = m.GamMat[0];
    DoubleVec u = {-kInf, 0.0, 0.0, 0.0, kInf};
    u[2] = rtruncn(gam[2], 0.6, u[1], gam[3], stream);
    u[3] = rtruncn(gam[3], 0.6, u[2], gam[4], stream);
    const bool accept = std::log(runif(0.0, 1.0, stream)) < HandRatio(m, 0, u, 0.6);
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
                        [&](Stream& stream) {
                          GammaFunc(m, m.sig_MH, m.MHcount, m.GamMat, m.pars, stream);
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
  Stream stream(9);
  std::vector<double> draws;
  for (int k = 0; k < 4000; ++k) {
    PsiFunc(m, m.prior, m.pars, stream);
    draws.push_back(m.pars.inv_psi[1]);
    for (int d = 2; d < m.D; ++d) ASSERT_EQ(m.pars.inv_psi[d], 1.0);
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
  Stream stream(13);
  std::vector<double> first, second;
  double cross = 0.0;
  for (int k = 0; k < 60; ++k) {
    ThetaFunc(m, m.Iq, m.pars, stream);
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
  Stream stream(17);
  std::vector<std::vector<double>> coef(3);
  for (int k = 0; k < 400; ++k) {
    LambdaFunc(m, m.prior, m.pars, stream);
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
  m.pars.inv_psi[0] = 100.0;
  Stream stream(19);
  LambdaFunc(m, m.prior, m.pars, stream);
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
  for (const double bad : {0.0, -1.0, kInf, std::nan("")}) {
    EXPECT_TRUE(testing::StopText([&] {
                  NormalLogDensity{bad};
                }).starts_with("Error! NormalLogDensity: precision is "))
        << bad;
  }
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
  m.pars.inv_psi[0] = 2.0;
  for (int i = 0; i < N; ++i) {
    m.pars.Z[i][0] = 0.4;
    m.pars.Mu[0][i][0] = 0.0;
    m.pars.Mu[1][i][0] = 1.1;
  }
  const double sigma = std::sqrt(0.5);
  const double w0 = 0.3 * gsl_ran_gaussian_pdf(0.4, sigma);
  const double w1 = 0.7 * gsl_ran_gaussian_pdf(0.4 - 1.1, sigma);
  const double p0 = w0 / (w0 + w1);
  Stream stream(23);
  AllocFunc(m, m.pars, stream);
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
  Stream stream(29);
  AllocFunc(m, m.pars, stream);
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
  m.pars.inv_psi[0] = 100.0;  // a few units are many standard deviations
  for (int i = 0; i < 3; ++i) {
    m.pars.Z[i][0] = 50.0 + i;
    m.pars.Mu[0][i][0] = 0.0;
    m.pars.Mu[1][i][0] = 1.0;
  }
  Stream stream(31);
  AllocFunc(m, m.pars, stream);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.pars.Alloc[i][1], 1);
}

// ---- Allocation with the factor scores integrated out ----

/// log N(z; m, A P⁻¹ Aᵀ + Ψ) from the dense D × D covariance, by GSL's Cholesky factorisation.
double DenseIntegratedLogDensity(const DoubleMat& lambda_g, const DoubleMat& A_g,
                                 const std::vector<double>& inv_psi, const DoubleMat& P,
                                 const std::vector<double>& z) {
  const int D = A_g.rows(), Q = A_g.cols();
  gsl_matrix* Pinv = gsl_matrix_alloc(Q, Q);
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) gsl_matrix_set(Pinv, q, r, P[q][r]);
  }
  gsl_linalg_cholesky_decomp1(Pinv);
  gsl_linalg_cholesky_invert(Pinv);
  gsl_matrix* C = gsl_matrix_alloc(D, D);
  for (int a = 0; a < D; ++a) {
    for (int b = 0; b < D; ++b) {
      double c = a == b ? 1.0 / inv_psi[a] : 0.0;
      for (int q = 0; q < Q; ++q) {
        for (int r = 0; r < Q; ++r) c += A_g[a][q] * gsl_matrix_get(Pinv, q, r) * A_g[b][r];
      }
      gsl_matrix_set(C, a, b, c);
    }
  }
  gsl_linalg_cholesky_decomp1(C);
  gsl_vector* r = gsl_vector_alloc(D);
  gsl_vector* x = gsl_vector_alloc(D);
  for (int d = 0; d < D; ++d) gsl_vector_set(r, d, z[d] - lambda_g[d][0]);
  gsl_linalg_cholesky_solve(C, r, x);
  double quadratic = 0.0, log_det = 0.0;
  for (int d = 0; d < D; ++d) {
    quadratic += gsl_vector_get(r, d) * gsl_vector_get(x, d);
    log_det += 2.0 * std::log(gsl_matrix_get(C, d, d));
  }
  gsl_vector_free(x);
  gsl_vector_free(r);
  gsl_matrix_free(C);
  gsl_matrix_free(Pinv);
  return -0.5 * D * std::log(2.0 * M_PI) - 0.5 * log_det - 0.5 * quadratic;
}

TEST(IntegratedLogDensity, AgreesWithTheDenseCovariance) {
  struct Case {
    int D, Q;
    std::vector<std::vector<double>> prior_precision;
  };
  const Case cases[] = {{5, 1, {{1.0}}},
                        {7, 2, {{1.0, 0.0}, {0.0, 1.0}}},
                        {6, 2, {{2.0, 0.3}, {0.3, 0.5}}},
                        {4, 3, {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}},
                        // More factors than the unrolled cases: the general path.
                        {8,
                         5,
                         {{1.0, 0.2, 0.0, 0.0, 0.0},
                          {0.2, 1.0, 0.0, 0.0, 0.0},
                          {0.0, 0.0, 1.5, 0.0, 0.0},
                          {0.0, 0.0, 0.0, 1.0, 0.0},
                          {0.0, 0.0, 0.0, 0.0, 0.7}}}};
  std::mt19937 gen(41);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> precision(0.2, 4.0);
  for (const Case& c : cases) {
    const DoubleMat P = testing::Mat(c.prior_precision);
    for (int g = 0; g < 3; ++g) {
      DoubleMat lambda_g(c.D, c.Q + 1), A_g(c.D, c.Q);
      std::vector<double> inv_psi(c.D);
      for (int d = 0; d < c.D; ++d) {
        lambda_g[d][0] = 2.0 * normal(gen);
        for (int q = 0; q < c.Q; ++q) A_g[d][q] = lambda_g[d][q + 1] = (g + 0.5) * normal(gen);
        inv_psi[d] = d % 2 == 0 ? 1.0 : precision(gen);
      }
      const IntegratedLogDensity density(lambda_g, A_g, inv_psi, P);
      for (int k = 0; k < 5; ++k) {
        std::vector<double> z(c.D);
        for (int d = 0; d < c.D; ++d) z[d] = lambda_g[d][0] + (1.0 + k) * normal(gen);
        const double expected = DenseIntegratedLogDensity(lambda_g, A_g, inv_psi, P, z);
        EXPECT_NEAR(density(z.data()), expected, 1e-10 * std::fabs(expected))
            << "D " << c.D << " Q " << c.Q << " group " << g << " point " << k;
      }
    }
  }
}

/// log ∫ N(z; m + a θ, Ψ) N(θ; 0, 1) dθ for one factor, by the trapezoidal rule on a fine grid
/// (the integrand is smooth and falls off like a normal density, so the rule converges fast).
double QuadratureLogDensity(const DoubleMat& lambda_g, const std::vector<double>& inv_psi,
                            const std::vector<double>& z) {
  const int D = lambda_g.rows();
  const int points = 4001;
  const double lo = -12.0, hi = 12.0, h = (hi - lo) / (points - 1);
  std::vector<double> log_terms(points);
  for (int k = 0; k < points; ++k) {
    const double theta = lo + k * h;
    double s = -0.5 * theta * theta - 0.5 * std::log(2.0 * M_PI);
    for (int d = 0; d < D; ++d) {
      const double r = z[d] - lambda_g[d][0] - lambda_g[d][1] * theta;
      s += 0.5 * std::log(inv_psi[d] / (2.0 * M_PI)) - 0.5 * inv_psi[d] * r * r;
    }
    log_terms[k] = s + std::log(k == 0 || k == points - 1 ? 0.5 * h : h);
  }
  return logsum(log_terms);
}

TEST(AllocMarginalProb, MatchesNumericalIntegrationOverTheFactorScores) {
  const int N = 6;
  Model m = MakeModel(N, 2, {3}, {3}, 1, 2, 5);  // D = 5: two continuous, one ordinal, a nominal
  params& p = m.pars;
  p.pi_vec = {0.35, 0.65};
  p.inv_psi[0] = 0.6;
  p.inv_psi[1] = 2.5;
  for (int d = 0; d < m.D; ++d) {
    p.lambda[0][d][1] = p.A[0][d][0] = 0.4 + 0.3 * d;  // strong loadings: far from the conditional
    p.lambda[1][d][1] = p.A[1][d][0] = -0.8 + 0.1 * d;
    p.lambda[1][d][0] = p.lambda[0][d][0] + 0.7;
  }
  std::vector<double> inv_psi(m.D);
  for (int d = 0; d < m.D; ++d) inv_psi[d] = p.inv_psi[d];
  for (int threads : {1, 3}) {
    const DoubleMat Prob = AllocMarginalProb(m, m.Iq, p, threads);
    int undecided = 0;
    for (int i = 0; i < N; ++i) {
      const std::vector<double> z(p.Z[i], p.Z[i] + m.D);
      double log_w[2];
      for (int g = 0; g < 2; ++g) {
        log_w[g] = std::log(p.pi_vec[g]) + QuadratureLogDensity(p.lambda[g], inv_psi, z);
      }
      const double p0 = 1.0 / (1.0 + std::exp(log_w[1] - log_w[0]));
      EXPECT_NEAR(Prob[i][0], p0, 1e-10) << "observation " << i;
      EXPECT_NEAR(Prob[i][1], 1.0 - p0, 1e-10) << "observation " << i;
      undecided += p0 > 0.01 && p0 < 0.99;
    }
    EXPECT_GE(undecided, N / 2) << "most cases should be open, so that the comparison means much";
  }
}

TEST(AllocMarginalFunc, DrawsWithItsProbabilitiesInObservationOrder) {
  const int N = 6000;
  Model m = MakeModel(N, 1, {}, {}, 1, 2);
  params& p = m.pars;
  p.pi_vec = {0.3, 0.7};
  p.inv_psi[0] = 2.0;
  p.lambda[0][0][0] = 0.0;
  p.lambda[1][0][0] = 1.1;
  for (int g = 0; g < 2; ++g) p.lambda[g][0][1] = p.A[g][0][0] = g == 0 ? 1.0 : 0.2;
  for (int i = 0; i < N; ++i) p.Z[i][0] = 0.4;
  // One column, one factor: z | g ~ N(m_g, a_g² + ψ).
  double w[2];
  for (int g = 0; g < 2; ++g) {
    const double a = p.A[g][0][0];
    w[g] = p.pi_vec[g] * gsl_ran_gaussian_pdf(0.4 - p.lambda[g][0][0], std::sqrt(a * a + 0.5));
  }
  const double p0 = w[0] / (w[0] + w[1]);
  Stream stream(23);
  AllocMarginalFunc(m, m.Iq, p, stream);
  const int next = stream.NextRand();
  int in0 = 0;
  for (int i = 0; i < N; ++i) in0 += p.Alloc[i][0];
  EXPECT_NEAR(in0, N * p0, 4.0 * std::sqrt(N * p0 * (1 - p0)));
  // The same draws as the multinomial draws of these probabilities, observation by observation.
  const DoubleMat Prob = AllocMarginalProb(m, m.Iq, p);
  stream = Stream(23);
  IntMat Alloc(N, 2);
  for (int i = 0; i < N; ++i) rmultinom(1, Prob.row(i), Alloc.row(i), stream);
  EXPECT_EQ(Alloc, p.Alloc);
  EXPECT_EQ(stream.NextRand(), next);
}

// ---- Allocation with the ordinal and nominal latent values integrated out ----

TEST(OrdinalLogProbability, AgreesWithTheDistributionFunctionAndStaysFiniteInTheTails) {
  struct Case {
    double lo, hi, mu;
  };
  const Case cases[] = {{-kInf, 0.0, 0.3}, {0.0, 1.2, -0.4},  {1.2, kInf, 0.5}, {-kInf, kInf, 2.0},
                        {0.0, 0.7, 9.0},   {0.7, kInf, -7.0}, {2.0, 3.0, 2.5}};
  for (const Case& c : cases) {
    // From the nearer tail, where the difference keeps its digits.
    const double expected =
        c.lo - c.mu > 0.0
            ? std::log(gsl_cdf_gaussian_Q(c.lo - c.mu, 1.0) - gsl_cdf_gaussian_Q(c.hi - c.mu, 1.0))
            : std::log(gsl_cdf_gaussian_P(c.hi - c.mu, 1.0) - gsl_cdf_gaussian_P(c.lo - c.mu, 1.0));
    EXPECT_NEAR(OrdinalLogProbability(c.lo, c.hi, c.mu), expected,
                1e-12 * (1.0 + std::fabs(expected)))
        << c.lo << " " << c.hi << " " << c.mu;
  }
  // Far in either tail the difference of distribution functions is 0 or 1 − 1 in doubles; the
  // log-probability is still the tail's: log Φ(−40) = −804.6084420137537881…, and the upper
  // tail alike.
  EXPECT_NEAR(OrdinalLogProbability(-kInf, 0.0, 40.0), -804.60844201375379, 1e-11);
  EXPECT_NEAR(OrdinalLogProbability(0.0, kInf, -40.0), -804.60844201375379, 1e-11);
  EXPECT_NEAR(OrdinalLogProbability(40.0, 41.0, 0.0), -804.60844201375379, 1e-11);
}

/// ∫ over the region of category y of N(w; mu, I), L = 2, by the midpoint rule on a fine square
/// grid whose cell edges include 0 and whose diagonal cells the boundary w0 = w1 halves: the
/// integral the allocation must match, computed without its formula.
double NominalProbabilityOnGrid(const std::vector<double>& mu, int y) {
  const int points = 2400;
  const double lo = -12.0, h = 24.0 / points;
  std::vector<double> d0(points), d1(points);
  for (int k = 0; k < points; ++k) {
    d0[k] = gsl_ran_gaussian_pdf(lo + (k + 0.5) * h - mu[0], 1.0);
    d1[k] = gsl_ran_gaussian_pdf(lo + (k + 0.5) * h - mu[1], 1.0);
  }
  const int zero = points / 2;  // cells 0 … zero − 1 are negative
  double sum = 0.0;
  for (int a = 0; a < points; ++a) {
    double inner = 0.0;
    for (int b = 0; b < points; ++b) {
      double share = 0.0;
      if (a < zero && b < zero) {
        share = y == 1 ? 1.0 : 0.0;
      } else if (a == b) {
        share = y == 1 ? 0.0 : 0.5;
      } else {
        share = (a > b ? 2 : 3) == y ? 1.0 : 0.0;
      }
      inner += share * d1[b];
    }
    sum += d0[a] * inner;
  }
  return sum * h * h;
}

/// log ∫_0^∞ φ(t − mu_p) Π_{k≠p} Φ(t − mu_k) dt by the trapezoidal rule on 200,001 points.
double TopIntegralOnGrid(const std::vector<double>& mu, int p) {
  double hi = 0.0;
  for (double m : mu) hi = std::max(hi, m);
  hi += 12.0;
  const int points = 200001;
  const double h = hi / (points - 1);
  std::vector<double> log_terms(points);
  for (int k = 0; k < points; ++k) {
    const double t = k * h;
    double s = std::log(gsl_ran_gaussian_pdf(t - mu[p], 1.0));
    for (std::size_t j = 0; j < mu.size(); ++j) {
      if (static_cast<int>(j) != p) s += std::log(gsl_cdf_gaussian_P(t - mu[j], 1.0));
    }
    log_terms[k] = s + std::log(k == 0 || k == points - 1 ? 0.5 * h : h);
  }
  return logsum(log_terms);
}

TEST(NominalLogProbability, MatchesDirectIntegrationAndSumsToOneOverTheCategories) {
  // Three categories: against the region's probability integrated over both latent values.
  const std::vector<std::vector<double>> two = {{0.0, 0.0}, {0.8, -0.3}, {-1.5, 2.0}, {2.5, 2.4}};
  for (const auto& mu : two) {
    for (int y = 1; y <= 3; ++y) {
      const double expected = NominalProbabilityOnGrid(mu, y);
      EXPECT_NEAR(std::exp(NominalLogProbability(mu, y)), expected, 2e-5)
          << "mu " << mu[0] << " " << mu[1] << " category " << y;
    }
  }
  // More categories and means far apart: the quadrature against a fine grid over the observed
  // element, and the categories' probabilities against 1.
  const std::vector<std::vector<double>> more = {{0.3, -0.2, 0.1},
                                                 {-4.0, 3.0, 0.5},
                                                 {6.0, -6.0, 0.0, 1.0},
                                                 {-8.0, -7.5, -9.0, -6.0, -8.5},
                                                 {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}};
  for (const auto& mu : more) {
    double total = 0.0;
    for (int y = 1; y <= static_cast<int>(mu.size()) + 1; ++y) {
      const double log_p = NominalLogProbability(mu, y);
      total += std::exp(log_p);
      if (y >= 2) {
        const double expected = TopIntegralOnGrid(mu, y - 2);
        EXPECT_NEAR(log_p, expected, 1e-8 * (1.0 + std::fabs(expected)))
            << "L " << mu.size() << " category " << y;
      }
    }
    EXPECT_NEAR(total, 1.0, 1e-11) << "L " << mu.size();
  }
  // Two categories: one latent value, Φ(±mu).
  EXPECT_NEAR(NominalLogProbability(std::vector<double>{0.7}, 2),
              std::log(gsl_cdf_gaussian_P(0.7, 1.0)), 1e-14);
  EXPECT_NEAR(NominalLogProbability(std::vector<double>{0.7}, 1),
              std::log(gsl_cdf_gaussian_Q(0.7, 1.0)), 1e-14);
}

TEST(NominalLatentDraw, DrawsFromTheNormalRestrictedToTheCategory) {
  // The observed element's draws against its distribution function, the integral of
  // φ(t − mu_p) Π_{k≠p} Φ(t − mu_k) from 0 (taken on a fine grid), and every draw in its region.
  struct Case {
    std::vector<double> mu;
    int y;
  };
  const Case cases[] = {{{0.2, -0.4}, 2}, {{-1.0, 2.0, 0.5}, 2}, {{3.0, 1.0, -2.0, 0.0}, 5}};
  Stream stream(31);
  for (const Case& c : cases) {
    const int p = c.y - 2;
    const double log_total = TopIntegralOnGrid(c.mu, p);
    const int grid = 4001;
    const double hi = 14.0, h = hi / (grid - 1);
    std::vector<double> cdf(grid, 0.0);
    auto f = [&](double t) {
      double v = gsl_ran_gaussian_pdf(t - c.mu[p], 1.0);
      for (std::size_t k = 0; k < c.mu.size(); ++k) {
        if (static_cast<int>(k) != p) v *= gsl_cdf_gaussian_P(t - c.mu[k], 1.0);
      }
      return v / std::exp(log_total);
    };
    for (int k = 1; k < grid; ++k) cdf[k] = cdf[k - 1] + 0.5 * h * (f((k - 1) * h) + f(k * h));
    std::vector<double> w(c.mu.size()), tops;
    for (int n = 0; n < 4000; ++n) {
      NominalLatentDraw(c.mu, c.y, w, stream);
      ASSERT_TRUE(NominalAgrees(w, c.y));
      tops.push_back(w[p]);
    }
    const double pvalue = KsPValue(tops, [&](double t) {
      const double x = std::clamp(t / h, 0.0, grid - 1.0);
      const int k = std::min(static_cast<int>(x), grid - 2);
      return cdf[k] + (x - k) * (cdf[k + 1] - cdf[k]);
    });
    EXPECT_GT(pvalue, kMinPValue) << "category " << c.y << " of " << c.mu.size() + 1;
  }
}

TEST(CollapsedStep, RoutinesRefuseArgumentsTheyCannotWorkWith) {
  const std::vector<double> mu = {0.3, -0.2}, none;
  std::vector<double> w(2), short_w(1);
  Stream stream(3);
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"ordinal mean NaN", [] { OrdinalLogProbability(0.0, 1.0, std::nan("")); },
       "Error! OrdinalLogProbability: mu is nan, but it must be finite.\n"},
      {"ordinal mean infinite", [] { OrdinalLogProbability(0.0, 1.0, kInf); },
       "Error! OrdinalLogProbability: mu is inf, but it must be finite.\n"},
      {"ordinal bound NaN", [] { OrdinalLogProbability(std::nan(""), 1.0, 0.0); },
       "Error! OrdinalLogProbability: lo is nan, but it must be a number.\n"},
      {"no latent values", [&] { NominalLogProbability(none, 1); },
       "Error! NominalLogProbability: the size of mu is 0, but it must be at least 1.\n"},
      {"category 0", [&] { NominalLogProbability(mu, 0); },
       "Error! NominalLogProbability: y - 1 is -1, but it must be from 0 to 2.\n"},
      {"category past the last", [&] { NominalLogProbability(mu, 4); },
       "Error! NominalLogProbability: y - 1 is 3, but it must be from 0 to 2.\n"},
      {"draw, category past the last", [&] { NominalLatentDraw(mu, 4, w, stream); },
       "Error! NominalLatentDraw: y - 1 is 3, but it must be from 0 to 2.\n"},
      {"draw into too few values", [&] { NominalLatentDraw(mu, 2, short_w, stream); },
       "Error! NominalLatentDraw: w has 1 entries, but it must have 2.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(testing::StopText(c.call), c.text) << c.name;
  // The last category of each routine is accepted.
  EXPECT_EQ(testing::StopText([&] { NominalLogProbability(mu, 3); }), "");
  EXPECT_EQ(testing::StopText([&] { NominalLatentDraw(mu, 3, w, stream); }), "");
}

TEST(AllocCollapsedProb, MatchesDirectIntegrationOverTheLatentValues) {
  // One continuous, one ordinal (three categories), one nominal (three categories) column; G 2.
  const int N = 6;
  Model m = MakeModel(N, 1, {3}, {3}, 1, 2, 9);
  params& p = m.pars;
  p.pi_vec = {0.4, 0.6};
  p.inv_psi[0] = 0.8;
  m.GamMat[1][2] = 0.9;
  for (int d = 0; d < m.D; ++d) {
    p.lambda[1][d][0] = p.lambda[0][d][0] + (d % 2 == 0 ? 0.8 : -0.6);
  }
  GroupMeans(m, p);
  std::vector<double> expected(N);
  for (int i = 0; i < N; ++i) {
    double w[2];
    for (int g = 0; g < 2; ++g) {
      const double* mu = p.Mu[g][i];
      const double cont = gsl_ran_gaussian_pdf(p.Z[i][0] - mu[0], std::sqrt(1.0 / 0.8));
      // The ordinal column's latent value integrated over its category by the midpoint rule.
      const int y = static_cast<int>(p.Y[i][1]);
      const double a = std::max(m.GamMat[1][y - 1], mu[1] - 10.0);
      const double b = std::min(m.GamMat[1][y], mu[1] + 10.0);
      double ord = 0.0;
      const int points = 20000;
      for (int k = 0; k < points; ++k) {
        ord += gsl_ran_gaussian_pdf(a + (k + 0.5) * (b - a) / points - mu[1], 1.0);
      }
      ord *= (b - a) / points;
      const double nom = NominalProbabilityOnGrid({mu[2], mu[3]}, static_cast<int>(p.Y[i][2]));
      w[g] = p.pi_vec[g] * cont * ord * nom;
    }
    expected[i] = w[0] / (w[0] + w[1]);
  }
  for (int threads : {1, 3}) {
    const DoubleMat Prob = AllocCollapsedProb(m, m.GamMat, p, threads);
    int undecided = 0;
    for (int i = 0; i < N; ++i) {
      EXPECT_NEAR(Prob[i][0], expected[i], 1e-4) << "observation " << i;
      EXPECT_NEAR(Prob[i][0] + Prob[i][1], 1.0, 1e-14);
      undecided += Prob[i][0] > 0.02 && Prob[i][0] < 0.98;
    }
    EXPECT_GE(undecided, N / 2) << "most cases should be open, so that the comparison means much";
  }
}

TEST(PiFunc, DrawsFromTheDirichletOfSizesPlusPrior) {
  Model m = MakeAllocModel(40, 3);
  m.pars.ng = {10.0, 30.0, 0.0};
  Stream stream(37);
  const int draws = 3000;
  double mean[3] = {0, 0, 0};
  for (int k = 0; k < draws; ++k) {
    PiFunc(m, m.prior, m.pars, stream);
    for (int g = 0; g < 3; ++g) mean[g] += m.pars.pi_vec[g] / draws;
  }
  const double a[3] = {50.0, 70.0, 40.0}, a0 = 160.0;
  for (int g = 0; g < 3; ++g) {
    const double p = a[g] / a0, sd = std::sqrt(p * (1 - p) / (a0 + 1) / draws);
    EXPECT_NEAR(mean[g], p, 4.0 * sd) << "group " << g;
  }
}

// ---- The joint distribution of parameters and data (Geweke 2004, "Getting it right") ----
//
// Two ways of drawing from the joint distribution of the unknowns and the data. The
// marginal-conditional simulator draws the unknowns from their prior and the latent values and
// data given them (the test functions read the latent values, not the data). The
// successive-conditional simulator alternates one sweep of the sampler (the unknowns given the
// data) and a fresh draw of the data given the unknowns. The second leaves the joint
// distribution invariant only if every conditional of the sweep is right, so under both the test
// functions of the unknowns must have the same distribution, the prior's.
//
// The unknowns are everything the sweep draws: weights, groups, factor scores, intercepts and
// loadings, continuous precisions, and the latent values, which are drawn with the data. The
// thresholds have no proper prior (a flat one on increasing values) and cannot be drawn from it,
// so every ordinal variable has two categories: its only threshold is the fixed 0, and the
// threshold move of the sweep proposes nothing. The sweep is the program's SampleParameters.

struct GewekeCase {
  int N = 20;
  double alpha = 2.0, beta = 7.0;
  double intercept_precision = 4.0;  // groups that overlap, so that observations move
  double loading_precision = 1.0;    // loadings that matter beside the unit noise
  /// Each group's own precisions (--precisions group) in place of shared ones.
  Precisions precisions = Precisions::kShared;
};

/// N observations of three continuous, three ordinal (two categories) and three nominal (three,
/// two and two categories) variables; G 2, Q 1.
Model MakeGewekeModel(const GewekeCase& c) {
  Model m = MakeModel(c.N, 3, {2, 2, 2}, {3, 2, 2}, 1, 2);
  std::fill(m.prior.alpha.begin(), m.prior.alpha.end(), c.alpha);
  m.prior.beta1 = m.prior.beta2 = c.beta;
  m.prior.invSig_lam[0][0] = c.intercept_precision;
  for (int q = 1; q <= m.Q; ++q) m.prior.invSig_lam[q][q] = c.loading_precision;
  if (c.precisions == Precisions::kGroup) {
    m.pars.group_inv_psi = TwodDoubleMemAlloc(m.G, m.D);
    std::fill(m.pars.group_inv_psi.elements().begin(), m.pars.group_inv_psi.elements().end(), 1.0);
  }
  return m;
}

/// The unknowns from their prior, with a generator of the test's own.
void DrawUnknownsFromPrior(Model& m, std::mt19937& gen) {
  params& p = m.pars;
  std::normal_distribution<double> normal;
  double total = 0.0;
  for (int g = 0; g < m.G; ++g) {
    p.pi_vec[g] = std::gamma_distribution<double>(m.prior.alpha[g], 1.0)(gen);
    total += p.pi_vec[g];
  }
  for (double& w : p.pi_vec) w /= total;
  std::discrete_distribution<int> group(p.pi_vec.begin(), p.pi_vec.end());
  std::vector<int> groups(m.N);
  for (int& g : groups) g = group(gen);
  SetGroups(p, groups);
  for (int i = 0; i < m.N; ++i) {
    for (int q = 0; q < m.Q; ++q) p.theta_til[i][q + 1] = p.theta[i][q] = normal(gen);
  }
  for (int g = 0; g < m.G; ++g) {
    for (int d = 0; d < m.D; ++d) {
      for (int c = 0; c <= m.Q; ++c) {
        p.lambda[g][d][c] = normal(gen) / std::sqrt(m.prior.invSig_lam[c][c]);
      }
      for (int q = 0; q < m.Q; ++q) p.A[g][d][q] = p.lambda[g][d][q + 1];
    }
  }
  std::gamma_distribution<double> precision(m.prior.beta1, 1.0 / m.prior.beta2);
  for (int j = 0; j < m.CnsIndx; ++j) p.inv_psi[j] = precision(gen);
  for (int g = 0; g < p.group_inv_psi.rows(); ++g) {
    for (int j = 0; j < m.CnsIndx; ++j) p.group_inv_psi[g][j] = precision(gen);
  }
}

/// The latent rows and the data given the unknowns.
void DrawData(Model& m, std::mt19937& gen) {
  params& p = m.pars;
  std::normal_distribution<double> normal;
  for (int i = 0; i < m.N; ++i) {
    const DoubleMat& lambda_g = p.lambda[static_cast<int>(p.ind[i])];
    const std::span<const double> inv_psi = GroupInvPsi(p, static_cast<int>(p.ind[i]));
    for (int d = 0; d < m.D; ++d) {
      double mean = lambda_g[d][0];
      for (int q = 0; q < m.Q; ++q) mean += lambda_g[d][q + 1] * p.theta[i][q];
      p.Z[i][d] = mean + normal(gen) / std::sqrt(inv_psi[d]);
    }
    for (int j = 0; j < m.CnsIndx; ++j) p.Y[i][j] = p.Z[i][j];
    for (int j = m.CnsIndx; j < m.OrdIndx; ++j) p.Y[i][j] = p.Z[i][j] > 0.0 ? 2 : 1;
    for (int n = 0; n < m.nNom; ++n) {
      const double* w = p.Z[i] + m.nom_D[n];
      const int L = static_cast<int>(m.Knom[n]) - 1;
      const int top = static_cast<int>(std::max_element(w, w + L) - w);
      p.Y[i][m.nom_J[n]] = w[top] < 0.0 ? 1 : top + 2;
    }
  }
}

const char* const kTestFunctionNames[] = {"weight",           "weight^2",
                                          "share in group 0", "share^2",
                                          "first in group 0", "pairs together",
                                          "intercept",        "intercept^2",
                                          "loading",          "loading^2",
                                          "mean loading^2",   "mean precision",
                                          "mean precision^2", "score",
                                          "mean score^2",     "mean score x loading",
                                          "latent residual",  "latent residual^2"};

/// Functions of the unknowns whose distributions the two simulators must share.
std::vector<double> TestFunctions(const Model& m) {
  const params& p = m.pars;
  const int N = m.N, D = m.D;
  const double share = p.ng[0] / N;
  double together = 0.0;  // neighbours in the same group: label-free
  for (int i = 0; i + 1 < N; ++i) together += p.ind[i] == p.ind[i + 1] ? 1.0 / (N - 1) : 0.0;
  const double intercept = p.lambda[0][0][0];  // a continuous column
  const double loading = p.lambda[1][4][1];    // an ordinal column
  double loading2 = 0.0;
  for (int g = 0; g < m.G; ++g) {
    for (int d = 0; d < D; ++d) loading2 += p.lambda[g][d][1] * p.lambda[g][d][1] / (m.G * D);
  }
  // Over the columns, and over the groups when they have their own.
  double precision = 0.0, precision2 = 0.0;
  const int sets = std::max(p.group_inv_psi.rows(), 1);
  for (int g = 0; g < sets; ++g) {
    const std::span<const double> inv_psi = GroupInvPsi(p, g);
    for (int j = 0; j < m.CnsIndx; ++j) {
      precision += inv_psi[j] / (sets * m.CnsIndx);
      precision2 += inv_psi[j] * inv_psi[j] / (sets * m.CnsIndx);
    }
  }
  double score2 = 0.0, score_loading = 0.0;  // the sign of a score is tied to its loadings'
  for (int i = 0; i < N; ++i) {
    const double t = p.theta[i][0];
    score2 += t * t / N;
    const DoubleMat& lambda_g = p.lambda[static_cast<int>(p.ind[i])];
    for (int d = 0; d < D; ++d) score_loading += t * lambda_g[d][1] / (N * D);
  }
  // The latent values of the ordinal and nominal columns about their own group's means, from the
  // scores and loadings (unit normal in the joint distribution).
  double residual = 0.0, residual2 = 0.0;
  const double count = static_cast<double>(N) * (D - m.CnsIndx);
  for (int i = 0; i < N; ++i) {
    const DoubleMat& lambda_g = p.lambda[static_cast<int>(p.ind[i])];
    for (int d = m.CnsIndx; d < D; ++d) {
      double r = p.Z[i][d] - lambda_g[d][0];
      for (int q = 0; q < m.Q; ++q) r -= lambda_g[d][q + 1] * p.theta[i][q];
      residual += r / count;
      residual2 += r * r / count;
    }
  }
  return {p.pi_vec[0],
          p.pi_vec[0] * p.pi_vec[0],
          share,
          share * share,
          p.ind[0] == 0.0 ? 1.0 : 0.0,
          together,
          intercept,
          intercept * intercept,
          loading,
          loading * loading,
          loading2,
          precision,
          precision2,
          p.theta[0][0],
          score2,
          score_loading,
          residual,
          residual2};
}

/// Mean and variance of the mean of a series: iid, or from `batches` batch means.
std::pair<double, double> MeanAndVariance(const std::vector<double>& x, int batches) {
  const double n = static_cast<double>(x.size());
  double mean = 0.0;
  for (double v : x) mean += v / n;
  if (batches <= 1) {
    double var = 0.0;
    for (double v : x) var += (v - mean) * (v - mean) / (n - 1);
    return {mean, var / n};
  }
  const std::size_t size = x.size() / batches;
  double var = 0.0;
  for (int b = 0; b < batches; ++b) {
    double batch_mean = 0.0;
    for (std::size_t k = 0; k < size; ++k) {
      batch_mean += x[b * size + k] / static_cast<double>(size);
    }
    var += (batch_mean - mean) * (batch_mean - mean) / (batches - 1);
  }
  return {mean, var / batches};
}

/// The two-sample z statistics of every test function: prior draws against the successive-
/// conditional chain of `sweeps` sweeps of the given kind; with `split_merge` > 0 (the design's
/// stream), sweeps with that many pair moves before them (--split-merge) and as many again after
/// them.
std::vector<double> GewekeZ(const GewekeCase& c, Allocation allocation, int sweeps,
                            StreamKind kind = StreamKind::kDesign, int split_merge = 0) {
  std::mt19937 gen(2004);
  Model m = MakeGewekeModel(c);
  std::vector<std::vector<double>> prior, chain;
  for (int k = 0; k < sweeps; ++k) {
    DrawUnknownsFromPrior(m, gen);
    DrawData(m, gen);  // the latent values, for the test functions that read them
    prior.push_back(TestFunctions(m));
  }
  DrawUnknownsFromPrior(m, gen);
  DrawData(m, gen);
  Stream stream(2004);
  CounterStream counter{2004, 0};
  for (int k = 0; k < sweeps; ++k) {
    if (kind == StreamKind::kParallel) {
      m.Sweep(counter, {1, allocation});
    } else {
      m.Sweep(stream, {1, allocation, split_merge});
      // The moves again after the sweep, so that the test functions read what they leave.
      if (split_merge > 0) SplitMergeMoves(m, m.Iq, m.prior, m.pars, stream, split_merge);
    }
    chain.push_back(TestFunctions(m));
    DrawData(m, gen);
  }
  std::vector<double> z;
  for (std::size_t f = 0; f < prior[0].size(); ++f) {
    std::vector<double> a, b;
    for (const auto& row : prior) a.push_back(row[f]);
    for (const auto& row : chain) b.push_back(row[f]);
    const auto [mean_a, var_a] = MeanAndVariance(a, 1);
    const auto [mean_b, var_b] = MeanAndVariance(b, 40);
    z.push_back((mean_b - mean_a) / std::sqrt(var_a + var_b));
  }
  return z;
}

class JointDistribution
    : public ::testing::TestWithParam<std::tuple<Allocation, StreamKind, Precisions>> {};

// 10,000 prior draws against 10,000 sweeps (the chain's variance from 40 batch means); a correct
// sweep gives |z| below 2 for all 54 statistics of the first three steps (1.93 at most; the
// integrated step's 36 reach 2.70 on the design's stream, 2.29 on the parallel one). Faults put in
// on purpose fail by a wide margin: the scores drawn with the old groups in the marginal step give
// z = −9.6 (mean precision), no Woodbury correction −37 (mean score²), no recomputed means −94, a
// precision shape of β1 + N/1.9 instead of β1 + N/2 +16.5, allocations that ignore the weights
// −30 ("pairs together", conditional step); in the collapsed step, latent values drawn around the
// old group's means give +11.9 (latent residual²), and latent values left as they were after the
// threshold move −7.3 (mean score²); in the integrated step, every proposal accepted gives −27.5
// (mean precision), the t proposal's density taken as the normal's +18.3 (mean score²).
// (Latent values left as they were after an accepted integrated move, and a nominal probability
// that ignores the other latent values, move these statistics too little to show at this size;
// the direct-integration tests of NominalLogProbability and AllocCollapsedProb catch the second.)
// With --precisions group (a prior of the precisions of shape and rate 2, so that the groups
// differ in spread), faults put in on purpose: a shape of β1 + N/2 in place of β1 + n_g/2 gives
// z = +247 (mean precision), the conditional allocations with the shared precisions +11.4
// (weight), the loadings' means with them +52 (share in group 0), the scores on the parallel
// stream with them +7.8 (mean score²).
TEST_P(JointDistribution, SweepsAndFreshDataKeepThePrior) {
  const auto [allocation, kind, precisions] = GetParam();
  GewekeCase c;
  c.precisions = precisions;
  // Precisions of a wide prior under group, so that the groups differ in spread.
  if (precisions == Precisions::kGroup) c.beta = 2.0;
  const std::vector<double> z = GewekeZ(c, allocation, 10000, kind);
  for (std::size_t f = 0; f < z.size(); ++f) {
    EXPECT_LT(std::fabs(z[f]), 5.0) << kTestFunctionNames[f] << ": z = " << z[f];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Allocations, JointDistribution,
    ::testing::Combine(::testing::Values(Allocation::kConditional, Allocation::kMarginal,
                                         Allocation::kCollapsed, Allocation::kIntegrated),
                       ::testing::Values(StreamKind::kDesign, StreamKind::kParallel),
                       ::testing::Values(Precisions::kShared, Precisions::kGroup)),
    [](const auto& test) {
      const Allocation allocation = std::get<0>(test.param);
      std::string name(KindWord(allocation));
      name[0] = static_cast<char>(name[0] - 'a' + 'A');
      return name + (std::get<1>(test.param) == StreamKind::kParallel ? "ParallelStream" : "") +
             (std::get<2>(test.param) == Precisions::kGroup ? "GroupPrecisions" : "");
    });

// The same (the marginal step) with a pair move of --split-merge before every sweep and one after
// it (SplitMerge.h; about 61 % of the moves change the groups), which must keep the joint
// distribution on their own. Faults put in on purpose: the intercepts of the groups that changed
// left as they were give z = +14.0 (latent residual²); the scores left as they were +30.7 (latent
// residual²). (A reverse proposal probability left out of the acceptance ratio, and weights left
// as they were, move these statistics too little to show at this size; the test of one move from
// the exact distribution of the groups, in test_SplitMerge.cpp, catches the first.)
// With --precisions group too (a precision prior of shape and rate 2); its pair moves' own
// exactness is tested in test_SplitMerge.cpp.
TEST(JointDistributionWithSplitMerge, SweepsAndFreshDataKeepThePrior) {
  GewekeCase group;
  group.precisions = Precisions::kGroup;
  group.beta = 2.0;
  for (const GewekeCase& c : {GewekeCase{}, group}) {
    SCOPED_TRACE(::testing::PrintToString(c.precisions));
    const std::vector<double> z = GewekeZ(c, Allocation::kMarginal, 10000, StreamKind::kDesign, 1);
    for (std::size_t f = 0; f < z.size(); ++f) {
      EXPECT_LT(std::fabs(z[f]), 5.0) << kTestFunctionNames[f] << ": z = " << z[f];
    }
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
  shuffled.reserve(order.size());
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
  for (int j = 0; j < 3; ++j) p.inv_psi[j] = 1.0;

  Stream stream(3);
  for (int s = 0; s < 100; ++s) m.Sweep(stream);
  double ari = 0.0;
  const int recorded = 50;
  for (int s = 0; s < recorded; ++s) {
    m.Sweep(stream);
    std::vector<int> labels(N);
    for (int i = 0; i < N; ++i) labels[i] = static_cast<int>(p.ind[i]);
    ari += AdjustedRandIndex(truth, labels) / recorded;
  }
  EXPECT_GE(ari, 0.9);
}

// Missing entries (NaN in Y): drawn by data augmentation.

constexpr double kNA = std::numeric_limits<double>::quiet_NaN();

/// One missing entry's latent value, drawn again and again from a fixed state by one step.
struct MissingDrawCase {
  const char* name;
  int G;
  int row, y_col, z_col;  ///< the missing entry and the latent value checked
  std::function<void(Model&, Stream&)> step;
};

void PrintTo(const MissingDrawCase& c, std::ostream* os) {
  *os << c.name;
}

class MissingDraws : public ::testing::TestWithParam<MissingDrawCase> {};

TEST_P(MissingDraws, FollowTheirConditionalNormal) {
  const MissingDrawCase& c = GetParam();
  Model m = MakeModel(12, 2, {4}, {4}, 1, c.G);
  std::vector<int> groups(12);
  for (int i = 0; i < 12; ++i) groups[i] = i % c.G;
  SetGroups(m.pars, groups);
  for (int g = 0; g < m.G; ++g) {
    for (int i = 0; i < m.N; ++i) {
      for (int d = 0; d < m.D; ++d) m.pars.Mu[g][i][d] = 0.3 * d - 0.7 * g + 0.1 * i;
    }
  }
  m.pars.Y[c.row][c.y_col] = kNA;
  const double mean = m.pars.Mu[groups[c.row]][c.row][c.z_col];
  const double sd = std::sqrt(1.0 / m.pars.inv_psi[c.z_col]);
  Stream stream(21);
  std::vector<double> draws;
  for (int k = 0; k < 3000; ++k) {
    c.step(m, stream);
    draws.push_back(m.pars.Z[c.row][c.z_col]);
  }
  EXPECT_GT(KsPValue(draws, [&](double x) { return gsl_cdf_gaussian_P(x - mean, sd); }),
            kMinPValue);
}

void LatentStep(Model& m, Stream& s) {
  ZFunc(m, m.GamMat, m.pars, s);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MissingDraws,
    ::testing::Values(
        MissingDrawCase{"Continuous", 2, 3, 1, 1,
                        [](Model& m, Stream& s) { MissingContinuousFunc(m, m.pars, s); }},
        MissingDrawCase{"Ordinal", 2, 4, 2, 2, LatentStep},
        MissingDrawCase{"NominalFirstValue", 2, 5, 3, 3, LatentStep},
        MissingDrawCase{"NominalLastValue", 2, 5, 3, 5, LatentStep},
        // One group, so that the collapsed allocation keeps the group it draws the values for.
        MissingDrawCase{"OrdinalCollapsed", 1, 4, 2, 2,
                        [](Model& m, Stream& s) { AllocCollapsedFunc(m, m.GamMat, m.pars, s); }},
        MissingDrawCase{"NominalCollapsed", 1, 5, 3, 4,
                        [](Model& m, Stream& s) { AllocCollapsedFunc(m, m.GamMat, m.pars, s); }}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(GammaFunc, ARowOfOnlyMissingEntriesLeavesTheMoveUnchanged) {
  // The same 30 observations, and with a 31st whose every entry is missing and whose means lie
  // far beyond every threshold: any part it played would show in the acceptances.
  Model full = MakeModel(31, 1, {4, 5, 2}, {3}, 1, 2);
  std::vector<int> groups(31);
  for (int i = 0; i < 31; ++i) groups[i] = i % 3 == 0 ? 1 : 0;
  SetGroups(full.pars, groups);
  for (int g = 0; g < full.G; ++g) {
    for (int i = 0; i < full.N; ++i) {
      for (int d = 0; d < full.D; ++d) {
        full.pars.Mu[g][i][d] = i == 30 ? 40.0 : 0.05 * i - 0.8 + 0.3 * g;
      }
    }
  }
  for (int j = 0; j < full.J; ++j) full.pars.Y[30][j] = kNA;
  for (double& sigma : full.sig_MH) sigma = 0.5;
  Model part = full;
  part.N = 30;
  part.pars.Y = DoubleMat(30, full.J);
  part.pars.ind.resize(30);
  for (int g = 0; g < full.G; ++g) part.pars.Mu[g] = DoubleMat(30, full.D);
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < full.J; ++j) part.pars.Y[i][j] = full.pars.Y[i][j];
    for (int g = 0; g < full.G; ++g) {
      for (int d = 0; d < full.D; ++d) part.pars.Mu[g][i][d] = full.pars.Mu[g][i][d];
    }
    part.pars.ind[i] = full.pars.ind[i];
  }
  for (int threads : {1, 3}) {
    Model a = full, b = part;
    int changes = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
      const IntVec before = a.MHcount;
      Stream sa(seed), sb(seed);
      GammaFunc(a, a.sig_MH, a.MHcount, a.GamMat, a.pars, sa, threads);
      GammaFunc(b, b.sig_MH, b.MHcount, b.GamMat, b.pars, sb, threads);
      ASSERT_EQ(a.GamMat, b.GamMat) << "seed " << seed << ", " << threads << " threads";
      ASSERT_EQ(a.MHcount, b.MHcount) << "seed " << seed << ", " << threads << " threads";
      ASSERT_EQ(sa.NextRand(), sb.NextRand());
      changes += a.MHcount[0] - before[0];
    }
    EXPECT_GT(changes, 5);  // both outcomes occur
    EXPECT_LT(changes, 55);
  }
}

TEST(Sweep, DrawsMissingEntriesAndKeepsTheObservedOnesWithEveryAllocation) {
  Model start = MakeModel(30, 2, {3, 4}, {3, 2}, 2, 2);
  // Missing: a whole row, and single entries of every type.
  for (int j = 0; j < start.J; ++j) start.pars.Y[7][j] = kNA;
  start.pars.Y[1][0] = start.pars.Y[2][3] = start.pars.Y[3][4] = start.pars.Y[4][5] = kNA;
  const DoubleMat Y = start.pars.Y;
  std::vector<std::pair<Allocation, StreamKind>> runs;
  for (Allocation allocation : {Allocation::kConditional, Allocation::kMarginal,
                                Allocation::kCollapsed, Allocation::kIntegrated}) {
    for (StreamKind kind : {StreamKind::kDesign, StreamKind::kParallel}) {
      runs.emplace_back(allocation, kind);
    }
  }
  for (const auto& run : runs) {
    const Allocation allocation = run.first;
    const StreamKind kind = run.second;
    SCOPED_TRACE(::testing::PrintToString(allocation) + ", " + ::testing::PrintToString(kind));
    // Five sweeps on either stream, from the same start and seed.
    auto sweep = [kind](Model& m, Stream& stream, CounterStream& counter, int threads,
                        Allocation a) {
      if (kind == StreamKind::kParallel) {
        m.Sweep(counter, {threads, a});
      } else {
        m.Sweep(stream, {threads, a});
      }
    };
    Model one = start;
    Stream stream(8);
    CounterStream counter{8, 0};
    const DoubleMat Z_start = one.pars.Z;
    std::vector<double> missing_values;
    for (int s = 0; s < 5; ++s) {
      sweep(one, stream, counter, 1, allocation);
      const params& p = one.pars;
      for (int i = 0; i < one.N; ++i) {
        for (int d = 0; d < one.D; ++d) ASSERT_TRUE(std::isfinite(p.Z[i][d]));
        for (int j = 0; j < one.CnsIndx; ++j) {
          if (!std::isnan(Y[i][j])) {
            EXPECT_EQ(p.Z[i][j], Z_start[i][j]);
          }
        }
        for (int j = one.CnsIndx; j < one.OrdIndx; ++j) {
          if (std::isnan(Y[i][j])) continue;
          const int y = static_cast<int>(Y[i][j]);
          EXPECT_GE(p.Z[i][j], one.GamMat[j][y - 1]);
          EXPECT_LE(p.Z[i][j], one.GamMat[j][y]);
        }
        for (int n = 0; n < one.nNom; ++n) {
          if (std::isnan(Y[i][one.nom_J[n]])) continue;
          const std::size_t L = static_cast<std::size_t>(one.Knom[n]) - 1;
          EXPECT_TRUE(
              NominalAgrees({p.Z[i] + one.nom_D[n], L}, static_cast<int>(Y[i][one.nom_J[n]])));
        }
      }
      missing_values.push_back(p.Z[1][0]);
      missing_values.push_back(p.Z[7][0]);
    }
    // The missing continuous values move from sweep to sweep.
    std::sort(missing_values.begin(), missing_values.end());
    EXPECT_EQ(std::adjacent_find(missing_values.begin(), missing_values.end()),
              missing_values.end());
    Model many = start;
    Stream again(8);
    CounterStream counter_again{8, 0};
    for (int s = 0; s < 5; ++s) sweep(many, again, counter_again, 3, allocation);
    EXPECT_EQ(many.pars.Z, one.pars.Z) << "3 threads";
    EXPECT_EQ(many.GamMat, one.GamMat) << "3 threads";
  }
}

TEST(Imputed, CategoriesImpliedByTheLatentValues) {
  const double gam[] = {-kInf, 0.0, 1.0, 2.5, kInf};
  const std::pair<double, int> ordinal[] = {{-3.0, 1}, {0.0, 1}, {0.2, 2}, {1.0, 2},
                                            {2.0, 3},  {2.6, 4}, {1e9, 4}};
  for (const auto& [z, k] : ordinal) EXPECT_EQ(ImpliedOrdinalCategory(gam, 4, z), k) << z;
  const std::pair<std::vector<double>, int> nominal[] = {
      {{-1.0, -0.5}, 1}, {{0.3, -0.5}, 2}, {{0.3, 0.7}, 3}, {{-2.0, 0.1, 0.05}, 3}, {{-0.1}, 1}};
  for (const auto& [w, k] : nominal) EXPECT_EQ(ImpliedNominalCategory(w), k);
}

TEST(Imputed, SharesAndMeansOfTheRecordedSweepsOneLineAnEntry) {
  Model m = MakeModel(3, 1, {3}, {3}, 1, 1);
  m.pars.Y[0][2] = m.pars.Y[1][0] = m.pars.Y[2][1] = kNA;
  ImputedEntries imputed = MakeImputedEntries(m, m.pars.Y);
  ASSERT_EQ(imputed.entries.size(), 3u);
  // Two recorded sweeps: the ordinal entry in category 1 then 3, the nominal one in 2 twice.
  const double ordinal[] = {-0.4, 1.7}, nominal[][2] = {{0.9, -0.3}, {0.2, 0.1}};
  for (int s = 0; s < 2; ++s) {
    m.pars.Z[2][1] = ordinal[s];
    m.pars.Z[0][2] = nominal[s][0];
    m.pars.Z[0][3] = nominal[s][1];
    RecordImputed(m, m.GamMat, m.pars, imputed);
  }
  DoubleMat Z_mean(3, m.D);
  Z_mean[1][0] = -0.25;
  const IntVec VarNums = {4, 7, 9};  // after a removal: the input numbers of the columns
  EXPECT_EQ(ImputedText(imputed, VarNums, Z_mean, 2.0),
            "1\t9\t0.000000000000\t1.000000000000\t0.000000000000\t\n"
            "2\t4\t-0.250000000000\t\n"
            "3\t7\t0.500000000000\t0.000000000000\t0.500000000000\t\n");
}

}  // namespace
}  // namespace velmora
