// The Gibbs sweep and its full-conditional updates.
//
// Every update draws from the one random stream in the order its loops give, and every sum of
// products starts from 0.0 and adds its terms in ascending order of the summation index: both
// orders are part of the chain. Products with `inv_psi` use its diagonal only: the matrix is
// diagonal by contract (the run driver refuses a starting state that is not, and nothing writes
// off the diagonal), and for finite values the full products give the same numbers.
#include "Velmora_Funcs.h"

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>

#include "LinAlg.h"
#include "MiscCFuncs.h"
#include "RandVarSim.h"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

/// Standard normal distribution function.
double Phi(double x) {
  return gsl_cdf_gaussian_P(x, 1.0);
}

/// Mu[g][i][d] = Σ_{q=0..Q} theta_til[i][q] · lambda[g][d][q]: theta_til times the transpose of
/// each group's lambda.
void ComputeGroupMeans(int G, int D, int Q, int N, params& pars) {
  DoubleMat Tlam_g = TwodDoubleMemAlloc(Q + 1, D);
  for (int g = 0; g < G; ++g) {
    transpose(pars.lambda[g], Tlam_g);
    DoubleMat& Mu_g = pars.Mu[g];
    for (int i = 0; i < N; ++i) {
      const double* t = pars.theta_til[i];
      double* mu = Mu_g[i];
      for (int d = 0; d < D; ++d) mu[d] = 0.0;
      for (int q = 0; q <= Q; ++q) {
        const double tq = t[q];
        const double* lam = Tlam_g[q];
        for (int d = 0; d < D; ++d) mu[d] += tq * lam[d];
      }
    }
  }
}

}  // namespace

void SampleParameters(int G, int D, int Q, int N, int CnsIndx, int OrdIndx, int nOrd,
                      std::span<const double> Kord, std::span<const double> Knom,
                      std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
                      const DoubleMat& Iq, int nNom, std::span<const int> nom_D,
                      std::span<const int> nom_J, params& pars, const priors& prior) {
  ComputeGroupMeans(G, D, Q, N, pars);
  AllocFunc(D, N, G, pars);
  map(pars.Alloc, pars.ind);
  table(pars.ind, pars.ng);
  PiFunc(G, prior, pars);
  if (CnsIndx != OrdIndx) {
    GammaFunc(N, nOrd, CnsIndx, OrdIndx, Kord, sig_MH, MHcount, GamMat, pars);
  }
  if (CnsIndx != D) ZFunc(N, D, CnsIndx, OrdIndx, GamMat, nNom, Knom, nom_D, nom_J, pars);
  if (CnsIndx != 0) PsiFunc(CnsIndx, N, D, prior, pars);
  ThetaFunc(Q, D, N, G, Iq, pars);
  for (int i = 0; i < N; ++i) {
    pars.theta_til[i][0] = 1.0;
    for (int q = 0; q < Q; ++q) pars.theta_til[i][q + 1] = pars.theta[i][q];
  }
  LambdaFunc(D, Q, N, G, prior, pars);
  for (int g = 0; g < G; ++g) {
    const DoubleMat& lambda_g = pars.lambda[g];
    DoubleMat& A_g = pars.A[g];
    for (int d = 0; d < D; ++d) {
      for (int q = 1; q <= Q; ++q) A_g[d][q - 1] = lambda_g[d][q];
    }
  }
}

// Latent data. Each latent value has unit variance around its group mean and is drawn from the
// normal truncated to the region that agrees with its observed category.
void ZFunc(int N, int D, int CnsIndx, int OrdIndx, const DoubleMat& GamMat, int nNom,
           std::span<const double> Knom, std::span<const int> nom_D, std::span<const int> nom_J,
           params& pars) {
  auto Zmean = [&pars](int i) -> const double* { return pars.Mu[Label(pars.ind[i])][i]; };
  if (CnsIndx != OrdIndx) {
    for (int d = CnsIndx; d < OrdIndx; ++d) {
      const double* gam = GamMat[d];
      for (int i = 0; i < N; ++i) {
        const int y = Label(pars.Y[i][d]);
        pars.Z[i][d] = rtruncn(Zmean(i)[d], 1.0, gam[y - 1], gam[y]);
      }
    }
  }
  if (OrdIndx != D) {
    for (int n = 0; n < nNom; ++n) {
      const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
      const int s = nom_D[n];
      const int column = nom_J[n];
      for (int i = 0; i < N; ++i) {
        double* z = pars.Z[i] + s;
        const DoubleVec ZHold = ZNomSim({z, L}, Label(pars.Y[i][column]), {Zmean(i) + s, L}, 1.0);
        std::copy(ZHold.begin(), ZHold.end(), z);
      }
    }
  }
}

// Category 1 shows when every latent value is negative; category y ≥ 2 when element y − 2 is
// positive and the largest. For y ≥ 2 the other elements are drawn below the largest incoming
// value, then the observed element above the largest new one and above 0, so the result agrees
// with y even when the incoming vector does not.
DoubleVec ZNomSim(std::span<const double> vec, int y, std::span<const double> vecMean,
                  double vecVar) {
  const int L = static_cast<int>(vec.size());
  DoubleVec new_vec = OnedDoubleMemAlloc(L);
  if (y == 1) {
    for (int i = 0; i < L; ++i) {
      new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, 0.0);
    }
    return new_vec;
  }
  const int p = y - 2;
  const double max_vec = max(vec);
  for (int i = 0; i < L; ++i) {
    if (i == p) continue;
    new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, max_vec);
  }
  const double max_new_vec = max(new_vec);  // the 0 at p keeps it at 0 or above
  new_vec[p] = rtruncn(vecMean[p], vecVar, max_new_vec, kInf);
  return new_vec;
}

// Threshold move of Cowles (1996): all free thresholds γ_2 … γ_{K−1} of a variable are proposed
// together from normals truncated between the new left neighbour and the current right one, and
// judged by the probability of the observed categories with the latent values integrated out.
void GammaFunc(int N, int nOrd, int CnsIndx, int OrdIndx, std::span<const double> Kord,
               std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
               params& pars) {
  (void)OrdIndx;
  DoubleMat Gam_Mean = TwodDoubleMemAlloc(N, nOrd);
  for (int i = 0; i < N; ++i) {
    const double* mu = pars.Mu[Label(pars.ind[i])][i];
    for (int j = 0; j < nOrd; ++j) Gam_Mean[i][j] = mu[CnsIndx + j];
  }
  DoubleVec u, R1 = OnedDoubleMemAlloc(N), R2;
  for (int j = 0; j < nOrd; ++j) {
    const int c = CnsIndx + j;
    const int K = Label(Kord[j]);
    const double sigma = sig_MH[j];
    double* gam = GamMat[c];
    double log_ratio = 0.0;
    if (K != 2) {
      u.assign(K + 1, 0.0);
      u[0] = -kInf;
      u[1] = 0.0;
      u[K] = kInf;
      for (int k = 2; k <= K - 1; ++k) {
        u[k] = rtruncn(gam[k], sigma, u[k - 1], gam[k + 1]);
        if (u[k - 1] > u[k]) {
          std::fputs("Gamma proposal not increasing!", stdout);
        }
      }
      for (int i = 0; i < N; ++i) {
        const int y = Label(pars.Y[i][c]);
        const double m = Gam_Mean[i][j];
        R1[i] = std::log(Phi(u[y] - m) - Phi(u[y - 1] - m)) -
                std::log(Phi(gam[y] - m) - Phi(gam[y - 1] - m));
      }
      R2.assign(K - 2, 0.0);
      for (int k = 2; k <= K - 1; ++k) {
        const double uk = u[k];
        R2[k - 2] =
            std::log(Phi((gam[k + 1] - gam[k]) / sigma) - Phi((u[k - 1] - gam[k]) / sigma)) -
            std::log(Phi((u[k + 1] - uk) / sigma) - Phi((gam[k - 1] - uk) / sigma));
      }
      log_ratio = sum(R1) + sum(R2);
    }
    const double temp = runif(0.0, 1.0);
    if (std::log(temp) < log_ratio) {
      for (int k = 2; k <= K - 1; ++k) gam[k] = u[k];
      MHcount[j] += 1;
    }
  }
}

// Factor scores: for observation i in group g, θ_i is normal with covariance
// V_g = (A_gᵀ Ψ⁻¹ A_g + Iq)⁻¹ and mean V_g A_gᵀ Ψ⁻¹ (z_i − λ_g0). One factorisation and one batch
// of draws serve all observations of a group; an empty group still takes its draw.
void ThetaFunc(int Q, int D, int N, int G, const DoubleMat& Iq, params& pars) {
  DoubleMat ATiPs = TwodDoubleMemAlloc(Q, D);
  DoubleMat ATiPsAIq = TwodDoubleMemAlloc(Q, Q);
  DoubleMat thet_var = TwodDoubleMemAlloc(Q, Q);
  IntVec indx = OnedIntMemAlloc(Q);
  DoubleVec ATiPsMu = OnedDoubleMemAlloc(Q);
  DoubleVec ZlessMu = OnedDoubleMemAlloc(D);
  for (int g = 0; g < G; ++g) {
    const DoubleMat& A_g = pars.A[g];
    const DoubleMat& lambda_g = pars.lambda[g];
    for (int q = 0; q < Q; ++q) {
      for (int d = 0; d < D; ++d) ATiPs[q][d] = 0.0 + A_g[d][q] * pars.inv_psi[d][d];
    }
    for (int q = 0; q < Q; ++q) {
      for (int r = 0; r < Q; ++r) {
        double s = 0.0;
        for (int d = 0; d < D; ++d) s += ATiPs[q][d] * A_g[d][r];
        ATiPsAIq[q][r] = s + Iq[q][r];
      }
    }
    migs(ATiPsAIq, thet_var, indx);

    const int n_g = Label(pars.ng[g]);
    DoubleMat RMVN = TwodDoubleMemAlloc(n_g, Q);
    rmvnorm(thet_var, RMVN);

    int c = 0;
    for (int i = 0; i < N; ++i) {
      if (Label(pars.ind[i]) != g) continue;
      const double* z = pars.Z[i];
      for (int d = 0; d < D; ++d) ZlessMu[d] = z[d] - lambda_g[d][0];
      for (int q = 0; q < Q; ++q) {
        double s = 0.0;
        const double* a = ATiPs[q];
        for (int d = 0; d < D; ++d) s += a[d] * ZlessMu[d];
        ATiPsMu[q] = s;
      }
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
void LambdaFunc(int D, int Q, int N, int G, const priors& prior, params& pars) {
  const int P = Q + 1;
  DoubleMat iPsThTThplus = TwodDoubleMemAlloc(P, P);
  DoubleMat lambda_var = TwodDoubleMemAlloc(P, P);
  IntVec indx = OnedIntMemAlloc(P);
  DoubleVec tempAdd = OnedDoubleMemAlloc(P);
  DoubleVec mvn_dev = OnedDoubleMemAlloc(P);
  const DoubleVec tempVec2 = DoubleMatVecMul(prior.invSig_lam, prior.mu_lam, 0);

  for (int g = 0; g < G; ++g) {
    const int n_g = Label(pars.ng[g]);
    // ThT: the transpose of the group's rows of theta_til, in increasing observation order.
    DoubleMat ThT = TwodDoubleMemAlloc(P, n_g);
    IntVec members = OnedIntMemAlloc(n_g);
    int c = 0;
    for (int i = 0; i < N && c < n_g; ++i) {
      if (Label(pars.ind[i]) != g) continue;
      for (int r = 0; r < P; ++r) ThT[r][c] = pars.theta_til[i][r];
      members[c] = i;
      ++c;
    }
    DoubleMat iPsThT = TwodDoubleMemAlloc(P, n_g);
    DoubleVec Z_gd = OnedDoubleMemAlloc(n_g);
    DoubleMat& lambda_g = pars.lambda[g];
    for (int d = 0; d < D; ++d) {
      for (int k = 0; k < n_g; ++k) {
        Z_gd[k] = pars.Z[members[k]][d];
      }
      const double ipsi = pars.inv_psi[d][d];
      for (int r = 0; r < P; ++r) {
        for (int k = 0; k < n_g; ++k) iPsThT[r][k] = ThT[r][k] * ipsi;
      }
      for (int r = 0; r < P; ++r) {
        const double* a = iPsThT[r];
        for (int col = 0; col < P; ++col) {
          const double* b = ThT[col];  // theta_til_g[k][col]
          double s = 0.0;
          for (int k = 0; k < n_g; ++k) s += a[k] * b[k];
          iPsThTThplus[r][col] = s + prior.invSig_lam[r][col];
        }
        double s = 0.0;
        for (int k = 0; k < n_g; ++k) s += a[k] * Z_gd[k];
        tempAdd[r] = s + tempVec2[r];
      }
      migs(iPsThTThplus, lambda_var, indx);
      rmvnorm_1d(lambda_var, mvn_dev);
      double* row = lambda_g[d];
      for (int r = 0; r < P; ++r) {
        double mean = 0.0;
        for (int col = 0; col < P; ++col) {
          mean += lambda_var[r][col] * tempAdd[col];
        }
        row[r] = mvn_dev[r] + mean;
      }
    }
  }
}

// Precision of each continuous column: gamma with shape beta1 + N/2 and rate beta2 + S_j/2, S_j
// the sum of squared differences between the values and their own group's means.
void PsiFunc(int CnsIndx, int N, int D, const priors& prior, params& pars) {
  (void)D;
  for (int j = 0; j < CnsIndx; ++j) {
    double ZMu2 = 0.0;
    for (int i = 0; i < N; ++i) {
      const int g = Label(pars.ind[i]);
      const double ZMu = pars.Z[i][j] - pars.Mu[g][i][j];
      ZMu2 += ZMu * ZMu;
    }
    pars.inv_psi[j][j] =
        rgamma(prior.beta1 + static_cast<double>(N) / 2.0, 1.0 / (prior.beta2 + 0.5 * ZMu2));
  }
}

// Allocations: observation i joins group g with probability proportional to
// π_g · N(z_i; Mu[g][i], Ψ). The normal log-density is computed directly, so that a latent value
// far from a group's mean gives a large negative number rather than the log of an underflowed 0.
NormalLogDensity::NormalLogDensity(double precision) {
  const double sigma = std::sqrt(1.0 / precision);
  log_norm_ = -std::log(sigma) - 0.5 * std::log(2.0 * std::numbers::pi);
  half_prec_ = 1.0 / (2.0 * sigma * sigma);
}

void AllocFunc(int D, int N, int G, params& pars) {
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(D);
  for (int d = 0; d < D; ++d) log_density.emplace_back(pars.inv_psi[d][d]);
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);

  DoubleVec Hold = OnedDoubleMemAlloc(G);
  DoubleVec Prob = OnedDoubleMemAlloc(G);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    for (int g = 0; g < G; ++g) {
      const double* mu = pars.Mu[g][i];
      double jLogProd = 0.0;
      for (int d = 0; d < D; ++d) {
        jLogProd += log_density[d](z[d] - mu[d]);
      }
      Hold[g] = jLogProd + log_pi[g];
    }
    const double log_sum = logsum(Hold);
    for (int g = 0; g < G; ++g) {
      Prob[g] = std::exp(Hold[g] - log_sum);
    }
    rmultinom(1, Prob, pars.Alloc.row(i));
  }
}

// Weights: Dirichlet with parameters ng + alpha.
void PiFunc(int G, const priors& prior, params& pars) {
  const DoubleVec delta = DoubleVecAdd(pars.ng, prior.alpha);
  (void)G;
  rdirichlet(delta, pars.pi_vec);
}

}  // namespace velmora
