// The parallel random stream (--stream parallel): every draw of a sweep has its own place in the
// stream, given by a key and a counter, so the draws of any update can be made on any thread, in
// any order, and the chain is the same for every number of threads.
//
// The generator is Philox4x32-10 (Salmon, Moraes, Dror and Shaw 2011, "Parallel random numbers:
// as easy as 1, 2, 3"), a counter-based generator: a keyed bijection of a 128-bit counter whose
// outputs pass the standard batteries of statistical tests. Its key and counter are
//
//   key     = (seed, sweep / 2^32)
//   counter = (sweep mod 2^32, step, index, attempt)
//
// where `seed` is --seed (1 when it is not given), `sweep` counts the sweeps of the run from 0
// (burn-in, selection and sampling phases one after another), `step` names the update
// (DrawStep), `index` the item of that update whose draws these are (an observation, an ordinal
// variable, a continuous column, a row of loadings), and `attempt` numbers the 128-bit blocks that
// the item uses, from 0. So the draws of one item depend only on (seed, sweep, step, index): the
// stream's whole state is its key and the sweep counter.
//
// On the stream, CounterDraws builds the variates the sweep needs: uniforms of 53 bits, normals by
// a ziggurat, truncated normals by rejection methods chosen by the interval, gamma variates by
// the method of Marsaglia and Tsang, categorical draws by inversion. Each is exact (no
// approximation beyond the rounding of double arithmetic).
#pragma once

#include <Random123/philox.h>

#include <cstdint>
#include <span>

namespace velmora {

/// The updates of a sweep, as the `step` word of the counter.
enum class DrawStep : std::uint32_t {
  kAllocation = 1,     ///< index: observation; its group
  kWeights = 2,        ///< index 0: the G gamma variates of the weights
  kThresholds = 3,     ///< index: ordinal variable; its proposals and its uniform
  kLatent = 4,         ///< index: observation; its ordinal, then nominal latent values
  kPrecisions = 5,     ///< index: continuous column; its gamma variate
  kScores = 6,         ///< index: observation; its Q normal deviates
  kLoadings = 7,       ///< index: g · D + d; the Q + 1 normal deviates of that row
  kBlockedScores = 8,  ///< index: observation; its scores in the blocked (groups, scores) draw
  kCollapsed = 9,      ///< index: observation; its group, then its latent values as kLatent
};

/// The state of the parallel stream: the key and the number of sweeps done.
struct CounterStream {
  std::uint32_t seed = 1;
  std::uint64_t sweep = 0;
  bool operator==(const CounterStream&) const = default;
};

/// The draws of one item of one update in one sweep.
class CounterDraws {
 public:
  CounterDraws(const CounterStream& stream, DrawStep step, std::uint32_t index);

  /// The next 32 random bits.
  std::uint32_t NextWord() {
    if (used_ == 4) Refill();
    return block_.v[used_++];
  }
  /// A uniform in the open interval (0, 1), on the grid of 2^-53: two words.
  double Uniform() {
    const std::uint64_t hi = NextWord();
    const std::uint64_t lo = NextWord();
    return (static_cast<double>(((hi << 32) | lo) >> 11) + 0.5) * 0x1p-53;
  }
  /// A standard normal deviate (ziggurat of 128 layers, Marsaglia and Tsang 2000, with the
  /// layer and the position taken from independent bits, as Doornik 2005 advises).
  double Normal();
  /// A standard exponential deviate, −ln U.
  double Exponential();
  /// A normal draw of mean `mn` and standard deviation `sdev` truncated to [lowlim, uplim],
  /// either limit possibly infinite. Stops the run on a NaN, on a `sdev` that is not positive
  /// and finite, and on lowlim > uplim.
  double TruncatedNormal(double mn, double sdev, double lowlim, double uplim);
  /// A gamma draw of shape `a` and scale `scale` (mean a · scale). Stops the run when either is
  /// not positive and finite.
  double Gamma(double a, double scale);
  /// The index of a category drawn with probabilities proportional to `prob` (non-negative, with
  /// a positive sum), by inversion of one uniform.
  int Categorical(std::span<const double> prob);

 private:
  void Refill();

  r123::Philox4x32::ctr_type counter_;
  r123::Philox4x32::key_type key_;
  r123::Philox4x32::ctr_type block_;
  int used_ = 4;
};

/// The standard normal truncated to [a, b] (a < b, either possibly infinite), in standard units:
/// the method that CounterDraws::TruncatedNormal applies after standardising.
///   - a ≥ 0 (b ≤ 0 by symmetry): when the interval is short, a·(b − a) + (b − a)²/2 ≤ 1, uniform
///     proposals on [a, b] accepted with probability exp((a² − x²)/2); otherwise, for a < 0.5,
///     half-normal proposals kept when they fall in [a, b], and from 0.5 on Robert's (1995)
///     exponential proposals a + E/λ, λ = (a + √(a² + 4))/2, accepted with probability
///     exp(−(x − λ)²/2) and rejected above b.
///   - a < 0 < b: uniform proposals accepted with probability exp(−x²/2) when b − a < √(2π),
///     else normal proposals kept when they fall in [a, b].
/// Every acceptance test first tries the squeeze 1 − t ≤ e^−t, so most accepted candidates take
/// no exponential. Every interval accepts about one candidate in two or more (0.49 at worst, for
/// an interval from just below 0 to just below √(2π)).
double StandardTruncatedNormal(double a, double b, CounterDraws& draws);

}  // namespace velmora
