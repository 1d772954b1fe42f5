/*
 * Rebuilds the state of glibc's rand() from a seed, keeps it beside the caches of the draw
 * routines, and turns the whole into bytes and back. Construction fills the table with SeededRand
 * and then discards 310 outputs. State and Restore exchange plain values with the stream, and
 * StreamStateBytes and StreamStateFromBytes carry those values through a small writer and reader
 * that must name the fields in the same order. Restoring checks first and assigns afterwards. The
 * GSL generator is made on demand and stays out of the saved state.
 */
#include "random/Stream.h"

#include <bit>
#include <cstring>

#include "base/RunError.h"

namespace velmora {

namespace {

/// glibc's srandom_r for its default TYPE_3 generator: r[0] = seed, r[i] = 16807 · r[i − 1] mod
/// (2^31 − 1) by Schrage's method in 32-bit signed arithmetic, front 3 and rear 0, then 310 values
/// discarded.
RandState SeededRand(unsigned seed) {
  // A zero seed would leave the recurrence at zero for the whole table, so it becomes 1.
  if (seed == 0) seed = 1;
  RandState state;
  state.table[0] = seed;
  auto word = static_cast<std::int32_t>(seed);
  for (std::size_t i = 1; i < state.table.size(); ++i) {
    const long hi = word / 127773;
    const long lo = word % 127773;
    // Schrage's split keeps the result within 32 bits: 282475249 gives hi 2210 and lo 96919, so
    // 16807 · 96919 − 2836 · 2210 = 1622650073. A negative difference is brought into range by
    // adding the modulus once.
    word = static_cast<std::int32_t>(16807 * lo - 2836 * hi);
    if (word < 0) word += 2147483647;
    state.table[i] = static_cast<std::uint32_t>(word);
  }
  state.front = 3;
  state.rear = 0;
  return state;
}

constexpr char kTag[4] = {'V', 'S', 'T', 'R'};
constexpr std::uint32_t kVersion = 1;

class ByteWriter {
 public:
  void Raw(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + n);
  }
  void U32(std::uint32_t v) {
    // The low byte goes first by shifting, so the bytes do not depend on the machine's own order:
    // 0x01020304 is stored as 04 03 02 01.
    for (int k = 0; k < 4; ++k) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
  }
  void I32(std::int32_t v) { U32(static_cast<std::uint32_t>(v)); }
  void F64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * k)));
  }
  std::vector<std::uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  void Raw(void* data, std::size_t n) {
    Need(n);
    std::memcpy(data, bytes_.data() + at_, n);
    at_ += n;
  }
  std::uint32_t U32() {
    Need(4);
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v |= static_cast<std::uint32_t>(bytes_[at_ + k]) << (8 * k);
    at_ += 4;
    return v;
  }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  double F64() {
    Need(8);
    std::uint64_t bits = 0;
    for (int k = 0; k < 8; ++k) bits |= static_cast<std::uint64_t>(bytes_[at_ + k]) << (8 * k);
    at_ += 8;
    return std::bit_cast<double>(bits);
  }
  bool AtEnd() const { return at_ == bytes_.size(); }

 private:
  void Need(std::size_t n) const {
    // at_ never passes the size, so the subtraction cannot wrap. Each read calls this before
    // touching the bytes.
    if (bytes_.size() - at_ < n) StopRun("Error! The saved random stream is cut short.\n");
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

/// rand()'s positions are three apart and inside its table.
bool ReachableRand(const RandState& rand) {
  // NextRand uses both positions as indices without a check, so their range matters as much as
  // their distance. Adding 31 handles the wrap: front 1 and rear 29 give 3.
  return rand.front >= 0 && rand.front < 31 && rand.rear >= 0 && rand.rear < 31 &&
         (rand.front - rand.rear + 31) % 31 == 3;
}

}  // namespace

const gsl_rng_type* MvnGeneratorType() {
  static const gsl_rng_type* const type = [] {
    gsl_rng_env_setup();
    return gsl_rng_default;
  }();
  return type;
}

Stream::Stream() : Stream(1u) {}

Stream::Stream(unsigned seed) : rand_(SeededRand(seed)) {
  // 310 is ten rounds of the 31-word table, so front and rear are back at 3 and 0 afterwards.
  for (int k = 0; k < 310; ++k) NextRand();
}

// The generator is left out, so the copy starts without one and makes its own when first asked.
// The recorder pointer is shared, not owned.
Stream::Stream(const Stream& other)
    : rand_(other.rand_),
      polar_(other.polar_),
      gamma_(other.gamma_),
      binomial_(other.binomial_),
      recorder_(other.recorder_) {}

Stream& Stream::operator=(const Stream& other) {
  // The target keeps its own generator, if it has one; SeededGenerator reseeds it before handing
  // it out, so nothing old shows through.
  if (this != &other) {
    rand_ = other.rand_;
    polar_ = other.polar_;
    gamma_ = other.gamma_;
    binomial_ = other.binomial_;
    recorder_ = other.recorder_;
  }
  return *this;
}

Stream::~Stream() = default;

StreamState Stream::State() const {
  return {rand_, polar_, gamma_, binomial_, MvnGeneratorType()->name};
}

void Stream::Restore(const StreamState& state) {
  const std::string type = MvnGeneratorType()->name;
  // Both checks come before the first assignment, so a refused state leaves the stream as it was.
  if (state.generator_type != type) {
    StopRunF(
        "Error! The random stream was saved with the GSL generator %s, but this run uses %s "
        "(GSL_RNG_TYPE).\n",
        state.generator_type.c_str(), type.c_str());
  }
  if (!ReachableRand(state.rand)) {
    StopRun("Error! The saved random stream is damaged: its rand() positions do not fit.\n");
  }
  rand_ = state.rand;
  polar_ = state.polar;
  gamma_ = state.gamma;
  binomial_ = state.binomial;
}

gsl_rng* Stream::SeededGenerator(unsigned long seed) {
  if (!generator_) {
    generator_.reset(gsl_rng_alloc(MvnGeneratorType()));
    if (!generator_) StopAllocation();
  }
  // The stream keeps ownership of the returned generator, and the next call reseeds that same
  // object.
  gsl_rng_set(generator_.get(), seed);
  return generator_.get();
}

std::vector<std::uint8_t> StreamStateBytes(const StreamState& s) {
  ByteWriter out;
  // The fixed part takes 356 bytes, the name's length included; with the name mt19937 the state is
  // 363 bytes long. A change of field or order here needs the same change in StreamStateFromBytes
  // and a new kVersion.
  out.Raw(kTag, sizeof kTag);
  out.U32(kVersion);
  for (const std::uint32_t word : s.rand.table) out.U32(word);
  out.I32(s.rand.front);
  out.I32(s.rand.rear);
  out.I32(s.polar.phase);
  out.F64(s.polar.V2);
  out.F64(s.polar.fac);
  const GammaSetup& g = s.gamma;
  for (const double v : {g.aa, g.aaa, g.s2, g.s, g.d, g.q0, g.b, g.si, g.c}) out.F64(v);
  const BinomialSetup& b = s.binomial;
  out.F64(b.psave);
  out.I32(b.nsave);
  out.F64(b.qn);
  out.I32(b.m);
  for (const double v :
       {b.fm, b.npq, b.p1, b.p2, b.p3, b.p4, b.xm, b.xl, b.xr, b.c, b.xll, b.xlr}) {
    out.F64(v);
  }
  out.U32(static_cast<std::uint32_t>(s.generator_type.size()));
  out.Raw(s.generator_type.data(), s.generator_type.size());
  return out.Take();
}

StreamState StreamStateFromBytes(std::span<const std::uint8_t> bytes) {
  ByteReader in(bytes);
  char tag[4];
  in.Raw(tag, sizeof tag);
  if (std::memcmp(tag, kTag, sizeof tag) != 0) {
    StopRun("Error! These bytes are not a saved random stream.\n");
  }
  const std::uint32_t version = in.U32();
  if (version != kVersion) {
    StopRunF("Error! The saved random stream has version %u; this program reads version %u.\n",
             version, kVersion);
  }
  StreamState s;
  for (std::uint32_t& word : s.rand.table) word = in.U32();
  s.rand.front = in.I32();
  s.rand.rear = in.I32();
  s.polar.phase = in.I32();
  s.polar.V2 = in.F64();
  s.polar.fac = in.F64();
  GammaSetup& g = s.gamma;
  for (double* v : {&g.aa, &g.aaa, &g.s2, &g.s, &g.d, &g.q0, &g.b, &g.si, &g.c}) *v = in.F64();
  BinomialSetup& b = s.binomial;
  b.psave = in.F64();
  b.nsave = in.I32();
  b.qn = in.F64();
  b.m = in.I32();
  for (double* v :
       {&b.fm, &b.npq, &b.p1, &b.p2, &b.p3, &b.p4, &b.xm, &b.xl, &b.xr, &b.c, &b.xll, &b.xlr}) {
    *v = in.F64();
  }
  const std::uint32_t length = in.U32();
  // The bound is tested before the resize, so a damaged length cannot ask for a huge string.
  if (length > 256) StopRun("Error! The saved random stream is damaged.\n");
  s.generator_type.resize(length);
  in.Raw(s.generator_type.data(), length);
  if (!in.AtEnd()) StopRun("Error! The saved random stream has bytes after its end.\n");
  if (!ReachableRand(s.rand) || (s.polar.phase != 0 && s.polar.phase != 1)) {
    StopRun("Error! The saved random stream is damaged.\n");
  }
  return s;
}

}  // namespace velmora
