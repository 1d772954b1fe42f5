// The choices of how a run goes that the options name: how a sweep draws the groups, which random
// stream it draws from and how often ZNew.txt is rewritten, with the words that name them on the
// command line, in RunOptions.txt and in the checkpoint (by position). Nothing here depends on the
// sampler.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace velmora {

/// How a sweep draws the groups.
enum class Allocation {
  /// Each observation's group given its factor scores (the program's default step).
  kConditional,
  /// Each observation's group with its factor scores integrated out, then the scores given the
  /// new groups: one blocked draw of (groups, scores).
  kMarginal,
  /// As kMarginal, and after the thresholds each observation's group again, given its factor
  /// scores with the latent values of its ordinal and nominal columns integrated out, then those
  /// latent values given the new group: a second blocked draw, of (groups, latent values), which
  /// takes the place of the latent-data update.
  kCollapsed,
  /// For each observation in turn, an independence Metropolis–Hastings move of its group, its
  /// factor scores and its ordinal and nominal latent values together, the group proposed from
  /// its distribution with the scores and every latent value integrated out (IntegratedMove.h),
  /// in place of the allocation step of kConditional.
  kIntegrated,
};

/// The random stream of a run.
enum class StreamKind {
  kDesign,    ///< the C library's rand(), every draw in one fixed order (Stream.h)
  kParallel,  ///< the counter-based stream (CounterStream.h)
};

/// When "ZNew.txt" (the Z of the last sampling sweep) is rewritten. It does not shape the chain:
/// the checkpoint holds Z, and the finished file is the same under every choice.
enum class ZRewrite {
  kEvery,       ///< after every sampling sweep
  kCheckpoint,  ///< when a checkpoint is written in the sampling phase, and at its end
  kEnd,         ///< only at the end of the sampling phase
};

/// The precisions of the continuous columns.
enum class Precisions {
  kShared,  ///< one precision per column, shared by all groups
  kGroup,   ///< one precision per column and group
};

/// The words of a kind, in the order of its enumerators (the first is the default).
template <typename Kind>
struct KindWords;
template <>
struct KindWords<Allocation> {
  static constexpr std::array<std::string_view, 4> words = {"conditional", "marginal", "collapsed",
                                                            "integrated"};
};
template <>
struct KindWords<StreamKind> {
  static constexpr std::array<std::string_view, 2> words = {"design", "parallel"};
};
template <>
struct KindWords<Precisions> {
  static constexpr std::array<std::string_view, 2> words = {"shared", "group"};
};
template <>
struct KindWords<ZRewrite> {
  static constexpr std::array<std::string_view, 3> words = {"every", "checkpoint", "end"};
};

/// The word that names `kind`.
template <typename Kind>
constexpr std::string_view KindWord(Kind kind) {
  return KindWords<Kind>::words[static_cast<std::size_t>(kind)];
}

/// The kind that `word` names, none for a word that names none.
template <typename Kind>
constexpr std::optional<Kind> KindNamed(std::string_view word) {
  const auto& words = KindWords<Kind>::words;
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (words[k] == word) return static_cast<Kind>(k);
  }
  return std::nullopt;
}

/// The kind at position `index` (as the checkpoint stores it), none outside the enumerators.
template <typename Kind>
constexpr std::optional<Kind> KindAt(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= KindWords<Kind>::words.size()) {
    return std::nullopt;
  }
  return static_cast<Kind>(index);
}

}  // namespace velmora
