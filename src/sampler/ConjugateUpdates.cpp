// The conjugate full conditionals: factor scores, intercepts and loadings, precisions of the
// continuous columns, group weights.
#include "sampler/Velmora_Funcs.h"

#include <algorithm>
#include <cstdint>

#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"
#include "base/ParallelFor.h"
#include "random/RandVarSim.h"

namespace velmora {

namespace {

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

}  // namespace

namespace {

/// out[q] = Σ_d ATiPs[q][d] · (z[d] − lambda0[d]), each sum from 0.0 in increasing d; the Q sums
/// are accumulated side by side.
template <int Q>
void ScoreProducts(int D, const DoubleMat& ATiPs, const double* z, const double* lambda0,
                   double* out) {
  double s[Q] = {};
  const double* a[Q];
  for (int q = 0; q < Q; ++q) a[q] = ATiPs[q];
  for (int d = 0; d < D; ++d) {
    const double ZlessMu = z[d] - lambda0[d];
    for (int q = 0; q < Q; ++q) s[q] += a[q][d] * ZlessMu;
  }
  for (int q = 0; q < Q; ++q) out[q] = s[q];
}

void ScoreProducts(int Q, int D, const DoubleMat& ATiPs, const double* z, const double* lambda0,
                   double* out) {
  switch (Q) {
    case 1:
      return ScoreProducts<1>(D, ATiPs, z, lambda0, out);
    case 2:
      return ScoreProducts<2>(D, ATiPs, z, lambda0, out);
    case 3:
      return ScoreProducts<3>(D, ATiPs, z, lambda0, out);
    case 4:
      return ScoreProducts<4>(D, ATiPs, z, lambda0, out);
    default:
      for (int q = 0; q < Q; ++q) {
        const double* a = ATiPs[q];
        double s = 0.0;
        for (int d = 0; d < D; ++d) s += a[d] * (z[d] - lambda0[d]);
        out[q] = s;
      }
  }
}

}  // namespace

void ScorePrecision(const DoubleMat& A_g, std::span<const double> inv_psi, const DoubleMat& Iq,
                    DoubleMat& ATiPs, DoubleMat& ATiPsAIq) {
  const int Q = ATiPs.rows(), D = ATiPs.cols();
  for (int q = 0; q < Q; ++q) {
    for (int d = 0; d < D; ++d) ATiPs[q][d] = 0.0 + A_g[d][q] * inv_psi[d];
  }
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      double s = 0.0;
      for (int d = 0; d < D; ++d) s += ATiPs[q][d] * A_g[d][r];
      ATiPsAIq[q][r] = s + Iq[q][r];
    }
  }
}

// Factor scores: for observation i in group g, θ_i is normal with covariance
// V_g = (A_gᵀ Ψ⁻¹ A_g + Iq)⁻¹ and mean V_g A_gᵀ Ψ⁻¹ (z_i − λ_g0). One factorisation and one batch
// of draws serve all observations of a group; an empty group still takes its draw.
void ThetaFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream) {
  const int Q = layout.Q, D = layout.D, N = layout.N, G = layout.G;
  DoubleMat ATiPs = TwodDoubleMemAlloc(Q, D);
  DoubleMat ATiPsAIq = TwodDoubleMemAlloc(Q, Q);
  DoubleMat thet_var = TwodDoubleMemAlloc(Q, Q);
  IntVec indx = OnedIntMemAlloc(Q);
  DoubleVec ATiPsMu = OnedDoubleMemAlloc(Q);
  DoubleVec lambda0 = OnedDoubleMemAlloc(D);
  for (int g = 0; g < G; ++g) {
    const DoubleMat& lambda_g = pars.lambda[g];
    ScorePrecision(pars.A[g], GroupInvPsi(pars, g), Iq, ATiPs, ATiPsAIq);
    migs(ATiPsAIq, thet_var, indx);

    const int n_g = Label(pars.ng[g]);
    DoubleMat RMVN = TwodDoubleMemAlloc(n_g, Q);
    rmvnorm(thet_var, RMVN, stream);

    for (int d = 0; d < D; ++d) lambda0[d] = lambda_g[d][0];
    int c = 0;
    for (int i = 0; i < N; ++i) {
      if (Label(pars.ind[i]) != g) continue;
      ScoreProducts(Q, D, ATiPs, pars.Z[i], lambda0.data(), ATiPsMu.data());
      for (int q = 0; q < Q; ++q) {
        double mean = 0.0;
        for (int r = 0; r < Q; ++r) mean += thet_var[q][r] * ATiPsMu[r];
        pars.theta[i][q] = RMVN[c][q] + mean;
      }
      ++c;
    }
  }
}

// Loadings: every row lambda[g][d] (intercept and Q loadings) has the normal full conditional of
// a linear regression of the group's latent column d on (1, θ_i): covariance
// V = (ψ_d⁻¹ Θ_gᵀ Θ_g + Σ⁻¹)⁻¹ and mean V (ψ_d⁻¹ Θ_gᵀ z_gd + Σ⁻¹ μ). An empty group draws from the
// prior.
//
// The only draws are the G · D seeds of the multivariate normal draws, one per row, groups in the
// outer and columns in the inner order. They are taken from the stream first, in that order; the
// conditional moments before them and the draws made from them take nothing else from the stream
// and may run in parallel.
//
// The covariance depends on the column only through its precision ψ_d⁻¹, and every ordinal and
// nominal column has precision 1: so each group computes V once per distinct precision (the
// same operations on the same numbers give the same V) and its columns share it. The products
// Θ_gᵀ z_gd are accumulated for a slice of columns at once, member by member (each sum still from
// 0.0 in increasing member order), which reads Z by rows.
namespace {

/// The members of group g in increasing order (in_g) and ThT_g, the transpose of their rows of
/// theta_til (Q + 1 × ng[g]).
void GroupRows(const params& pars, int g, int N, IntVec& in_g, DoubleMat& ThT_g) {
  const int P = pars.theta_til.cols();
  const int n_g = Label(pars.ng[g]);
  in_g = OnedIntMemAlloc(n_g);
  ThT_g = TwodDoubleMemAlloc(P, n_g);
  int c = 0;
  for (int i = 0; i < N && c < n_g; ++i) {
    if (Label(pars.ind[i]) != g) continue;
    for (int r = 0; r < P; ++r) ThT_g[r][c] = pars.theta_til[i][r];
    in_g[c] = i;
    ++c;
  }
}

/// V = (ψ_d⁻¹ Θ_gᵀ Θ_g + Σ⁻¹)⁻¹ for the members' rows ThT_g and the precision ipsi_d, each entry
/// of the product summed from 0.0 over the members in increasing order; iPsThT (the size of
/// ThT_g), iPsThTThplus (P × P) and indx (P) are the caller's work arrays.
DoubleMat LoadingCovariance(const DoubleMat& ThT_g, double ipsi_d, const DoubleMat& invSig_lam,
                            DoubleMat& iPsThT, DoubleMat& iPsThTThplus, IntVec& indx) {
  const int P = ThT_g.rows(), n_g = ThT_g.cols();
  for (int r = 0; r < P; ++r) {
    for (int k = 0; k < n_g; ++k) iPsThT[r][k] = ThT_g[r][k] * ipsi_d;
  }
  for (int r = 0; r < P; ++r) {
    const double* a = iPsThT[r];
    for (int col = 0; col < P; ++col) {
      const double* b = ThT_g[col];  // theta_til_g[k][col]
      double sum = 0.0;
      for (int k = 0; k < n_g; ++k) sum += a[k] * b[k];
      iPsThTThplus[r][col] = sum + invSig_lam[r][col];
    }
  }
  DoubleMat V = TwodDoubleMemAlloc(P, P);
  migs(iPsThTThplus, V, indx);
  return V;
}

}  // namespace

LoadingMoments LambdaMoments(const Layout& layout, const priors& prior, const params& pars,
                             int threads) {
  const int D = layout.D, Q = layout.Q, N = layout.N, G = layout.G;
  const int P = Q + 1;
  const DoubleVec tempVec2 = DoubleMatVecMul(prior.invSig_lam, prior.mu_lam, VectorSide::kAfter);

  // Per group: its members in increasing order and ThT, the transpose of their rows of
  // theta_til.
  std::vector<IntVec> members(static_cast<std::size_t>(G));
  std::vector<DoubleMat> ThT(static_cast<std::size_t>(G));
  // The distinct covariances, and for group g and column d the index of its own at g · D + d.
  LoadingMoments moments;
  std::vector<DoubleMat>& lambda_var = moments.var;
  std::vector<std::size_t>& var_of = moments.var_of;
  var_of.resize(static_cast<std::size_t>(G) * D);
  {
    DoubleMat iPsThT, iPsThTThplus = TwodDoubleMemAlloc(P, P);
    IntVec indx = OnedIntMemAlloc(P);
    std::vector<std::pair<std::uint64_t, std::size_t>> known;  // precision bits, covariance
    for (int g = 0; g < G; ++g) {
      const std::span<const double> ipsi = GroupInvPsi(pars, g);
      GroupRows(pars, g, N, members[g], ThT[g]);
      iPsThT = TwodDoubleMemAlloc(P, ThT[g].cols());
      known.clear();
      std::size_t last = 0;
      for (int d = 0; d < D; ++d) {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(ipsi[d]);
        if (known.empty() || known[last].first != key) {
          last = 0;
          while (last < known.size() && known[last].first != key) ++last;
          if (last == known.size()) {
            DoubleMat V =
                LoadingCovariance(ThT[g], ipsi[d], prior.invSig_lam, iPsThT, iPsThTThplus, indx);
            known.emplace_back(key, lambda_var.size());
            lambda_var.push_back(std::move(V));
          }
        }
        var_of[static_cast<std::size_t>(g) * D + d] = known[last].second;
      }
    }
  }

  // The means V (ψ_d⁻¹ Θ_gᵀ z_gd + Σ⁻¹ μ), for a slice of columns per thread: every slice reads
  // all the members' rows of Z, so one slice a thread, as wide as can be.
  moments.mean = TwodDoubleMemAlloc(G * D, P);
  DoubleMat& lambda_mean = moments.mean;
  ParallelFor(threads, 0, D, SlicesPerThread{1}, [&](int first_d, int last_d) {
    const int width = last_d - first_d;
    DoubleMat products = TwodDoubleMemAlloc(P, width);  // row r: Σ_k ψ_d⁻¹ θ̃_kr z_kd
    DoubleVec tempAdd = OnedDoubleMemAlloc(P);
    for (int g = 0; g < G; ++g) {
      const double* ips = GroupInvPsi(pars, g).data() + first_d;
      std::fill(products.elements().begin(), products.elements().end(), 0.0);
      const DoubleMat& ThT_g = ThT[g];
      const IntVec& in_g = members[g];
      for (std::size_t k = 0; k < in_g.size(); ++k) {
        const double* z = pars.Z[in_g[k]] + first_d;
        for (int r = 0; r < P; ++r) {
          const double t = ThT_g[r][static_cast<int>(k)];
          double* sum = products[r];
          for (int d = 0; d < width; ++d) sum[d] += (t * ips[d]) * z[d];
        }
      }
      for (int d = first_d; d < last_d; ++d) {
        for (int r = 0; r < P; ++r) tempAdd[r] = products[r][d - first_d] + tempVec2[r];
        const DoubleMat& V = lambda_var[var_of[static_cast<std::size_t>(g) * D + d]];
        double* mean = lambda_mean[g * D + d];
        for (int r = 0; r < P; ++r) {
          double m = 0.0;
          for (int col = 0; col < P; ++col) m += V[r][col] * tempAdd[col];
          mean[r] = m;
        }
      }
    }
  });

  return moments;
}

void LambdaFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream,
                int threads) {
  const int D = layout.D, G = layout.G, P = layout.Q + 1;
  const LoadingMoments moments = LambdaMoments(layout, prior, pars, threads);
  const std::vector<DoubleMat>& lambda_var = moments.var;
  const std::vector<std::size_t>& var_of = moments.var_of;
  const DoubleMat& lambda_mean = moments.mean;
  std::vector<unsigned long> seeds(static_cast<std::size_t>(G) * D);
  for (auto& seed : seeds) seed = DrawMvnSeed(stream);

  ParallelFor(threads, 0, G * D, [&](int first, int last) {
    MvnGenerator generator(stream);
    DoubleVec mvn_dev = OnedDoubleMemAlloc(P);
    for (int k = first; k < last; ++k) {
      rmvnorm_1d_seeded(seeds[k], lambda_var[var_of[k]], mvn_dev, generator);
      double* row = pars.lambda[k / D][k % D];
      const double* mean = lambda_mean[k];
      for (int r = 0; r < P; ++r) row[r] = mvn_dev[r] + mean[r];
    }
  });
}

// Precision of each continuous column: gamma with shape beta1 + N/2 and rate beta2 + S_j/2, S_j
// the sum of squared differences between the values and their own group's means. The sums take
// no draw: all of them are accumulated first, row by row (each from 0.0 in increasing i), then
// the draws are taken in increasing j.
//
// With --precisions group each group's precisions have the same gamma full conditional over its
// own members (shape beta1 + n_g/2; an empty group draws from the prior), the sums accumulated
// in the same way, the draws taken group by group, in increasing j within a group.
void PsiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream) {
  const int CnsIndx = layout.CnsIndx, N = layout.N;
  if (pars.group_inv_psi.rows() != 0) {
    const int G = layout.G;
    DoubleMat ZMu2 = TwodDoubleMemAlloc(G, CnsIndx);
    for (int i = 0; i < N; ++i) {
      const int g = Label(pars.ind[i]);
      const double* z = pars.Z[i];
      const double* mu = pars.Mu[g][i];
      double* sum = ZMu2[g];
      for (int j = 0; j < CnsIndx; ++j) {
        const double ZMu = z[j] - mu[j];
        sum[j] += ZMu * ZMu;
      }
    }
    for (int g = 0; g < G; ++g) {
      for (int j = 0; j < CnsIndx; ++j) {
        pars.group_inv_psi[g][j] =
            rgamma(prior.beta1 + pars.ng[g] / 2.0, 1.0 / (prior.beta2 + 0.5 * ZMu2[g][j]), stream);
      }
    }
    return;
  }
  DoubleVec ZMu2(static_cast<std::size_t>(CnsIndx), 0.0);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    const double* mu = pars.Mu[Label(pars.ind[i])][i];
    for (int j = 0; j < CnsIndx; ++j) {
      const double ZMu = z[j] - mu[j];
      ZMu2[j] += ZMu * ZMu;
    }
  }
  for (int j = 0; j < CnsIndx; ++j) {
    pars.inv_psi[j] = rgamma(prior.beta1 + static_cast<double>(N) / 2.0,
                             1.0 / (prior.beta2 + 0.5 * ZMu2[j]), stream);
  }
}

// Weights: Dirichlet with parameters ng + alpha.
void PiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream) {
  (void)layout;  // the weights' length is G: the sizes carry it
  const DoubleVec delta = DoubleVecAdd(pars.ng, prior.alpha);
  rdirichlet(delta, pars.pi_vec, stream);
}

}  // namespace velmora
