// The parallel stream: the counter layout, and every sampler against its exact distribution
// function over the range of arguments the sweep passes.
#include "random/CounterStream.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_sf_erf.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <set>
#include <vector>

#include "TestSupport.h"

namespace velmora {
namespace {

using testing::ChiSquarePValue;
using testing::KsPValue;
using testing::StopText;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stream is fixed, so the checks are deterministic; correct samplers pass with room to spare.
constexpr double kMinPValue = 1e-4;

/// `count` draws of one item of the stream.
template <typename Draw>
std::vector<double> Sample(std::uint32_t index, int count, Draw draw) {
  CounterDraws draws(CounterStream{2021, 7}, DrawStep::kLatent, index);
  std::vector<double> out(static_cast<std::size_t>(count));
  for (double& x : out) x = draw(draws);
  return out;
}

TEST(Philox, KnownAnswers) {
  // The generator's published test vectors (Random123's kat_vectors).
  using Philox = r123::Philox4x32;
  const Philox::ctr_type zero_ctr = {{0, 0, 0, 0}};
  const Philox::key_type zero_key = {{0, 0}};
  const Philox::ctr_type out = Philox()(zero_ctr, zero_key);
  EXPECT_EQ(out.v[0], 0x6627e8d5u);
  EXPECT_EQ(out.v[1], 0xe169c58du);
  EXPECT_EQ(out.v[2], 0xbc57ac4cu);
  EXPECT_EQ(out.v[3], 0x9b00dbd8u);
}

TEST(CounterDraws, DependOnlyOnSeedSweepStepAndIndex) {
  struct Case {
    const char* name;
    CounterStream stream;
    DrawStep step;
    std::uint32_t index;
  };
  const Case base = {"base", {5, 3}, DrawStep::kLatent, 11};
  const Case others[] = {
      {"other seed", {6, 3}, DrawStep::kLatent, 11},
      {"other sweep", {5, 4}, DrawStep::kLatent, 11},
      {"sweep beyond 2^32", {5, 3 + (std::uint64_t{1} << 32)}, DrawStep::kLatent, 11},
      {"other step", {5, 3}, DrawStep::kScores, 11},
      {"other index", {5, 3}, DrawStep::kLatent, 12},
  };
  auto words = [](const Case& c) {
    CounterDraws draws(c.stream, c.step, c.index);
    std::vector<std::uint32_t> w;
    for (int k = 0; k < 12; ++k) w.push_back(draws.NextWord());  // three blocks
    return w;
  };
  const std::vector<std::uint32_t> reference = words(base);
  EXPECT_EQ(words(base), reference);  // a new object for the same place: the same draws
  EXPECT_EQ(std::set<std::uint32_t>(reference.begin(), reference.end()).size(), reference.size());
  for (const Case& c : others) EXPECT_NE(words(c), reference) << c.name;
}

TEST(CounterDraws, UniformIsInsideTheOpenInterval) {
  const std::vector<double> u = Sample(1, 200000, [](CounterDraws& d) { return d.Uniform(); });
  for (double v : u) {
    ASSERT_GT(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
  EXPECT_GT(KsPValue(u, [](double x) { return x; }), kMinPValue);
}

TEST(Distribution, NormalAndExponential) {
  const std::vector<double> z = Sample(2, 2000000, [](CounterDraws& d) { return d.Normal(); });
  EXPECT_GT(KsPValue(z, gsl_cdf_ugaussian_P), kMinPValue);
  // 400 bins of equal probability: the layers and the wedges of the ziggurat.
  constexpr int kBins = 400;
  std::vector<double> counts(kBins, 0.0), probs(kBins, 1.0 / kBins);
  for (double x : z) {
    const int bin = static_cast<int>(gsl_cdf_ugaussian_P(x) * kBins);
    counts[static_cast<std::size_t>(std::min(bin, kBins - 1))] += 1.0;
  }
  EXPECT_GT(ChiSquarePValue(counts, probs), kMinPValue);
  // Beyond the edge of the base layer, r = 3.44262, every draw comes from the tail method:
  // given |x| > r, |x| has the distribution function 1 − Q(x)/Q(r).
  constexpr double r = 3.44262;
  std::vector<double> tail;
  for (double x : z) {
    if (std::fabs(x) > r) tail.push_back(std::fabs(x));
  }
  ASSERT_GT(tail.size(), 1000u);
  EXPECT_GT(
      KsPValue(tail,
               [](double x) { return 1.0 - gsl_cdf_ugaussian_Q(x) / gsl_cdf_ugaussian_Q(r); }),
      kMinPValue);
  EXPECT_GT(KsPValue(Sample(3, 200000, [](CounterDraws& d) { return d.Exponential(); }),
                     [](double x) { return gsl_cdf_exponential_P(x, 1.0); }),
            kMinPValue);
}

/// log Q(x), the upper tail of the standard normal, accurate far out.
double LogUpperTail(double x) {
  if (x == kInf) return -kInf;
  return std::log(0.5) + gsl_sf_log_erfc(x / std::numbers::sqrt2);
}

/// The distribution function of the normal (mn, sdev) truncated to [lowlim, uplim], from the
/// logarithms of the upper tail when the interval lies above the mean (and by symmetry when it
/// lies below), so that it stays exact beyond 37 standard units, where Q underflows.
double TruncatedNormalCdf(double x, double mn, double sdev, double lowlim, double uplim) {
  double a = (lowlim - mn) / sdev, b = (uplim - mn) / sdev;
  double z = std::clamp((x - mn) / sdev, a, b);
  bool mirrored = false;
  if (b <= 0.0) {
    std::swap(a, b);
    a = -a, b = -b, z = -z;
    mirrored = true;
  }
  double F;
  if (a >= 0.0) {
    const double la = LogUpperTail(a);
    F = -std::expm1(LogUpperTail(z) - la) / -std::expm1(LogUpperTail(b) - la);
  } else {
    const double Pa = gsl_cdf_ugaussian_P(a);
    F = (gsl_cdf_ugaussian_P(z) - Pa) / (gsl_cdf_ugaussian_P(b) - Pa);
  }
  return mirrored ? 1.0 - F : F;
}

TEST(Distribution, TruncatedNormalOverEveryMethod) {
  struct Case {
    const char* name;
    double mn, sdev, lowlim, uplim;
  };
  const Case cases[] = {
      {"whole line", 1.5, 2.0, -kInf, kInf},
      {"across the mean, short: uniform", 0.0, 1.0, -0.3, 0.4},
      {"across the mean, just short of 2.5: uniform", 0.0, 1.0, -1.2, 1.2},
      {"across the mean, long: normal", 0.0, 1.0, -0.1, 2.6},
      {"below a point above the mean: normal", 0.0, 1.0, -kInf, 0.7},
      {"above the mean: half-normal", 0.0, 1.0, 0.0, kInf},
      {"above 0.3, short: uniform", 0.0, 1.0, 0.3, 0.9},
      {"above 0.2, long: half-normal", 0.0, 1.0, 0.2, 2.0},
      {"tail from 0.5: exponential", 0.0, 1.0, 0.5, kInf},
      {"1 to 1.8: exponential, rejected above", 0.0, 1.0, 1.0, 1.8},
      {"3 to 3.2: uniform", 0.0, 1.0, 3.0, 3.2},
      {"tail from 5", 0.0, 1.0, 5.0, kInf},
      {"tail from 40", 0.0, 1.0, 40.0, kInf},
      {"40 to 40.01", 0.0, 1.0, 40.0, 40.01},
      {"10 units wide of 1e-9", 0.0, 1.0, 10.0, 10.0 + 1e-9},
      {"lower tail below -6", 0.0, 1.0, -kInf, -6.0},
      {"-3 to -2.5", 0.0, 1.0, -3.0, -2.5},
      {"scaled and shifted", 2.0, 0.5, 2.1, 2.3},
      {"threshold proposal", 0.8, 0.02, 0.75, 1.2},
      {"nominal: below 0, mean far above", 7.0, 1.0, -kInf, 0.0},
  };
  std::uint32_t index = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> x = Sample(++index, 20000, [&](CounterDraws& d) {
      return d.TruncatedNormal(c.mn, c.sdev, c.lowlim, c.uplim);
    });
    for (double v : x) {
      ASSERT_GE(v, c.lowlim);
      ASSERT_LE(v, c.uplim);
    }
    EXPECT_GT(
        KsPValue(x,
                 [&](double v) { return TruncatedNormalCdf(v, c.mn, c.sdev, c.lowlim, c.uplim); }),
        kMinPValue);
  }
}

TEST(TruncatedNormal, EqualLimitsAndArgumentsItCannotDrawFrom) {
  CounterDraws draws(CounterStream{}, DrawStep::kLatent, 0);
  EXPECT_EQ(draws.TruncatedNormal(0.0, 1.0, 2.5, 2.5), 2.5);
  // Beyond every table: still a value of the interval, at once.
  EXPECT_GE(draws.TruncatedNormal(0.0, 1.0, 1e300, kInf), 1e300);
  EXPECT_LE(draws.TruncatedNormal(3.0, 2.0, -kInf, -1e300), -1e300);
  const double narrow = draws.TruncatedNormal(0.0, 1.0, 1e300, std::nextafter(1e300, kInf));
  EXPECT_GE(narrow, 1e300);
  struct Case {
    double mn, sdev, lowlim, uplim;
    const char* text;
  };
  const Case cases[] = {
      {kNaN, 1.0, 0.0, 1.0, "mn"},      {0.0, 0.0, 0.0, 1.0, "sdev"},
      {0.0, -1.0, 0.0, 1.0, "sdev"},    {0.0, kInf, 0.0, 1.0, "sdev"},
      {0.0, 1.0, kNaN, 1.0, "lowlim"},  {0.0, 1.0, 0.0, kNaN, "uplim"},
      {0.0, 1.0, 2.0, 1.0, "is above"},
  };
  for (const Case& c : cases) {
    EXPECT_NE(
        StopText([&] { draws.TruncatedNormal(c.mn, c.sdev, c.lowlim, c.uplim); }).find(c.text),
        std::string::npos)
        << c.text;
  }
}

TEST(Distribution, Gamma) {
  const double shapes[] = {0.05, 0.3, 1.0, 2.5, 7.0, 40.0, 257.5, 1e4};
  std::uint32_t index = 200;
  for (double a : shapes) {
    SCOPED_TRACE(a);
    const double scale = 1.0 / std::sqrt(a);
    const std::vector<double> x =
        Sample(++index, 50000, [&](CounterDraws& d) { return d.Gamma(a, scale); });
    EXPECT_GT(KsPValue(x, [&](double v) { return gsl_cdf_gamma_P(v, a, scale); }), kMinPValue);
  }
  CounterDraws draws(CounterStream{}, DrawStep::kWeights, 0);
  EXPECT_NE(StopText([&] { draws.Gamma(0.0, 1.0); }).find("a"), std::string::npos);
  EXPECT_NE(StopText([&] { draws.Gamma(1.0, kInf); }).find("scale"), std::string::npos);
}

TEST(Distribution, Categorical) {
  // Unnormalised, with empty categories first, inside and last.
  const std::vector<double> prob = {0.0, 0.5, 2.0, 0.0, 1.0, 0.5, 0.0};
  const std::vector<double> x = Sample(
      300, 100000, [&](CounterDraws& d) { return static_cast<double>(d.Categorical(prob)); });
  std::vector<double> counts(prob.size(), 0.0), p(prob.size());
  for (double k : x) counts[static_cast<std::size_t>(k)] += 1.0;
  for (std::size_t k = 0; k < prob.size(); ++k) {
    p[k] = prob[k] / 4.0;
    if (prob[k] == 0.0) {
      EXPECT_EQ(counts[k], 0.0) << k;
    }
  }
  std::vector<double> c_nonzero, p_nonzero;
  for (std::size_t k = 0; k < prob.size(); ++k) {
    if (prob[k] > 0.0) c_nonzero.push_back(counts[k]), p_nonzero.push_back(p[k]);
  }
  EXPECT_GT(ChiSquarePValue(c_nonzero, p_nonzero), kMinPValue);
  CounterDraws draws(CounterStream{}, DrawStep::kAllocation, 0);
  const std::vector<double> zero = {0.0, 0.0}, negative = {0.5, -0.1}, nan = {kNaN, 1.0};
  EXPECT_NE(StopText([&] { draws.Categorical(zero); }).find("sum to 0"), std::string::npos);
  EXPECT_NE(StopText([&] { draws.Categorical(negative); }).find("-0.1"), std::string::npos);
  EXPECT_NE(StopText([&] { draws.Categorical(nan); }).find("nan"), std::string::npos);
}

}  // namespace
}  // namespace velmora
