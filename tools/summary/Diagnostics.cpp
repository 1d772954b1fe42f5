#include "summary/Diagnostics.h"

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <numeric>
#include <vector>

namespace velmora::tools {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Variance with divisor n − 1 around the two-pass mean.
double Variance(std::span<const double> x) {
  if (x.size() < 2) return kNaN;
  const double m = Mean(x);
  double s = 0.0;
  for (double v : x) s += (v - m) * (v - m);
  return s / static_cast<double>(x.size() - 1);
}

/// A result is undefined for draws that hold a non-finite value or are constant.
bool IsUndefined(std::span<const double> x) {
  if (x.empty()) return true;
  for (double v : x) {
    if (!std::isfinite(v)) return true;
  }
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  return std::abs(*hi - *lo) < DBL_EPSILON;
}

/// Each chain cut in two halves: the first ⌊n/2⌋ draws and the last ⌊n/2⌋ (the middle draw of an
/// odd length is left out). A chain of one draw stays as it is.
ChainDraws SplitChains(const ChainDraws& x) {
  const int n = x.cols();
  if (n == 1) return x;
  const int half = n / 2;
  ChainDraws split(2 * x.rows(), half);
  for (int c = 0; c < x.rows(); ++c) {
    std::copy(x[c], x[c] + half, split[2 * c]);
    std::copy(x[c] + (n - half), x[c] + n, split[2 * c + 1]);
  }
  return split;
}

/// Normal scores of the ranks over all draws (ties share their average rank).
ChainDraws ZScale(const ChainDraws& x) {
  const std::size_t S = x.size();
  std::vector<std::size_t> order(S);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const double* v = x.data();
  std::stable_sort(order.begin(), order.end(),
                   [v](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  ChainDraws z(x.rows(), x.cols());
  double* out = z.data();
  for (std::size_t k = 0; k < S;) {
    std::size_t e = k + 1;
    while (e < S && v[order[e]] == v[order[k]]) ++e;
    const double rank = (static_cast<double>(k + 1) + static_cast<double>(e)) / 2.0;
    const double score =
        gsl_cdf_ugaussian_Pinv((rank - 3.0 / 8.0) / (static_cast<double>(S) - 0.75 + 1.0));
    for (std::size_t m = k; m < e; ++m) out[order[m]] = score;
    k = e;
  }
  return z;
}

ChainDraws Folded(const ChainDraws& x) {
  const double median = Quantile(x.elements(), 0.5);
  ChainDraws f(x.rows(), x.cols());
  for (std::size_t k = 0; k < x.size(); ++k) f.data()[k] = std::abs(x.data()[k] - median);
  return f;
}

/// R-hat of chains as they stand (the classic between- and within-chain variances).
double BasicRhat(const ChainDraws& x) {
  if (IsUndefined(x.elements()) || x.rows() < 2) return kNaN;
  const int n = x.cols();
  DoubleVec means(static_cast<std::size_t>(x.rows())), vars(means.size());
  for (int c = 0; c < x.rows(); ++c) {
    means[c] = Mean(x.row(c));
    vars[c] = Variance(x.row(c));
  }
  const double between = n * Variance(means);
  const double within = Mean(vars);
  return std::sqrt((between / within + n - 1) / n);
}

void Fft(std::vector<std::complex<double>>& a, bool inverse) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; (j & bit) != 0; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = 2.0 * std::numbers::pi / static_cast<double>(len) * (inverse ? 1 : -1);
    for (std::size_t i = 0; i < n; i += len) {
      for (std::size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
        const std::complex<double> u = a[i + k], t = w * a[i + k + len / 2];
        a[i + k] = u + t;
        a[i + k + len / 2] = u - t;
      }
    }
  }
}

/// The biased autocovariances of lags 0 … n − 1 (sums of lagged products over n), by a
/// zero-padded transform, scaled so that lag 0 is exactly the variance times (n − 1) / n.
DoubleVec Autocovariance(std::span<const double> x) {
  const std::size_t n = x.size();
  const double var = Variance(x);
  DoubleVec ac(n, 0.0);
  if (var == 0.0) return ac;
  std::size_t size = 1;
  while (size < 2 * n) size <<= 1;
  const double m = Mean(x);
  std::vector<std::complex<double>> a(size);
  for (std::size_t t = 0; t < n; ++t) a[t] = x[t] - m;
  Fft(a, false);
  for (auto& c : a) c = std::norm(c);
  Fft(a, true);
  const double lag0 = a[0].real();
  for (std::size_t t = 0; t < n; ++t) {
    ac[t] = a[t].real() / lag0 * var * static_cast<double>(n - 1) / static_cast<double>(n);
  }
  return ac;
}

/// Effective sample size of chains as they stand, by Geyer's initial positive and monotone
/// sequences of the autocorrelations pooled over chains.
double BasicEss(const ChainDraws& x) {
  const int chains = x.rows(), n = x.cols();
  if (n < 3 || IsUndefined(x.elements())) return kNaN;
  DoubleVec acov_means(static_cast<std::size_t>(n), 0.0), chain_means;
  for (int c = 0; c < chains; ++c) {
    const DoubleVec ac = Autocovariance(x.row(c));
    for (int t = 0; t < n; ++t) acov_means[t] += ac[t];
    chain_means.push_back(Mean(x.row(c)));
  }
  for (double& a : acov_means) a /= chains;
  const double mean_var = acov_means[0] * n / (n - 1);
  double var_plus = mean_var * (n - 1) / n;
  if (chains > 1) var_plus += Variance(chain_means);

  DoubleVec rho(static_cast<std::size_t>(n), 0.0);
  int t = 0;
  double rho_even = 1.0;
  rho[0] = rho_even;
  double rho_odd = 1.0 - (mean_var - acov_means[1]) / var_plus;
  rho[1] = rho_odd;
  while (t < n - 5 && !std::isnan(rho_even + rho_odd) && rho_even + rho_odd > 0) {
    t += 2;
    rho_even = 1.0 - (mean_var - acov_means[t]) / var_plus;
    rho_odd = 1.0 - (mean_var - acov_means[t + 1]) / var_plus;
    if (rho_even + rho_odd >= 0) {
      rho[t] = rho_even;
      rho[t + 1] = rho_odd;
    }
  }
  const int max_t = t;
  if (rho_even > 0) rho[max_t] = rho_even;
  for (t = 0; t <= max_t - 4;) {
    t += 2;
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
      rho[t + 1] = rho[t];
    }
  }
  const double draws = static_cast<double>(chains) * n;
  // Lags 0 … max_t − 1 count twice (R's sum over 1:max_t, which is lag 0 alone when max_t = 0).
  double sum = 0.0;
  for (int k = 0; k < std::max(max_t, 1); ++k) sum += rho[k];
  double tau = -1.0 + 2.0 * sum + rho[max_t];
  tau = std::max(tau, 1.0 / std::log10(draws));
  return draws / tau;
}

}  // namespace

double Mean(std::span<const double> values) {
  if (values.empty()) return kNaN;
  // The sum over n, corrected by the mean of the remainders (as R computes a mean).
  double s = 0.0;
  for (double v : values) s += v;
  const double n = static_cast<double>(values.size());
  s /= n;
  if (std::isfinite(s)) {
    double t = 0.0;
    for (double v : values) t += v - s;
    s += t / n;
  }
  return s;
}

double StandardDeviation(std::span<const double> values) {
  return std::sqrt(Variance(values));
}

double Quantile(std::span<const double> values, double p) {
  const double probs[] = {p};
  return Quantiles(values, probs)[0];
}

namespace {

/// The order statistics of 0-based ranks `ranks` of x (each below x.size()) into `out`. The
/// values are spread over bins by a monotone map of their value, so that every value of a bin
/// is at most every value of the next; the bins that hold a wanted rank are then searched
/// alone. Two passes over the values, instead of one selection per rank.
void OrderStatistics(std::span<const double> x, std::span<const std::size_t> ranks, double* out) {
  const std::size_t n = x.size();
  const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
  const double low = *lo, range = *hi - *lo;
  if (n <= 64 || !std::isfinite(range) || range == 0.0) {
    DoubleVec sorted(x.begin(), x.end());
    for (std::size_t k = 0; k < ranks.size(); ++k) {
      std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(ranks[k]),
                       sorted.end());
      out[k] = sorted[ranks[k]];
    }
    return;
  }
  const std::size_t bins = std::clamp<std::size_t>(n / 4, 16, 4096);
  const double scale = static_cast<double>(bins) / range;
  std::vector<std::uint16_t> bin(n);
  std::vector<std::size_t> count(bins + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t b = std::min(bins - 1, static_cast<std::size_t>((x[i] - low) * scale));
    bin[i] = static_cast<std::uint16_t>(b);
    ++count[b + 1];
  }
  for (std::size_t b = 0; b < bins; ++b) count[b + 1] += count[b];  // count[b]: values below bin b
  // The bin of each rank; the values of those bins gathered in one more pass.
  std::vector<int> slot(bins, -1);
  std::vector<std::size_t> wanted;
  std::vector<DoubleVec> members;
  for (std::size_t rank : ranks) {
    const std::size_t b = static_cast<std::size_t>(
        std::upper_bound(count.begin(), count.end(), rank) - count.begin() - 1);
    if (slot[b] < 0) {
      slot[b] = static_cast<int>(members.size());
      members.emplace_back();
    }
    wanted.push_back(b);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (slot[bin[i]] >= 0) members[slot[bin[i]]].push_back(x[i]);
  }
  for (std::size_t k = 0; k < ranks.size(); ++k) {
    DoubleVec& m = members[slot[wanted[k]]];
    const std::size_t r = ranks[k] - count[wanted[k]];
    std::nth_element(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(r), m.end());
    out[k] = m[r];
  }
}

}  // namespace

DoubleVec Quantiles(std::span<const double> values, std::span<const double> probs) {
  const std::size_t n = values.size();
  if (n == 0) return DoubleVec(probs.size(), kNaN);
  // Type 7 needs the order statistics lo and hi (1-based) of each probability.
  std::vector<std::size_t> ranks;
  DoubleVec index;
  for (double p : probs) {
    index.push_back(1.0 + static_cast<double>(n - 1) * p);
    ranks.push_back(static_cast<std::size_t>(std::floor(index.back())) - 1);
    ranks.push_back(static_cast<std::size_t>(std::ceil(index.back())) - 1);
  }
  DoubleVec order(ranks.size());
  OrderStatistics(values, ranks, order.data());
  DoubleVec q;
  for (std::size_t k = 0; k < probs.size(); ++k) {
    const double lo = static_cast<double>(ranks[2 * k] + 1);
    double value = order[2 * k];
    const double upper = order[2 * k + 1];
    if (index[k] > lo && upper != value) {
      const double h = index[k] - lo;
      value = (1.0 - h) * value + h * upper;
    }
    q.push_back(value);
  }
  return q;
}

double SplitRhat(const ChainDraws& draws) {
  if (draws.size() == 0) return kNaN;
  const double bulk = BasicRhat(ZScale(SplitChains(draws)));
  const double tail = BasicRhat(ZScale(SplitChains(Folded(draws))));
  if (std::isnan(bulk) || std::isnan(tail)) return kNaN;
  return std::max(bulk, tail);
}

double BulkEss(const ChainDraws& draws) {
  if (draws.size() == 0) return kNaN;
  return BasicEss(ZScale(SplitChains(draws)));
}

double TailEss(const ChainDraws& draws) {
  if (IsUndefined(draws.elements())) return kNaN;
  double smallest = std::numeric_limits<double>::infinity();
  for (const double p : {0.05, 0.95}) {
    const double q = Quantile(draws.elements(), p);
    ChainDraws below(draws.rows(), draws.cols());
    for (std::size_t k = 0; k < draws.size(); ++k) {
      below.data()[k] = draws.data()[k] <= q ? 1.0 : 0.0;
    }
    const double ess = BasicEss(SplitChains(below));
    if (std::isnan(ess)) return kNaN;
    smallest = std::min(smallest, ess);
  }
  return smallest;
}

namespace {

/// Spectral density at frequency zero of a series, from an autoregressive model fitted by the
/// Yule–Walker equations with the order chosen by AIC up to min(n − 1, ⌊10 log10 n⌋): the
/// innovation variance over (1 − Σ coefficients)². 0 for a series that a straight line fits
/// exactly (residual deviation at most 1.5e-8).
double SpectrumAtZero(std::span<const double> x) {
  const int n = static_cast<int>(x.size());
  if (n < 2) return kNaN;
  // Residuals of the least-squares line on 1 … n.
  const double tm = (n + 1) / 2.0, xm = Mean(x);
  double sxy = 0.0, stt = 0.0;
  for (int t = 0; t < n; ++t) {
    sxy += (t + 1 - tm) * (x[t] - xm);
    stt += (t + 1 - tm) * (t + 1 - tm);
  }
  const double slope = sxy / stt;
  DoubleVec residuals(x.size());
  for (int t = 0; t < n; ++t) residuals[t] = x[t] - xm - slope * (t + 1 - tm);
  if (!(StandardDeviation(residuals) > 1.5e-8)) return 0.0;

  const int order_max = std::min(n - 1, static_cast<int>(std::floor(10.0 * std::log10(n))));
  if (order_max < 1) return kNaN;
  // Autocovariances (divisor n) of the centred series.
  DoubleVec centred(x.size());
  for (int t = 0; t < n; ++t) centred[t] = x[t] - xm;
  const double cm = Mean(centred);
  DoubleVec r(static_cast<std::size_t>(order_max) + 1, 0.0);
  for (int k = 0; k <= order_max; ++k) {
    double s = 0.0;
    for (int t = 0; t + k < n; ++t) s += (centred[t] - cm) * (centred[t + k] - cm);
    r[k] = s / n;
  }
  // Levinson–Durbin recursion, as the Fortran routine "eureka" of R's ar runs it: coefs[l][j]
  // are the coefficients of the model of order l + 1, vars[l] its innovation variance.
  const int L = order_max;
  DoubleMat coefs(L, L);
  DoubleVec vars(static_cast<std::size_t>(L)), a(static_cast<std::size_t>(L) + 1, 0.0);
  auto f = [&](int l, int j) -> double& { return coefs[l - 1][j - 1]; };
  auto R = [&](int k) { return r[k - 1]; };  // 1-based like the routine
  double v = R(1), d = R(2), q;
  a[1] = 1.0;
  f(1, 1) = R(2) / v;
  q = f(1, 1) * R(2);
  vars[0] = (1.0 - f(1, 1) * f(1, 1)) * R(1);
  for (int l = 2; l <= L; ++l) {
    a[l] = -d / v;
    if (l > 2) {
      const int l1 = (l - 2) / 2, l2 = l1 + 1;
      for (int j = 2; j <= l2; ++j) {
        const double hold = a[j];
        const int k = l - j + 1;
        a[j] = a[j] + a[l] * a[k];
        a[k] = a[k] + a[l] * hold;
      }
      if (2 * l1 != l - 2) a[l2 + 1] = a[l2 + 1] * (1.0 + a[l]);
    }
    v = v + a[l] * d;
    f(l, l) = (R(l + 1) - q) / v;
    for (int j = 1; j <= l - 1; ++j) f(l, j) = f(l - 1, j) + f(l, l) * a[l - j + 1];
    vars[l - 1] = vars[l - 2] * (1.0 - f(l, l) * f(l, l));
    if (l == L) break;
    d = 0.0;
    q = 0.0;
    for (int i = 1; i <= l; ++i) {
      const int k = l - i + 2;
      d = d + a[i] * R(k);
      q = q + f(l, i) * R(k);
    }
  }
  // AIC of orders 0 … L; the first smallest wins.
  int order = 0;
  double best = 0.0;
  for (int m = 0; m <= L; ++m) {
    const double var_pred = m == 0 ? r[0] : vars[m - 1];
    const double aic = n * std::log(var_pred) + 2.0 * m;
    if (m == 0 || aic < best) {
      best = aic;
      order = m;
    }
  }
  double var_pred = order == 0 ? r[0] : vars[order - 1];
  var_pred = var_pred * n / (n - (order + 1));
  double sum = 0.0;
  for (int j = 1; j <= order; ++j) sum += f(order, j);
  return var_pred / ((1.0 - sum) * (1.0 - sum));
}

}  // namespace

double GewekeZ(std::span<const double> draws, double first, double last) {
  const int n = static_cast<int>(draws.size());
  if (n < 2) return kNaN;
  // The windows of coda's geweke.diag on times 1 … n.
  const int end1 = static_cast<int>(std::ceil(1.0 + first * (n - 1)));
  const int start2 = static_cast<int>(std::floor(n - last * (n - 1)));
  const auto x1 = draws.subspan(0, static_cast<std::size_t>(end1));
  const auto x2 = draws.subspan(static_cast<std::size_t>(start2 - 1));
  const double v1 = SpectrumAtZero(x1) / static_cast<double>(x1.size());
  const double v2 = SpectrumAtZero(x2) / static_cast<double>(x2.size());
  const double z = (Mean(x1) - Mean(x2)) / std::sqrt(v1 + v2);
  return std::isfinite(z) ? z : kNaN;
}

}  // namespace velmora::tools
