#include "sampler/ObservedLikelihood.h"
#include "base/Resources.h"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"
#include "base/ParallelFor.h"
#include "base/RunError.h"
#include "sampler/Missing.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

namespace {

constexpr double kLog2Pi = 1.83787706640934548356;  // log 2π

/// A category code or count held as double, as an index.
int Label(double value) {
  return static_cast<int>(value);
}

/// The upper-triangular U with Uᵀ U = A (Q × Q, by rows) into `U`; false when A is not
/// numerically positive definite.
bool SmallCholesky(std::span<const double> A, int Q, std::span<double> U) {
  std::fill(U.begin(), U.end(), 0.0);
  for (int j = 0; j < Q; ++j) {
    double diag = A[j * Q + j];
    for (int k = 0; k < j; ++k) diag -= U[k * Q + j] * U[k * Q + j];
    if (!(diag > 0.0) || !std::isfinite(diag)) return false;
    const double ujj = std::sqrt(diag);
    U[j * Q + j] = ujj;
    for (int i = j + 1; i < Q; ++i) {
      double s = A[j * Q + i];
      for (int k = 0; k < j; ++k) s -= U[k * Q + j] * U[k * Q + i];
      U[j * Q + i] = s / ujj;
    }
  }
  return true;
}

/// Solves Uᵀ v = b in place (forward substitution).
void SolveUpperTransposed(std::span<const double> U, int Q, std::span<double> v) {
  for (int q = 0; q < Q; ++q) {
    double x = v[q];
    for (int k = 0; k < q; ++k) x -= U[k * Q + q] * v[k];
    v[q] = x / U[q * Q + q];
  }
}

/// Solves U v = b in place (back substitution).
void SolveUpper(std::span<const double> U, int Q, std::span<double> v) {
  for (int q = Q - 1; q >= 0; --q) {
    double x = v[q];
    for (int k = q + 1; k < Q; ++k) x -= U[q * Q + k] * v[k];
    v[q] = x / U[q * Q + q];
  }
}

double LogDetUpper(std::span<const double> U, int Q) {
  double s = 0.0;
  for (int q = 0; q < Q; ++q) s += std::log(U[q * Q + q]);
  return 2.0 * s;
}

/// log φ(x); −∞ at ±∞.
double LogNormalDensity(double x) {
  if (std::isinf(x)) return -std::numeric_limits<double>::infinity();
  return -0.5 * x * x - 0.5 * kLog2Pi;
}

/// The first and second derivatives in mu of log(Φ(hi − mu) − Φ(lo − mu)), given its value
/// `log_p`: with r_a = φ(lo − mu) / P and r_b = φ(hi − mu) / P, d1 = r_a − r_b and d2 =
/// (lo − mu) r_a − (hi − mu) r_b − d1². An infinite bound contributes nothing.
void OrdinalDerivatives(double lo, double hi, double mu, double log_p, double& d1, double& d2) {
  const double ra = std::isinf(lo) ? 0.0 : std::exp(LogNormalDensity(lo - mu) - log_p);
  const double rb = std::isinf(hi) ? 0.0 : std::exp(LogNormalDensity(hi - mu) - log_p);
  d1 = ra - rb;
  d2 = (std::isinf(lo) ? 0.0 : (lo - mu) * ra) - (std::isinf(hi) ? 0.0 : (hi - mu) * rb) - d1 * d1;
}

/// P(X > h, Y > k) for a standard bivariate normal of correlation 1/√2, by the formula of
/// Drezner and Wesolowsky (1990, "On the computation of the bivariate normal integral", J.
/// Statist. Comput. Simul. 35, 101–107) in the form of Genz (2004, "Numerical computation of
/// rectangular bivariate and trivariate normal and t probabilities", Statistics and Computing
/// 14, 251–260): Φ(−h) Φ(−k) + (1/2π) ∫_0^{asin r} exp(−(h² + k² − 2hk sin u) / (2 cos² u)) du,
/// the integral by 12 Gauss–Legendre nodes (absolute error near 1e-15 for r below 0.75). Every
/// term is positive for r > 0, so nothing cancels. The correlation is fixed, so the nodes' sines
/// are computed once.
class BivariateNormalUpper {
 public:
  BivariateNormalUpper() {
    const double asr = std::asin(1.0 / std::numbers::sqrt2);
    const GslOwner<gsl_integration_glfixed_table, gsl_integration_glfixed_table_free> table(
        gsl_integration_glfixed_table_alloc(kNodes));
    if (!table) StopAllocation();
    for (int i = 0; i < kNodes; ++i) {
      double x = 0.0, w = 0.0;
      gsl_integration_glfixed_point(-1.0, 1.0, static_cast<std::size_t>(i), &x, &w, table.get());
      sn_[i] = std::sin(0.5 * asr * (1.0 + x));
      inv_[i] = 1.0 / (1.0 - sn_[i] * sn_[i]);
      weight_[i] = w * asr / (4.0 * std::numbers::pi);
    }
  }
  double operator()(double h, double k) const {
    const double hk = h * k, hs = 0.5 * (h * h + k * k);
    double s = 0.0;
    for (int i = 0; i < kNodes; ++i) s += weight_[i] * std::exp((sn_[i] * hk - hs) * inv_[i]);
    return s + 0.25 * std::erfc(h / std::numbers::sqrt2) * std::erfc(k / std::numbers::sqrt2);
  }

 private:
  static constexpr int kNodes = 12;
  double sn_[kNodes], inv_[kNodes], weight_[kNodes];
};

double NormalDensity(double x) {
  return std::exp(-0.5 * x * x) / std::sqrt(2.0 * std::numbers::pi);
}

double NormalCdf(double x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

/// P(X > h, Y > k) for a standard bivariate normal of any correlation r, by Genz's algorithm
/// (2004, "Numerical computation of rectangular bivariate and trivariate normal and t
/// probabilities", Statistics and Computing 14, 251–260, section 2.2): for |r| < 0.925 the
/// formula of Drezner and Wesolowsky by 6, 12 or 20 Gauss–Legendre nodes as |r| grows; above,
/// the integral in √(1 − r²) with its singular part taken in closed form. Absolute error near
/// 1e-15.
double BivariateNormalUpperGeneral(double h, double k, double r) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (h == kInf || k == kInf) return 0.0;
  if (h == -kInf) return k == -kInf ? 1.0 : NormalCdf(-k);
  if (k == -kInf) return NormalCdf(-h);
  if (r == 0.0) return NormalCdf(-h) * NormalCdf(-k);
  // Half of the symmetric Gauss–Legendre rules of 6, 12 and 20 nodes on [−1, 1].
  static constexpr double w6[] = {0.1713244923791705, 0.3607615730481384, 0.4679139345726904};
  static constexpr double x6[] = {0.9324695142031522, 0.6612093864662647, 0.2386191860831970};
  static constexpr double w12[] = {0.04717533638651177, 0.1069393259953183, 0.1600783285433464,
                                   0.2031674267230659,  0.2334925365383547, 0.2491470458134029};
  static constexpr double x12[] = {0.9815606342467191, 0.9041172563704750, 0.7699026741943050,
                                   0.5873179542866171, 0.3678314989981802, 0.1252334085114692};
  static constexpr double w20[] = {0.01761400713915212, 0.04060142980038694, 0.06267204833410906,
                                   0.08327674157670475, 0.1019301198172404,  0.1181945319615184,
                                   0.1316886384491766,  0.1420961093183821,  0.1491729864726037,
                                   0.1527533871307259};
  static constexpr double x20[] = {0.9931285991850949, 0.9639719272779138, 0.9122344282513259,
                                   0.8391169718222188, 0.7463319064601508, 0.6360536807265150,
                                   0.5108670019508271, 0.3737060887154196, 0.2277858511416451,
                                   0.07652652113349733};
  const double* w = w20;
  const double* x = x20;
  int n = 10;
  if (std::fabs(r) < 0.3) {
    w = w6, x = x6, n = 3;
  } else if (std::fabs(r) < 0.75) {
    w = w12, x = x12, n = 6;
  }
  const double two_pi = 2.0 * std::numbers::pi;
  double hk = h * k, bvn = 0.0;
  if (std::fabs(r) < 0.925) {
    const double hs = 0.5 * (h * h + k * k), asr = 0.5 * std::asin(r);
    for (int i = 0; i < n; ++i) {
      for (const double sign : {-1.0, 1.0}) {
        const double sn = std::sin(asr * (1.0 + sign * x[i]));
        bvn += w[i] * std::exp((sn * hk - hs) / (1.0 - sn * sn));
      }
    }
    return std::clamp(bvn * asr / two_pi + NormalCdf(-h) * NormalCdf(-k), 0.0, 1.0);
  }
  if (r < 0.0) {
    k = -k;
    hk = -hk;
  }
  if (std::fabs(r) < 1.0) {
    const double as = 1.0 - r * r, bs = (h - k) * (h - k);
    double a = std::sqrt(as);
    const double c = (4.0 - hk) / 8.0, d = (12.0 - hk) / 80.0;
    double asr = -0.5 * (bs / as + hk);
    if (asr > -100.0) {
      bvn = a * std::exp(asr) * (1.0 - c * (bs - as) * (1.0 - d * bs) / 3.0 + c * d * as * as);
    }
    if (hk > -100.0) {
      const double b = std::sqrt(bs);
      const double sp = std::sqrt(two_pi) * NormalCdf(-b / a);
      bvn -= std::exp(-0.5 * hk) * sp * b * (1.0 - c * bs * (1.0 - d * bs) / 3.0);
    }
    a *= 0.5;
    for (int i = 0; i < n; ++i) {
      for (const double sign : {-1.0, 1.0}) {
        const double xs = (a + a * sign * x[i]) * (a + a * sign * x[i]);
        asr = -0.5 * (bs / xs + hk);
        if (asr <= -100.0) continue;
        const double rs = std::sqrt(1.0 - xs);
        const double sp = 1.0 + c * xs * (1.0 + 5.0 * d * xs);
        const double ep = std::exp(-0.5 * hk * xs / ((1.0 + rs) * (1.0 + rs))) / rs;
        bvn += a * w[i] * std::exp(asr) * (ep - sp);
      }
    }
    bvn = -bvn / two_pi;
  }
  if (r > 0.0) {
    bvn += NormalCdf(-std::max(h, k));
  } else if (h >= k) {
    bvn = -bvn;
  } else {
    const double L = h < 0.0 ? NormalCdf(k) - NormalCdf(h) : NormalCdf(-h) - NormalCdf(-k);
    bvn = L - bvn;
  }
  return std::clamp(bvn, 0.0, 1.0);
}

/// log(Φ(b) − Φ(a)) with a = lo − mu, b = hi − mu, and its first two derivatives in mu, from one
/// pair of tail probabilities (those of the side where the interval lies, or of both sides when it
/// holds 0), so that nothing cancels: false, with nothing written, where the difference is below
/// 1e-6 of the tail it is taken from or below 1e-300 (OrdinalLogProbability takes those).
bool OrdinalTermShort(double lo, double hi, double mu, double& log_p, double& d1, double& d2) {
  const double a = lo - mu, b = hi - mu, c = 1.0 / std::numbers::sqrt2;
  double P = 0.0, scale = 0.0;
  if (a > 0.0) {
    scale = 0.5 * std::erfc(a * c);
    P = scale - 0.5 * std::erfc(b * c);
  } else if (b < 0.0) {
    scale = 0.5 * std::erfc(-b * c);
    P = scale - 0.5 * std::erfc(-a * c);
  } else {
    scale = 1.0;
    P = 1.0 - 0.5 * std::erfc(b * c) - 0.5 * std::erfc(-a * c);
  }
  if (!(P >= 1e-6 * scale) || !(P > 1e-300)) return false;
  log_p = std::log(P);
  const double fa = std::isinf(a) ? 0.0 : NormalDensity(a) / P;
  const double fb = std::isinf(b) ? 0.0 : NormalDensity(b) / P;
  d1 = fa - fb;
  d2 = (std::isinf(a) ? 0.0 : a * fa) - (std::isinf(b) ? 0.0 : b * fb) - d1 * d1;
  return true;
}

/// Σ_k log Φ(−mu_k), nominal category 1 of L latent values, with its gradient −m_k and Hessian
/// −m_k (x_k + m_k) on the diagonal (x_k = −mu_k, m_k = φ(x_k) / Φ(x_k)), each Φ from one erfc;
/// LogPhi and Mills beyond x −30.
double NominalFirstShort(const double* mu, int L, std::span<double> grad, std::span<double> hess) {
  double s = 0.0;
  for (int k = 0; k < L; ++k) {
    const double x = -mu[k];
    double log_phi = 0.0, m = 0.0;
    if (x > -30.0) {
      const double P = 0.5 * std::erfc(-x / std::numbers::sqrt2);
      log_phi = std::log(P);
      m = NormalDensity(x) / P;
    } else {
      log_phi = LogPhi(x);
      m = Mills(x);
    }
    s += log_phi;
    grad[static_cast<std::size_t>(k)] = -m;
    hess[static_cast<std::size_t>(k * L + k)] = -m * (x + m);
  }
  return s;
}

/// Below this probability a three-category nominal term is taken by the general quadrature,
/// which keeps its relative accuracy in the tails.
constexpr double kBivariateFloor = 1e-5;

/// A nominal variable with three categories observed in category p + 2 (p 0 or 1; o the other
/// latent column): P = P(W_p > 0, W_p > W_o) for W ~ N(mu, I), that is Φ₂(a, b; 1/√2) with
/// a = μ_p and b = (μ_p − μ_o)/√2. Its derivatives are closed forms: ∂P/∂μ_o = −B and ∂P/∂μ_p =
/// A + B with A = φ(μ_p) Φ(−μ_o), B = φ(b) Φ(c)/√2, c = (μ_p + μ_o)/√2. False, with nothing
/// written, when P is below kBivariateFloor.
bool NominalThreeCategories(double mu_p, double mu_o, double& log_p, double* grad, double* hess) {
  const double a = mu_p, b = (mu_p - mu_o) / std::numbers::sqrt2;
  static const BivariateNormalUpper bivariate;
  const double P = bivariate(-a, -b);
  if (!(P >= kBivariateFloor)) return false;
  log_p = std::log(P);
  if (grad == nullptr) return true;
  const double c = (mu_p + mu_o) / std::numbers::sqrt2;
  const double phi_b = NormalDensity(b), Phi_c = NormalCdf(c), phi_c = NormalDensity(c);
  const double A = NormalDensity(mu_p) * NormalCdf(-mu_o);
  const double B = phi_b * Phi_c / std::numbers::sqrt2;
  const double dp = (A + B) / P, dn = -B / P;
  // ∂²P: ∂A/∂μ_p = −μ_p A, ∂A/∂μ_o = −φ(μ_p) φ(μ_o) = −φ(b) φ(c), ∂B/∂μ_p = (φ(b) φ(c) −
  // b φ(b) Φ(c))/2, ∂B/∂μ_o = (φ(b) φ(c) + b φ(b) Φ(c))/2.
  const double pp = -mu_p * A + 0.5 * (phi_b * phi_c - b * phi_b * Phi_c);
  const double po = -0.5 * (phi_b * phi_c - b * phi_b * Phi_c);
  const double oo = -0.5 * (phi_b * phi_c + b * phi_b * Phi_c);
  grad[0] = dp, grad[1] = dn;
  hess[0] = pp / P - dp * dp;
  hess[1] = hess[2] = po / P - dp * dn;
  hess[3] = oo / P - dn * dn;
  return true;
}

/// log P of nominal category y with L latent values around mu: the three-category closed
/// form where it applies, else the general quadrature.
double NominalTerm(const double* mu, int L, int y) {
  if (L == 2 && y >= 2) {
    const int p = y - 2;
    double log_p = 0.0;
    if (NominalThreeCategories(mu[p], mu[1 - p], log_p, nullptr, nullptr)) return log_p;
  }
  return NominalLogProbability({mu, static_cast<std::size_t>(L)}, y);
}

/// NominalTerm with its gradient and Hessian in mu.
double NominalTermDerivatives(const double* mu, int L, int y, std::span<double> grad,
                              std::span<double> hess) {
  if (L == 2 && y >= 2) {
    const int p = y - 2, o = 1 - p;
    double log_p = 0.0, g[2], h[4];
    if (NominalThreeCategories(mu[p], mu[o], log_p, g, h)) {
      grad[p] = g[0], grad[o] = g[1];
      hess[p * 2 + p] = h[0], hess[o * 2 + o] = h[3];
      hess[p * 2 + o] = hess[o * 2 + p] = h[1];
      return log_p;
    }
  }
  return NominalLogProbabilityDerivatives({mu, static_cast<std::size_t>(L)}, y, grad, hess);
}

}  // namespace

int MaxLikelihoodNodes(int Q) {
  if (Q <= 1) return 64;
  if (Q == 2) return 32;
  if (Q == 3) return 16;
  return 8;
}

namespace {

/// The bounds' search for the mode stops at this Newton decrement: the integrand's logarithm is
/// then within about half of it of its maximum, which moves the bounds no further.
constexpr double kBoundDecrement = 1e-6;
/// The first rule of the sequence: 2 points per dimension, then 4, 8, 16, …
constexpr int kFirstNodes = 2;
/// Two successive rules that agree within this (in the logarithm) end the sequence.
constexpr double kRuleAgreement = 1e-4;
/// In the mixture, groups further than this below the best (log weight plus log density, by the
/// first rule) keep the first rule's value.
constexpr double kCoarseMargin = 30.0;
/// The groups are ranked from a search for the mode stopped at this Newton decrement (the
/// integrand's logarithm then within about half of it of its maximum); only the groups within
/// kCoarseMargin of the best finish the search.
constexpr double kCoarseDecrement = 1.0;

}  // namespace

/// The product of `n`-point Gauss–Hermite rules over Q dimensions, for ∫ f(x) e^{−|x|²} dx,
/// each point's weight stored as log w + |x|² so that the rule applies to the integrand itself.
ObservedLogLikelihood::ProductRule ObservedLogLikelihood::MakeProductRule(int n, int Q) {
  const GslOwner<gsl_integration_fixed_workspace, gsl_integration_fixed_free> rule(
      gsl_integration_fixed_alloc(gsl_integration_fixed_hermite, static_cast<std::size_t>(n), 0.0,
                                  1.0, 0.0, 0.0));
  if (!rule) StopAllocation();
  const double* x = gsl_integration_fixed_nodes(rule.get());
  const double* w = gsl_integration_fixed_weights(rule.get());
  std::size_t points = 1;
  for (int q = 0; q < Q; ++q) points *= static_cast<std::size_t>(n);
  ProductRule product{TwodDoubleMemAlloc(static_cast<int>(points), Q),
                      OnedDoubleMemAlloc(static_cast<int>(points))};
  for (std::size_t k = 0; k < points; ++k) {
    std::size_t rest = k;
    double log_w = 0.0;
    for (int q = 0; q < Q; ++q) {
      const std::size_t j = rest % static_cast<std::size_t>(n);
      rest /= static_cast<std::size_t>(n);
      product.x[static_cast<int>(k)][q] = x[j];
      log_w += std::log(w[j]) + x[j] * x[j];
    }
    product.log_w[static_cast<int>(k)] = log_w;
  }
  return product;
}

namespace {

/// G copies of the shared precisions `inv_psi`, after checking its length.
DoubleMat SharedPrecisions(const Layout& layout, std::span<const double> inv_psi) {
  CheckSize("ObservedLogLikelihood", "inv_psi", inv_psi.size(), static_cast<std::size_t>(layout.D));
  DoubleMat rows = TwodDoubleMemAlloc(std::max(layout.G, 0), layout.D);
  for (int g = 0; g < rows.rows(); ++g) std::copy(inv_psi.begin(), inv_psi.end(), rows[g]);
  return rows;
}

}  // namespace

ObservedLogLikelihood::ObservedLogLikelihood(const Layout& layout, const DoubleArray3d& lambda,
                                             std::span<const double> inv_psi,
                                             std::span<const double> pi_vec,
                                             const DoubleMat& GamMat, int nodes)
    : ObservedLogLikelihood(layout, lambda, SharedPrecisions(layout, inv_psi), pi_vec, GamMat,
                            nodes) {}

ObservedLogLikelihood::ObservedLogLikelihood(const Layout& layout, const DoubleArray3d& lambda,
                                             const DoubleMat& group_inv_psi,
                                             std::span<const double> pi_vec,
                                             const DoubleMat& GamMat, int nodes)
    : layout_(layout),
      G_(layout.G),
      Q_(layout.Q),
      lambda_(&lambda),
      inv_psi_(group_inv_psi),
      log_pi_(OnedDoubleMemAlloc(layout.G)),
      GamMat_(&GamMat) {
  const char* fn = "ObservedLogLikelihood";
  const int D = layout.D, Q = layout.Q, G = layout.G;
  CheckAtLeast(fn, "G", G, 1);
  CheckAtLeast(fn, "Q", Q, 1);
  CheckSize(fn, "the groups of lambda", lambda.size(), static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) CheckShape(fn, "lambda", lambda[g], D, Q + 1);
  CheckShape(fn, "inv_psi", group_inv_psi, G, D);
  CheckSize(fn, "pi_vec", pi_vec.size(), static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) {
    for (int c = 0; c < layout.CnsIndx; ++c) {
      CheckPositiveFinite(fn, "inv_psi", group_inv_psi[g][c]);
    }
  }
  for (int g = 0; g < G; ++g) {
    CheckNonNegativeFinite(fn, "pi_vec", pi_vec[g]);
    log_pi_[g] = std::log(pi_vec[g]);
  }
  if (layout.nOrd > 0 && layout.OrdIndx > layout.CnsIndx) {
    CheckShape(fn, "GamMat", GamMat, layout.OrdIndx, layout.maxKord + 1);
  }

  if (nodes > 0) {
    rules_.push_back(MakeProductRule(nodes, Q));
  } else {
    for (int n = kFirstNodes; n <= MaxLikelihoodNodes(Q); n *= 2)
      rules_.push_back(MakeProductRule(n, Q));
  }
}

ObservedLogLikelihood::ObservedLogLikelihood(const Layout& layout, const params& pars,
                                             const DoubleMat& GamMat, int nodes)
    : ObservedLogLikelihood(layout, pars.lambda,
                            pars.group_inv_psi.rows() != 0 ? pars.group_inv_psi
                                                           : SharedPrecisions(layout, pars.inv_psi),
                            pars.pi_vec, GamMat, nodes) {}

namespace {

/// One observed categorical variable of a row: an ordinal latent column d with its category's
/// bounds (L = 1), or a nominal variable with its first latent column d, its L latent columns and
/// its category y.
struct CategoricalTerm {
  int d = 0, L = 0, y = 0;
  double lo = 0.0, hi = 0.0;
  bool ordinal = false;
};

}  // namespace

/// The score integral of one row in one group. The constructor integrates the continuous part
/// and finds the mode and curvature of the categorical part's integrand; Apply then adds rules
/// of the sequence one at a time.
class ObservedLogLikelihood::GroupIntegral {
 public:
  /// How far the constructor searches for the mode: to the end; until the integrand's logarithm
  /// is within about kCoarseDecrement / 2 of its maximum, enough to rank the groups (Refine()
  /// ends the search); not at all, θ at the centre of the continuous part's conditional (the
  /// start of Bounds and NewtonStep).
  enum class Search { kFull, kCoarse, kNone };
  /// `start` (Search::kNone only): Q values, θ to start from instead of the centre. `terms`:
  /// RowTerms(owner, y), shared by the groups of the row and outliving the object; null: its own.
  GroupIntegral(const ObservedLogLikelihood& owner, const double* y, int g,
                Search search = Search::kFull, const double* start = nullptr,
                const std::vector<CategoricalTerm>* terms = nullptr);
  GroupIntegral(const GroupIntegral&) = delete;
  GroupIntegral& operator=(const GroupIntegral&) = delete;
  GroupIntegral(GroupIntegral&&) = default;  // terms_ views a buffer that moves with own_terms_
  /// The observed categorical variables of row y, in the order the integrand takes them.
  static std::vector<CategoricalTerm> RowTerms(const ObservedLogLikelihood& owner, const double* y);
  /// Ends a search for the mode that was stopped early, which starts the sequence of rules
  /// again; false when the mode was already found (the rules applied stand).
  bool Refine();
  /// Integrates by rules[r]; true when that rule agrees with the one before within
  /// kRuleAgreement (or there is nothing to integrate).
  bool Apply(const ProductRule& rule);
  /// log p(y | g, Θ) by the last rule applied.
  double LogDensity() const { return log_cont_ + log_scale_ + log_sum_; }
  /// Bounds on log p(y | g, Θ) from the integrand's value and gradient at the current θ (any θ):
  /// each log P_j is concave in its latent means with curvature at least −1 (that of the log of
  /// a convex region's probability under a unit-variance normal: the region's covariance minus
  /// I), so Σ_j log P_j lies below its tangent plane at θ and above that plane minus
  /// ½ (θ' − θ)ᵀ A (θ' − θ), A = Σ_j Λ_jᵀ Λ_j over the row's observed categorical variables;
  /// either side times the normal of the continuous part integrates in closed form.
  /// The lower bound needs every term evaluated (Evaluate(Terms())); with fewer, the upper bound
  /// is that of those terms alone (each P_j ≤ 1) and the lower one −∞.
  void Bounds(double& lo, double& hi);
  /// The integrand's value and derivatives at the current θ from its first `count` categorical
  /// terms.
  void Evaluate(std::size_t count);
  std::size_t Terms() const { return terms_.size(); }
  std::span<const double> Theta() const { return theta_; }
  /// One Newton step of the search for the mode from the current θ (halved until h does not
  /// fall); false, with θ unchanged, when θ is already the mode (a decrement below
  /// kBoundDecrement).
  bool NewtonStep();
  /// The normal of the scores that the rules are centred on and scaled by.
  void Approximation(ScoreApproximation& out) const;
  /// log p(θ, y | g, Θ): the continuous part's joint density of θ and the continuous entries,
  /// log p(y_c) + log N(θ; centre, M⁻¹), plus h(θ)'s categorical terms.
  double JointLogDensityAt(std::span<const double> theta);

 private:
  void Means(std::span<const double> theta, std::size_t from, std::size_t to);
  double AddTerms(std::span<const double> theta, std::size_t from, std::size_t to, double s);
  double PriorPart(std::span<const double> theta) const;
  double Value(std::span<const double> theta);
  double Derivatives(std::span<const double> theta, std::size_t count);
  double Derivatives(std::span<const double> theta) { return Derivatives(theta, terms_.size()); }
  void FactorCurvature();
  void FindMode(double stop_below);

  int Q_;
  const DoubleMat& lambda_g_;
  std::vector<CategoricalTerm> own_terms_;
  std::span<const CategoricalTerm> terms_;
  std::vector<double> M_, UM_, centre_, mu_, grad_, neg_hess_, U_, theta_, g_mu_, h_mu_, v_, trial_;
  std::vector<double> UP_, bound_v_;  ///< the Cholesky factor of M + A (from the first lower
                                      ///< bound on); the bounds' scratch
  double log_det_P_ = 0.0;            ///< log |M + A|
  std::vector<double> log_terms_;
  double log_cont_ = 0.0, log_scale_ = 0.0, log_sum_ = 0.0;
  double h_ = 0.0, log_det_M_ = 0.0;  ///< h at θ; log |M|
  int rules_applied_ = 0, newton_steps_ = 0;
  std::size_t evaluated_ = 0;  ///< the terms in h_ (Search::kNone)
  /// Search::kNone: the terms by the short forms of OrdinalTermShort and NominalFirstShort, equal
  /// to the others within rounding, which the bounds' margins dwarf.
  bool bounds_only_ = false;
  bool mode_found_ = true;
};

ObservedLogLikelihood::GroupIntegral::GroupIntegral(const ObservedLogLikelihood& owner,
                                                    const double* y, int g, Search search,
                                                    const double* start,
                                                    const std::vector<CategoricalTerm>* terms)
    : Q_(owner.Q_), lambda_g_((*owner.lambda_)[g]) {
  const Layout& layout = owner.layout_;
  const int Q = Q_, CnsIndx = layout.CnsIndx;
  const std::size_t QQ = static_cast<std::size_t>(Q * Q), Qs = static_cast<std::size_t>(Q);

  // The continuous part: the marginal density of the observed continuous entries and the
  // conditional of the scores given them, N(M⁻¹ b, M⁻¹).
  M_.assign(QQ, 0.0);
  std::vector<double> b(Qs, 0.0);
  for (int q = 0; q < Q; ++q) M_[static_cast<std::size_t>(q * Q + q)] = 1.0;
  double quad = 0.0;
  for (int c = 0; c < CnsIndx; ++c) {
    if (IsMissing(y[c])) continue;
    const double* row = lambda_g_[c];
    const double ip = owner.inv_psi_[g][c], r = y[c] - row[0];
    quad += ip * r * r;
    log_cont_ += 0.5 * std::log(ip) - 0.5 * kLog2Pi;
    for (int q = 0; q < Q; ++q) {
      b[static_cast<std::size_t>(q)] += ip * row[q + 1] * r;
      for (int s = 0; s < Q; ++s) {
        M_[static_cast<std::size_t>(q * Q + s)] += ip * row[q + 1] * row[s + 1];
      }
    }
  }
  UM_.assign(QQ, 0.0);
  if (!SmallCholesky(M_, Q, UM_)) {
    StopRun("ObservedLogLikelihood: the scores' conditional precision is not positive definite");
  }
  const double log_det_M = LogDetUpper(UM_, Q);
  centre_ = b;
  SolveUpperTransposed(UM_, Q, centre_);
  double correction = 0.0;
  for (double v : centre_) correction += v * v;
  SolveUpper(UM_, Q, centre_);
  log_cont_ += -0.5 * log_det_M - 0.5 * (quad - correction);
  log_det_M_ = log_det_M;

  // The categorical part: log E[Π_j P_j(m_j + Λ_j θ)] under θ ~ N(centre, M⁻¹).
  if (terms == nullptr) {
    own_terms_ = RowTerms(owner, y);
    terms = &own_terms_;
  }
  terms_ = *terms;
  if (terms_.empty()) return;
  mu_.assign(static_cast<std::size_t>(layout.D), 0.0);
  grad_.assign(Qs, 0.0);
  U_.assign(QQ, 0.0);
  v_.assign(Qs, 0.0);
  trial_.assign(Qs, 0.0);

  mode_found_ = false;
  if (search == Search::kNone) {
    bounds_only_ = true;
    theta_ = centre_;
    if (start != nullptr) std::copy(start, start + Q, theta_.begin());
    return;
  }
  theta_ = centre_;
  h_ = Derivatives(theta_);
  FindMode(search == Search::kCoarse ? kCoarseDecrement : 0.0);
}

std::vector<CategoricalTerm> ObservedLogLikelihood::GroupIntegral::RowTerms(
    const ObservedLogLikelihood& owner, const double* y) {
  const Layout& layout = owner.layout_;
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const DoubleMat& GamMat = *owner.GamMat_;
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;
  std::vector<CategoricalTerm> terms;
  terms.reserve(static_cast<std::size_t>(OrdIndx - CnsIndx + n_nominal));
  for (int d = CnsIndx; d < OrdIndx; ++d) {
    if (IsMissing(y[d])) continue;
    const int cat = Label(y[d]);
    terms.push_back({d, 1, cat, GamMat[d][cat - 1], GamMat[d][cat], true});
  }
  for (int n = 0; n < n_nominal; ++n) {
    const double value = y[layout.nom_J[static_cast<std::size_t>(n)]];
    if (IsMissing(value)) continue;
    terms.push_back({layout.nom_D[static_cast<std::size_t>(n)],
                     Label(layout.Knom[static_cast<std::size_t>(n)]) - 1, Label(value), 0.0, 0.0,
                     false});
  }
  return terms;
}

void ObservedLogLikelihood::GroupIntegral::Evaluate(std::size_t count) {
  if (terms_.empty()) return;
  // θ moves only with a Newton step, which evaluates every term.
  h_ = evaluated_ > 0 && count > evaluated_ ? AddTerms(theta_, evaluated_, count, h_)
                                            : Derivatives(theta_, count);
  evaluated_ = count;
}

// With s the gradient of Σ_j log P_j at θ and r = s − M (θ − c) that of h: above, h(θ') ≤ h(θ) +
// ½ (θ − c)ᵀ M (θ − c) + sᵀ(θ' − θ) − ½ (θ' − c)ᵀ M (θ' − c), whose integral against the
// normal's constant is exp of its largest value, h(θ) + ½ (θ − c)ᵀ M (θ − c) + sᵀ(c − θ) +
// ½ sᵀ M⁻¹ s; below, h(θ') ≥ h(θ) + rᵀ(θ' − θ) − ½ (θ' − θ)ᵀ (M + A) (θ' − θ), whose integral
// is exp(h(θ) + ½ rᵀ (M + A)⁻¹ r) (|M| / |M + A|)^½.
void ObservedLogLikelihood::GroupIntegral::Bounds(double& lo, double& hi) {
  if (terms_.empty()) {
    lo = hi = log_cont_;
    return;
  }
  const int Q = Q_;
  const std::size_t Qs = static_cast<std::size_t>(Q);
  std::vector<double>& v = bound_v_;
  v.assign(grad_.begin(), grad_.end());
  double prior = 0.0, linear = 0.0;
  for (std::size_t q = 0; q < Qs; ++q) {
    double mq = 0.0;
    for (std::size_t r = 0; r < Qs; ++r) mq += M_[q * Qs + r] * (theta_[r] - centre_[r]);
    v[q] += mq;  // s
    prior += (theta_[q] - centre_[q]) * mq;
    linear += v[q] * (centre_[q] - theta_[q]);
  }
  SolveUpperTransposed(UM_, Q, v);
  double quad_s = 0.0;
  for (double x : v) quad_s += x * x;
  hi = log_cont_ + h_ + 0.5 * prior + linear + 0.5 * quad_s;
  lo = -std::numeric_limits<double>::infinity();
  if (evaluated_ < terms_.size()) return;

  if (UP_.empty()) {
    // M + A, A = Σ_j Λ_jᵀ Λ_j over the row's terms: the same at every θ.
    std::vector<double> P(M_);
    for (const CategoricalTerm& t : terms_) {
      for (int k = 0; k < t.L; ++k) {
        const double* row = lambda_g_[t.d + k];
        for (std::size_t q = 0; q < Qs; ++q) {
          for (std::size_t r = 0; r < Qs; ++r) P[q * Qs + r] += row[q + 1] * row[r + 1];
        }
      }
    }
    UP_.assign(Qs * Qs, 0.0);
    log_det_P_ =
        SmallCholesky(P, Q, UP_) ? LogDetUpper(UP_, Q) : std::numeric_limits<double>::quiet_NaN();
  }
  if (std::isnan(log_det_P_)) return;
  v.assign(grad_.begin(), grad_.end());
  SolveUpperTransposed(UP_, Q, v);
  double quad_r = 0.0;
  for (double x : v) quad_r += x * x;
  lo = log_cont_ + h_ + 0.5 * quad_r + 0.5 * log_det_M_ - 0.5 * log_det_P_;
}

bool ObservedLogLikelihood::GroupIntegral::NewtonStep() {
  if (terms_.empty()) return false;
  if (evaluated_ < terms_.size()) Evaluate(terms_.size());
  const int Q = Q_;
  std::vector<double> step(static_cast<std::size_t>(Q));
  FactorCurvature();
  step = grad_;
  SolveUpperTransposed(U_, Q, step);
  double decrement = 0.0;
  for (double x : step) decrement += x * x;
  if (decrement < kBoundDecrement) return false;
  SolveUpper(U_, Q, step);
  double h_trial = h_;
  for (double t = 1.0; t > 1e-18; t *= 0.5) {
    for (int q = 0; q < Q; ++q) {
      trial_[static_cast<std::size_t>(q)] =
          theta_[static_cast<std::size_t>(q)] + t * step[static_cast<std::size_t>(q)];
    }
    h_trial = Derivatives(trial_);
    if (h_trial >= h_ - 1e-12 * std::fabs(h_)) break;
  }
  theta_ = trial_;
  h_ = h_trial;
  return true;
}

// Newton steps to the mode of the concave h, each halved until h does not fall; the step is
// taken at once when its end is no lower, so a step costs one evaluation with derivatives. A
// search stopped early (its decrement below `stop_below`) continues where it stopped, by the
// same steps as a search that never stopped.
void ObservedLogLikelihood::GroupIntegral::FindMode(double stop_below) {
  const int Q = Q_;
  std::vector<double> step(static_cast<std::size_t>(Q));
  bool stopped = false;
  for (; newton_steps_ < 100; ++newton_steps_) {
    FactorCurvature();
    step = grad_;
    SolveUpperTransposed(U_, Q, step);
    double decrement = 0.0;  // gradᵀ H⁻¹ grad: twice the expected rise
    for (double x : step) decrement += x * x;
    SolveUpper(U_, Q, step);
    if (decrement < 1e-16) break;
    if (decrement < stop_below) {
      stopped = true;
      break;
    }
    for (int q = 0; q < Q; ++q)
      trial_[static_cast<std::size_t>(q)] =
          theta_[static_cast<std::size_t>(q)] + step[static_cast<std::size_t>(q)];
    double h_trial = Derivatives(trial_);
    double t = 1.0;
    for (int halving = 0; halving < 60 && h_trial < h_ - 1e-12 * std::fabs(h_); ++halving) {
      t *= 0.5;
      for (int q = 0; q < Q; ++q) {
        trial_[static_cast<std::size_t>(q)] =
            theta_[static_cast<std::size_t>(q)] + t * step[static_cast<std::size_t>(q)];
      }
      h_trial = Derivatives(trial_);
    }
    theta_ = trial_;
    h_ = h_trial;
    if (decrement < 1e-12) {
      ++newton_steps_;
      break;
    }
  }
  // Stopped early, U is already that of θ.
  if (!stopped) FactorCurvature();
  mode_found_ = !stopped;
  log_scale_ =
      0.5 * Q * std::numbers::ln2 - 0.5 * LogDetUpper(U_, Q) + 0.5 * log_det_M_ - 0.5 * Q * kLog2Pi;
}

bool ObservedLogLikelihood::GroupIntegral::Refine() {
  if (terms_.empty() || mode_found_) return false;
  FindMode(0.0);
  rules_applied_ = 0;
  log_sum_ = 0.0;
  return true;
}

// U: the Cholesky factor of the negative Hessian; that of M where rounding has left the
// Hessian indefinite (M is a lower bound of it).
void ObservedLogLikelihood::GroupIntegral::FactorCurvature() {
  if (!SmallCholesky(neg_hess_, Q_, U_)) SmallCholesky(M_, Q_, U_);
}

void ObservedLogLikelihood::GroupIntegral::Means(std::span<const double> theta, std::size_t from,
                                                 std::size_t to) {
  for (std::size_t n = from; n < to; ++n) {
    const CategoricalTerm& t = terms_[n];
    for (int k = 0; k < t.L; ++k) {
      const double* row = lambda_g_[t.d + k];
      double m = row[0];
      for (int q = 0; q < Q_; ++q) m += row[q + 1] * theta[static_cast<std::size_t>(q)];
      mu_[static_cast<std::size_t>(t.d + k)] = m;
    }
  }
}

// −½ (θ − centre)ᵀ M (θ − centre).
double ObservedLogLikelihood::GroupIntegral::PriorPart(std::span<const double> theta) const {
  const int Q = Q_;
  double s = 0.0;
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      s += (theta[static_cast<std::size_t>(q)] - centre_[static_cast<std::size_t>(q)]) *
           M_[static_cast<std::size_t>(q * Q + r)] *
           (theta[static_cast<std::size_t>(r)] - centre_[static_cast<std::size_t>(r)]);
    }
  }
  return -0.5 * s;
}

// h(θ) = −½ (θ − centre)ᵀ M (θ − centre) + Σ_j log P_j(θ): the integrand's logarithm up to the
// normal's constant.
double ObservedLogLikelihood::GroupIntegral::Value(std::span<const double> theta) {
  Means(theta, 0, terms_.size());
  double s = PriorPart(theta);
  for (const CategoricalTerm& t : terms_) {
    const double* m = mu_.data() + t.d;
    s += t.ordinal ? OrdinalLogProbability(t.lo, t.hi, *m) : NominalTerm(m, t.L, t.y);
  }
  return s;
}

// h(θ), with its gradient into grad_ and its negative Hessian into neg_hess_.
double ObservedLogLikelihood::GroupIntegral::Derivatives(std::span<const double> theta,
                                                         std::size_t count) {
  const int Q = Q_;
  double s = PriorPart(theta);
  for (int q = 0; q < Q; ++q) {
    double gq = 0.0;
    for (int r = 0; r < Q; ++r) {
      gq -= M_[static_cast<std::size_t>(q * Q + r)] *
            (theta[static_cast<std::size_t>(r)] - centre_[static_cast<std::size_t>(r)]);
    }
    grad_[static_cast<std::size_t>(q)] = gq;
  }
  neg_hess_ = M_;
  return AddTerms(theta, 0, count, s);
}

// Adds terms from … to − 1 at θ into s, grad_ and neg_hess_.
double ObservedLogLikelihood::GroupIntegral::AddTerms(std::span<const double> theta,
                                                      std::size_t from, std::size_t to, double s) {
  const int Q = Q_;
  Means(theta, from, to);
  for (std::size_t n = from; n < to; ++n) {
    const CategoricalTerm& t = terms_[n];
    if (t.ordinal) {
      const double m = mu_[static_cast<std::size_t>(t.d)];
      double log_p = 0.0, d1 = 0.0, d2 = 0.0;
      if (!bounds_only_ || !OrdinalTermShort(t.lo, t.hi, m, log_p, d1, d2)) {
        log_p = OrdinalLogProbability(t.lo, t.hi, m);
        OrdinalDerivatives(t.lo, t.hi, m, log_p, d1, d2);
      }
      s += log_p;
      const double* row = lambda_g_[t.d];
      for (int q = 0; q < Q; ++q) {
        grad_[static_cast<std::size_t>(q)] += d1 * row[q + 1];
        for (int r = 0; r < Q; ++r) {
          neg_hess_[static_cast<std::size_t>(q * Q + r)] -= d2 * row[q + 1] * row[r + 1];
        }
      }
      continue;
    }
    const std::size_t L = static_cast<std::size_t>(t.L);
    g_mu_.assign(L, 0.0);
    h_mu_.assign(L * L, 0.0);
    if (bounds_only_ && t.y == 1) {
      s += NominalFirstShort(mu_.data() + t.d, t.L, g_mu_, h_mu_);
    } else {
      s += NominalTermDerivatives(mu_.data() + t.d, t.L, t.y, g_mu_, h_mu_);
    }
    for (std::size_t k = 0; k < L; ++k) {
      const double* row_k = lambda_g_[t.d + static_cast<int>(k)];
      for (int q = 0; q < Q; ++q) grad_[static_cast<std::size_t>(q)] += g_mu_[k] * row_k[q + 1];
      for (std::size_t l = 0; l < L; ++l) {
        const double* row_l = lambda_g_[t.d + static_cast<int>(l)];
        const double hkl = h_mu_[k * L + l];
        for (int q = 0; q < Q; ++q) {
          for (int r = 0; r < Q; ++r) {
            neg_hess_[static_cast<std::size_t>(q * Q + r)] -= hkl * row_k[q + 1] * row_l[r + 1];
          }
        }
      }
    }
  }
  return s;
}

// With no categorical term the integrand is the normal N(centre, M⁻¹) itself.
void ObservedLogLikelihood::GroupIntegral::Approximation(ScoreApproximation& out) const {
  const std::size_t QQ = static_cast<std::size_t>(Q_ * Q_);
  out.exact = terms_.empty();
  out.mode = out.exact ? centre_ : theta_;
  out.U.assign(QQ, 0.0);
  if (out.exact) {
    SmallCholesky(M_, Q_, out.U);
  } else {
    out.U = U_;
  }
}

// log N(θ; centre, M⁻¹) = −(Q/2) log 2π + ½ log |M| − ½ (θ − centre)ᵀ M (θ − centre), whose last
// term h(θ) holds with the categorical terms.
double ObservedLogLikelihood::GroupIntegral::JointLogDensityAt(std::span<const double> theta) {
  return log_cont_ - 0.5 * Q_ * kLog2Pi + 0.5 * log_det_M_ + Value(theta);
}

// The rule at θ* + √2 U⁻¹ x: log ∫ e^h = (Q/2) log 2 − ½ log |H| + log Σ_k w_k e^{|x_k|²}
// e^{h(θ_k)}; the first two terms are in log_scale_.
bool ObservedLogLikelihood::GroupIntegral::Apply(const ProductRule& rule) {
  if (terms_.empty()) return true;
  const int Q = Q_, points = rule.x.rows();
  log_terms_.resize(static_cast<std::size_t>(points));
  for (int k = 0; k < points; ++k) {
    for (int q = 0; q < Q; ++q)
      v_[static_cast<std::size_t>(q)] = std::numbers::sqrt2 * rule.x[k][q];
    SolveUpper(U_, Q, v_);
    for (int q = 0; q < Q; ++q) {
      trial_[static_cast<std::size_t>(q)] =
          theta_[static_cast<std::size_t>(q)] + v_[static_cast<std::size_t>(q)];
    }
    log_terms_[static_cast<std::size_t>(k)] = rule.log_w[k] + Value(trial_);
  }
  const double previous = log_sum_;
  log_sum_ = logsum(log_terms_);
  return ++rules_applied_ > 1 && std::fabs(log_sum_ - previous) <= kRuleAgreement;
}

// The latent values of variable j in group g are m + Λ θ + ε with θ ~ N(0, I) and ε ~ N(0, I),
// so normal with mean m and covariance S = I + Λ Λᵀ: an ordinal category is an interval of a
// normal, a nominal category of two or three an orthant of a normal of one or two dimensions.
void ObservedLogLikelihood::CategoryProbabilities(int j, int g, std::span<double> out) const {
  const Layout& l = layout_;
  if (j < l.CnsIndx || j >= l.J || g < 0 || g >= G_) {
    StopRunF(
        "CategoryProbabilities: variable %d of group %d is not a categorical variable 0 ... "
        "%d of a group 0 ... %d.\n",
        j, g, l.J - 1, G_ - 1);
  }
  const DoubleMat& lambda = (*lambda_)[g];
  const int Q = Q_;
  const auto covariance = [&](int a, int b) {
    double v = a == b ? 1.0 : 0.0;
    for (int q = 1; q <= Q; ++q) v += lambda[a][q] * lambda[b][q];
    return v;
  };
  if (j < l.OrdIndx) {
    const int K = Label(l.Kord[static_cast<std::size_t>(j - l.CnsIndx)]);
    CheckSize("CategoryProbabilities", "out", out.size(), static_cast<std::size_t>(K));
    const double m = lambda[j][0], sd = std::sqrt(covariance(j, j));
    const DoubleMat& GamMat = *GamMat_;
    for (int k = 1; k <= K; ++k) {
      const double lo = (GamMat[j][k - 1] - m) / sd, hi = (GamMat[j][k] - m) / sd;
      // The difference taken in the tail where both terms are small.
      out[static_cast<std::size_t>(k - 1)] =
          lo > 0.0 ? NormalCdf(-lo) - NormalCdf(-hi) : NormalCdf(hi) - NormalCdf(lo);
    }
    return;
  }
  const std::size_t n = static_cast<std::size_t>(j - l.OrdIndx);
  const int K = Label(l.Knom[n]), d = l.nom_D[n];
  CheckSize("CategoryProbabilities", "out", out.size(), static_cast<std::size_t>(K));
  if (K == 2) {
    const double m = lambda[d][0] / std::sqrt(covariance(d, d));
    out[0] = NormalCdf(-m);
    out[1] = NormalCdf(m);
    return;
  }
  if (K == 3) {
    const double m0 = lambda[d][0], m1 = lambda[d + 1][0];
    const double s00 = covariance(d, d), s11 = covariance(d + 1, d + 1), s01 = covariance(d, d + 1);
    // Category 1: both latent values below 0.
    out[0] = BivariateNormalUpperGeneral(m0 / std::sqrt(s00), m1 / std::sqrt(s11),
                                         s01 / std::sqrt(s00 * s11));
    // Category p + 2: W_p > 0 and W_p − W_o > 0.
    for (int p = 0; p < 2; ++p) {
      const double mp = p == 0 ? m0 : m1, mo = p == 0 ? m1 : m0;
      const double spp = p == 0 ? s00 : s11, soo = p == 0 ? s11 : s00;
      const double var_diff = spp + soo - 2.0 * s01, cov = spp - s01;
      out[static_cast<std::size_t>(p + 1)] = BivariateNormalUpperGeneral(
          -mp / std::sqrt(spp), -(mp - mo) / std::sqrt(var_diff), cov / std::sqrt(spp * var_diff));
    }
    return;
  }
  std::vector<double> y(static_cast<std::size_t>(l.J), std::numeric_limits<double>::quiet_NaN());
  for (int k = 1; k <= K; ++k) {
    y[static_cast<std::size_t>(j)] = k;
    out[static_cast<std::size_t>(k - 1)] = std::exp(GroupLogDensity(y.data(), g));
  }
}

double ObservedLogLikelihood::GroupLogDensity(const double* y, int g) const {
  GroupIntegral integral(*this, y, g);
  for (const ProductRule& rule : rules_) {
    if (integral.Apply(rule)) break;
  }
  return integral.LogDensity();
}

// Every group first by the first rule alone; then the groups within kCoarseMargin of the best
// by the rest of the sequence. A group further below weighs less than e^−30 in the mixture.
void ObservedLogLikelihood::JointLogDensities(const double* y, std::span<double> out) const {
  JointLogDensitiesWith(y, out, {});
}

void ObservedLogLikelihood::JointLogDensities(const double* y, std::span<double> out,
                                              std::span<ScoreApproximation> scores) const {
  CheckSize("ObservedLogLikelihood", "scores", scores.size(), static_cast<std::size_t>(G_));
  JointLogDensitiesWith(y, out, scores);
}

double ObservedLogLikelihood::ScoreJointLogDensity(const double* y, int g,
                                                   std::span<const double> theta) const {
  CheckSize("ScoreJointLogDensity", "theta", theta.size(), static_cast<std::size_t>(Q_));
  GroupIntegral integral(*this, y, g, GroupIntegral::Search::kNone);
  return integral.JointLogDensityAt(theta);
}

// `scores` empty: none wanted.
void ObservedLogLikelihood::JointLogDensitiesWith(const double* y, std::span<double> out,
                                                  std::span<ScoreApproximation> scores) const {
  CheckSize("ObservedLogLikelihood", "out", out.size(), static_cast<std::size_t>(G_));
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  std::vector<GroupIntegral> integrals;
  integrals.reserve(static_cast<std::size_t>(G_));
  double best = kNegInf;
  for (int g = 0; g < G_; ++g) {
    double& v = out[static_cast<std::size_t>(g)];
    integrals.emplace_back(*this, y, g, GroupIntegral::Search::kCoarse);
    if (log_pi_[static_cast<std::size_t>(g)] == kNegInf) {
      v = kNegInf;
      continue;
    }
    integrals.back().Apply(rules_[0]);
    v = log_pi_[static_cast<std::size_t>(g)] + integrals.back().LogDensity();
    best = std::max(best, v);
  }
  for (int g = 0; g < G_; ++g) {
    double& v = out[static_cast<std::size_t>(g)];
    if (v == kNegInf || v < best - kCoarseMargin) continue;
    GroupIntegral& integral = integrals[static_cast<std::size_t>(g)];
    if (integral.Refine()) integral.Apply(rules_[0]);
    for (std::size_t r = 1; r < rules_.size(); ++r) {
      if (integral.Apply(rules_[r])) break;
    }
    v = log_pi_[static_cast<std::size_t>(g)] + integral.LogDensity();
  }
  for (std::size_t g = 0; g < scores.size(); ++g) integrals[g].Approximation(scores[g]);
}

namespace {

/// Newton steps per group, at most, before a row that the bounds have not settled takes the
/// quadrature.
constexpr int kBoundSteps = 4;
/// The first terms whose upper bound is tried on a group before all of them: a group far below
/// the best is set aside on a fraction of its cost.
constexpr std::size_t kPrefixTerms[] = {32, 64, 128, 256};

}  // namespace

bool ObservedLogLikelihood::GroupProbabilities(const double* y, std::span<double> out,
                                               double settle, std::span<double> start) const {
  CheckSize("ObservedLogLikelihood", "out", out.size(), static_cast<std::size_t>(G_));
  const std::size_t G = static_cast<std::size_t>(G_), Q = static_cast<std::size_t>(Q_);
  if (!start.empty()) CheckSize("ObservedLogLikelihood", "start", start.size(), G * Q);
  if (settle > 0.0 && SettledProbabilities(y, out, settle, start)) return true;
  JointLogDensities(y, out);
  const double top = *std::max_element(out.begin(), out.end());
  if (!std::isfinite(top)) return false;
  double total = 0.0;
  for (double& x : out) total += (x = std::exp(x - top));
  for (double& x : out) x /= total;
  return true;
}

// The groups in the order of their upper bounds from their first terms. The first is evaluated
// in full; then each other group is set aside as soon as an upper bound of it lies below the best
// lower bound by log(settle / G), or else evaluated in full too (and is the best when its lower
// bound is higher). While the bounds do not settle the row, the groups evaluated in full and not
// set aside take Newton steps towards their modes, each step tightening their bounds.
bool ObservedLogLikelihood::SettledProbabilities(const double* y, std::span<double> out,
                                                 double settle, std::span<double> start) const {
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  const std::size_t G = static_cast<std::size_t>(G_), Q = static_cast<std::size_t>(Q_);
  std::vector<GroupIntegral> integrals;
  integrals.reserve(G);
  std::vector<double> lo(G, kNegInf), hi(G, kNegInf);
  std::vector<char> full(G, 0);
  std::vector<std::size_t> order;
  const std::vector<CategoricalTerm> terms = GroupIntegral::RowTerms(*this, y);
  const auto bound = [&](std::size_t g) {
    integrals[g].Bounds(lo[g], hi[g]);
    lo[g] += log_pi_[g];
    hi[g] += log_pi_[g];
  };
  for (std::size_t g = 0; g < G; ++g) {
    const double* from = start.empty() || std::isnan(start[g * Q]) ? nullptr : &start[g * Q];
    integrals.emplace_back(*this, y, static_cast<int>(g), GroupIntegral::Search::kNone, from,
                           &terms);
    if (log_pi_[g] == kNegInf) continue;
    order.push_back(g);
    GroupIntegral& integral = integrals[g];
    integral.Evaluate(std::min(kPrefixTerms[0], integral.Terms()));
    full[g] = kPrefixTerms[0] >= integral.Terms() ? 1 : 0;
    bound(g);
  }
  if (order.empty()) return false;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return hi[a] > hi[b]; });
  const auto evaluate_all = [&](std::size_t g) {
    if (full[g] != 0) return;
    integrals[g].Evaluate(integrals[g].Terms());
    full[g] = 1;
    bound(g);
  };
  const double negligible = std::log(settle / static_cast<double>(G));
  std::size_t best = order.front();
  evaluate_all(best);
  for (std::size_t k = 1; k < order.size(); ++k) {
    const std::size_t g = order[k];
    for (const std::size_t count : kPrefixTerms) {
      if (full[g] != 0 || hi[g] - lo[best] < negligible) break;
      if (count == kPrefixTerms[0]) continue;
      if (count >= integrals[g].Terms()) break;
      integrals[g].Evaluate(count);
      bound(g);
    }
    if (hi[g] - lo[best] < negligible) continue;
    evaluate_all(g);
    if (lo[g] > lo[best]) best = g;
  }
  bool settled = false;
  for (int step = 0;; ++step) {
    double rest = 0.0;
    for (std::size_t g = 0; g < G; ++g) {
      if (g != best) rest += std::exp(hi[g] - lo[best]);
    }
    settled = std::isfinite(lo[best]) && rest <= settle;
    if (settled || step == kBoundSteps) break;
    // A group whose lower bound is within log(settle / G) of the best's upper bound is not
    // negligible however the bounds close: the row is not settled.
    bool contested = false;
    for (const std::size_t g : order)
      contested = contested || (g != best && lo[g] > hi[best] + negligible);
    if (contested) break;
    bool stepped = false;
    for (const std::size_t g : order) {
      if (full[g] == 0 || (g != best && hi[g] - lo[best] < negligible)) continue;
      if (integrals[g].NewtonStep()) {
        bound(g);
        stepped = true;
      }
    }
    if (!stepped) break;
    for (const std::size_t g : order) {
      if (full[g] != 0 && lo[g] > lo[best]) best = g;
    }
  }
  if (!start.empty()) {
    for (const std::size_t g : order) {
      const std::span<const double> theta = integrals[g].Theta();
      if (full[g] != 0 && theta.size() == Q) std::copy(theta.begin(), theta.end(), &start[g * Q]);
    }
  }
  if (!settled) return false;
  std::fill(out.begin(), out.end(), 0.0);
  out[best] = 1.0;
  return true;
}

double ObservedLogLikelihood::operator()(const double* y) const {
  std::vector<double> joint(static_cast<std::size_t>(G_));
  JointLogDensities(y, joint);
  return logsum(joint);
}

DoubleVec ObservedLogLik(const ObservedLogLikelihood& loglik, const DoubleMat& Y, int threads) {
  DoubleVec out = OnedDoubleMemAlloc(Y.rows());
  ParallelFor(threads, 0, Y.rows(), [&](int first, int last) {
    for (int i = first; i < last; ++i) out[i] = loglik(Y[i]);
  });
  return out;
}

}  // namespace velmora
