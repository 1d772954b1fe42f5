// The sweep on the parallel stream. Each update computes what takes no draw as the design's
// sweep does (the same functions where they exist), then makes its draws item by item, every item
// from its own place in the stream, on all threads. Nothing an item computes depends on how the
// items are split over threads: every sum still runs from 0.0 in its fixed order within one item.
#include "sampler/Sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"
#include "base/ParallelFor.h"
#include "base/RunError.h"
#include "sampler/Missing.h"
#include "sampler/SweepSteps.h"
#include "sampler/ThresholdMove.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

std::uint32_t Index(int i) {
  return static_cast<std::uint32_t>(i);
}

/// Each observation's group from its row of `Prob`, one categorical draw.
void DrawAllocations(const DoubleMat& Prob, params& pars, const CounterStream& counter,
                     DrawStep step, int threads) {
  ParallelFor(threads, 0, Prob.rows(), [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      CounterDraws draws(counter, step, Index(i));
      const int g = draws.Categorical(Prob.row(i));
      std::span<int> alloc = pars.Alloc.row(i);
      std::fill(alloc.begin(), alloc.end(), 0);
      alloc[g] = 1;
    }
  });
}

/// Weights: Dirichlet with parameters ng + alpha, from G gamma variates in index order.
void DrawWeights(const priors& prior, params& pars, const CounterStream& counter) {
  CounterDraws draws(counter, DrawStep::kWeights, 0);
  double total = 0.0;
  for (std::size_t g = 0; g < pars.pi_vec.size(); ++g) {
    pars.pi_vec[g] = draws.Gamma(pars.ng[g] + prior.alpha[g], 1.0);
    total += pars.pi_vec[g];
  }
  for (double& w : pars.pi_vec) w /= total;
}

/// Ordinal variables whose entries MoveThresholds gathers in one pass over the rows: neighbouring
/// columns share the cache lines of each row of Y and Mu, which one variable alone would read a
/// line a row for one number.
constexpr int kThresholdBlock = 8;

/// The threshold move of every ordinal variable, a block of kThresholdBlock variables at a time
/// on all threads: the proposals and the uniform of variable j from its own place, and the
/// acceptance ratio of the design's move (the latent values integrated out around each
/// observation's own group mean), from the block's categories and means gathered by column.
void MoveThresholds(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
                    DoubleMat& GamMat, const params& pars, const CounterStream& counter,
                    int threads) {
  const int N = layout.N, CnsIndx = layout.CnsIndx, nOrd = layout.nOrd;
  const int blocks = (nOrd + kThresholdBlock - 1) / kThresholdBlock;
  const std::size_t rows = static_cast<std::size_t>(N);
  ParallelFor(threads, 0, blocks, [&](int first_block, int last_block) {
    DoubleVec u;
    DoubleVec means(rows * kThresholdBlock);
    IntVec categories(rows * kThresholdBlock);
    for (int b = first_block; b < last_block; ++b) {
      const int first = b * kThresholdBlock, last = std::min(nOrd, first + kThresholdBlock);
      for (int i = 0; i < N; ++i) {
        const double* y = pars.Y[i] + CnsIndx + first;
        const double* mu = pars.Mu[Label(pars.ind[i])][i] + CnsIndx + first;
        for (int c = 0; c < last - first; ++c) {
          const std::size_t at = static_cast<std::size_t>(c) * rows + static_cast<std::size_t>(i);
          categories[at] = IsMissing(y[c]) ? kNoCategory : Label(y[c]);
          means[at] = mu[c];
        }
      }
      for (int j = first; j < last; ++j) {
        CounterDraws draws(counter, DrawStep::kThresholds, Index(j));
        const int K = Label(layout.Kord[j]);
        const double sigma = sig_MH[j];
        double* gam = GamMat[CnsIndx + j];
        const int* category = categories.data() + static_cast<std::size_t>(j - first) * rows;
        const double* mean = means.data() + static_cast<std::size_t>(j - first) * rows;
        double log_ratio = 0.0;
        if (K != 2) {
          u.assign(static_cast<std::size_t>(K) + 1, 0.0);
          u[0] = -kInf;
          u[1] = 0.0;
          u[K] = kInf;
          for (int k = 2; k <= K - 1; ++k) {
            u[k] = draws.TruncatedNormal(gam[k], sigma, u[k - 1], gam[k + 1]);
          }
          log_ratio = ThresholdLogRatio(
              N, K, gam, u.data(), sigma, [&](int i) { return category[i]; },
              [&](int i) { return mean[i]; });
        }
        if (std::log(draws.Uniform()) < log_ratio) {
          for (int k = 2; k <= K - 1; ++k) gam[k] = u[k];
          MHcount[j] += 1;
        }
      }
    }
  });
}

/// The design's update of the L latent values `z` of a nominal observation in category y: for
/// y = 1 each value below 0; for y ≥ 2 the others below the largest current value, then the
/// observed element above the largest new one and above 0.
void NominalConditional(std::span<double> z, int y, std::span<const double> mean,
                        std::span<double> hold, CounterDraws& draws) {
  const std::size_t L = z.size();
  std::fill(hold.begin(), hold.end(), 0.0);
  if (y == 1) {
    for (std::size_t k = 0; k < L; ++k) hold[k] = draws.TruncatedNormal(mean[k], 1.0, -kInf, 0.0);
  } else {
    const std::size_t p = static_cast<std::size_t>(y - 2);
    const double top = *std::max_element(z.begin(), z.end());
    for (std::size_t k = 0; k < L; ++k) {
      if (k != p) hold[k] = draws.TruncatedNormal(mean[k], 1.0, -kInf, top);
    }
    const double top_new = *std::max_element(hold.begin(), hold.end());
    hold[p] = draws.TruncatedNormal(mean[p], 1.0, top_new, kInf);
  }
  std::copy(hold.begin(), hold.end(), z.begin());
}

/// Observation i's ordinal latent values (columns CnsIndx to OrdIndx − 1) in increasing column:
/// within their category's thresholds, or untruncated for a missing entry.
void DrawOrdinalLatent(int CnsIndx, int OrdIndx, const DoubleMat& GamMat, const double* y,
                       const double* mu, double* z, CounterDraws& draws) {
  for (int d = CnsIndx; d < OrdIndx; ++d) {
    if (IsMissing(y[d])) {
      z[d] = mu[d] + draws.Normal();
      continue;
    }
    const int cat = Label(y[d]);
    z[d] = draws.TruncatedNormal(mu[d], 1.0, GamMat[d][cat - 1], GamMat[d][cat]);
  }
}

/// The latent values of the missing continuous entries of row i (Missing.h): each from the
/// normal around its mean `mu` in group g with its column's variance, in increasing column.
void DrawMissingContinuous(const Layout& layout, params& pars, int i, int g, const double* mu,
                           CounterDraws& draws) {
  const double* y = pars.Y[i];
  const std::span<const double> inv_psi = GroupInvPsi(pars, g);
  for (int c = 0; c < layout.CnsIndx; ++c) {
    if (IsMissing(y[c])) pars.Z[i][c] = mu[c] + std::sqrt(1.0 / inv_psi[c]) * draws.Normal();
  }
}

/// Observation i's latent values around its means in group g: its ordinal values, then its nominal
/// ones variable by variable, then its missing continuous entries. A missing nominal entry's
/// values come from their normals untruncated; an observed one's from
/// `observed(z block, category, mean block)`.
template <typename ObservedNominal>
void DrawObservationLatent(const Layout& layout, const DoubleMat& GamMat, params& pars, int i,
                           int g, CounterDraws& draws, ObservedNominal&& observed) {
  const double* mu = pars.Mu[g][i];
  const int n_nominal = layout.OrdIndx != layout.D ? layout.nNom : 0;
  const double* y = pars.Y[i];
  double* z = pars.Z[i];
  DrawOrdinalLatent(layout.CnsIndx, layout.OrdIndx, GamMat, y, mu, z, draws);
  for (int n = 0; n < n_nominal; ++n) {
    const std::size_t L = static_cast<std::size_t>(Label(layout.Knom[n]) - 1);
    const int c = layout.nom_D[n];
    if (IsMissing(y[layout.nom_J[n]])) {
      for (std::size_t k = 0; k < L; ++k) z[c + k] = mu[c + k] + draws.Normal();
      continue;
    }
    observed(std::span<double>(z + c, L), Label(y[layout.nom_J[n]]),
             std::span<const double>(mu + c, L));
  }
  DrawMissingContinuous(layout, pars, i, g, mu, draws);
}

/// Latent values of the ordinal and nominal columns, observation by observation on all threads
/// (DrawObservationLatent), each observation from its own place; an observed nominal entry by
/// the design's update given its current values (NominalConditional).
void DrawLatent(const Layout& layout, const DoubleMat& GamMat, params& pars,
                const CounterStream& counter, int threads) {
  ParallelFor(threads, 0, layout.N, [&](int first, int last) {
    DoubleVec hold;
    for (int i = first; i < last; ++i) {
      CounterDraws draws(counter, DrawStep::kLatent, Index(i));
      DrawObservationLatent(layout, GamMat, pars, i, Label(pars.ind[i]), draws,
                            [&](std::span<double> z, int y, std::span<const double> mean) {
                              hold.resize(z.size());
                              NominalConditional(z, y, mean, hold, draws);
                            });
    }
  });
}

/// Precisions of the continuous columns, column by column on all threads. With --precisions
/// group, each column's sums of all groups at once, then group g's precision of column j from
/// its own place, g · CnsIndx + j.
void DrawPrecisions(const Layout& layout, const priors& prior, params& pars,
                    const CounterStream& counter, int threads) {
  const int N = layout.N;
  if (pars.group_inv_psi.rows() != 0) {
    const int G = layout.G, CnsIndx = layout.CnsIndx;
    ParallelFor(threads, 0, CnsIndx, [&](int first, int last) {
      DoubleVec sum(static_cast<std::size_t>(G));
      for (int j = first; j < last; ++j) {
        std::fill(sum.begin(), sum.end(), 0.0);
        for (int i = 0; i < N; ++i) {
          const int g = Label(pars.ind[i]);
          const double r = pars.Z[i][j] - pars.Mu[g][i][j];
          sum[g] += r * r;
        }
        for (int g = 0; g < G; ++g) {
          CounterDraws draws(counter, DrawStep::kPrecisions, Index(g * CnsIndx + j));
          pars.group_inv_psi[g][j] =
              draws.Gamma(prior.beta1 + pars.ng[g] / 2.0, 1.0 / (prior.beta2 + 0.5 * sum[g]));
        }
      }
    });
    return;
  }
  ParallelFor(threads, 0, layout.CnsIndx, [&](int first, int last) {
    for (int j = first; j < last; ++j) {
      double sum = 0.0;
      for (int i = 0; i < N; ++i) {
        const double r = pars.Z[i][j] - pars.Mu[Label(pars.ind[i])][i][j];
        sum += r * r;
      }
      CounterDraws draws(counter, DrawStep::kPrecisions, Index(j));
      pars.inv_psi[j] =
          draws.Gamma(prior.beta1 + static_cast<double>(N) / 2.0, 1.0 / (prior.beta2 + 0.5 * sum));
    }
  });
}

/// Factor scores: observation i in group g has the normal full conditional of covariance
/// V_g = (A_gᵀ Ψ⁻¹ A_g + Iq)⁻¹ and mean V_g A_gᵀ Ψ⁻¹ (z_i − λ_g0), as in ThetaFunc; its draw is
/// the mean plus e · U_g, e its Q standard normals, U_g the upper Cholesky factor of V_g.
void DrawScores(const Layout& layout, const DoubleMat& Iq, params& pars,
                const CounterStream& counter, DrawStep step, int threads) {
  const int Q = layout.Q, D = layout.D, G = layout.G;
  std::vector<DoubleMat> ATiPs, var, chol;
  std::vector<DoubleVec> lambda0;
  {
    DoubleMat ATiPsAIq = TwodDoubleMemAlloc(Q, Q);
    IntVec indx = OnedIntMemAlloc(Q);
    for (int g = 0; g < G; ++g) {
      DoubleMat& a = ATiPs.emplace_back(TwodDoubleMemAlloc(Q, D));
      ScorePrecision(pars.A[g], GroupInvPsi(pars, g), Iq, a, ATiPsAIq);
      DoubleMat& v = var.emplace_back(TwodDoubleMemAlloc(Q, Q));
      migs(ATiPsAIq, v, indx);
      DoubleMat& u = chol.emplace_back(TwodDoubleMemAlloc(Q, Q));
      Cholesky(v, u);
      DoubleVec& l0 = lambda0.emplace_back(OnedDoubleMemAlloc(D));
      for (int d = 0; d < D; ++d) l0[d] = pars.lambda[g][d][0];
    }
  }
  ParallelFor(threads, 0, layout.N, [&](int first, int last) {
    DoubleVec b = OnedDoubleMemAlloc(Q), e = OnedDoubleMemAlloc(Q);
    for (int i = first; i < last; ++i) {
      const int g = Label(pars.ind[i]);
      const double* z = pars.Z[i];
      const DoubleVec& l0 = lambda0[g];
      for (int q = 0; q < Q; ++q) {
        const double* a = ATiPs[g][q];
        double s = 0.0;
        for (int d = 0; d < D; ++d) s += a[d] * (z[d] - l0[d]);
        b[q] = s;
      }
      CounterDraws draws(counter, step, Index(i));
      for (int q = 0; q < Q; ++q) e[q] = draws.Normal();
      const DoubleMat& v = var[g];
      const DoubleMat& u = chol[g];
      for (int q = 0; q < Q; ++q) {
        double mean = 0.0, dev = 0.0;
        for (int r = 0; r < Q; ++r) mean += v[q][r] * b[r];
        for (int r = 0; r < Q; ++r) dev += e[r] * u[r][q];
        pars.theta[i][q] = dev + mean;
      }
    }
  });
}

/// Intercepts and loadings: the moments of LambdaFunc, then row g · D + d drawn as its mean plus
/// e · U, e its Q + 1 standard normals and U the upper Cholesky factor of its covariance.
void DrawLoadings(const Layout& layout, const priors& prior, params& pars,
                  const CounterStream& counter, int threads) {
  const int D = layout.D, P = layout.Q + 1;
  const LoadingMoments moments = LambdaMoments(layout, prior, pars, threads);
  std::vector<DoubleMat> chol;
  for (const DoubleMat& V : moments.var) {
    DoubleMat& u = chol.emplace_back(TwodDoubleMemAlloc(P, P));
    Cholesky(V, u);
  }
  ParallelFor(threads, 0, layout.G * D, [&](int first, int last) {
    DoubleVec e = OnedDoubleMemAlloc(P);
    for (int k = first; k < last; ++k) {
      CounterDraws draws(counter, DrawStep::kLoadings, Index(k));
      for (int r = 0; r < P; ++r) e[r] = draws.Normal();
      const DoubleMat& u = chol[moments.var_of[k]];
      const double* mean = moments.mean[k];
      double* row = pars.lambda[k / D][k % D];
      for (int r = 0; r < P; ++r) {
        double dev = 0.0;
        for (int s = 0; s < P; ++s) dev += e[s] * u[s][r];
        row[r] = dev + mean[r];
      }
    }
  });
}

/// The blocked draw of (groups, ordinal and nominal latent values) of AllocCollapsedFunc,
/// observation by observation on all threads.
void DrawCollapsed(const Layout& layout, const DoubleMat& GamMat, params& pars,
                   const CounterStream& counter, int threads) {
  const DoubleMat Prob = AllocCollapsedProb(layout, GamMat, pars, threads);
  ParallelFor(threads, 0, layout.N, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      CounterDraws draws(counter, DrawStep::kCollapsed, Index(i));
      const int g = draws.Categorical(Prob.row(i));
      std::span<int> alloc = pars.Alloc.row(i);
      std::fill(alloc.begin(), alloc.end(), 0);
      alloc[g] = 1;
      // The latent values given the new group; an observed nominal entry's by the exact draw
      // that does not depend on its current values. The missing continuous entries' current
      // values entered the group's probabilities, as in the design's sweep.
      DrawObservationLatent(layout, GamMat, pars, i, g, draws,
                            [&](std::span<double> z, int y, std::span<const double> mean) {
                              NominalLatentDraw(mean, y, z, draws);
                            });
    }
  });
}

/// The draws of each update from the parallel stream: every item from its own place.
class CounterDrawSource {
 public:
  explicit CounterDrawSource(const CounterStream& counter) : counter_(counter) {}

  void PairMoves(SweepState&, int, SplitMergeTally*) {
    StopRun("Error: the pair moves of --split-merge have no draws on the parallel stream.\n");
  }
  void Allocations(SweepState& s, int threads) {
    DrawAllocations(AllocProb(s.layout, s.pars, threads), s.pars, counter_, DrawStep::kAllocation,
                    threads);
  }
  void MarginalAllocations(SweepState& s, int threads) {
    DrawAllocations(AllocMarginalProb(s.layout, s.Iq, s.pars, threads), s.pars, counter_,
                    DrawStep::kAllocation, threads);
  }
  void BlockedScores(SweepState& s, int threads) {
    DrawScores(s.layout, s.Iq, s.pars, counter_, DrawStep::kBlockedScores, threads);
  }
  void Weights(SweepState& s) { DrawWeights(s.prior, s.pars, counter_); }
  void ThresholdsAndLatent(SweepState& s, int threads) {
    if (s.layout.CnsIndx != s.layout.OrdIndx) Thresholds(s, threads);
    DrawLatent(s.layout, s.GamMat, s.pars, counter_, threads);
  }
  void Thresholds(SweepState& s, int threads) {
    MoveThresholds(s.layout, s.sig_MH, s.MHcount, s.GamMat, s.pars, counter_, threads);
  }
  void CollapsedAllocations(SweepState& s, int threads) {
    DrawCollapsed(s.layout, s.GamMat, s.pars, counter_, threads);
  }
  void IntegratedMoves(SweepState& s, int threads, IntegratedTally* tally) {
    velmora::IntegratedMoves(s.layout, s.GamMat, s.pars, counter_, threads, tally);
  }
  /// Drawn with each observation's latent values, from its place (DrawLatent, DrawCollapsed).
  void MissingContinuous(SweepState&) {}
  void Precisions(SweepState& s, int threads) {
    DrawPrecisions(s.layout, s.prior, s.pars, counter_, threads);
  }
  void Scores(SweepState& s, int threads) {
    DrawScores(s.layout, s.Iq, s.pars, counter_, DrawStep::kScores, threads);
  }
  void Loadings(SweepState& s, int threads) {
    DrawLoadings(s.layout, s.prior, s.pars, counter_, threads);
  }

 private:
  const CounterStream& counter_;
};

}  // namespace

void SampleParameters(SweepState& state, CounterStream& counter, const SamplerOptions& options) {
  CounterDrawSource draws(counter);
  SweepSteps(state, draws, options);
  ++counter.sweep;
}

}  // namespace velmora
