// The sampler options that velmora-init recommends, in one place: the options of the command it
// prints and of its pilot chains, and the prior that velmora-summary's note names.
//
// Groups drawn with the factor scores integrated out (marginal allocation), tuned threshold
// proposals, the weight prior alpha 1; with each group's own precisions of the continuous
// columns, a weaker gamma prior of the precisions (shape 1, rate 0.1 in place of 7 and 7): the
// default prior counts as 14 observations of each precision at 1, which holds a group's precision
// near 1 + n_g / 14 however small the group's spread, and with a precision per group every group
// pays that. On the real data sets of the benchmark the weaker prior with group precisions had the
// best leave-one-out fit of the four combinations on every set with continuous columns.
#pragma once

#include <cstdio>
#include <string>

#include "run/RunOptions.h"

namespace velmora::tools {

inline constexpr double kRecommendedAlpha = 1.0;
/// The gamma prior (shape, rate) of each precision under --precisions group.
inline constexpr double kGroupPrecisionShape = 1.0;
inline constexpr double kGroupPrecisionRate = 0.1;

/// The prior of the group precisions as velmora's command line takes it: "--beta1 1 --beta2 0.1".
inline std::string GroupPrecisionPriorOptions() {
  char text[64];
  std::snprintf(text, sizeof text, "--beta1 %g --beta2 %g", kGroupPrecisionShape,
                kGroupPrecisionRate);
  return text;
}

/// The recommended options as velmora's command line takes them, each after a space.
inline std::string RecommendedOptions(bool group_precisions) {
  char text[64];
  std::snprintf(text, sizeof text, " --allocation marginal --adapt-proposals --alpha %g",
                kRecommendedAlpha);
  std::string options = text;
  if (group_precisions) options += " --precisions group " + GroupPrecisionPriorOptions();
  return options;
}

/// The same options set in a sampler's configuration.
inline void ApplyRecommendedOptions(RunConfig& config, bool group_precisions) {
  config.alpha = kRecommendedAlpha;
  config.allocation = Allocation::kMarginal;
  config.adapt_proposals = true;
  if (group_precisions) {
    config.precisions = Precisions::kGroup;
    config.beta1 = kGroupPrecisionShape;
    config.beta2 = kGroupPrecisionRate;
  }
}

}  // namespace velmora::tools
