// The sweep's first step, the group means of the latent data. The other full conditionals:
// LatentData.cpp (latent data and thresholds), Allocation.cpp (the group allocations, with
// CategoryProbability.cpp), ConjugateUpdates.cpp (scores, loadings, precisions, weights).
#include "sampler/Velmora_Funcs.h"

#include "base/ParallelFor.h"

namespace velmora {

namespace {

/// Mu[g][i][d] for one observation and group: Σ_{q=0..Q} t[q] · lambda_g[d][q] from 0.0, q
/// ascending. P = Q + 1 fixed at compile time for the common sizes.
template <int P>
void MeansRow(const double* t, const DoubleMat& lambda_g, int D, double* mu) {
  for (int d = 0; d < D; ++d) {
    const double* lam = lambda_g[d];
    double s = 0.0;
    for (int q = 0; q < P; ++q) s += t[q] * lam[q];
    mu[d] = s;
  }
}

void MeansRow(int P, const double* t, const DoubleMat& lambda_g, int D, double* mu) {
  switch (P) {
    case 2:
      return MeansRow<2>(t, lambda_g, D, mu);
    case 3:
      return MeansRow<3>(t, lambda_g, D, mu);
    case 4:
      return MeansRow<4>(t, lambda_g, D, mu);
    default:
      for (int d = 0; d < D; ++d) {
        const double* lam = lambda_g[d];
        double s = 0.0;
        for (int q = 0; q < P; ++q) s += t[q] * lam[q];
        mu[d] = s;
      }
  }
}

}  // namespace

void GroupMeans(const Layout& layout, params& pars, int threads) {
  const int G = layout.G, D = layout.D, Q = layout.Q, N = layout.N;
  // Each mean is one sum over q; lambda[g][d] holds its terms side by side.
  ParallelFor(threads, 0, N, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      const double* t = pars.theta_til[i];
      for (int g = 0; g < G; ++g) MeansRow(Q + 1, t, pars.lambda[g], D, pars.Mu[g][i]);
    }
  });
}

}  // namespace velmora
