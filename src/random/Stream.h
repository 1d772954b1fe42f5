// The random stream of the sampler: one object that owns every piece of state its draws depend
// on, and that every draw is given (RandVarSim.h).
//
// The values are those of the C library's rand() on glibc: its default generator, the additive
// feedback generator r[i] = r[i − 3] + r[i − 31] (mod 2^32) handing out r[i] >> 1, seeded by
// srand's linear congruential recurrence (16807, mod 2^31 − 1) with the first 310 outputs
// discarded. It runs here, in the object, so that its state can be read and restored exactly; a
// test checks it against std::rand itself over millions of values. A stream that is not seeded
// starts where rand() starts, the state that seed 1 gives. Beside it the object keeps the
// saved second deviate of the polar normal method, the set-up caches of the gamma and binomial
// generators, the GSL generator of the multivariate normal draws and the recorder that a
// benchmark may install. A new Stream is a fresh state.
#pragma once

#include <gsl/gsl_rng.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class DrawRecorder;

/// The state of glibc's rand(): the 31 words of its table, the position `front` of the next sum
/// and `rear`, the position of its other term, three behind (mod 31).
struct RandState {
  std::array<std::uint32_t, 31> table{};
  std::int32_t front = 3;
  std::int32_t rear = 0;
  bool operator==(const RandState&) const = default;
};

/// The polar normal method's saved member of its last accepted pair (Marsaglia and Bray).
struct PolarCache {
  std::int32_t phase = 0;  ///< 1: the next rnorm hands out V2 · fac without drawing
  double V2 = 0.0;
  double fac = 0.0;
  bool operator==(const PolarCache&) const = default;
};

/// Algorithm GD's set-up (Ahrens and Dieter 1982), kept while the shape stays the same.
struct GammaSetup {
  double aa = 0.0;   ///< shape for which s2, s, d hold (step 1)
  double aaa = 0.0;  ///< shape for which q0, b, si, c hold (step 4)
  double s2 = 0.0, s = 0.0, d = 0.0;
  double q0 = 0.0, b = 0.0, si = 0.0, c = 0.0;
  bool operator==(const GammaSetup&) const = default;
};

/// The binomial set-up (inversion's q^n, or BTPE's constants), kept while p and n stay the same.
struct BinomialSetup {
  double psave = -1.0;
  std::int32_t nsave = -1;
  double qn = 0.0;  ///< inversion: q^n
  std::int32_t m = 0;
  double fm = 0.0, npq = 0.0;
  double p1 = 0.0, p2 = 0.0, p3 = 0.0, p4 = 0.0;
  double xm = 0.0, xl = 0.0, xr = 0.0, c = 0.0, xll = 0.0, xlr = 0.0;
  bool operator==(const BinomialSetup&) const = default;
};

/// Everything the draws of a stream depend on, as plain values: a stream restored to it draws
/// what the saved one would have drawn next. The GSL generator holds nothing between draws (every
/// multivariate normal draw reseeds it from the stream, which resets it whole), so only the name
/// of its type is kept, to refuse a restore under another GSL_RNG_TYPE.
struct StreamState {
  RandState rand;
  PolarCache polar;
  GammaSetup gamma;
  BinomialSetup binomial;
  std::string generator_type;
  bool operator==(const StreamState&) const = default;
};

/// The state as bytes (a format tag, a version, then every field in order, little-endian), and
/// back. FromBytes stops the run on bytes that are not a stream state of this version, or whose
/// generator table is not one rand() can reach.
std::vector<std::uint8_t> StreamStateBytes(const StreamState& state);
StreamState StreamStateFromBytes(std::span<const std::uint8_t> bytes);

/// The type of the GSL generators of the multivariate normal draws: GSL_RNG_TYPE, read once per
/// process (the library's default when unset).
const gsl_rng_type* MvnGeneratorType();

class Stream {
 public:
  /// The largest value of NextRand, RAND_MAX of glibc.
  static constexpr std::int32_t kRandMax = 2147483647;

  /// Not seeded: where rand() starts in a new process (the state of seed 1).
  Stream();
  /// Seeded as std::srand(seed) seeds rand(); seed 0 gives the stream of seed 1, as in glibc.
  explicit Stream(unsigned seed);
  Stream(const Stream& other);
  Stream& operator=(const Stream& other);
  /// A copy has the same state and recorder and a generator of its own.
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream();

  /// The next value of rand(), 0 … 2^31 − 1.
  std::int32_t NextRand() {
    std::uint32_t* r = rand_.table.data();
    r[rand_.front] += r[rand_.rear];
    const auto value = static_cast<std::int32_t>(r[rand_.front] >> 1);
    rand_.front = rand_.front == 30 ? 0 : rand_.front + 1;
    rand_.rear = rand_.rear == 30 ? 0 : rand_.rear + 1;
    return value;
  }
  /// The unit uniform: NextRand() / 2147483647.0, in the closed interval [0, 1].
  double UnitUniform() { return NextRand() / 2147483647.0; }

  /// The whole state, and back. Restore stops the run when the state's generator type is not this
  /// stream's, or its rand() positions are not three apart.
  StreamState State() const;
  void Restore(const StreamState& state);

  /// The set-up caches of the routines that keep one between calls (RandVarSim.cpp).
  PolarCache& polar() { return polar_; }
  GammaSetup& gamma_setup() { return gamma_; }
  BinomialSetup& binomial_setup() { return binomial_; }

  /// The GSL generator of the multivariate normal draws (made at the first of them), reseeded with
  /// `seed`. Reseeding resets its whole state, so one generator gives the same deviates as a new
  /// one per draw.
  gsl_rng* SeededGenerator(unsigned long seed);

  /// Sees the arguments of every draw made on this stream (nullptr, the default, for none). The
  /// program never installs one; benchmarks and tests do. It is not part of the state.
  void SetRecorder(DrawRecorder* recorder) { recorder_ = recorder; }
  DrawRecorder* recorder() const { return recorder_; }

 private:
  struct FreeGenerator {
    void operator()(gsl_rng* r) const { gsl_rng_free(r); }
  };

  RandState rand_;
  PolarCache polar_;
  GammaSetup gamma_;
  BinomialSetup binomial_;
  std::unique_ptr<gsl_rng, FreeGenerator> generator_;
  DrawRecorder* recorder_ = nullptr;
};

}  // namespace velmora
