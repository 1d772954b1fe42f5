// The category probabilities of the allocations with the latent values of the ordinal and nominal
// columns integrated out. Given its group g and its factor scores, observation i's latent values
// are independent normals around Mu[g][i] with unit variance (ordinal, nominal) or precision
// inv_psi (continuous, observed). Integrating out the latent value of an ordinal column leaves the
// probability of its category's interval; integrating out the L latent values of a nominal column
// leaves the probability of the region of its category, a one-dimensional integral over the value
// of the observed element.
#include "sampler/Velmora_Funcs.h"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"
#include "base/Resources.h"
#include "random/CounterStream.h"
#include "random/RandVarSim.h"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;  // ½ log 2π

}  // namespace

// From erfc down to x = −30, then the asymptotic series log φ(x) − log(−x) + log(1 − 1/x² +
// 3/x⁴ − 15/x⁶ + 105/x⁸) (relative error below 10⁻¹²).
double LogPhi(double x) {
  if (x == kInf) return 0.0;
  if (x == -kInf) return -kInf;
  if (x > 0.0) return std::log1p(-0.5 * std::erfc(x * std::numbers::sqrt2 / 2.0));
  if (x > -30.0) return std::log(0.5 * std::erfc(-x * std::numbers::sqrt2 / 2.0));
  const double r = 1.0 / (x * x);
  return -0.5 * x * x - kLogSqrt2Pi - std::log(-x) +
         std::log(1.0 - r * (1.0 - r * (3.0 - r * (15.0 - r * 105.0))));
}

double Mills(double x) {
  return std::exp(-0.5 * x * x - kLogSqrt2Pi - LogPhi(x));
}

namespace {

/// The log-density, up to −½ log 2π, of the observed element t of a nominal observation in
/// category p + 2 given that it is positive and the largest: ℓ(t) = −(t − μ_p)²/2 +
/// Σ_{k≠p} log Φ(t − μ_k) on t > 0. Both parts are concave, and ℓ'' < −1.
struct NominalTop {
  std::span<const double> mu;
  int p;
  double Log(double t) const {
    double s = -0.5 * (t - mu[p]) * (t - mu[p]);
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) != p) s += LogPhi(t - mu[k]);
    }
    return s;
  }
  double Slope(double t) const {
    double s = -(t - mu[p]);
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) != p) s += Mills(t - mu[k]);
    }
    return s;
  }
  double Curvature(double t) const {
    double s = -1.0;
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) == p) continue;
      const double x = t - mu[k], m = Mills(x);
      s -= m * (x + m);
    }
    return s;
  }
  /// The mode on [0, ∞): 0 when ℓ'(0) ≤ 0, else the root of the decreasing ℓ' by Newton steps
  /// kept inside a bracket that bisection narrows.
  double Mode() const {
    if (!(Slope(0.0) > 0.0)) return 0.0;
    double lo = 0.0, hi = 1.0;
    for (double m : mu) hi = std::max(hi, m + 1.0);
    while (Slope(hi) > 0.0) hi = 2.0 * hi + 1.0;
    double t = 0.5 * (lo + hi);
    for (int iter = 0; iter < 200; ++iter) {
      const double slope = Slope(t);
      if (slope > 0.0) {
        lo = t;
      } else {
        hi = t;
      }
      double next = t - slope / Curvature(t);
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      if (std::fabs(next - t) <= 1e-13 * (1.0 + std::fabs(t)) || hi - lo <= 1e-13 * (1.0 + hi)) {
        return next;
      }
      t = next;
    }
    return t;
  }
};

/// Gauss–Legendre nodes and weights on [−1, 1].
struct GaussLegendre {
  static constexpr int kNodes = 24;
  double x[kNodes], w[kNodes];
  GaussLegendre() {
    const GslOwner<gsl_integration_glfixed_table, gsl_integration_glfixed_table_free> table(
        gsl_integration_glfixed_table_alloc(kNodes));
    if (!table) StopAllocation();
    for (int k = 0; k < kNodes; ++k)
      gsl_integration_glfixed_point(-1.0, 1.0, k, &x[k], &w[k], table.get());
  }
};

const GaussLegendre& Nodes() {
  static const GaussLegendre nodes;
  return nodes;
}

/// ∫_a^b exp(ℓ(t) − top) dt by Gauss–Legendre.
double IntegrateTop(const NominalTop& f, double a, double b, double top) {
  const GaussLegendre& gl = Nodes();
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  double s = 0.0;
  for (int k = 0; k < GaussLegendre::kNodes; ++k) {
    s += gl.w[k] * std::exp(f.Log(mid + half * gl.x[k]) - top);
  }
  return half * s;
}

/// How far from the mode, on one side, the integrand falls below e^−36 of its largest value:
/// from 8 Laplace deviations on, widened until it does, and never beyond 8.5 (ℓ'' < −1 makes
/// the fall there at least 36). `limit` caps the distance (the mode's distance from 0).
double Reach(const NominalTop& f, double mode, double top, double sigma, double direction,
             double limit) {
  constexpr double kFall = 36.0, kMax = 8.5;
  double d = std::min(8.0 * sigma, kMax);
  while (d < kMax && d < limit && f.Log(mode + direction * d) > top - kFall) {
    d = std::min(1.5 * d, kMax);
  }
  return std::min(d, limit);
}

}  // namespace

double OrdinalLogProbability(double lo, double hi, double mu) {
  CheckNotNaN("OrdinalLogProbability", "lo", lo);
  CheckNotNaN("OrdinalLogProbability", "hi", hi);
  CheckFinite("OrdinalLogProbability", "mu", mu);
  const double a = lo - mu, b = hi - mu;
  if (a > 0.0) {
    // Both bounds in the upper tail: Φ(−a) − Φ(−b).
    const double la = LogPhi(-a), lb = LogPhi(-b);
    return la + std::log1p(-std::exp(lb - la));
  }
  const double la = LogPhi(a), lb = LogPhi(b);
  return lb + std::log1p(-std::exp(la - lb));
}

double NominalLogProbability(std::span<const double> mu, int y) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLogProbability", "the size of mu", L, 1);
  CheckIndex("NominalLogProbability", "y - 1", y - 1, L + 1);
  if (y == 1) {
    double s = 0.0;
    for (double m : mu) s += LogPhi(-m);
    return s;
  }
  const int p = y - 2;
  if (L == 1) return LogPhi(mu[0]);
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  const double top = f.Log(mode);
  const double sigma = 1.0 / std::sqrt(-f.Curvature(mode));
  const double right = Reach(f, mode, top, sigma, 1.0, kInf);
  double integral = IntegrateTop(f, mode, mode + right, top);
  if (mode > 0.0) {
    const double left = Reach(f, mode, top, sigma, -1.0, mode);
    integral += IntegrateTop(f, mode - left, mode, top);
  }
  return top - kLogSqrt2Pi + std::log(integral);
}

namespace {

/// By the nodes of IntegrateTop, the integral of exp(ℓ(t) − top) over [a, b] and the integrals
/// of its first and second derivatives in mu, added into `sum` (1 + L + L² values: the integral,
/// the gradient, the Hessian by rows). With f the integrand, m_k = Mills(t − μ_k) and x_k = t −
/// μ_k: ∂f/∂μ_p = x_p f, ∂f/∂μ_k = −m_k f, ∂²f/∂μ_p² = (x_p² − 1) f, ∂²f/∂μ_p∂μ_k = −x_p m_k f,
/// ∂²f/∂μ_k² = −m_k x_k f and ∂²f/∂μ_k∂μ_l = m_k m_l f (k, l ≠ p).
void IntegrateTopDerivatives(const NominalTop& f, double a, double b, double top,
                             std::span<double> sum, std::span<double> factor) {
  const GaussLegendre& gl = Nodes();
  const int L = static_cast<int>(f.mu.size()), p = f.p;
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  for (int node = 0; node < GaussLegendre::kNodes; ++node) {
    const double t = mid + half * gl.x[node];
    const double w = half * gl.w[node] * std::exp(f.Log(t) - top);
    // factor[k]: ∂ log f / ∂μ_k
    for (int k = 0; k < L; ++k) factor[k] = k == p ? t - f.mu[k] : -Mills(t - f.mu[k]);
    sum[0] += w;
    for (int k = 0; k < L; ++k) sum[1 + k] += w * factor[k];
    double* hess = sum.data() + 1 + L;
    for (int k = 0; k < L; ++k) {
      for (int l = 0; l < L; ++l) {
        double second = factor[k] * factor[l];
        if (k == l) second += k == p ? -1.0 : factor[k] * (t - f.mu[k]) - factor[k] * factor[k];
        hess[k * L + l] += w * second;
      }
    }
  }
}

}  // namespace

double NominalLogProbabilityDerivatives(std::span<const double> mu, int y, std::span<double> grad,
                                        std::span<double> hess) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLogProbabilityDerivatives", "the size of mu", L, 1);
  CheckIndex("NominalLogProbabilityDerivatives", "y - 1", y - 1, L + 1);
  CheckSize("NominalLogProbabilityDerivatives", "grad", grad.size(), mu.size());
  CheckSize("NominalLogProbabilityDerivatives", "hess", hess.size(), mu.size() * mu.size());
  std::fill(grad.begin(), grad.end(), 0.0);
  std::fill(hess.begin(), hess.end(), 0.0);
  // d/dx log Φ(x) = m(x) and d²/dx² log Φ(x) = −m(x) (x + m(x)), m the inverse Mills ratio.
  if (y == 1) {
    double s = 0.0;
    for (int k = 0; k < L; ++k) {
      const double x = -mu[k], m = Mills(x);
      s += LogPhi(x);
      grad[k] = -m;
      hess[k * L + k] = -m * (x + m);
    }
    return s;
  }
  const int p = y - 2;
  if (L == 1) {
    const double x = mu[0], m = Mills(x);
    grad[0] = m;
    hess[0] = -m * (x + m);
    return LogPhi(x);
  }
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  const double top = f.Log(mode);
  const double sigma = 1.0 / std::sqrt(-f.Curvature(mode));
  const double right = Reach(f, mode, top, sigma, 1.0, kInf);
  DoubleVec sum = OnedDoubleMemAlloc(1 + L + L * L), factor = OnedDoubleMemAlloc(L);
  IntegrateTopDerivatives(f, mode, mode + right, top, sum, factor);
  if (mode > 0.0) {
    const double left = Reach(f, mode, top, sigma, -1.0, mode);
    IntegrateTopDerivatives(f, mode - left, mode, top, sum, factor);
  }
  const double integral = sum[0];
  for (int k = 0; k < L; ++k) grad[k] = sum[1 + k] / integral;
  for (int k = 0; k < L; ++k) {
    for (int l = 0; l < L; ++l) {
      hess[k * L + l] = sum[1 + L + k * L + l] / integral - grad[k] * grad[l];
    }
  }
  return top - kLogSqrt2Pi + std::log(integral);
}

namespace {

/// The draws of NominalLatentDraw from the design's stream.
struct StreamSource {
  Stream& stream;
  double TruncatedNormal(double mn, double sdev, double lowlim, double uplim) {
    return rtruncn(mn, sdev, lowlim, uplim, stream);
  }
  double Uniform() { return runif(0.0, 1.0, stream); }
};

template <typename Source>
void NominalLatentDrawFrom(std::span<const double> mu, int y, std::span<double> w, Source& source) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLatentDraw", "the size of mu", L, 1);
  CheckIndex("NominalLatentDraw", "y - 1", y - 1, L + 1);
  CheckSize("NominalLatentDraw", "w", w.size(), mu.size());
  if (y == 1) {
    for (int k = 0; k < L; ++k) w[k] = source.TruncatedNormal(mu[k], 1.0, -kInf, 0.0);
    return;
  }
  const int p = y - 2;
  if (L == 1) {
    w[0] = source.TruncatedNormal(mu[0], 1.0, 0.0, kInf);
    return;
  }
  // Rejection from N(t*, 1) on (0, ∞): the log ratio of the target to it is, up to a constant,
  // r(t) = t (μ_p − t*) + Σ_{k≠p} log Φ(t − μ_k), concave with r'(t*) = ℓ'(t*), so its largest
  // value on [0, ∞) is at the mode t* (at 0 when ℓ'(0) ≤ 0). The bound allows for the mode's
  // last Newton step.
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  auto log_ratio = [&](double t) {
    double s = t * (mu[p] - mode);
    for (int k = 0; k < L; ++k) {
      if (k != p) s += LogPhi(t - mu[k]);
    }
    return s;
  };
  const double bound = log_ratio(mode) + (mode > 0.0 ? 10.0 * std::fabs(f.Slope(mode)) : 0.0);
  double t = 0.0;
  for (;;) {
    t = source.TruncatedNormal(mode, 1.0, 0.0, kInf);
    const double u = source.Uniform();
    if (std::log(u) < log_ratio(t) - bound) break;
  }
  for (int k = 0; k < L; ++k) {
    if (k != p) w[k] = source.TruncatedNormal(mu[k], 1.0, -kInf, t);
  }
  w[p] = t;
}

}  // namespace

void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w, Stream& stream) {
  StreamSource source{stream};
  NominalLatentDrawFrom(mu, y, w, source);
}

void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w,
                       CounterDraws& draws) {
  NominalLatentDrawFrom(mu, y, w, draws);
}

}  // namespace velmora
