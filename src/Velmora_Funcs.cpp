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
#include <utility>

#include "LinAlg.h"
#include "MiscCFuncs.h"
#include "RandVarSim.h"
#include "StatsBase.h"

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

/// ZNomSim into a caller's vector, so that the sweep allocates nothing per observation.
void ZNomSimInto(std::span<const double> vec, int y, std::span<const double> vecMean, double vecVar,
                 std::span<double> new_vec) {
  const int L = static_cast<int>(vec.size());
  std::fill(new_vec.begin(), new_vec.end(), 0.0);
  if (y == 1) {
    for (int i = 0; i < L; ++i) new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, 0.0);
    return;
  }
  const int p = y - 2;
  const double max_vec = max(vec);
  for (int i = 0; i < L; ++i) {
    if (i != p) new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, max_vec);
  }
  const double max_new_vec = max(new_vec);  // the 0 at p keeps it at 0 or above
  new_vec[p] = rtruncn(vecMean[p], vecVar, max_new_vec, kInf);
}

double SumReduction(std::span<const double> vec) {
  return sum(vec);
}
double VarReduction(std::span<const double> vec) {
  return varVec(vec);
}

}  // namespace

void SampleParameters(int G, int D, int Q, int N, int CnsIndx, int OrdIndx, int nOrd,
                      std::span<const double> Kord, std::span<const double> Knom,
                      std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
                      const DoubleMat& Iq, int nNom, std::span<const int> nom_D,
                      std::span<const int> nom_J, params& pars, const priors& prior, int threads) {
  GroupMeans(G, D, Q, N, pars, threads);
  AllocFunc(D, N, G, pars, threads);
  map(pars.Alloc, pars.ind);
  table(pars.ind, pars.ng);
  PiFunc(G, prior, pars);
  if (CnsIndx != OrdIndx) {
    GammaFunc(N, nOrd, CnsIndx, OrdIndx, Kord, sig_MH, MHcount, GamMat, pars, threads);
  }
  if (CnsIndx != D) ZFunc(N, D, CnsIndx, OrdIndx, GamMat, nNom, Knom, nom_D, nom_J, pars);
  if (CnsIndx != 0) PsiFunc(CnsIndx, N, D, prior, pars);
  ThetaFunc(Q, D, N, G, Iq, pars);
  for (int i = 0; i < N; ++i) {
    pars.theta_til[i][0] = 1.0;
    for (int q = 0; q < Q; ++q) pars.theta_til[i][q + 1] = pars.theta[i][q];
  }
  LambdaFunc(D, Q, N, G, prior, pars, threads);
  for (int g = 0; g < G; ++g) {
    const DoubleMat& lambda_g = pars.lambda[g];
    DoubleMat& A_g = pars.A[g];
    for (int d = 0; d < D; ++d) {
      for (int q = 1; q <= Q; ++q) A_g[d][q - 1] = lambda_g[d][q];
    }
  }
}

void GroupMeans(int G, int D, int Q, int N, params& pars, int threads) {
  DoubleMat Tlam_g = TwodDoubleMemAlloc(Q + 1, D);
  for (int g = 0; g < G; ++g) {
    transpose(pars.lambda[g], Tlam_g);
    DoubleMat& Mu_g = pars.Mu[g];
    ParallelFor(threads, 0, N, [&](int first, int last) {
      for (int i = first; i < last; ++i) {
        const double* t = pars.theta_til[i];
        double* mu = Mu_g[i];
        for (int d = 0; d < D; ++d) mu[d] = 0.0;
        for (int q = 0; q <= Q; ++q) {
          const double tq = t[q];
          const double* lam = Tlam_g[q];
          for (int d = 0; d < D; ++d) mu[d] += tq * lam[d];
        }
      }
    });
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
    DoubleVec ZHold;
    for (int n = 0; n < nNom; ++n) {
      const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
      const int s = nom_D[n];
      const int column = nom_J[n];
      ZHold.resize(L);
      for (int i = 0; i < N; ++i) {
        double* z = pars.Z[i] + s;
        ZNomSimInto({z, L}, Label(pars.Y[i][column]), {Zmean(i) + s, L}, 1.0, ZHold);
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
  DoubleVec new_vec = OnedDoubleMemAlloc(static_cast<int>(vec.size()));
  ZNomSimInto(vec, y, vecMean, vecVar, new_vec);
  return new_vec;
}

// Threshold move of Cowles (1996): all free thresholds γ_2 … γ_{K−1} of a variable are proposed
// together from normals truncated between the new left neighbour and the current right one, and
// judged by the probability of the observed categories with the latent values integrated out.
//
// The proposals of one variable depend only on its own current thresholds, and its acceptance
// touches only its own row and counter: so every draw is taken first, in the fixed order
// (variable by variable, its K − 2 proposals in increasing k, then its uniform), and the
// likelihood ratios, which take no draw, are evaluated afterwards, possibly in parallel.
void GammaFunc(int N, int nOrd, int CnsIndx, int OrdIndx, std::span<const double> Kord,
               std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
               params& pars, int threads) {
  (void)OrdIndx;
  // Variable j's proposal u_0 … u_K starts at first[j] of `u`.
  std::vector<std::size_t> first(static_cast<std::size_t>(nOrd) + 1, 0);
  for (int j = 0; j < nOrd; ++j) {
    first[j + 1] = first[j] + static_cast<std::size_t>(Label(Kord[j])) + 1;
  }
  DoubleVec u(first[nOrd], 0.0);
  DoubleVec temp = OnedDoubleMemAlloc(nOrd);
  for (int j = 0; j < nOrd; ++j) {
    const int K = Label(Kord[j]);
    const double* gam = GamMat[CnsIndx + j];
    double* uj = u.data() + first[j];
    if (K != 2) {
      uj[0] = -kInf;
      uj[1] = 0.0;
      uj[K] = kInf;
      for (int k = 2; k <= K - 1; ++k) {
        uj[k] = rtruncn(gam[k], sig_MH[j], uj[k - 1], gam[k + 1]);
        if (uj[k - 1] > uj[k]) std::fputs("Gamma proposal not increasing!", stdout);
      }
    }
    temp[j] = runif(0.0, 1.0);
  }

  ParallelFor(threads, 0, nOrd, [&](int first_j, int last_j) {
    for (int j = first_j; j < last_j; ++j) {
      const int c = CnsIndx + j;
      const int K = Label(Kord[j]);
      const double sigma = sig_MH[j];
      double* gam = GamMat[c];
      const double* uj = u.data() + first[j];
      double log_ratio = 0.0;
      if (K != 2) {
        // Σ_i R1[i]: the log likelihood ratio of each observation's category, the latent value
        // integrated out around its own group's mean.
        double sum_R1 = 0.0;
        for (int i = 0; i < N; ++i) {
          const int y = Label(pars.Y[i][c]);
          const double m = pars.Mu[Label(pars.ind[i])][i][c];
          sum_R1 += std::log(Phi(uj[y] - m) - Phi(uj[y - 1] - m)) -
                    std::log(Phi(gam[y] - m) - Phi(gam[y - 1] - m));
        }
        // Σ_k R2[k − 2]: the log ratio of the normalising constants of the reverse and the
        // forward proposals.
        double sum_R2 = 0.0;
        for (int k = 2; k <= K - 1; ++k) {
          sum_R2 +=
              std::log(Phi((gam[k + 1] - gam[k]) / sigma) - Phi((uj[k - 1] - gam[k]) / sigma)) -
              std::log(Phi((uj[k + 1] - uj[k]) / sigma) - Phi((gam[k - 1] - uj[k]) / sigma));
        }
        log_ratio = sum_R1 + sum_R2;
      }
      if (std::log(temp[j]) < log_ratio) {
        for (int k = 2; k <= K - 1; ++k) gam[k] = uj[k];
        MHcount[j] += 1;
      }
    }
  });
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
//
// The only draws are the G · D seeds of the multivariate normal draws, one per row, groups in the
// outer and columns in the inner order. They are taken from the stream first, in that order; the
// conditional moments before them and the draws made from them take nothing else from the stream
// and may run in parallel.
void LambdaFunc(int D, int Q, int N, int G, const priors& prior, params& pars, int threads) {
  const int P = Q + 1;
  const DoubleVec tempVec2 = DoubleMatVecMul(prior.invSig_lam, prior.mu_lam, 0);
  // Per group and column: the covariance V (P × P, row by row) and the mean.
  std::vector<DoubleMat> lambda_var(static_cast<std::size_t>(G) * D);
  DoubleMat lambda_mean = TwodDoubleMemAlloc(G * D, P);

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
    ParallelFor(threads, 0, D, [&](int first_d, int last_d) {
      DoubleMat iPsThT = TwodDoubleMemAlloc(P, n_g);
      DoubleMat iPsThTThplus = TwodDoubleMemAlloc(P, P);
      DoubleVec Z_gd = OnedDoubleMemAlloc(n_g);
      DoubleVec tempAdd = OnedDoubleMemAlloc(P);
      IntVec indx = OnedIntMemAlloc(P);
      for (int d = first_d; d < last_d; ++d) {
        for (int k = 0; k < n_g; ++k) Z_gd[k] = pars.Z[members[k]][d];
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
        DoubleMat& V = lambda_var[static_cast<std::size_t>(g) * D + d];
        V = TwodDoubleMemAlloc(P, P);
        migs(iPsThTThplus, V, indx);
        double* mean = lambda_mean[g * D + d];
        for (int r = 0; r < P; ++r) {
          double m = 0.0;
          for (int col = 0; col < P; ++col) m += V[r][col] * tempAdd[col];
          mean[r] = m;
        }
      }
    });
  }

  std::vector<unsigned long> seeds(static_cast<std::size_t>(G) * D);
  for (auto& seed : seeds) seed = DrawMvnSeed();

  ParallelFor(threads, 0, G * D, [&](int first, int last) {
    MvnGenerator generator;
    DoubleVec mvn_dev = OnedDoubleMemAlloc(P);
    for (int k = first; k < last; ++k) {
      rmvnorm_1d_seeded(seeds[k], lambda_var[k], mvn_dev, generator);
      double* row = pars.lambda[k / D][k % D];
      const double* mean = lambda_mean[k];
      for (int r = 0; r < P; ++r) row[r] = mvn_dev[r] + mean[r];
    }
  });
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

//
// The probabilities of every observation are computed first (possibly in parallel), then the N
// multinomial draws are taken in increasing i.
void AllocFunc(int D, int N, int G, params& pars, int threads) {
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(D);
  for (int d = 0; d < D; ++d) log_density.emplace_back(pars.inv_psi[d][d]);
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      const double* z = pars.Z[i];
      for (int g = 0; g < G; ++g) {
        const double* mu = pars.Mu[g][i];
        double jLogProd = 0.0;
        for (int d = 0; d < D; ++d) jLogProd += log_density[d](z[d] - mu[d]);
        Hold[g] = jLogProd + log_pi[g];
      }
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  for (int i = 0; i < N; ++i) rmultinom(1, Prob.row(i), pars.Alloc.row(i));
}

// Weights: Dirichlet with parameters ng + alpha.
void PiFunc(int G, const priors& prior, params& pars) {
  const DoubleVec delta = DoubleVecAdd(pars.ng, prior.alpha);
  (void)G;
  rdirichlet(delta, pars.pi_vec);
}

// The selection test between burn-in and sampling, and the removal of the variables it does not
// keep.
//
// The test is a one-way analysis of variance per latent column under the current allocation:
// the within-group proportion is the within-group sum of squares over the total sum of squares.
// A variable is kept when its proportion is strictly below its tolerance, so a proportion equal
// to the tolerance, or one that is not a number (a constant column), drops it. A nominal variable
// is judged by the smallest proportion over its latent columns, and its columns share its mark.

void VarSel(int G, int D, int N, int CnsIndx, int OrdIndx, double PropTol_cns, double PropTol_cat,
            int J, std::span<const double> Knom, std::span<const int> nom_D, const params& pars,
            variableSelect& varSelect) {
  // Group means, accumulated observation by observation as Z[i] · (1 / ng[g]). The sizes come
  // from ng, not from counting ind.
  DoubleMat Zbar = TwodDoubleMemAlloc(G, D);
  for (int i = 0; i < N; ++i) {
    const int g = Label(pars.ind[static_cast<std::size_t>(i)]);
    const double scale = 1.0 / pars.ng[static_cast<std::size_t>(g)];
    const double* z = pars.Z[i];
    double* zbar = Zbar[g];
    for (int d = 0; d < D; ++d) zbar[d] = zbar[d] + z[d] * scale;
  }

  // Squared deviations from the group means.
  DoubleMat diff2_w = TwodDoubleMemAlloc(N, D);
  for (int i = 0; i < N; ++i) {
    const int g = Label(pars.ind[static_cast<std::size_t>(i)]);
    const double* z = pars.Z[i];
    const double* zbar = Zbar[g];
    double* out = diff2_w[i];
    for (int d = 0; d < D; ++d) {
      const double diff = z[d] - zbar[d];
      out[d] = diff * diff;
    }
  }

  const DoubleVec Sdiff2_w = apply(diff2_w, 2, SumReduction);
  const DoubleVec var_o = apply(pars.Z, 2, VarReduction);
  const DoubleVec Sdiff2_o = DoubleScalarVecMul(var_o, static_cast<double>(N - 1));
  const DoubleVec vpd = DoubleVecDiv(Sdiff2_w, Sdiff2_o);
  DoubleVecCopy(vpd, varSelect.VarProp_D);

  for (int j = 0; j < OrdIndx; ++j) {
    const double tol = j < CnsIndx ? PropTol_cns : PropTol_cat;
    const auto sj = static_cast<std::size_t>(j);
    varSelect.VarProp_J[sj] = varSelect.VarProp_D[sj];
    const int keep = tol > varSelect.VarProp_J[sj] ? 1 : 0;
    varSelect.keep_D[sj] = keep;
    varSelect.keep_J[sj] = keep;
  }

  for (int j = OrdIndx; j < J; ++j) {
    const auto k = static_cast<std::size_t>(j - OrdIndx);
    const int K = static_cast<int>(Knom[k]);
    const std::span<const double> PropVec =
        std::span<const double>(varSelect.VarProp_D)
            .subspan(static_cast<std::size_t>(nom_D[k]), static_cast<std::size_t>(K - 1));
    const auto sj = static_cast<std::size_t>(j);
    varSelect.VarProp_J[sj] = min(PropVec);
    varSelect.keep_J[sj] = PropTol_cat > varSelect.VarProp_J[sj] ? 1 : 0;
    for (int m = 0; m < K - 1; ++m) {
      varSelect.keep_D[static_cast<std::size_t>(nom_D[k] + m)] = varSelect.keep_J[sj];
    }
  }
}

void VarClean(int G, int Q, int N, int& J, int& D, int& CnsIndx, int& OrdIndx, int& nOrd, int& nNom,
              int& maxKord, DoubleVec& Kord, DoubleVec& Knom, IntVec& nom_D, IntVec& nom_J,
              DoubleMat& GamMat, DoubleMat& Id, IntVec& VarNums, params& pars,
              const variableSelect& varSelect) {
  const std::span<const int> keep_J(varSelect.keep_J);
  const std::span<const int> keep_D(varSelect.keep_D);

  // Counts.
  const int J_new = sumBin(keep_J.first(static_cast<std::size_t>(J)));
  const int CnsIndx_new = sumBin(keep_J.first(static_cast<std::size_t>(CnsIndx)));
  const int OrdIndx_new = sumBin(keep_J.first(static_cast<std::size_t>(OrdIndx)));
  const int nNom_new = J_new - OrdIndx_new;
  const int nOrd_new = OrdIndx_new - CnsIndx_new;

  std::printf("OrdIndx_new \t %d \n CnsIndx_new \t %d \n", OrdIndx_new, CnsIndx_new);

  // The input-data numbers of the kept variables, in column order.
  IntVec Num_tmp = OnedIntMemAlloc(J_new);
  int c = 0;
  for (int j = 0; j < J; ++j) {
    if (keep_J[static_cast<std::size_t>(j)] != 0) {
      Num_tmp[static_cast<std::size_t>(c++)] = VarNums[static_cast<std::size_t>(j)];
    }
  }
  VarNums = std::move(Num_tmp);

  // Categories of the kept ordinal and nominal variables; a type with none left keeps a
  // one-entry placeholder holding 0.
  if (nOrd_new > 0) {
    const std::span<const int> keep_O =
        keep_J.subspan(static_cast<std::size_t>(CnsIndx), static_cast<std::size_t>(nOrd));
    Kord = SubVec(std::span<const double>(Kord).first(static_cast<std::size_t>(nOrd)), keep_O);
  } else {
    Kord = OnedDoubleMemAlloc(1);
  }
  if (nNom_new > 0) {
    const std::span<const int> keep_N =
        keep_J.subspan(static_cast<std::size_t>(OrdIndx), static_cast<std::size_t>(nNom));
    Knom = SubVec(std::span<const double>(Knom).first(static_cast<std::size_t>(nNom)), keep_N);
  } else {
    Knom = OnedDoubleMemAlloc(1);
  }

  // OrdIndx_new plus K − 1 latent columns per kept nominal variable.
  const int D_new = static_cast<int>(
      sum(std::span<const double>(Knom).first(static_cast<std::size_t>(nNom_new))) + J_new -
      2 * nNom_new);

  if (nNom_new > 0) {
    nom_D = OnedIntMemAlloc(nNom_new);
    double Knom_sum = 0.0;
    nom_D[0] = OrdIndx_new;
    for (int d = 1; d < nNom_new; ++d) {
      Knom_sum += Knom[static_cast<std::size_t>(d - 1)];
      nom_D[static_cast<std::size_t>(d)] = static_cast<int>(OrdIndx_new + Knom_sum - d);
    }
    nom_J = OnedIntMemAlloc(nNom_new);
    for (int k = 0; k < nNom_new; ++k) nom_J[static_cast<std::size_t>(k)] = OrdIndx_new + k;
  } else {
    nom_D = OnedIntMemAlloc(1);
    nom_J = OnedIntMemAlloc(1);
  }

  // The reduced state: the kept rows and columns of everything shaped by J or D.
  params temp_par;
  allocate_params(temp_par, G, D_new, Q, N, J_new);
  for (int g = 0; g < G; ++g) {
    SubMat(pars.lambda[g], keep_D, 1, temp_par.lambda[g]);
    SubMat(pars.A[g], keep_D, 1, temp_par.A[g]);
    SubMat(pars.Mu[g], keep_D, 2, temp_par.Mu[g]);
  }
  SubMat(pars.Y, keep_J, 2, temp_par.Y);
  SubMat(pars.Z, keep_D, 2, temp_par.Z);
  {
    DoubleMat temp_ipsi = TwodDoubleMemAlloc(D_new, D);
    SubMat(pars.inv_psi, keep_D, 1, temp_ipsi);
    SubMat(temp_ipsi, keep_D, 2, temp_par.inv_psi);
  }
  DoubleMatCopy(pars.theta, N, Q, temp_par.theta);
  DoubleMatCopy(pars.theta_til, N, Q + 1, temp_par.theta_til);
  IntMatCopy(pars.Alloc, N, G, temp_par.Alloc);
  DoubleVecCopy(pars.pi_vec, temp_par.pi_vec);
  DoubleVecCopy(pars.ind, temp_par.ind);
  DoubleVecCopy(pars.ng, temp_par.ng);
  pars = std::move(temp_par);

  Id = Identity(D_new);

  // Thresholds: row j still belongs to observed column j, and each kept ordinal row keeps its
  // columns up to its number of categories, infinite ends included.
  if (OrdIndx_new != CnsIndx_new) {
    DoubleMat GamMat_tmp1 = TwodDoubleMemAlloc(OrdIndx_new, maxKord + 1);
    SubMat(GamMat, keep_J.first(static_cast<std::size_t>(OrdIndx)), 1, GamMat_tmp1);
    const int maxKord_new = static_cast<int>(
        max(std::span<const double>(Kord).first(static_cast<std::size_t>(nOrd_new))));
    GamMat = TwodDoubleMemAlloc(OrdIndx_new, maxKord_new + 1);
    DoubleMatCopy(GamMat_tmp1, OrdIndx_new, maxKord_new + 1, GamMat);
    maxKord = maxKord_new;
  } else {
    GamMat = TwodDoubleMemAlloc(OrdIndx_new > 0 ? OrdIndx_new : 1, 1);
    maxKord = 0;
  }

  D = D_new;
  J = J_new;
  OrdIndx = OrdIndx_new;
  CnsIndx = CnsIndx_new;
  nNom = nNom_new;
  nOrd = nOrd_new;
}

}  // namespace velmora
