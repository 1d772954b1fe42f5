#pragma once

// The acceptance ratio of a move of an ordinal variable's thresholds, the same for the sweep of
// either random stream.

#include <gsl/gsl_cdf.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace velmora {

/// The category of an entry that is missing: it constrains no threshold.
inline constexpr int kNoCategory = 0;

/// The log acceptance ratio of moving the K + 1 bounds of an ordinal variable with K ≥ 3
/// categories from `gam` to `u`, with proposal deviation `sigma`: Σ_i R1[i] in increasing i, the
/// log likelihood ratio of observation i's category `category(i)` with its latent value
/// integrated out around its mean `mean(i)` (observations of kNoCategory are left out), plus
/// Σ_k R2[k − 2], the log ratio of the normalising constants of the reverse and the forward
/// proposals. A bound that the proposal shares with the current thresholds (the infinite ends,
/// the fixed 0) gives the same argument, so its distribution function is evaluated once.
template <typename Category, typename Mean>
double ThresholdLogRatio(int N, int K, const double* gam, const double* u, double sigma,
                         Category category, Mean mean) {
  const auto Phi = [](double x) { return gsl_cdf_gaussian_P(x, 1.0); };
  const auto same_bits = [](double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  double sum_R1 = 0.0;
  for (int i = 0; i < N; ++i) {
    const int y = category(i);
    if (y == kNoCategory) continue;
    const double m = mean(i);
    const double new_hi = u[y] - m, new_lo = u[y - 1] - m;
    const double old_hi = gam[y] - m, old_lo = gam[y - 1] - m;
    const double P_new_hi = Phi(new_hi), P_new_lo = Phi(new_lo);
    const bool same_hi = same_bits(old_hi, new_hi), same_lo = same_bits(old_lo, new_lo);
    const double P_old_hi = same_hi ? P_new_hi : Phi(old_hi);
    const double P_old_lo = same_lo ? P_new_lo : Phi(old_lo);
    const double log_new = std::log(P_new_hi - P_new_lo);
    const double log_old = same_hi && same_lo ? log_new : std::log(P_old_hi - P_old_lo);
    sum_R1 += log_new - log_old;
  }
  double sum_R2 = 0.0;
  for (int k = 2; k <= K - 1; ++k) {
    sum_R2 += std::log(Phi((gam[k + 1] - gam[k]) / sigma) - Phi((u[k - 1] - gam[k]) / sigma)) -
              std::log(Phi((u[k + 1] - u[k]) / sigma) - Phi((gam[k - 1] - u[k]) / sigma));
  }
  return sum_R1 + sum_R2;
}

}  // namespace velmora
