#include "start/EmStart.h"

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <numbers>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/ParallelFor.h"
#include "base/StatsBase.h"

namespace velmora::tools {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/// A group whose expected size falls below this many observations has emptied.
constexpr double kMinGroupSize = 0.5;
/// Standard deviation of the first loadings, in units of each feature's residual deviation.
constexpr double kFirstLoadingSd = 0.1;
const double kLog2Pi = std::log(2.0 * std::numbers::pi);

/// Inverse and log-determinant of the n × n symmetric positive definite matrix a (row by row)
/// by its Cholesky factor. False when a is not positive definite.
bool InvertSpd(std::span<const double> a, int n, std::span<double> inverse, double& logdet) {
  std::vector<double> L(a.begin(), a.end());
  logdet = 0.0;
  for (int j = 0; j < n; ++j) {
    double d = L[j * n + j];
    for (int k = 0; k < j; ++k) d -= L[j * n + k] * L[j * n + k];
    if (!(d > 0.0)) return false;
    const double ljj = std::sqrt(d);
    L[j * n + j] = ljj;
    logdet += 2.0 * std::log(ljj);
    for (int i = j + 1; i < n; ++i) {
      double s = L[i * n + j];
      for (int k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = s / ljj;
    }
  }
  // Column c of the inverse solves L L' x = e_c.
  std::vector<double> x(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    for (int i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= L[i * n + k] * x[k];
      x[i] = s / L[i * n + i];
    }
    for (int i = n - 1; i >= 0; --i) {
      double s = x[i];
      for (int k = i + 1; k < n; ++k) s -= L[k * n + i] * x[k];
      x[i] = s / L[i * n + i];
    }
    for (int i = 0; i < n; ++i) inverse[i * n + c] = x[i];
  }
  return true;
}

/// out (rows × K) = A (rows × P) · B (P × K). The inner loop runs over the K independent
/// outputs, so that it vectorises without reordering any sum; the wider vectors of a processor
/// that has them compute the same numbers.
[[gnu::target_clones("avx2", "default")]] void MultiplyInto(const DoubleMat& A, const DoubleMat& B,
                                                            DoubleMat& out) {
  const int rows = A.rows(), P = A.cols(), K = B.cols();
  for (int i = 0; i < rows; ++i) {
    double* o = out[i];
    std::fill(o, o + K, 0.0);
    const double* a = A[i];
    for (int p = 0; p < P; ++p) {
      const double x = a[p];
      const double* b = B[p];
      for (int k = 0; k < K; ++k) o[k] += x * b[k];
    }
  }
}

/// out (P × K) = A' (P × rows) · B (rows × K), by rank-one updates row by row.
[[gnu::target_clones("avx2", "default")]] void MultiplyTransposedInto(const DoubleMat& A,
                                                                      const DoubleMat& B,
                                                                      DoubleMat& out) {
  const int rows = A.rows(), P = A.cols(), K = B.cols();
  std::fill(out.elements().begin(), out.elements().end(), 0.0);
  for (int i = 0; i < rows; ++i) {
    const double* a = A[i];
    const double* b = B[i];
    for (int p = 0; p < P; ++p) {
      const double x = a[p];
      double* o = out[p];
      for (int k = 0; k < K; ++k) o[k] += x * b[k];
    }
  }
}

/// The mixture's parameters.
struct Parameters {
  DoubleVec pi;  ///< G weights
  DoubleMat coef;  ///< G · P rows of Q + 1: row g · P + p holds mu_gp, then lambda_gp1 … lambda_gpQ
  DoubleVec psi;  ///< P residual variances, common to the groups
};

/// Everything an iteration needs, allocated once per fit.
class FactorMixtureEm {
 public:
  FactorMixtureEm(const DoubleMat& X, std::span<const double> floor, std::span<const int> held,
                  int G, int Q)
      : X_(X),
        N_(X.rows()),
        P_(X.cols()),
        G_(G),
        Q_(Q),
        K1_(Q + 1),
        K_(G * (Q + 1)),
        V_(P_, K_),
        U_(N_, K_),
        Rt_(N_, K_),
        S_(P_, K_),
        Ef_(N_, G * Q),
        Minv_(G, Q * Q),
        logdetM_(static_cast<std::size_t>(G)),
        m_(static_cast<std::size_t>(G)),
        c_(G, Q),
        quad_(static_cast<std::size_t>(N_)),
        x2sum_(static_cast<std::size_t>(P_)),
        floor_(floor.begin(), floor.end()),
        held_(held.begin(), held.end()) {
    for (int p = 0; p < P_; ++p) {
      double squares = 0.0;
      for (int i = 0; i < N_; ++i) squares += X[i][p] * X[i][p];
      x2sum_[p] = squares;
    }
  }

  /// Parameters from a partition: group means, the pooled within-group variances, random
  /// loadings of standard deviation kFirstLoadingSd times the residual deviation.
  Parameters FromPartition(std::span<const int> labels, ToolRng& rng) const {
    Parameters par;
    par.pi.assign(static_cast<std::size_t>(G_), 0.0);
    par.coef = DoubleMat(G_ * P_, K1_);
    par.psi.assign(static_cast<std::size_t>(P_), 0.0);
    for (int i = 0; i < N_; ++i) {
      const int g = labels[i];
      par.pi[g] += 1.0;
      for (int p = 0; p < P_; ++p) par.coef[g * P_ + p][0] += X_[i][p];
    }
    for (int g = 0; g < G_; ++g) {
      for (int p = 0; p < P_; ++p) par.coef[g * P_ + p][0] /= par.pi[g];
    }
    for (int i = 0; i < N_; ++i) {
      const int g = labels[i];
      for (int p = 0; p < P_; ++p) {
        const double e = X_[i][p] - par.coef[g * P_ + p][0];
        par.psi[p] += e * e;
      }
    }
    for (int p = 0; p < P_; ++p) {
      par.psi[p] = held_[p] != 0 ? floor_[p] : std::max(par.psi[p] / N_, floor_[p]);
    }
    for (int g = 0; g < G_; ++g) {
      par.pi[g] /= N_;
      for (int p = 0; p < P_; ++p) {
        const double sd = std::sqrt(par.psi[p]);
        for (int q = 1; q <= Q_; ++q) par.coef[g * P_ + p][q] = kFirstLoadingSd * sd * rng.Normal();
      }
    }
    return par;
  }

  /// The E-step: responsibilities into `resp` and the factors' means given each group; returns
  /// the log-likelihood, NaN when a covariance is not positive definite.
  double EStep(const Parameters& par, DoubleMat& resp) {
    double logdet_psi = 0.0;
    for (int p = 0; p < P_; ++p) logdet_psi += std::log(par.psi[p]);
    DoubleVec M(static_cast<std::size_t>(Q_ * Q_));
    for (int g = 0; g < G_; ++g) {
      std::fill(M.begin(), M.end(), 0.0);
      for (int q = 0; q < Q_; ++q) M[q * Q_ + q] = 1.0;
      m_[g] = 0.0;
      for (int q = 0; q < Q_; ++q) c_[g][q] = 0.0;
      for (int p = 0; p < P_; ++p) {
        const double* row = par.coef[g * P_ + p];
        const double ipsi = 1.0 / par.psi[p];
        double* v = V_[p] + static_cast<std::ptrdiff_t>(g) * K1_;
        v[0] = row[0] * ipsi;
        m_[g] += row[0] * v[0];
        for (int q = 0; q < Q_; ++q) {
          v[1 + q] = row[1 + q] * ipsi;
          c_[g][q] += v[1 + q] * row[0];
          for (int s = 0; s < Q_; ++s) M[q * Q_ + s] += row[1 + q] * v[1 + s];
        }
      }
      if (!InvertSpd(M, Q_, Minv_.row(g), logdetM_[g])) return kNaN;
    }
    MultiplyInto(X_, V_, U_);
    for (int i = 0; i < N_; ++i) {
      // Four partial sums, so that the sum is not one chain of dependent additions.
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      const double* x = X_[i];
      int p = 0;
      for (; p + 4 <= P_; p += 4) {
        for (int k = 0; k < 4; ++k) s[k] += x[p + k] * x[p + k] / par.psi[p + k];
      }
      for (; p < P_; ++p) s[0] += x[p] * x[p] / par.psi[p];
      quad_[i] = (s[0] + s[1]) + (s[2] + s[3]);
    }
    const double constant = P_ * kLog2Pi + logdet_psi;
    DoubleVec logd(static_cast<std::size_t>(G_));
    DoubleVec b(static_cast<std::size_t>(Q_));
    double loglik = 0.0;
    for (int i = 0; i < N_; ++i) {
      const double* u = U_[i];
      for (int g = 0; g < G_; ++g) {
        const double* ug = u + static_cast<std::ptrdiff_t>(g) * K1_;
        for (int q = 0; q < Q_; ++q) b[q] = ug[1 + q] - c_[g][q];
        const double* minv = Minv_[g];
        double* ef = Ef_[i] + static_cast<std::ptrdiff_t>(g) * Q_;
        double reduction = 0.0;
        for (int q = 0; q < Q_; ++q) {
          double e = 0.0;
          for (int s = 0; s < Q_; ++s) e += minv[q * Q_ + s] * b[s];
          ef[q] = e;
          reduction += b[q] * e;
        }
        const double mahalanobis = quad_[i] - 2.0 * ug[0] + m_[g] - reduction;
        logd[g] = std::log(par.pi[g]) - 0.5 * (constant + logdetM_[g] + mahalanobis);
      }
      const double total = logsum(logd);
      for (int g = 0; g < G_; ++g) resp[i][g] = std::exp(logd[g] - total);
      loglik += total;
    }
    return loglik;
  }

  /// The M-step from the last E-step. False when a group's expected size is below
  /// kMinGroupSize or a moment matrix is singular.
  bool MStep(const DoubleMat& resp, Parameters& par) {
    DoubleVec n(static_cast<std::size_t>(G_), 0.0);
    for (int i = 0; i < N_; ++i) {
      for (int g = 0; g < G_; ++g) n[g] += resp[i][g];
    }
    for (int g = 0; g < G_; ++g) {
      if (!(n[g] >= kMinGroupSize)) return false;
    }
    for (int i = 0; i < N_; ++i) {
      for (int g = 0; g < G_; ++g) {
        double* rt = Rt_[i] + static_cast<std::ptrdiff_t>(g) * K1_;
        const double r = resp[i][g];
        rt[0] = r;
        for (int q = 0; q < Q_; ++q) rt[1 + q] = r * Ef_[i][g * Q_ + q];
      }
    }
    MultiplyTransposedInto(X_, Rt_, S_);
    DoubleVec C(static_cast<std::size_t>(K1_ * K1_)), Cinv(C.size());
    for (int g = 0; g < G_; ++g) {
      // sum_i r_ig E[f~ f~'] with f~ = (1, f): E[f f'] = M^-1 + E[f] E[f]'.
      std::fill(C.begin(), C.end(), 0.0);
      for (int i = 0; i < N_; ++i) {
        const double* rt = Rt_[i] + static_cast<std::ptrdiff_t>(g) * K1_;
        const double* ef = Ef_[i] + static_cast<std::ptrdiff_t>(g) * Q_;
        for (int q = 0; q < Q_; ++q) {
          C[1 + q] += rt[1 + q];
          for (int s = 0; s <= q; ++s) C[(1 + q) * K1_ + 1 + s] += rt[1 + q] * ef[s];
        }
      }
      C[0] = n[g];
      for (int q = 0; q < Q_; ++q) {
        C[static_cast<std::size_t>(1 + q) * K1_] = C[1 + q];
        for (int s = 0; s <= q; ++s) {
          const double v = C[(1 + q) * K1_ + 1 + s] + n[g] * Minv_[g][q * Q_ + s];
          C[(1 + q) * K1_ + 1 + s] = v;
          C[(1 + s) * K1_ + 1 + q] = v;
        }
      }
      double logdet = 0.0;
      if (!InvertSpd(C, K1_, Cinv, logdet)) return false;
      for (int p = 0; p < P_; ++p) {
        const double* s = S_[p] + static_cast<std::ptrdiff_t>(g) * K1_;
        double* row = par.coef[g * P_ + p];
        for (int k = 0; k < K1_; ++k) {
          double v = 0.0;
          for (int l = 0; l < K1_; ++l) v += s[l] * Cinv[l * K1_ + k];
          row[k] = v;
        }
      }
    }
    for (int p = 0; p < P_; ++p) {
      if (held_[p] != 0) continue;
      double explained = 0.0;
      for (int g = 0; g < G_; ++g) {
        const double* row = par.coef[g * P_ + p];
        const double* s = S_[p] + static_cast<std::ptrdiff_t>(g) * K1_;
        for (int k = 0; k < K1_; ++k) explained += row[k] * s[k];
      }
      const double psi = (x2sum_[p] - explained) / N_;
      par.psi[p] = psi > floor_[p] ? psi : floor_[p];
    }
    for (int g = 0; g < G_; ++g) par.pi[g] = n[g] / N_;
    return true;
  }

 private:
  const DoubleMat& X_;
  int N_, P_, G_, Q_, K1_, K_;
  DoubleMat V_;   ///< P × G(Q + 1): block g is [mu_g / psi, Psi^-1 Lambda_g]
  DoubleMat U_;   ///< N × G(Q + 1): X V
  DoubleMat Rt_;  ///< N × G(Q + 1): block g is r_ig (1, E[f | x_i, g])
  DoubleMat S_;   ///< P × G(Q + 1): X' Rt
  DoubleMat Ef_;  ///< N × G·Q: E[f | x_i, g]
  DoubleMat Minv_;
  DoubleVec logdetM_, m_;
  DoubleMat c_;  ///< G × Q: W_g' mu_g
  DoubleVec quad_, x2sum_, floor_;
  IntVec held_;
};

/// Most probable group of each row; a group left without rows takes the row most likely to be
/// in it among the groups with more than one row.
IntVec MostProbableGroups(const DoubleMat& resp) {
  const int N = resp.rows(), G = resp.cols();
  IntVec labels(static_cast<std::size_t>(N));
  IntVec sizes(static_cast<std::size_t>(G), 0);
  for (int i = 0; i < N; ++i) {
    const double* r = resp[i];
    labels[i] = static_cast<int>(std::max_element(r, r + G) - r);
    ++sizes[labels[i]];
  }
  for (int g = 0; g < G; ++g) {
    if (sizes[g] > 0) continue;
    int best = -1;
    for (int i = 0; i < N; ++i) {
      if (sizes[labels[i]] > 1 && (best < 0 || resp[i][g] > resp[best][g])) best = i;
    }
    --sizes[labels[best]];
    labels[best] = g;
    sizes[g] = 1;
  }
  return labels;
}

/// A uniformly random partition with every group non-empty: the first G rows of a random order
/// open the groups, every other row joins a uniformly chosen one.
IntVec RandomPartition(int N, int G, ToolRng& rng) {
  const std::vector<int> order = rng.Permutation(N);
  IntVec labels(static_cast<std::size_t>(N));
  for (int k = 0; k < N; ++k) labels[order[k]] = k < G ? k : rng.UniformInt(G);
  return labels;
}

/// The seed of start r's own stream (the SplitMix64 finaliser of seed and r).
std::uint64_t StartSeed(std::uint64_t seed, int r) {
  std::uint64_t z = seed + 0x9E3779B97F4A7C15ULL * (static_cast<std::uint64_t>(r) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

double Median(DoubleVec v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

/// EM iterations from `par` until the log-likelihood's relative change falls below the
/// tolerance or the iteration cap; the fit of the last E-step.
EmFit RunEm(FactorMixtureEm& em, Parameters par, const EmSettings& settings, int N, int G) {
  EmFit fit;
  fit.resp = DoubleMat(N, G);
  for (int iteration = 0; iteration < settings.max_iterations; ++iteration) {
    const double loglik = em.EStep(par, fit.resp);
    if (!std::isfinite(loglik)) {
      fit.degenerate = true;
      break;
    }
    fit.trace.push_back(loglik);
    const std::size_t t = fit.trace.size();
    if (t >= 2 && std::abs(loglik - fit.trace[t - 2]) <= settings.tolerance * std::abs(loglik)) {
      fit.converged = true;
      break;
    }
    if (iteration + 1 == settings.max_iterations) break;
    if (!em.MStep(fit.resp, par)) {
      fit.degenerate = true;
      break;
    }
  }
  fit.loglik = fit.trace.empty() ? kNaN : fit.trace.back();
  fit.pi = std::move(par.pi);
  fit.coef = std::move(par.coef);
  fit.psi = std::move(par.psi);
  if (!fit.degenerate) fit.labels = MostProbableGroups(fit.resp);
  return fit;
}

}  // namespace

EmFit FitFactorMixture(const EmFeatureSet& features, std::span<const int> labels, int G, int Q,
                       const EmSettings& settings, ToolRng& rng) {
  const DoubleMat& X = features.X;
  const int N = X.rows();
  if (G < 1 || Q < 0 || N < G || static_cast<int>(labels.size()) != N ||
      static_cast<int>(features.floor.size()) != X.cols() ||
      static_cast<int>(features.held.size()) != X.cols()) {
    StopRunF(
        "EM start: %d rows of %d features, %zu floors, %zu held flags, %zu labels, %d groups and "
        "rank %d do not fit together.\n",
        N, X.cols(), features.floor.size(), features.held.size(), labels.size(), G, Q);
  }
  for (std::size_t p = 0; p < features.floor.size(); ++p) {
    if (!(features.floor[p] > 0.0 && std::isfinite(features.floor[p]))) {
      StopRunF("EM start: the floor %g of feature %zu is not a positive number.\n",
               features.floor[p], p + 1);
    }
  }
  IntVec sizes(static_cast<std::size_t>(G), 0);
  for (int g : labels) {
    if (g < 0 || g >= G) StopRunF("EM start: the label %d is not a group 0 ... %d.\n", g, G - 1);
    ++sizes[g];
  }
  if (std::count(sizes.begin(), sizes.end(), 0) > 0) {
    StopRun("EM start: the first partition leaves a group empty.\n");
  }
  FactorMixtureEm em(X, features.floor, features.held, G, Q);
  return RunEm(em, em.FromPartition(labels, rng), settings, N, G);
}

namespace {

/// The fits of settings.restarts starts (one when G = 1) on the rows of `features`, rank Q.
std::vector<EmFit> RunStarts(const EmFeatureSet& features, int G, int Q,
                             const EmSettings& settings) {
  const DoubleMat& X = features.X;
  const int N = X.rows();
  const int starts = G == 1 ? 1 : settings.restarts;
  std::vector<EmFit> fits(static_cast<std::size_t>(starts));
  std::atomic<int> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  auto work = [&] {
    for (int r = next++; r < starts; r = next++) {
      try {
        ToolRng rng(StartSeed(settings.seed, r));
        const IntVec first = r % 2 == 0 ? KMeans(X, G, 1, rng).labels : RandomPartition(N, G, rng);
        fits[r] = FitFactorMixture(features, first, G, Q, settings, rng);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (!error) error = std::current_exception();
      }
    }
  };
  const int threads = std::max(1, std::min(settings.threads, starts));
  ParallelFor(threads, 0, threads, [&](int, int) { work(); });
  if (error) std::rethrow_exception(error);
  return fits;
}

/// The rows of the starts' subsample: settings.rows of the N, drawn without replacement from
/// the seed's own stream (the same for every start), in their order in the data.
IntVec SubsampleRows(int N, const EmSettings& settings) {
  ToolRng rng(StartSeed(settings.seed, -1));
  const std::vector<int> order = rng.Permutation(N);
  IntVec rows(order.begin(), order.begin() + settings.rows);
  std::sort(rows.begin(), rows.end());
  return rows;
}

/// Starts on a subsample of the rows, then every start's parameters scored on all rows by one
/// E-step, and the kEmRefined best of them run on to convergence on all rows. An iteration on
/// all rows costs N / rows times one on the subsample, so the start's time grows as N.
std::vector<EmFit> RunStartsOnSubsample(const EmFeatureSet& features, int G, int Q,
                                        const EmSettings& settings, IntVec& subsample_steps) {
  const DoubleMat& X = features.X;
  const int N = X.rows(), P = X.cols();
  const IntVec rows = SubsampleRows(N, settings);
  EmFeatureSet subsample{DoubleMat(settings.rows, P), features.floor, features.held};
  for (int k = 0; k < settings.rows; ++k) {
    std::copy(X[rows[k]], X[rows[k]] + P, subsample.X[k]);
  }
  std::vector<EmFit> fits = RunStarts(subsample, G, Q, settings);
  const int starts = static_cast<int>(fits.size());
  const auto parameters = [](const EmFit& fit) { return Parameters{fit.pi, fit.coef, fit.psi}; };
  // Every start scored on all rows.
  subsample_steps.assign(static_cast<std::size_t>(starts), 0);
  const int threads = std::max(1, std::min(settings.threads, starts));
  ParallelFor(threads, 0, starts, [&](int begin, int end) {
    FactorMixtureEm em(X, features.floor, features.held, G, Q);
    EmSettings one = settings;
    one.max_iterations = 1;
    for (int r = begin; r < end; ++r) {
      subsample_steps[r] = static_cast<int>(fits[r].trace.size());
      if (fits[r].degenerate) continue;
      const bool converged = fits[r].converged;
      fits[r] = RunEm(em, parameters(fits[r]), one, N, G);
      fits[r].converged = converged;
    }
  });
  // The best on all rows run on; a start that empties a group there is discarded.
  std::vector<int> order;
  for (int r = 0; r < starts; ++r) {
    if (!fits[r].degenerate) order.push_back(r);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return fits[a].loglik > fits[b].loglik; });
  order.resize(std::min<std::size_t>(order.size(), kEmRefined));
  const int refined = static_cast<int>(order.size());
  ParallelFor(std::max(1, std::min(settings.threads, refined)), 0, refined,
              [&](int begin, int end) {
                FactorMixtureEm em(X, features.floor, features.held, G, Q);
                for (int k = begin; k < end; ++k) {
                  EmFit& fit = fits[order[k]];
                  fit = RunEm(em, parameters(fit), settings, N, G);
                }
              });
  return fits;
}

}  // namespace

EmStartResult EmStart(const EmFeatureSet& features, int G, int Q, const EmSettings& settings) {
  const DoubleMat& X = features.X;
  const int N = X.rows(), P = X.cols();
  EmStartResult result;
  result.P = P;
  result.Q = std::max(0, std::min(Q, P - 1));
  const bool subsample = G > 1 && settings.rows > 0 && settings.rows < N;
  if (subsample && settings.rows < G) {
    StopRunF("EM start: a subsample of %d rows is too small for %d groups.\n", settings.rows, G);
  }
  result.rows = subsample ? settings.rows : N;
  IntVec subsample_steps;
  std::vector<EmFit> fits =
      subsample ? RunStartsOnSubsample(features, G, result.Q, settings, subsample_steps)
                : RunStarts(features, G, result.Q, settings);
  const int starts = static_cast<int>(fits.size());

  result.logliks.assign(static_cast<std::size_t>(starts), kNaN);
  result.labels.resize(static_cast<std::size_t>(starts));
  result.iterations.assign(static_cast<std::size_t>(starts), 0);
  for (int r = 0; r < starts; ++r) {
    const EmFit& fit = fits[r];
    result.iterations[r] =
        static_cast<int>(fit.trace.size()) + (subsample ? subsample_steps[r] : 0);
    if (fit.degenerate) {
      ++result.discarded;
      continue;
    }
    result.logliks[r] = fit.loglik;
    result.labels[r] = fit.labels;
    if (!fit.converged) ++result.not_converged;
    if (result.best_start < 0 || fit.loglik > fits[result.best_start].loglik) result.best_start = r;
  }
  if (result.best_start < 0) {
    StopRunF(
        "--start em: in each of the %d starts a group's expected size fell below half an "
        "observation; choose fewer groups (--G %d) or --start kmeans.\n",
        starts, G);
  }
  result.same_groups.assign(static_cast<std::size_t>(starts), 0);
  for (int r = 0; r < starts; ++r) {
    if (!fits[r].degenerate) {
      result.same_groups[r] =
          AdjustedRandIndex(fits[r].labels, fits[result.best_start].labels) >= kEmSameGroups;
    }
  }
  result.best = std::move(fits[result.best_start]);
  return result;
}

EmFeatureSet EmFeatures(const DoubleMat& Y, const DataLayout& layout) {
  const int N = layout.N;
  DoubleMat base = KMeansFeatures(Y, layout);
  DoubleVec column(static_cast<std::size_t>(N));
  for (int j = layout.CnsIndx; j < layout.OrdIndx; ++j) {
    const int K = layout.Kord[j - layout.CnsIndx];
    IntVec counts(static_cast<std::size_t>(K));
    for (int i = 0; i < N; ++i) ++counts[static_cast<int>(Y[i][j]) - 1];
    DoubleVec score(static_cast<std::size_t>(K));
    int below = 0;
    for (int k = 0; k < K; ++k) {
      // Mid-point of the category's interval of cumulative proportions, through the quantile.
      const double middle = (below + 0.5 * counts[k]) / N;
      score[k] = counts[k] > 0 ? gsl_cdf_ugaussian_Pinv(middle) : 0.0;
      below += counts[k];
    }
    for (int i = 0; i < N; ++i) column[i] = score[static_cast<int>(Y[i][j]) - 1];
    const double mean = meanVec(column);
    const double sd = std::sqrt(varVec(column));
    for (int i = 0; i < N; ++i) base[i][j] = (column[i] - mean) / sd;
  }
  EmFeatureSet features;
  std::vector<int> kept;
  for (int f = 0; f < base.cols(); ++f) {
    double sum = 0.0;
    for (int i = 0; i < N; ++i) sum += base[i][f];
    const double mean = sum / N;
    double squares = 0.0;
    for (int i = 0; i < N; ++i) squares += (base[i][f] - mean) * (base[i][f] - mean);
    if (!(squares > 0.0)) continue;  // a category that nobody has
    kept.push_back(f);
    const bool categorical = f >= layout.CnsIndx;
    features.floor.push_back(categorical ? squares / N : kContinuousFloor);
    features.held.push_back(categorical ? 1 : 0);
  }
  if (static_cast<int>(kept.size()) == base.cols()) {
    features.X = std::move(base);
    return features;
  }
  features.X = DoubleMat(N, static_cast<int>(kept.size()));
  for (int i = 0; i < N; ++i) {
    for (std::size_t f = 0; f < kept.size(); ++f) features.X[i][f] = base[i][kept[f]];
  }
  return features;
}

std::string EmStartReport(const EmStartResult& result) {
  DoubleVec kept;
  for (double l : result.logliks) {
    if (!std::isnan(l)) kept.push_back(l);
  }
  const double best = result.best.loglik;
  int near = 0;
  for (double l : kept) near += best - l <= kEmNearBest * std::abs(best) ? 1 : 0;
  int same = 0;
  for (int s : result.same_groups) same += s;
  const int starts = static_cast<int>(result.logliks.size());
  char text[768];
  std::snprintf(text, sizeof text,
                "EM start: log-likelihood %.4f (mixture of factor analysers of rank %d on %d "
                "features), from start %d of %d (%s); over the %zu starts kept: median %.4f, "
                "worst %.4f; %d within %g x |best| of the best, %d with the same groups "
                "(adjusted Rand index >= %g); %d discarded (a group emptied), %d stopped at the "
                "iteration cap",
                best, result.Q, result.P, result.best_start + 1, starts,
                result.best_start % 2 == 0 ? "a k-means run" : "a random partition", kept.size(),
                Median(kept), *std::min_element(kept.begin(), kept.end()), near, kEmNearBest, same,
                kEmSameGroups, result.discarded, result.not_converged);
  std::string report = text;
  if (result.rows < static_cast<int>(result.best.labels.size())) {
    std::snprintf(text, sizeof text,
                  "; the starts ran on a random subsample of %d of the %zu rows, scored on all "
                  "rows, and the best %d ran on over all rows",
                  result.rows, result.best.labels.size(), kEmRefined);
    report += text;
  }
  // Found by one start of several, the best groups are one optimum among many, and a start from
  // another seed is likely to be another one; chains stay near the groups they start from.
  if (same == 1 && kept.size() > 1) {
    report +=
        "\nNote: only the chosen start found these groups; chains from other seeds may start "
        "elsewhere and stay there. More --restarts (100, say) make the start surer.";
  }
  return report;
}

}  // namespace velmora::tools
