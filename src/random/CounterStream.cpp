#include "random/CounterStream.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/Checks.h"
#include "base/RunError.h"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// The ziggurat of the standard normal kernel f(x) = exp(−x²/2) in kLayers layers of equal area
/// v: x[0] = v / f(r) is the width of the base layer (the rectangle below f(r) out to r, and the
/// tail beyond r, as one rectangle of area v), x[1] = r, x[i + 1] = f⁻¹(v / x[i] + f(x[i])), and
/// x[kLayers] = 0. r is found by bisection so that the top layer closes at f(0) = 1; for 128
/// layers r = 3.4426198558966….
struct Ziggurat {
  static constexpr int kLayers = 128;
  double x[kLayers + 1];
  double ratio[kLayers];  ///< x[i + 1] / x[i]: the part of layer i wholly under the curve
  double f[kLayers + 1];  ///< f(x[i])
  double r = 0.0;

  Ziggurat() {
    auto kernel = [](double t) { return std::exp(-0.5 * t * t); };
    auto tail = [](double t) {
      return std::sqrt(std::numbers::pi / 2.0) * std::erfc(t / std::numbers::sqrt2);
    };
    // > 0: the layers reach the top too soon (r too small); < 0: they do not reach it.
    auto closure = [&](double r_try) {
      const double v = r_try * kernel(r_try) + tail(r_try);
      double xi = r_try;
      for (int i = 1; i < kLayers - 1; ++i) {
        const double height = v / xi + kernel(xi);
        if (height >= 1.0) return 1.0;
        xi = std::sqrt(-2.0 * std::log(height));
      }
      return v / xi + kernel(xi) - 1.0;
    };
    double lo = 2.0, hi = 5.0;
    for (int k = 0; k < 200 && hi - lo > 1e-15; ++k) {
      const double mid = 0.5 * (lo + hi);
      (closure(mid) > 0.0 ? lo : hi) = mid;
    }
    r = 0.5 * (lo + hi);
    const double v = r * kernel(r) + tail(r);
    x[0] = v / kernel(r);
    x[1] = r;
    for (int i = 1; i < kLayers - 1; ++i)
      x[i + 1] = std::sqrt(-2.0 * std::log(v / x[i] + kernel(x[i])));
    x[kLayers] = 0.0;
    for (int i = 0; i <= kLayers; ++i) f[i] = kernel(x[i]);
    for (int i = 0; i < kLayers; ++i) ratio[i] = x[i + 1] / x[i];
  }
};

const Ziggurat& Layers() {
  static const Ziggurat ziggurat;
  return ziggurat;
}

/// Accepts a candidate with probability exp(−t), t ≥ 0: the squeeze 1 − t ≤ e^−t first.
bool AcceptExpMinus(double t, double u) {
  return u <= 1.0 - t || u <= std::exp(-t);
}

/// The standard normal truncated to [a, b], 0 ≤ a < b ≤ ∞.
double UpperTruncated(double a, double b, CounterDraws& draws) {
  const double w = b - a;
  if (a * w + 0.5 * w * w <= 1.0) {
    // Uniform proposals: the density relative to its largest value, at a, is exp(−(x − a)(x +
    // a)/2).
    for (;;) {
      const double x = a + w * draws.Uniform();
      if (AcceptExpMinus(0.5 * (x - a) * (x + a), draws.Uniform())) return x;
    }
  }
  if (a < 0.5) {
    for (;;) {
      const double x = std::fabs(draws.Normal());
      if (x >= a && x <= b) return x;
    }
  }
  // Robert (1995): proposals a + E/λ with the rate λ = (a + √(a² + 4))/2 that maximises the
  // acceptance rate, written so that it stays finite for every finite a.
  const double lambda = 0.5 * a * (1.0 + std::sqrt(1.0 + 4.0 / (a * a)));
  for (;;) {
    const double x = a + draws.Exponential() / lambda;
    if (x > b) continue;
    const double d = x - lambda;
    if (AcceptExpMinus(0.5 * d * d, draws.Uniform())) return x;
  }
}

}  // namespace

CounterDraws::CounterDraws(const CounterStream& stream, DrawStep step, std::uint32_t index) {
  key_.v[0] = stream.seed;
  key_.v[1] = static_cast<std::uint32_t>(stream.sweep >> 32);
  counter_.v[0] = static_cast<std::uint32_t>(stream.sweep);
  counter_.v[1] = static_cast<std::uint32_t>(step);
  counter_.v[2] = index;
  counter_.v[3] = 0;
  block_.v[0] = block_.v[1] = block_.v[2] = block_.v[3] = 0;
}

void CounterDraws::Refill() {
  block_ = r123::Philox4x32()(counter_, key_);
  ++counter_.v[3];
  used_ = 0;
}

double CounterDraws::Normal() {
  const Ziggurat& z = Layers();
  for (;;) {
    // 64 random bits: the top 53 the position u in (−1, 1), the lowest 7 the layer.
    const std::uint64_t bits = (static_cast<std::uint64_t>(NextWord()) << 32) | NextWord();
    const int i = static_cast<int>(bits & (Ziggurat::kLayers - 1));
    const double u = (static_cast<double>(bits >> 11) + 0.5) * 0x1p-52 - 1.0;
    if (std::fabs(u) < z.ratio[i]) return u * z.x[i];
    if (i == 0) {
      // The tail beyond r (Marsaglia 1964): x = −ln(U1)/r, kept when −2 ln U2 > x².
      double x, y;
      do {
        x = Exponential() / z.r;
        y = Exponential();
      } while (y + y < x * x);
      return u < 0.0 ? -(z.r + x) : z.r + x;
    }
    // The wedge of layer i, between x[i + 1] and x[i]: a point uniform in its rectangle is kept
    // when it lies under the curve.
    const double x = u * z.x[i];
    if (z.f[i] + Uniform() * (z.f[i + 1] - z.f[i]) < std::exp(-0.5 * x * x)) return x;
  }
}

double CounterDraws::Exponential() {
  return -std::log(Uniform());
}

double StandardTruncatedNormal(double a, double b, CounterDraws& draws) {
  if (a >= 0.0) return UpperTruncated(a, b, draws);
  if (b <= 0.0) return -UpperTruncated(-b, -a, draws);
  const double w = b - a;
  if (w < std::sqrt(2.0 * std::numbers::pi)) {
    for (;;) {
      const double x = a + w * draws.Uniform();
      if (AcceptExpMinus(0.5 * x * x, draws.Uniform())) return x;
    }
  }
  for (;;) {
    const double x = draws.Normal();
    if (x >= a && x <= b) return x;
  }
}

double CounterDraws::TruncatedNormal(double mn, double sdev, double lowlim, double uplim) {
  if (!(std::isfinite(mn) && sdev > 0.0 && sdev < kInf && lowlim <= uplim)) {
    CheckFinite("TruncatedNormal", "mn", mn);
    CheckPositiveFinite("TruncatedNormal", "sdev", sdev);
    CheckNotNaN("TruncatedNormal", "lowlim", lowlim);
    CheckNotNaN("TruncatedNormal", "uplim", uplim);
    StopRunF("Error! TruncatedNormal: lowlim %g is above uplim %g.\n", lowlim, uplim);
  }
  const double a = (lowlim - mn) / sdev, b = (uplim - mn) / sdev;
  if (!(a < b)) return lowlim;
  // The limits in standard units may round into one another's place; the result is kept inside
  // the interval that was asked for.
  return std::clamp(mn + sdev * StandardTruncatedNormal(a, b, *this), lowlim, uplim);
}

double CounterDraws::Gamma(double a, double scale) {
  CheckPositiveFinite("Gamma", "a", a);
  CheckPositiveFinite("Gamma", "scale", scale);
  // Marsaglia and Tsang (2000), "A simple method for generating gamma variables". Below shape 1,
  // a variate of shape a + 1 times U^(1/a).
  const double shape = a < 1.0 ? a + 1.0 : a;
  const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
  double value;
  for (;;) {
    const double x = Normal();
    const double t = 1.0 + c * x;
    if (t <= 0.0) continue;
    const double v = t * t * t;
    const double u = Uniform();
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2 || std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) {
      value = d * v;
      break;
    }
  }
  if (a < 1.0) value *= std::exp(std::log(Uniform()) / a);
  return value * scale;
}

int CounterDraws::Categorical(std::span<const double> prob) {
  const int K = static_cast<int>(prob.size());
  CheckAtLeast("Categorical", "the number of categories", K, 1);
  double total = 0.0;
  for (const double p : prob) {
    if (!(p >= 0.0 && p < kInf)) StopRunF("Error! Categorical: a probability is %g.\n", p);
    total += p;
  }
  if (!(total > 0.0)) StopRun("Error! Categorical: the probabilities sum to 0.\n");
  const double u = Uniform() * total;
  double sum = 0.0;
  int last = 0;
  for (int k = 0; k < K; ++k) {
    if (prob[k] <= 0.0) continue;
    sum += prob[k];
    last = k;
    if (u < sum) return k;
  }
  return last;  // u within rounding of the total
}

}  // namespace velmora
