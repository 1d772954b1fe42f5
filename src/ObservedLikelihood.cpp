#include "ObservedLikelihood.h"
#include "Resources.h"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "ArrayHelpers.h"
#include "Checks.h"
#include "Missing.h"
#include "ParallelFor.h"
#include "RunError.h"
#include "Velmora_Funcs.h"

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

/// The first rule of the sequence: 2 points per dimension, then 4, 8, 16, …
constexpr int kFirstNodes = 2;
/// Two successive rules that agree within this (in the logarithm) end the sequence.
constexpr double kRuleAgreement = 1e-5;
/// In the mixture, groups further than this below the best (log weight plus log density, by the
/// first rule) keep the first rule's value.
constexpr double kCoarseMargin = 30.0;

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

ObservedLogLikelihood::ObservedLogLikelihood(const Layout& layout, const DoubleArray3d& lambda,
                                             std::span<const double> inv_psi,
                                             std::span<const double> pi_vec,
                                             const DoubleMat& GamMat, int nodes)
    : layout_(layout),
      G_(layout.G),
      Q_(layout.Q),
      lambda_(&lambda),
      inv_psi_(inv_psi.begin(), inv_psi.end()),
      log_pi_(OnedDoubleMemAlloc(layout.G)),
      GamMat_(&GamMat) {
  const char* fn = "ObservedLogLikelihood";
  const int D = layout.D, Q = layout.Q, G = layout.G;
  CheckAtLeast(fn, "G", G, 1);
  CheckAtLeast(fn, "Q", Q, 1);
  CheckSize(fn, "the groups of lambda", lambda.size(), static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) CheckShape(fn, "lambda", lambda[g], D, Q + 1);
  CheckSize(fn, "inv_psi", inv_psi.size(), static_cast<std::size_t>(D));
  CheckSize(fn, "pi_vec", pi_vec.size(), static_cast<std::size_t>(G));
  for (int c = 0; c < layout.CnsIndx; ++c) CheckPositiveFinite(fn, "inv_psi", inv_psi[c]);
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
    : ObservedLogLikelihood(layout, pars.lambda, pars.inv_psi, pars.pi_vec, GamMat, nodes) {}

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
  GroupIntegral(const ObservedLogLikelihood& owner, const double* y, int g);
  /// Integrates by rules[r]; true when that rule agrees with the one before within
  /// kRuleAgreement (or there is nothing to integrate).
  bool Apply(const ProductRule& rule);
  /// log p(y | g, Θ) by the last rule applied.
  double LogDensity() const { return log_cont_ + log_scale_ + log_sum_; }

 private:
  void Means(std::span<const double> theta);
  double PriorPart(std::span<const double> theta) const;
  double Value(std::span<const double> theta);
  double Derivatives(std::span<const double> theta);
  void FactorCurvature();

  int Q_;
  const DoubleMat& lambda_g_;
  std::vector<CategoricalTerm> terms_;
  std::vector<double> M_, centre_, mu_, grad_, neg_hess_, U_, theta_, g_mu_, h_mu_, v_, trial_;
  std::vector<double> log_terms_;
  double log_cont_ = 0.0, log_scale_ = 0.0, log_sum_ = 0.0;
  int rules_applied_ = 0;
};

ObservedLogLikelihood::GroupIntegral::GroupIntegral(const ObservedLogLikelihood& owner,
                                                    const double* y, int g)
    : Q_(owner.Q_), lambda_g_((*owner.lambda_)[g]) {
  const Layout& layout = owner.layout_;
  const int Q = Q_, CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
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
    const double ip = owner.inv_psi_[static_cast<std::size_t>(c)], r = y[c] - row[0];
    quad += ip * r * r;
    log_cont_ += 0.5 * std::log(ip) - 0.5 * kLog2Pi;
    for (int q = 0; q < Q; ++q) {
      b[static_cast<std::size_t>(q)] += ip * row[q + 1] * r;
      for (int s = 0; s < Q; ++s) {
        M_[static_cast<std::size_t>(q * Q + s)] += ip * row[q + 1] * row[s + 1];
      }
    }
  }
  std::vector<double> UM(QQ);
  if (!SmallCholesky(M_, Q, UM)) {
    StopRun("ObservedLogLikelihood: the scores' conditional precision is not positive definite");
  }
  const double log_det_M = LogDetUpper(UM, Q);
  centre_ = b;
  SolveUpperTransposed(UM, Q, centre_);
  double correction = 0.0;
  for (double v : centre_) correction += v * v;
  SolveUpper(UM, Q, centre_);
  log_cont_ += -0.5 * log_det_M - 0.5 * (quad - correction);

  // The categorical part: log E[Π_j P_j(m_j + Λ_j θ)] under θ ~ N(centre, M⁻¹).
  const DoubleMat& GamMat = *owner.GamMat_;
  for (int d = CnsIndx; d < OrdIndx; ++d) {
    if (IsMissing(y[d])) continue;
    const int cat = Label(y[d]);
    terms_.push_back({d, 1, cat, GamMat[d][cat - 1], GamMat[d][cat], true});
  }
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;
  for (int n = 0; n < n_nominal; ++n) {
    const double value = y[layout.nom_J[static_cast<std::size_t>(n)]];
    if (IsMissing(value)) continue;
    terms_.push_back({layout.nom_D[static_cast<std::size_t>(n)],
                      Label(layout.Knom[static_cast<std::size_t>(n)]) - 1, Label(value), 0.0, 0.0,
                      false});
  }
  if (terms_.empty()) return;
  mu_.assign(static_cast<std::size_t>(layout.D), 0.0);
  grad_.assign(Qs, 0.0);
  U_.assign(QQ, 0.0);
  v_.assign(Qs, 0.0);
  trial_.assign(Qs, 0.0);

  // Newton steps to the mode of the concave h, each halved until h does not fall; the step is
  // taken at once when its end is no lower, so a step costs one evaluation with derivatives.
  theta_ = centre_;
  double h = Derivatives(theta_);
  std::vector<double> step(Qs);
  for (int iter = 0; iter < 100; ++iter) {
    FactorCurvature();
    step = grad_;
    SolveUpperTransposed(U_, Q, step);
    double decrement = 0.0;  // gradᵀ H⁻¹ grad: twice the expected rise
    for (double x : step) decrement += x * x;
    SolveUpper(U_, Q, step);
    if (decrement < 1e-16) break;
    for (int q = 0; q < Q; ++q)
      trial_[static_cast<std::size_t>(q)] =
          theta_[static_cast<std::size_t>(q)] + step[static_cast<std::size_t>(q)];
    double h_trial = Derivatives(trial_);
    double t = 1.0;
    for (int halving = 0; halving < 60 && h_trial < h - 1e-12 * std::fabs(h); ++halving) {
      t *= 0.5;
      for (int q = 0; q < Q; ++q) {
        trial_[static_cast<std::size_t>(q)] =
            theta_[static_cast<std::size_t>(q)] + t * step[static_cast<std::size_t>(q)];
      }
      h_trial = Derivatives(trial_);
    }
    theta_ = trial_;
    h = h_trial;
    if (decrement < 1e-12) break;
  }
  FactorCurvature();
  log_scale_ =
      0.5 * Q * std::numbers::ln2 - 0.5 * LogDetUpper(U_, Q) + 0.5 * log_det_M - 0.5 * Q * kLog2Pi;
}

// U: the Cholesky factor of the negative Hessian; that of M where rounding has left the
// Hessian indefinite (M is a lower bound of it).
void ObservedLogLikelihood::GroupIntegral::FactorCurvature() {
  if (!SmallCholesky(neg_hess_, Q_, U_)) SmallCholesky(M_, Q_, U_);
}

void ObservedLogLikelihood::GroupIntegral::Means(std::span<const double> theta) {
  for (const CategoricalTerm& t : terms_) {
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
  Means(theta);
  double s = PriorPart(theta);
  for (const CategoricalTerm& t : terms_) {
    const double* m = mu_.data() + t.d;
    s += t.ordinal ? OrdinalLogProbability(t.lo, t.hi, *m) : NominalTerm(m, t.L, t.y);
  }
  return s;
}

// h(θ), with its gradient into grad_ and its negative Hessian into neg_hess_.
double ObservedLogLikelihood::GroupIntegral::Derivatives(std::span<const double> theta) {
  const int Q = Q_;
  Means(theta);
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
  for (const CategoricalTerm& t : terms_) {
    if (t.ordinal) {
      const double m = mu_[static_cast<std::size_t>(t.d)];
      const double log_p = OrdinalLogProbability(t.lo, t.hi, m);
      double d1 = 0.0, d2 = 0.0;
      OrdinalDerivatives(t.lo, t.hi, m, log_p, d1, d2);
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
    s += NominalTermDerivatives(mu_.data() + t.d, t.L, t.y, g_mu_, h_mu_);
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
  CheckSize("ObservedLogLikelihood", "out", out.size(), static_cast<std::size_t>(G_));
  constexpr double kNegInf = -std::numeric_limits<double>::infinity();
  std::vector<GroupIntegral> integrals;
  integrals.reserve(static_cast<std::size_t>(G_));
  double best = kNegInf;
  for (int g = 0; g < G_; ++g) {
    double& v = out[static_cast<std::size_t>(g)];
    integrals.emplace_back(*this, y, g);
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
    for (std::size_t r = 1; r < rules_.size(); ++r) {
      if (integral.Apply(rules_[r])) break;
    }
    v = log_pi_[static_cast<std::size_t>(g)] + integral.LogDensity();
  }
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
