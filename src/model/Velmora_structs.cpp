/*
 * Sizes the arrays of the model records and refills two derived ones, theta_til from theta and A
 * from lambda. The rebuilds write into storage that must already have its shape, and a change to
 * theta or lambda leaves the derived array stale until its rebuild runs.
 */
#include "model/Velmora_structs.h"

namespace velmora {

// Leaves group_inv_psi untouched; while that is empty, GroupInvPsi falls back to inv_psi.
void allocate_params(params& temp, int G, int D, int Q, int N, int J) {
  temp.lambda = ThreedDoubleMemAlloc(G, D, Q + 1);
  temp.A = ThreedDoubleMemAlloc(G, D, Q);
  temp.Mu = ThreedDoubleMemAlloc(G, N, D);
  temp.Y = TwodDoubleMemAlloc(N, J);
  temp.Z = TwodDoubleMemAlloc(N, D);
  temp.theta = TwodDoubleMemAlloc(N, Q);
  temp.theta_til = TwodDoubleMemAlloc(N, Q + 1);
  temp.Alloc = TwodIntMemAlloc(N, G);
  temp.pi_vec = OnedDoubleMemAlloc(G);
  temp.ind = OnedDoubleMemAlloc(N);
  temp.ng = OnedDoubleMemAlloc(G);
  temp.inv_psi = OnedDoubleMemAlloc(D);
}

void copy_params(const params& temp, params& temp_copy) {
  try {
    temp_copy = temp;
  } catch (const std::bad_alloc&) {
    StopAllocation();
  }
}

void RebuildThetaTil(params& pars) {
  const int Q = pars.theta.cols();
  for (int i = 0; i < pars.theta.rows(); ++i) {
    // The constant 1 pairs with the intercept in column 0 of lambda.
    pars.theta_til[i][0] = 1.0;
    for (int q = 0; q < Q; ++q) pars.theta_til[i][q + 1] = pars.theta[i][q];
  }
}

void RebuildA(params& pars) {
  for (std::size_t g = 0; g < pars.lambda.size(); ++g) {
    const DoubleMat& lambda_g = pars.lambda[g];
    DoubleMat& A_g = pars.A[g];
    for (int d = 0; d < A_g.rows(); ++d) {
      // Starts at 1 to skip the intercept: with Q = 2, columns 1 and 2 fill columns 0 and 1.
      for (int q = 1; q < lambda_g.cols(); ++q) A_g[d][q - 1] = lambda_g[d][q];
    }
  }
}

void allocate_priors(priors& temp, int G, int Q) {
  temp.alpha = OnedDoubleMemAlloc(G);
  temp.mu_lam = OnedDoubleMemAlloc(Q + 1);
}

void allocate_variableSelect(variableSelect& temp, int J, int D) {
  temp.VarProp_J = OnedDoubleMemAlloc(J);
  temp.VarProp_D = OnedDoubleMemAlloc(D);
  // Zero-filled flags mean drop until a test sets them.
  temp.keep_J = OnedIntMemAlloc(J);
  temp.keep_D = OnedIntMemAlloc(D);
}

}  // namespace velmora
