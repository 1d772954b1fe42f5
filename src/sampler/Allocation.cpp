// The group allocations: given the factor scores, with the scores integrated out, and with the
// latent values of the ordinal and nominal columns integrated out.
#include "sampler/Velmora_Funcs.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"
#include "base/LinAlg.h"
#include "base/ParallelFor.h"
#include "random/RandVarSim.h"
#include "sampler/Missing.h"

namespace velmora {

namespace {

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

}  // namespace

// Allocations: observation i joins group g with probability proportional to
// π_g · N(z_i; Mu[g][i], Ψ). The normal log-density is computed directly, so that a latent value
// far from a group's mean gives a large negative number rather than the log of an underflowed 0.
NormalLogDensity::NormalLogDensity(double precision) {
  CheckPositiveFinite("NormalLogDensity", "precision", precision);
  const double sigma = std::sqrt(1.0 / precision);
  log_norm_ = -std::log(sigma) - 0.5 * std::log(2.0 * std::numbers::pi);
  half_prec_ = 1.0 / (2.0 * sigma * sigma);
}

//
// The probabilities of every observation are computed first (possibly in parallel), then the N
// multinomial draws are taken in increasing i. The log-density sums of up to four groups are
// accumulated side by side, each still from 0.0 and in increasing d.
DoubleMat AllocProb(const Layout& layout, const params& pars, int threads) {
  const int D = layout.D, N = layout.N, G = layout.G;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);

  // The densities of the D columns, one set shared by the groups or one per group.
  const bool own = pars.group_inv_psi.rows() != 0;
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(static_cast<std::size_t>(own ? G : 1) * D);
  for (int g = 0; g < (own ? G : 1); ++g) {
    const std::span<const double> inv_psi = GroupInvPsi(pars, g);
    for (int d = 0; d < D; ++d) log_density.emplace_back(inv_psi[d]);
  }

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      const double* z = pars.Z[i];
      for (int g0 = 0; g0 < G; g0 += 4) {
        const int width = std::min(4, G - g0);
        const double* mu[4];
        for (int k = 0; k < 4; ++k) mu[k] = pars.Mu[g0 + std::min(k, width - 1)][i];
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        if (own) {
          const NormalLogDensity* density[4];
          for (int k = 0; k < 4; ++k) {
            density[k] =
                log_density.data() + static_cast<std::size_t>(g0 + std::min(k, width - 1)) * D;
          }
          for (int d = 0; d < D; ++d) {
            const double zd = z[d];
            for (int k = 0; k < 4; ++k) s[k] += density[k][d](zd - mu[k][d]);
          }
        } else {
          for (int d = 0; d < D; ++d) {
            const NormalLogDensity& density = log_density[d];
            const double zd = z[d];
            for (int k = 0; k < 4; ++k) s[k] += density(zd - mu[k][d]);
          }
        }
        for (int k = 0; k < width; ++k) Hold[g0 + k] = s[k] + log_pi[g0 + k];
      }
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocFunc(const Layout& layout, params& pars, Stream& stream, int threads) {
  const DoubleMat Prob = AllocProb(layout, pars, threads);
  for (int i = 0; i < layout.N; ++i) rmultinom(1, Prob.row(i), pars.Alloc.row(i), stream);
}

// Allocations with the factor scores integrated out. Given its group g, observation i's latent
// row is z_i = m_g + Λ_g θ_i + ε_i with θ_i ~ N(0, Iq⁻¹) and ε_i ~ N(0, Ψ), so that with the
// scores integrated out z_i ~ N(m_g, C_g), C_g = Λ_g Iq⁻¹ Λ_gᵀ + Ψ. The density is evaluated
// through the Woodbury identity and the matrix determinant lemma (see IntegratedLogDensity), so
// the D × D matrix C_g is never formed.

namespace {

/// Σ_d ψ_d⁻¹ r_d² and b_q = Σ_d W[d][q + 1] · r_d with r_d = z[d] − W[d][0], each from 0.0 in
/// increasing d; then b's part of the quadratic form, bᵀ M⁻¹ b = |U⁻ᵀ b|², by forward
/// substitution. Returns rᵀ C⁻¹ r = Σ_d ψ_d⁻¹ r_d² − bᵀ M⁻¹ b.
template <int kFixedQ>
double WoodburyQuadraticWith(int Q, int D, const DoubleMat& W, const double* inv_psi,
                             const DoubleMat& U, const double* z, double* b) {
  const int factors = kFixedQ > 0 ? kFixedQ : Q;
  double s = 0.0;
  const double* w = W.data();
  for (int d = 0; d < D; ++d, w += factors + 1) {
    const double r = z[d] - w[0];
    s += inv_psi[d] * r * r;
    for (int q = 0; q < factors; ++q) b[q] += w[q + 1] * r;
  }
  double correction = 0.0;
  for (int q = 0; q < factors; ++q) {
    double x = b[q];
    for (int k = 0; k < q; ++k) x -= U[k][q] * b[k];
    b[q] = x / U[q][q];
    correction += b[q] * b[q];
  }
  return s - correction;
}

/// The sums with Q known at compile time for the usual numbers of factors.
template <int Q>
double WoodburyQuadraticFixed(int D, const DoubleMat& W, const double* inv_psi, const DoubleMat& U,
                              const double* z) {
  double b[Q] = {};
  return WoodburyQuadraticWith<Q>(Q, D, W, inv_psi, U, z, b);
}

double WoodburyQuadratic(int Q, int D, const DoubleMat& W, const double* inv_psi,
                         const DoubleMat& U, const double* z) {
  switch (Q) {
    case 1:
      return WoodburyQuadraticFixed<1>(D, W, inv_psi, U, z);
    case 2:
      return WoodburyQuadraticFixed<2>(D, W, inv_psi, U, z);
    case 3:
      return WoodburyQuadraticFixed<3>(D, W, inv_psi, U, z);
    case 4:
      return WoodburyQuadraticFixed<4>(D, W, inv_psi, U, z);
    default: {
      DoubleVec b = OnedDoubleMemAlloc(Q);
      return WoodburyQuadraticWith<0>(Q, D, W, inv_psi, U, z, b.data());
    }
  }
}

/// log |S| of a symmetric positive definite S from its upper Cholesky factor.
double LogDetFromCholesky(const DoubleMat& U) {
  double sum = 0.0;
  for (int q = 0; q < U.rows(); ++q) sum += std::log(U[q][q]);
  return 2.0 * sum;
}

}  // namespace

IntegratedLogDensity::IntegratedLogDensity(const DoubleMat& lambda_g, const DoubleMat& A_g,
                                           std::span<const double> inv_psi, const DoubleMat& Iq)
    : D_(A_g.rows()),
      Q_(A_g.cols()),
      W_(A_g.rows(), A_g.cols() + 1),
      inv_psi_(inv_psi.begin(), inv_psi.end()),
      U_(A_g.cols(), A_g.cols()) {
  const int D = D_, Q = Q_;
  CheckShape("IntegratedLogDensity", "lambda_g", lambda_g, D, Q + 1);
  CheckSize("IntegratedLogDensity", "inv_psi", inv_psi.size(), static_cast<std::size_t>(D));
  CheckShape("IntegratedLogDensity", "Iq", Iq, Q, Q);
  double log_det_psi = 0.0;  // log |Ψ| = −Σ_d log ψ_d⁻¹
  for (int d = 0; d < D; ++d) {
    W_[d][0] = lambda_g[d][0];
    for (int q = 0; q < Q; ++q) W_[d][q + 1] = inv_psi_[d] * A_g[d][q];
    log_det_psi -= std::log(inv_psi_[d]);
  }
  // M = Iq + Λᵀ Ψ⁻¹ Λ, each entry's sum from 0.0 in increasing d.
  DoubleMat M = TwodDoubleMemAlloc(Q, Q);
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      double sum = 0.0;
      for (int d = 0; d < D; ++d) sum += W_[d][q + 1] * A_g[d][r];
      M[q][r] = sum + Iq[q][r];
    }
  }
  Cholesky(M, U_);
  DoubleMat U_prior = TwodDoubleMemAlloc(Q, Q);
  Cholesky(Iq, U_prior);
  constant_ = -0.5 * D * std::log(2.0 * std::numbers::pi) - 0.5 * log_det_psi -
              0.5 * LogDetFromCholesky(U_) + 0.5 * LogDetFromCholesky(U_prior);
}

double IntegratedLogDensity::operator()(const double* z) const {
  return constant_ - 0.5 * WoodburyQuadratic(Q_, D_, W_, inv_psi_.data(), U_, z);
}

// The probabilities of every observation are computed first (possibly in parallel), then the N
// multinomial draws are taken in increasing i, as in AllocFunc.
DoubleMat AllocMarginalProb(const Layout& layout, const DoubleMat& Iq, const params& pars,
                            int threads) {
  const int N = layout.N, G = layout.G;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);
  std::vector<IntegratedLogDensity> log_density;
  log_density.reserve(G);
  for (int g = 0; g < G; ++g) {
    log_density.emplace_back(pars.lambda[g], pars.A[g], GroupInvPsi(pars, g), Iq);
  }

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      for (int g = 0; g < G; ++g) Hold[g] = log_density[g](pars.Z[i]) + log_pi[g];
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocMarginalFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream,
                       int threads) {
  const DoubleMat Prob = AllocMarginalProb(layout, Iq, pars, threads);
  for (int i = 0; i < layout.N; ++i) rmultinom(1, Prob.row(i), pars.Alloc.row(i), stream);
}

// Allocations with the latent values of the ordinal and nominal columns integrated out, by the
// category probabilities of CategoryProbability.cpp.
DoubleMat AllocCollapsedProb(const Layout& layout, const DoubleMat& GamMat, const params& pars,
                             int threads) {
  const int N = layout.N, G = layout.G, CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D, nom_J = layout.nom_J;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);
  // The densities of the continuous columns, one set shared by the groups or one per group.
  const bool own = pars.group_inv_psi.rows() != 0;
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(static_cast<std::size_t>(own ? G : 1) * CnsIndx);
  for (int g = 0; g < (own ? G : 1); ++g) {
    const std::span<const double> inv_psi = GroupInvPsi(pars, g);
    for (int c = 0; c < CnsIndx; ++c) log_density.emplace_back(inv_psi[c]);
  }
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      const double* z = pars.Z[i];
      const double* y = pars.Y[i];
      for (int g = 0; g < G; ++g) {
        const double* mu = pars.Mu[g][i];
        const NormalLogDensity* density =
            log_density.data() + (own ? static_cast<std::size_t>(g) * CnsIndx : 0);
        double s = 0.0;
        for (int c = 0; c < CnsIndx; ++c) s += density[c](z[c] - mu[c]);
        // A missing entry's latent values integrate to 1: it adds nothing.
        for (int d = CnsIndx; d < OrdIndx; ++d) {
          if (IsMissing(y[d])) continue;
          const int cat = Label(y[d]);
          s += OrdinalLogProbability(GamMat[d][cat - 1], GamMat[d][cat], mu[d]);
        }
        for (int n = 0; n < n_nominal; ++n) {
          if (IsMissing(y[nom_J[n]])) continue;
          const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
          s += NominalLogProbability({mu + nom_D[n], L}, Label(y[nom_J[n]]));
        }
        Hold[g] = s + log_pi[g];
      }
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocCollapsedFunc(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream,
                        int threads) {
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D, nom_J = layout.nom_J;
  const DoubleMat Prob = AllocCollapsedProb(layout, GamMat, pars, threads);
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;
  for (int i = 0; i < layout.N; ++i) {
    std::span<int> alloc = pars.Alloc.row(i);
    rmultinom(1, Prob.row(i), alloc, stream);
    const int g = static_cast<int>(std::find(alloc.begin(), alloc.end(), 1) - alloc.begin());
    const double* mu = pars.Mu[g][i];
    const double* y = pars.Y[i];
    double* z = pars.Z[i];
    // A missing entry's latent values from their normals untruncated.
    for (int d = CnsIndx; d < OrdIndx; ++d) {
      if (IsMissing(y[d])) {
        z[d] = mu[d] + rnorm(stream);
        continue;
      }
      const int cat = Label(y[d]);
      z[d] = rtruncn(mu[d], 1.0, GamMat[d][cat - 1], GamMat[d][cat], stream);
    }
    for (int n = 0; n < n_nominal; ++n) {
      const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
      if (IsMissing(y[nom_J[n]])) {
        for (std::size_t k = 0; k < L; ++k) z[nom_D[n] + k] = mu[nom_D[n] + k] + rnorm(stream);
        continue;
      }
      NominalLatentDraw({mu + nom_D[n], L}, Label(y[nom_J[n]]), {z + nom_D[n], L}, stream);
    }
  }
}

}  // namespace velmora
