/*
 * Tests the random draws in two ways. The exact checks take the raw integers of ReferenceStream
 * for a seed, work out what a routine must return or how many values it may take, and compare that
 * with a Stream of the same seed, often bit for bit. The statistical checks draw large samples on
 * fixed seeds and compare them with GSL distribution functions, through KsPValue for continuous
 * draws and ChiSquarePValue for counts. A routine that takes its values in another order or number
 * therefore fails the exact checks even when its distribution stays right.
 */
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"
#include "random/RandVarSim.h"

namespace velmora {
namespace {

using testing::ChiSquarePValue;
using testing::KsPValue;
using testing::ReferenceStream;
using testing::StopText;
using testing::ValuesTaken;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Distribution checks run on a fixed stream, so they are deterministic; a correct generator
// passes with room to spare and the faults they guard against fail far below this level.
constexpr double kMinPValue = 1e-4;

// ---- Shared statistics -------------------------------------------------------------------------

// ---- The stream --------------------------------------------------------------------------------

template <typename Draw>
std::vector<double> Draws(unsigned seed, int count, Draw draw) {
  // The stream is made here, so a sample depends on the seed and the draw alone and not on which
  // tests ran before.
  Stream stream(seed);
  std::vector<double> out(static_cast<std::size_t>(count));
  for (double& x : out) x = draw(stream);
  return out;
}

// ---- Uniform, normal, exponential, comparisons ------------------------------------------------

TEST(UnitUniform, IsTheNextRandValueOver2147483647) {
  // An even length matters: each pass below uses two values, one for UnitUniform and one for
  // runif, and reads reference[i + 1].
  const std::vector<int> reference = ReferenceStream(11, 1000);
  Stream stream(11);
  for (std::size_t i = 0; i < reference.size(); i += 2) {
    ASSERT_EQ(stream.UnitUniform(), reference[i] / 2147483647.0);
    const double U = reference[i + 1] / 2147483647.0;
    // Written as width times U plus lower, since the comparison is exact and another order of the
    // same arithmetic could round differently.
    ASSERT_EQ(runif(-2.0, 3.0, stream), 5.0 * U + -2.0);
  }
  // A reversed interval gives a value between the ends.
  const double x = runif(3.0, 1.0, stream);
  EXPECT_GE(x, 1.0);
  EXPECT_LE(x, 3.0);
}

TEST(Rnorm, HandsOutBothMembersOfEachAcceptedPair) {
  for (unsigned seed = 1; seed <= 50; ++seed) {
    const std::vector<int> ref = ReferenceStream(seed, 100);
    // The polar method on the reference values: the first pair strictly inside the circle.
    std::size_t i = 0;
    // These outlive the loop because the accepted pair is needed after it. A pair is rejected with
    // probability 1 - pi/4, about 0.21, so the 50 pairs in ref leave ample room.
    double V1, V2, S;
    for (;; i += 2) {
      V1 = 2.0 * (ref[i] / 2147483647.0) - 1.0;
      V2 = 2.0 * (ref[i + 1] / 2147483647.0) - 1.0;
      S = V1 * V1 + V2 * V2;
      if (S < 1.0) break;
    }
    // One factor scales both members, so a single accepted pair yields two normals. The second
    // call below must return the stored V2 * fac without touching the stream.
    const double fac = std::sqrt(-2.0 * std::log(S) / S);
    Stream stream(seed);
    EXPECT_EQ(rnorm(stream), V1 * fac);
    EXPECT_EQ(rnorm(stream), V2 * fac);
    // Neither call took more than the pair's values; the third draws anew.
    EXPECT_EQ(stream.NextRand(), ref[i + 2]);
  }
}

// One draw and the count of stream values it should take. FixedCounts compares the count exactly;
// TwoValuesPerAttempt does not read it, so its cases put 0 there.
struct StreamUseCase {
  const char* name;
  std::function<void(Stream&)> draw;
  int values;
};

TEST(StreamUse, FixedCounts) {
  DoubleMat sigma = Identity(3);
  // The multivariate routines count as one value whatever the number of rows, because they take a
  // single value to seed a GSL generator that supplies the deviates. Even a result with no rows
  // takes that value, which keeps later draws independent of the row count.
  const StreamUseCase cases[] = {
      {"UnitUniform", [](Stream& stream) { stream.UnitUniform(); }, 1},
      {"runif", [](Stream& stream) { runif(0.0, 1.0, stream); }, 1},
      {"rexp", [](Stream& stream) { rexp(stream); }, 1},
      {"rmvnorm, no rows",
       [&](Stream& stream) {
         DoubleMat res(0, 3);
         rmvnorm(sigma, res, stream);
       },
       1},
      {"rmvnorm, 4 rows",
       [&](Stream& stream) {
         DoubleMat res(4, 3);
         rmvnorm(sigma, res, stream);
       },
       1},
      {"rmvnorm_1d",
       [&](Stream& stream) {
         DoubleVec res(3);
         rmvnorm_1d(sigma, res, stream);
       },
       1},
      {"rbinom(1, 0.3): one inversion", [](Stream& stream) { rbinom(1, 0.3, stream); }, 1},
      {"rbinom(40, 0.5): inversion below n*p = 30", [](Stream& stream) { rbinom(40, 0.5, stream); },
       1},
      {"rbinom(0, 0.3)", [](Stream& stream) { rbinom(0, 0.3, stream); }, 0},
      {"rbinom(5, 0)", [](Stream& stream) { rbinom(5, 0.0, stream); }, 0},
      {"rbinom(5, 1)", [](Stream& stream) { rbinom(5, 1.0, stream); }, 0},
      {"rmultinom, one category",
       [](Stream& stream) {
         // Starts at a value no count can have, so the check after the call shows that the single
         // category was written although no uniform was drawn.
         int rN[1] = {-1};
         rmultinom(4, std::vector<double>{1.0}, rN, stream);
         EXPECT_EQ(rN[0], 4);
       },
       0},
      {"rmultinom, no trials",
       [](Stream& stream) {
         int rN[3] = {-1, -1, -1};
         rmultinom(0, std::vector<double>{0.2, 0.3, 0.5}, rN, stream);
         // The bitwise OR is 0 only when all three counts are 0; an entry left at -1 would make it
         // nonzero.
         EXPECT_EQ(rN[0] | rN[1] | rN[2], 0);
       },
       0},
  };
  for (const StreamUseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Twenty seeds, because a count that depended on the drawn values could match on one seed by
    // chance.
    for (unsigned seed = 1; seed <= 20; ++seed) {
      EXPECT_EQ(ValuesTaken(seed, c.draw), c.values);
    }
  }
}

TEST(StreamUse, TwoValuesPerAttempt) {
  // Acceptance-rejection routines whose every attempt takes two values.
  const StreamUseCase cases[] = {
      {"rnorm", [](Stream& stream) { rnorm(stream); }, 0},
      {"rtruncn, whole line", [](Stream& stream) { rtruncn(0.0, 1.0, -kInf, kInf, stream); }, 0},
      {"rtruncn, [2, 3]", [](Stream& stream) { rtruncn(0.0, 1.0, 2.0, 3.0, stream); }, 0},
      {"rtruncn, tail above 3", [](Stream& stream) { rtruncn(1.0, 0.5, 2.5, kInf, stream); }, 0},
      {"rgamma, GS", [](Stream& stream) { rgamma(0.5, 2.0, stream); }, 0},
      {"rbinom(60, 0.5): BTPE from n*p = 30", [](Stream& stream) { rbinom(60, 0.5, stream); }, 0},
      {"rbinom(1000, 0.7): BTPE", [](Stream& stream) { rbinom(1000, 0.7, stream); }, 0},
  };
  for (const StreamUseCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool rejected = false;
    for (unsigned seed = 1; seed <= 60; ++seed) {
      const int taken = ValuesTaken(seed, c.draw);
      // At least one attempt must be made, and an odd count would mean that an attempt stopped
      // halfway or that an extra value was taken.
      EXPECT_GE(taken, 2);
      EXPECT_EQ(taken % 2, 0) << "seed " << seed;
      rejected = rejected || taken > 2;
    }
    // Without a rejection among the 60 seeds, the parity check would have seen only first attempts
    // and said nothing about the retry path.
    EXPECT_TRUE(rejected) << "no attempt was ever rejected";
  }
}

// Follows algorithm GD through its exits by repeating its first steps on the reference values. For
// a given seed the normal t and the next uniform decide the exit, and with it both the number of
// values taken and, on the first two exits, the exact result.
TEST(StreamUse, GammaAlgorithmGDByPath) {
  for (const double a : {1.0, 5.0, 20.0}) {
    SCOPED_TRACE(a);
    const double s = std::sqrt(a - 0.5);
    // Negative for all three shapes, which gives the squeeze its direction. With a = 1, s is
    // 0.7071 and d is about -2.828; for t = -0.5 the test d * u <= -0.125 then holds once u
    // reaches about 0.044.
    const double d = 5.656854 - 12.0 * s;
    int immediate = 0, squeeze = 0, later = 0;
    for (unsigned seed = 1; seed <= 300; ++seed) {
      const std::vector<int> ref = ReferenceStream(seed, 100);
      // rnorm may reject pairs, so its use varies by seed. The count is also the index in ref of
      // the first value after the normal, which is the uniform of step 3.
      const int normal_values = ValuesTaken(seed, [](Stream& stream) { rnorm(stream); });
      Stream stream(seed);
      const double t = rnorm(stream);
      const double x = s + 0.5 * t;
      double draw = 0.0;
      // Runs on a fresh stream of the same seed, so rgamma starts from the same normal t that was
      // computed above.
      const int taken = ValuesTaken(seed, [&](Stream& fresh) { draw = rgamma(a, 2.0, fresh); });
      if (t >= 0.0) {
        // Step 2 returns without a uniform.
        ++immediate;
        EXPECT_EQ(taken, normal_values);
        EXPECT_EQ(draw, 2.0 * (x * x));
      } else if (d * (ref[static_cast<std::size_t>(normal_values)] / 2147483647.0) <= t * t * t) {
        // Step 3 returns after one uniform.
        ++squeeze;
        EXPECT_EQ(taken, normal_values + 1);
        EXPECT_EQ(draw, 2.0 * (x * x));
      } else {
        // Step 7 returns with no further value; each pass of step 8 takes two.
        ++later;
        // What remains after the normal and the step 3 uniform: 0 when step 7 accepts, 2 for one
        // pass of step 8, 4 for two.
        EXPECT_EQ((taken - normal_values - 1) % 2, 0);
      }
    }
    // Each path has to occur for each shape, or its checks above would pass without having run.
    EXPECT_GT(immediate, 0);
    EXPECT_GT(squeeze, 0);
    EXPECT_GT(later, 0);
  }
}

TEST(StreamUse, BinomialOfOneTrialIsOneUniformAgainstQ) {
  // One probability on each side of 0.5. With 0.3 a uniform of 0.75 is at least 0.7 and gives 1.
  // With 0.8 the routine inverts for p = 0.2, so u = 0.75 gives 0 there and is reflected to 1,
  // while u = 0.85 gives 0.
  for (const double pp : {0.3, 0.8}) {
    for (unsigned seed = 1; seed <= 200; ++seed) {
      const double u = ReferenceStream(seed, 1)[0] / 2147483647.0;
      Stream stream(seed);
      // Inversion with p = min(pp, 1 - pp); for pp > 0.5 the count is reflected.
      const double expected = pp <= 0.5 ? (u >= 1.0 - pp ? 1.0 : 0.0) : (u < pp ? 1.0 : 0.0);
      EXPECT_EQ(rbinom(1, pp, stream), expected) << "pp " << pp << " u " << u;
    }
  }
}

// Category probabilities and, for each category, the number of uniforms used when the single trial
// lands in it.
struct MultinomialUseCase {
  std::vector<double> prob;
  std::vector<int> values_if_chosen;  // -1: the category can never be chosen
};

TEST(StreamUse, MultinomialTakesOneUniformPerCategoryTried) {
  // A category takes a uniform only if its conditional probability lies strictly between 0 and 1.
  // In the first case category 0 draws once; category 1 has probability 0 and is skipped; category
  // 2 draws against 0.25 / 0.75; the last takes what is left. Landing in 0, 2 or 3 thus costs 1, 2
  // and 2 values.
  const MultinomialUseCase cases[] = {
      {{0.25, 0.0, 0.25, 0.5}, {1, -1, 2, 2}},
      {{0.2, 0.3, 0.5}, {1, 2, 2}},
      // The second category's conditional probability is 1: it takes the trial without a draw.
      {{0.5, 0.5, 0.0}, {1, 1, -1}},
      {{0.0, 0.0, 1.0}, {-1, -1, 0}},
      {{1.0}, {0}},
  };
  for (const MultinomialUseCase& c : cases) {
    std::vector<bool> seen(c.prob.size(), false);
    for (unsigned seed = 1; seed <= 100; ++seed) {
      // The filler -7 is neither 0 nor 1, so a category that rmultinom leaves unwritten fails the
      // count of zeros below.
      std::vector<int> rN(c.prob.size(), -7);
      const int taken =
          ValuesTaken(seed, [&](Stream& stream) { rmultinom(1, c.prob, rN, stream); });
      const auto chosen = std::find(rN.begin(), rN.end(), 1) - rN.begin();
      // Stops the test here if no entry is 1, because chosen would then index past the end of
      // values_if_chosen and seen.
      ASSERT_LT(chosen, static_cast<long>(rN.size()));
      EXPECT_EQ(std::count(rN.begin(), rN.end(), 0), static_cast<long>(rN.size()) - 1);
      ASSERT_NE(c.values_if_chosen[static_cast<std::size_t>(chosen)], -1);
      EXPECT_EQ(taken, c.values_if_chosen[static_cast<std::size_t>(chosen)]);
      seen[static_cast<std::size_t>(chosen)] = true;
    }
    // Works in both directions: a category with positive probability must turn up within the 100
    // seeds, and one marked -1 must not.
    for (std::size_t k = 0; k < c.prob.size(); ++k) {
      EXPECT_EQ(seen[k], c.values_if_chosen[k] != -1) << "category " << k;
    }
  }
}

// ---- Edge cases and failures -------------------------------------------------------------------

TEST(Comparisons, SecondArgumentOnTiesAndNaN) {
  struct Case {
    double x, y, max2, min2;
  };
  // The expected values follow from one ordered comparison that falls back to the second argument.
  // A comparison with NaN is false, so (NaN, 1) gives 1 and (1, NaN) gives NaN; the result depends
  // on the argument order.
  const Case cases[] = {
      {2.0, 2.0, 2.0, 2.0},  {3.0, 1.0, 3.0, 1.0},    {1.0, 3.0, 3.0, 1.0},
      {kNaN, 1.0, 1.0, 1.0}, {1.0, kNaN, kNaN, kNaN}, {-kInf, kInf, kInf, -kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << ", " << c.y);
    const double mx = Max2(c.x, c.y), mn = fmin2(c.x, c.y);
    // NaN is unequal to itself, so EXPECT_EQ could not confirm an expected NaN.
    if (std::isnan(c.max2)) {
      EXPECT_TRUE(std::isnan(mx));
    } else {
      EXPECT_EQ(mx, c.max2);
    }
    if (std::isnan(c.min2)) {
      EXPECT_TRUE(std::isnan(mn));
    } else {
      EXPECT_EQ(mn, c.min2);
    }
  }
  // On a tie the second argument is returned: visible with signed zeros.
  EXPECT_TRUE(std::signbit(Max2(0.0, -0.0)));
  // The two zeros compare equal, so the sign bit is the only way to see which argument came back.
  EXPECT_TRUE(std::signbit(fmin2(0.0, -0.0)));
}

TEST(Rtruncn, EqualLimitsGiveTheLimit) {
  // In units of sdev these limits lie at -6.6, -16, 0 and 70 from the mean, so the mean itself and
  // both tails are covered.
  for (const double lim : {1.7, -3.0, 5.0, 40.0}) {
    Stream stream(3);
    // The limit is standardised and mapped back, which costs some rounding; the tolerance is
    // relative, 4e-12 at 40.
    EXPECT_NEAR(rtruncn(5.0, 0.5, lim, lim, stream), lim, 1e-13 * std::fabs(lim));
  }
}

TEST(Rtruncn, FarTailTakesItsFirstCandidate) {
  // Beyond about 54.6 standard units the envelope radius underflows to 0, every candidate has
  // u = 0 and the first is accepted: mn + sdev * tan(th), th uniform between the angles.
  struct Case {
    double lowlim, uplim;
  };
  // Standardised, the cases are [60, inf), (-inf, -70] and [55, 56]: one in each tail and one
  // bounded on both sides, all past the underflow point.
  const double mn = 1.0, sdev = 2.0;
  for (const Case c : {Case{mn + sdev * 60.0, kInf}, Case{-kInf, mn - sdev * 70.0},
                       Case{mn + sdev * 55.0, mn + sdev * 56.0}}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      // The second value of the attempt sets the angle. The first only scales the radius, which is
      // 0 here, so it has no effect on the result but is still taken.
      const double U2 = ReferenceStream(seed, 2)[1] / 2147483647.0;
      // atan sends an infinite limit to plus or minus pi/2, so the same formula serves half-lines
      // and bounded intervals.
      const double A = std::atan((c.lowlim - mn) / sdev), B = std::atan((c.uplim - mn) / sdev);
      double x = 0.0;
      EXPECT_EQ(
          ValuesTaken(seed,
                      [&](Stream& stream) { x = rtruncn(mn, sdev, c.lowlim, c.uplim, stream); }),
          2);
      EXPECT_EQ(x, sdev * std::tan((B - A) * U2 + A) + mn);
      // The trip through atan and tan may round a draw slightly past its limit, hence the relative
      // slack. For an infinite limit the slack is infinite too and the check still holds.
      EXPECT_GE(x, c.lowlim - 1e-12 * std::fabs(c.lowlim));
      EXPECT_LE(x, c.uplim + 1e-12 * std::fabs(c.uplim));
    }
  }
}

TEST(Rtruncn, StopsOnArgumentsItCannotDrawFrom) {
  struct Case {
    double mn, sdev, lowlim, uplim;
    std::string text;
  };
  const std::string cannot = "Error! rtruncn cannot draw from these arguments: ";
  // The first four cases fail on one argument and are named by it; the others pass those checks
  // and fail on the limits, so the message lists all four arguments.
  const Case cases[] = {
      {kNaN, 1, 0, 1, "Error! rtruncn: mn is nan, but it must be finite.\n"},
      {kInf, 1, -kInf, kInf, "Error! rtruncn: mn is inf, but it must be finite.\n"},
      {0, kNaN, 0, 1, "Error! rtruncn: sdev is nan, but it must be finite and not negative.\n"},
      {0, -2, 0, 1, "Error! rtruncn: sdev is -2, but it must be finite and not negative.\n"},
      {0, kInf, 0, 1, "Error! rtruncn: sdev is inf, but it must be finite and not negative.\n"},
      {0, 1, kNaN, 1, cannot + "mn = 0.000000, sdev = 1.000000, lowlim = nan, uplim = 1.000000.\n"},
      {0, 1, -kInf, kNaN, cannot + "mn = 0.000000, sdev = 1.000000, lowlim = -inf, uplim = nan.\n"},
      // sdev 0 with a limit at the mean: 0 / 0.
      {0.5, 0, 0.5, 2,
       cannot + "mn = 0.500000, sdev = 0.000000, lowlim = 0.500000, uplim = 2.000000.\n"},
  };
  Stream stream(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Draws from a copy, which shows the next value without advancing the stream itself. The check
    // after the refusal then takes that value, so each case starts one value further on.
    const int before = Stream(stream).NextRand();
    EXPECT_EQ(StopText([&] { rtruncn(c.mn, c.sdev, c.lowlim, c.uplim, stream); }), c.text);
    EXPECT_EQ(stream.NextRand(), before) << "a refused draw takes nothing from the stream";
  }
  // sdev 0 with both limits away from the mean still draws (the mean).
  EXPECT_EQ(rtruncn(0.5, 0.0, 1.0, 2.0, stream), 0.5);
}

TEST(Rgamma, ShapeOnABoundaryTakesTheLowerEnvelopeSet) {
  // The envelope constants of GD change at shapes 3.686 and 13.022. A shape on the boundary
  // must draw as a shape one step below it (same constants) and, where a draw reaches the
  // double-exponential rejection, unlike a shape one step above it.
  for (const double boundary : {3.686, 13.022}) {
    SCOPED_TRACE(boundary);
    // The neighbouring double on each side, so any visible change in the draw comes from switching
    // constants and not from the change in shape.
    const double below = std::nextafter(boundary, 0.0);
    const double above = std::nextafter(boundary, 100.0);
    // Restarts the stream for each draw, so the three shapes are compared on identical random
    // values.
    auto draw = [](unsigned seed, double a) {
      Stream stream(seed);
      return rgamma(a, 1.0, stream);
    };
    int differ = 0;
    for (unsigned seed = 1; seed <= 400; ++seed) {
      const double at = draw(seed, boundary);
      EXPECT_NEAR(at, draw(seed, below), 1e-9 * at) << "seed " << seed;
      // The threshold is a thousand times the tolerance used above, so rounding between
      // neighbouring shapes cannot count as a difference. Many seeds return before the envelope
      // constants matter, so one differing seed is enough.
      if (std::fabs(at - draw(seed, above)) > 1e-6 * at) ++differ;
    }
    EXPECT_GT(differ, 0);
  }
}

TEST(Rgamma, StopsOnArgumentsItCannotDrawFrom) {
  struct Case {
    double a, scale;
    std::string text;
  };
  // The finite check comes before the sign check: a shape of -inf gets this message and not the
  // one about being positive.
  const std::string non_finite = "Error! Non-finite a and/or scale! \t ";
  const Case cases[] = {
      {kInf, 1.0, non_finite + "a = inf. \t scale = 1.000000.\n"},
      {-kInf, 1.0, non_finite + "a = -inf. \t scale = 1.000000.\n"},
      {kNaN, 1.0, non_finite + "a = nan. \t scale = 1.000000.\n"},
      {2.0, kInf, non_finite + "a = 2.000000. \t scale = inf.\n"},
      {0.5, kNaN, non_finite + "a = 0.500000. \t scale = nan.\n"},
      {-2.0, 3.0, "Error! rgamma: a is -2, but it must be positive.\n"},
      {0.0, 3.0, "Error! rgamma: a is 0, but it must be positive.\n"},
      {-0.5, 3.0, "Error! rgamma: a is -0.5, but it must be positive.\n"},
      {2.0, -3.0, "Error! rgamma: scale is -3, but it must be positive.\n"},
      {0.5, 0.0, "Error! rgamma: scale is 0, but it must be positive.\n"},
  };
  Stream stream(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StopText([&] { rgamma(c.a, c.scale, stream); }), c.text);
  }
  // The Dirichlet draw's parameters are gamma shapes; its result must hold them all.
  std::vector<double> vec(2);
  // The first shape is valid, so the stop comes from the gamma draw for the second entry.
  EXPECT_EQ(StopText([&] {
              rdirichlet(std::vector<double>{1.0, -1.0}, vec, stream);
            }),
            "Error! rgamma: a is -1, but it must be positive.\n");
  // All three shapes are valid here; only the two-entry result is at fault.
  EXPECT_EQ(StopText([&] {
              rdirichlet(std::vector<double>{1.0, 1.0, 1.0}, vec, stream);
            }),
            "Error! rdirichlet: vec has 2 entries, but it must have 3.\n");
}

TEST(Runif, StopsOnALimitThatIsNotFinite) {
  Stream stream(1);
  // An infinite or NaN limit would otherwise pass through the scaling and come out as a value, so
  // runif stops and names the limit.
  EXPECT_EQ(StopText([&] { runif(0.0, kInf, stream); }),
            "Error! runif: upper is inf, but it must be finite.\n");
  EXPECT_EQ(StopText([&] { runif(kNaN, 1.0, stream); }),
            "Error! runif: lower is nan, but it must be finite.\n");
}

TEST(Rbinom, TrivialCasesAndFailures) {
  Stream stream(1);
  EXPECT_EQ(rbinom(0, 0.3, stream), 0.0);
  EXPECT_EQ(rbinom(5, 0.0, stream), 0.0);
  EXPECT_EQ(rbinom(5, 1.0, stream), 5.0);
  struct Case {
    double nin, pp;
    const char* text;
  };
  // The order of the checks shows in the messages: finite first, then whole, then at most
  // 2147483647, then the sign and the probability. So -0.5 is refused as not whole, while -1
  // passes that check and is refused as invalid.
  const Case cases[] = {
      {kInf, 0.3, "Error 1! Non-finite nin!\n"},
      {kNaN, 0.3, "Error 1! Non-finite nin!\n"},
      {2.5, 0.3, "Error 2! nin must be a whole number of trials, not 2.5!\n"},
      {-0.5, 0.3, "Error 2! nin must be a whole number of trials, not -0.5!\n"},
      {3e9, 0.3, "Error 2! nin must be at most 2147483647 trials, not 3e+09!\n"},
      {-1, 0.3, "Error! Invalid input parameters to rbinom function!\n"},
      {5, -0.1, "Error! Invalid input parameters to rbinom function!\n"},
      {5, 1.5, "Error! Invalid input parameters to rbinom function!\n"},
      {5, kNaN, "Error! Invalid input parameters to rbinom function!\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StopText([&] { rbinom(c.nin, c.pp, stream); }), c.text) << c.nin << ", " << c.pp;
  }
}

TEST(Rmultinom, Failures) {
  struct Case {
    int n;
    std::vector<double> prob;
    std::size_t counts;
    const char* text;
  };
  // A bad category is reported before the sum is judged, so {0.5, 1.25, 0} names group 1. The sum
  // may be off by up to 1e-7; 2e-7 is too much, although the message prints that sum as 1 because
  // the digits shown are too few.
  const Case cases[] = {
      {1, {}, 0, "Error! Incorrect input parameters to function rmultinom!"},
      {-1, {1.0}, 1, "Error! Incorrect input parameters to function rmultinom!"},
      {1, {0.5, 0.5}, 1, "Error! Incorrect input parameters to function rmultinom!"},
      {1, {0.5, 1.25, 0.0}, 3, "Error! Probabilities are strange for group 1! \t pp =1.250000.\n"},
      {1, {-0.5, 1.5}, 2, "Error! Probabilities are strange for group 0! \t pp =-0.500000.\n"},
      {1, {0.5, kNaN}, 2, "Error! Probabilities are strange for group 1! \t pp =nan.\n"},
      {1, {0.5, 0.5 + 2e-7}, 2, "Probability sum should be 1, but is 1.\n"},
      {1, {0.3, 0.3}, 2, "Probability sum should be 1, but is 0.6.\n"},
  };
  Stream stream(5);
  for (const Case& c : cases) {
    std::vector<int> rN(c.counts, 7);
    EXPECT_EQ(StopText([&] { rmultinom(c.n, c.prob, rN, stream); }), c.text);
  }
  // The checks run category by category: the counts before a bad probability are already 0.
  std::vector<int> rN(4, 7);
  // The returned text is ignored, since only the counts left behind matter: groups 0 and 1 were
  // cleared, and the stop at group 2 left the last two entries at 7.
  StopText([&] { rmultinom(1, std::vector<double>{0.2, 0.3, -1.0, 0.5}, rN, stream); });
  EXPECT_EQ(rN, (std::vector<int>{0, 0, 7, 7}));
  // A sum off by less than 1e-7 is accepted; the conditionals use the actual sum.
  EXPECT_EQ(
      StopText([&] {
        // rN has four entries, and rmultinom requires as many counts as probabilities, so only the
        // first two are passed.
        rmultinom(3, std::vector<double>{0.5, 0.5 + 5e-8}, std::span<int>(rN).first(2), stream);
      }),
      "");
  // All three trials must be placed even though the probabilities add up to slightly more than 1.
  EXPECT_EQ(rN[0] + rN[1], 3);
}

TEST(Rdirichlet, NormalisesGammaDrawsMadeInIndexOrder) {
  const std::vector<double> alpha = {0.4, 1.0, 2.5, 2.5, 6.0};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    Stream stream(seed);
    std::vector<double> g(alpha.size());
    double total = 0.0;
    // Assigns g[k] first and then adds it, so the total is summed in index order. The exact
    // comparison below depends on both the order of the draws and the order of this sum.
    for (std::size_t k = 0; k < alpha.size(); ++k) total += g[k] = rgamma(alpha[k], 1.0, stream);
    // Rewinds to the start of the same stream, so rdirichlet sees the values the gamma draws above
    // used.
    stream = Stream(seed);
    std::vector<double> vec(alpha.size());
    rdirichlet(alpha, vec, stream);
    double sum = 0.0;
    for (std::size_t k = 0; k < alpha.size(); ++k) {
      EXPECT_EQ(vec[k], g[k] / total);
      sum += vec[k];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
}

// ---- Multivariate normal -----------------------------------------------------------------------

DoubleMat TestSigma() {
  // Symmetric and positive definite, as the Cholesky factor requires: the leading minors are 2,
  // 1.64 and 0.336. The unequal variances and the mixed signs of the covariances make a swapped
  // index or a transposed factor visible.
  DoubleMat sigma(3, 3);
  const double v[3][3] = {{2.0, 0.6, -0.4}, {0.6, 1.0, 0.3}, {-0.4, 0.3, 0.5}};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) sigma[i][j] = v[i][j];
  }
  return sigma;
}

TEST(Rmvnorm, EqualsZTimesUWithAFreshGeneratorPerCall) {
  // The draws must be those of a generator created, seeded with the next stream value and
  // freed in each call, times the upper Cholesky factor.
  const DoubleMat sigma = TestSigma();
  // With Sigma = U'U, a row z of independent normals times U has covariance U'U, so the rows are
  // multiplied on the right by the upper factor.
  DoubleMat U(3, 3);
  Cholesky(sigma, U);
  // Reads the environment settings of GSL into gsl_rng_default, the generator type used for the
  // reference below.
  gsl_rng_env_setup();
  auto fresh_deviates = [](unsigned long seed, int rows, int cols) {
    gsl_rng* r = gsl_rng_alloc(gsl_rng_default);
    gsl_rng_set(r, seed);
    DoubleMat Z(rows, cols);
    for (int i = 0; i < rows; ++i) {
      // Filling row by row fixes which deviate lands where; filling by columns would give the same
      // distribution but fail the exact comparison.
      for (int j = 0; j < cols; ++j) Z[i][j] = gsl_ran_gaussian(r, 1.0);
    }
    gsl_rng_free(r);
    return Z;
  };
  const unsigned kSeed = 17;
  // One raw value for each of the four calls below, in call order: five rows, the single vector,
  // no rows, five rows again.
  const std::vector<int> seeds = ReferenceStream(kSeed, 4);
  Stream stream(kSeed);
  DoubleMat res(5, 3);
  rmvnorm(sigma, res, stream);
  EXPECT_EQ(res, DoubleMatMul(fresh_deviates(static_cast<unsigned long>(seeds[0]), 5, 3), U));
  DoubleVec res1(3);
  rmvnorm_1d(sigma, res1, stream);
  const DoubleMat z1 = fresh_deviates(static_cast<unsigned long>(seeds[1]), 1, 3);
  // A vector placed before U gives the same product as one row of Z times U.
  EXPECT_EQ(res1, DoubleMatVecMul(U, z1.row(0), VectorSide::kBefore));
  DoubleMat none(0, 3);
  rmvnorm(sigma, none, stream);  // takes seeds[2]
  rmvnorm(sigma, res, stream);
  // Uses seeds[3], which also proves that the call without rows took seeds[2] from the stream.
  EXPECT_EQ(res, DoubleMatMul(fresh_deviates(static_cast<unsigned long>(seeds[3]), 5, 3), U));

  // With the identity the result is the deviates as drawn, row by row.
  const DoubleMat identity = Identity(3);
  // Back to the first seed, so the expected deviates are again those of seeds[0]. The Cholesky
  // factor of the identity is the identity and changes nothing.
  stream = Stream(kSeed);
  rmvnorm(identity, res, stream);
  EXPECT_EQ(res, fresh_deviates(static_cast<unsigned long>(seeds[0]), 5, 3));
}

TEST(Rmvnorm, StopsWhenTheShapesDoNotFit) {
  const DoubleMat sigma = TestSigma();
  Stream stream(1);
  DoubleMat rows(2, 2);
  EXPECT_EQ(StopText([&] { rmvnorm(sigma, rows, stream); }),
            "Error! rmvnorm: res is 2 x 2, but it must be 2 x 3.\n");
  // Its three columns match those of res, so the missing square shape is the only fault.
  const DoubleMat wide(2, 3);
  DoubleMat res(2, 3);
  EXPECT_EQ(StopText([&] { rmvnorm(wide, res, stream); }),
            "Error! rmvnorm: Sigma is 2 x 3, but it must be square.\n");
  DoubleVec two(2);
  EXPECT_EQ(StopText([&] { rmvnorm_1d(sigma, two, stream); }),
            "Error! rmvnorm_1d: res has 2 entries, but it must have 3.\n");
  // The seeded form takes its seed as an argument and draws through a generator the caller owns;
  // it must refuse a Sigma that is not square in the same way.
  MvnGenerator generator(stream);
  EXPECT_EQ(StopText([&] { rmvnorm_1d_seeded(1, wide, two, generator); }),
            "Error! rmvnorm_1d_seeded: Sigma is 2 x 3, but it must be square.\n");
}

TEST(Rmvnorm, IgnoresTheLowerTriangle) {
  const DoubleMat sigma = TestSigma();
  DoubleMat skewed = sigma;
  // Only entries below the diagonal are spoiled. The NaN would spread through any arithmetic that
  // read it, and the other two would shift the factor.
  skewed[1][0] = 99.0;
  skewed[2][0] = -5.0;
  skewed[2][1] = kNaN;
  DoubleMat a(4, 3), b(4, 3);
  Stream stream(2);
  rmvnorm(sigma, a, stream);
  // Both calls need the same seed value from the stream, so it is restarted before each one that
  // is compared.
  stream = Stream(2);
  rmvnorm(skewed, b, stream);
  EXPECT_EQ(a, b);
  DoubleVec c(3), d(3);
  stream = Stream(2);
  rmvnorm_1d(sigma, c, stream);
  stream = Stream(2);
  rmvnorm_1d(skewed, d, stream);
  EXPECT_EQ(c, d);
}

TEST(Rmvnorm, SampleCovarianceMatchesSigma) {
  const DoubleMat sigma = TestSigma();
  const int n = 20000;
  Stream stream(23);
  DoubleMat rows(n, 3);
  DoubleMat block(1000, 3);
  // Twenty calls of 1000 rows, so the sample mixes rows from one GSL generator with rows from
  // differently seeded ones.
  for (int call = 0; call < n / 1000; ++call) {
    rmvnorm(sigma, block, stream);
    for (int i = 0; i < 1000; ++i) {
      for (int j = 0; j < 3; ++j) rows[call * 1000 + i][j] = block[i][j];
    }
  }
  DoubleMat vectors(n, 3);
  // Here every row has its own seed, 20000 in all, which would reveal dependence between
  // generators given successive stream values.
  for (int i = 0; i < n; ++i) rmvnorm_1d(sigma, vectors.row(i), stream);

  for (const DoubleMat* draws : {&rows, &vectors}) {
    SCOPED_TRACE(draws == &rows ? "rmvnorm" : "rmvnorm_1d");
    for (int i = 0; i < 3; ++i) {
      double mean = 0.0;
      for (int r = 0; r < n; ++r) mean += (*draws)[r][i];
      mean /= n;
      // Four standard errors of the mean: for a variance of 2 and n = 20000 the error is 0.01 and
      // the limit 0.04.
      EXPECT_LT(std::fabs(mean), 4.0 * std::sqrt(sigma[i][i] / n));
      for (int j = i; j < 3; ++j) {
        // The mean is known (0): S_ij = mean of x_i x_j, of variance (s_ii s_jj + s_ij^2) / n.
        double s = 0.0;
        for (int r = 0; r < n; ++r) s += (*draws)[r][i] * (*draws)[r][j];
        s /= n;
        // For i = 0, j = 1 this is sqrt((2 * 1 + 0.36) / 20000), about 0.0109, so the sample
        // covariance may differ from 0.6 by about 0.043.
        const double se = std::sqrt((sigma[i][i] * sigma[j][j] + sigma[i][j] * sigma[i][j]) / n);
        EXPECT_LT(std::fabs(s - sigma[i][j]), 4.0 * se) << i << ", " << j;
      }
      std::vector<double> marginal(static_cast<std::size_t>(n));
      for (int r = 0; r < n; ++r) marginal[static_cast<std::size_t>(r)] = (*draws)[r][i];
      const double sd = std::sqrt(sigma[i][i]);
      // The second moments alone would not show a wrong shape, so each coordinate is also tested
      // against a normal of its own standard deviation.
      EXPECT_GT(KsPValue(marginal, [sd](double x) { return gsl_cdf_gaussian_P(x, sd); }),
                kMinPValue);
    }
  }
}

// ---- Distributions -----------------------------------------------------------------------------

TEST(Distribution, NormalAndExponential) {
  const std::vector<double> z = Draws(31, 200000, rnorm);
  EXPECT_GT(KsPValue(z, gsl_cdf_ugaussian_P), kMinPValue);
  // The two members of a pair are independent: their normalised sum is standard normal too.
  std::vector<double> pair_sums;
  // The sample starts on a fresh stream, so entries 0 and 1, 2 and 3, and so on are the two
  // members of one accepted pair. Stepping by one would mix in sums across pairs.
  for (std::size_t i = 0; i + 1 < z.size(); i += 2) {
    pair_sums.push_back((z[i] + z[i + 1]) / std::sqrt(2.0));
  }
  EXPECT_GT(KsPValue(pair_sums, gsl_cdf_ugaussian_P), kMinPValue);
  EXPECT_GT(
      KsPValue(Draws(32, 100000, rexp), [](double x) { return gsl_cdf_exponential_P(x, 1.0); }),
      kMinPValue);
}

/// The distribution function of the normal (mn, sdev) truncated to [lowlim, uplim], through the
/// upper tail when the interval lies above the mean (for accuracy far out).
double TruncatedNormalCdf(double x, double mn, double sdev, double lowlim, double uplim) {
  // An infinite limit stays infinite here, and GSL then gives a probability of exactly 0 or 1 for
  // it.
  const double a = (lowlim - mn) / sdev, b = (uplim - mn) / sdev;
  // Keeps the result within 0 to 1. It also hides a draw outside the limits, so the caller checks
  // the limits separately.
  const double z = std::clamp((x - mn) / sdev, a, b);
  // Far above the mean, lower-tail probabilities are all close to 1 and their differences lose
  // digits. For the far tail case a is 4 and b infinite: Qa is about 3.17e-5, and the result is 1
  // - Q(z) / Qa at full accuracy.
  if (a > 0.0) {
    const double Qa = gsl_cdf_ugaussian_Q(a);
    return (Qa - gsl_cdf_ugaussian_Q(z)) / (Qa - gsl_cdf_ugaussian_Q(b));
  }
  const double Pa = gsl_cdf_ugaussian_P(a);
  return (gsl_cdf_ugaussian_P(z) - Pa) / (gsl_cdf_ugaussian_P(b) - Pa);
}

TEST(Distribution, TruncatedNormal) {
  struct Case {
    const char* name;
    double mn, sdev, lowlim, uplim;
    int draws;
  };
  // The cases vary the position of the interval relative to the mean, since the best way to draw
  // depends on it. The two far tails use fewer draws than the rest.
  const Case cases[] = {
      {"whole line", 1.5, 2.0, -kInf, kInf, 200000},
      {"above the mean", 0.0, 1.0, 0.0, kInf, 200000},
      {"below a point under the mean", -1.0, 0.5, -kInf, -1.3, 200000},
      {"above a point under the mean", 2.0, 3.0, -4.0, kInf, 200000},
      {"interval across the mean", 0.0, 1.0, -0.5, 2.0, 200000},
      {"interval above 1 unit", 0.0, 1.0, 2.0, 3.0, 100000},
      {"interval below -1 unit", 10.0, 2.0, 0.0, 8.5, 100000},
      {"far tail", 1.0, 2.0, 9.0, kInf, 40000},
      {"far lower tail", 0.0, 1.0, -kInf, -3.5, 40000},
  };
  unsigned seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is raised before use, so each case has a stream of its own and adding a case at the
    // end leaves the earlier samples unchanged.
    const std::vector<double> x = Draws(++seed, c.draws, [&](Stream& stream) {
      return rtruncn(c.mn, c.sdev, c.lowlim, c.uplim, stream);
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

TEST(Distribution, Gamma) {
  struct Case {
    double a, scale;
  };
  // Covers a shape below 1, a shape of exactly 1, the two shapes at which the envelope constants
  // change, and a large one. The scales vary as well, so a missing or doubled scale factor would
  // show.
  const Case cases[] = {{0.3, 2.0}, {0.5, 1.0},     {1.0, 0.5},   {3.686, 1.0},
                        {5.0, 3.0}, {13.022, 0.25}, {257.5, 0.01}};
  unsigned seed = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const std::vector<double> x =
        Draws(++seed, 100000, [&](Stream& stream) { return rgamma(c.a, c.scale, stream); });
    EXPECT_GT(KsPValue(x, [&](double v) { return gsl_cdf_gamma_P(v, c.a, c.scale); }), kMinPValue);
  }
  // Alternating shapes recompute the set-up on every call.
  Stream stream(70);
  std::vector<double> x, y;
  for (int i = 0; i < 50000; ++i) {
    x.push_back(rgamma(2.5, 1.0, stream));
    y.push_back(rgamma(7.0, 1.0, stream));
  }
  // Tested separately, because set-up values kept from the other shape would distort one sample or
  // both.
  EXPECT_GT(KsPValue(x, [](double v) { return gsl_cdf_gamma_P(v, 2.5, 1.0); }), kMinPValue);
  EXPECT_GT(KsPValue(y, [](double v) { return gsl_cdf_gamma_P(v, 7.0, 1.0); }), kMinPValue);
}

/// Counts of the outcomes 0 … n of `draws`.
std::vector<double> OutcomeCounts(const std::vector<double>& draws, int n) {
  // One entry more than n, since both 0 and n are possible outcomes.
  std::vector<double> counts(static_cast<std::size_t>(n) + 1, 0.0);
  for (double x : draws) {
    EXPECT_EQ(x, std::floor(x));
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, n);
    // The expectations above record a failure but do not stop, so this guard keeps a value out of
    // range from indexing outside counts.
    if (x >= 0.0 && x <= n) counts[static_cast<std::size_t>(x)] += 1.0;
  }
  return counts;
}

std::vector<double> BinomialProbabilities(int n, double p) {
  std::vector<double> probs(static_cast<std::size_t>(n) + 1);
  // GSL expects the outcome first, then the probability, then the number of trials.
  for (int k = 0; k <= n; ++k) probs[static_cast<std::size_t>(k)] = gsl_ran_binomial_pdf(k, p, n);
  return probs;
}

TEST(Distribution, Binomial) {
  struct Case {
    int n;
    double p;
  };
  // What selects the method is n * min(p, 1 - p), with BTPE from 30 on: 40 trials at 0.8 give 8
  // and use inversion, 60 at 0.5 give exactly 30, and 1000 at 0.7 give 300. Probabilities above
  // 0.5 are drawn for 1 - p and reflected.
  const Case cases[] = {
      {1, 0.3},    {20, 0.3},      {40, 0.8},    // inversion, also reflected
      {60, 0.5},   {200, 0.3},     {1000, 0.7},  // BTPE, also reflected
      {5000, 0.5}, {100000, 0.02},               // BTPE squeeze and final test
  };
  unsigned seed = 80;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << ", " << c.p);
    const std::vector<double> x =
        Draws(++seed, 100000, [&](Stream& stream) { return rbinom(c.n, c.p, stream); });
    EXPECT_GT(ChiSquarePValue(OutcomeCounts(x, c.n), BinomialProbabilities(c.n, c.p)), kMinPValue);
  }
  // Calls that alternate the number of trials at the same probability recompute the set-up.
  Stream stream(90);
  // At probability 0.3, 20 trials give 6 and 200 give 60, so successive calls also alternate
  // between inversion and BTPE.
  std::vector<double> small, large;
  for (int i = 0; i < 50000; ++i) {
    small.push_back(rbinom(20, 0.3, stream));
    large.push_back(rbinom(200, 0.3, stream));
  }
  EXPECT_GT(ChiSquarePValue(OutcomeCounts(small, 20), BinomialProbabilities(20, 0.3)), kMinPValue);
  EXPECT_GT(ChiSquarePValue(OutcomeCounts(large, 200), BinomialProbabilities(200, 0.3)),
            kMinPValue);
}

TEST(Distribution, MultinomialMarginalsAreBinomial) {
  // The zero in the middle checks that a category without probability is skipped and does not
  // disturb the conditional probabilities of those after it.
  const std::vector<double> prob = {0.1, 0.0, 0.35, 0.55};
  for (const int n : {1, 7}) {
    SCOPED_TRACE(n);
    Stream stream(100 + n);
    std::vector<std::vector<double>> counts(prob.size());
    std::vector<int> rN(prob.size());
    for (int draw = 0; draw < 100000; ++draw) {
      rmultinom(n, prob, rN, stream);
      int total = 0;
      for (std::size_t k = 0; k < prob.size(); ++k) {
        counts[k].push_back(rN[k]);
        total += rN[k];
      }
      // Checked on each draw, because the marginal tests below look at one category at a time and
      // would not notice counts that fail to add up.
      ASSERT_EQ(total, n);
      ASSERT_EQ(rN[1], 0);
    }
    for (std::size_t k = 0; k < prob.size(); ++k) {
      // Category k alone is a binomial count of n trials at prob[k]: for n = 7 and k = 2, at 0.35.
      EXPECT_GT(ChiSquarePValue(OutcomeCounts(counts[k], n), BinomialProbabilities(n, prob[k])),
                kMinPValue)
          << "category " << k;
    }
  }
}

TEST(Distribution, DirichletMarginalsAreBeta) {
  const std::vector<double> alpha = {0.4, 1.0, 2.5, 6.0};
  double sum_alpha = 0.0;
  for (double a : alpha) sum_alpha += a;
  Stream stream(110);
  std::vector<std::vector<double>> marginals(alpha.size());
  std::vector<double> vec(alpha.size());
  for (int draw = 0; draw < 50000; ++draw) {
    rdirichlet(alpha, vec, stream);
    for (std::size_t k = 0; k < alpha.size(); ++k) marginals[k].push_back(vec[k]);
  }
  for (std::size_t k = 0; k < alpha.size(); ++k) {
    // Component k of a Dirichlet follows Beta(alpha_k, sum of the others). The alphas add up to
    // 9.9, so the first component is compared with Beta(0.4, 9.5).
    const double a = alpha[k], b = sum_alpha - alpha[k];
    EXPECT_GT(KsPValue(marginals[k], [a, b](double x) { return gsl_cdf_beta_P(x, a, b); }),
              kMinPValue)
        << "component " << k;
  }
}

}  // namespace
}  // namespace velmora
