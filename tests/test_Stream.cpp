// The random stream: the same values as the C library's rand() (the reference here is std::rand
// itself), and a state that can be saved and restored exactly.
#include "random/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "base/Mem.h"
#include "random/RandVarSim.h"

namespace velmora {
namespace {

using testing::StopText;

constexpr int kUnseededLength = 1000000;

/// The first values of rand() in this process, before anything else can call it: what an
/// unseeded stream must give.
const std::vector<int> kUnseededRand = [] {
  std::vector<int> values(kUnseededLength);
  for (int& v : values) v = std::rand();
  return values;
}();

TEST(Stream, UnseededIsTheCLibrarysRandFromProcessStart) {
  Stream stream;
  for (int k = 0; k < kUnseededLength; ++k) {
    ASSERT_EQ(stream.NextRand(), kUnseededRand[static_cast<std::size_t>(k)]) << "value " << k;
  }
}

TEST(Stream, SeededIsTheCLibrarysRandAfterSrand) {
  // 0 and 1 give the same stream; seeds beyond 2^31 are taken as unsigned.
  for (const unsigned seed : {0u, 1u, 2u, 11u, 12345u, 2147483647u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(seed);
    std::srand(seed);
    Stream stream(seed);
    for (int k = 0; k < 2000000; ++k) {
      const int expected = std::rand();
      ASSERT_EQ(stream.NextRand(), expected) << "value " << k;
    }
  }
}

/// One step of a long mixed run of draws on `stream`, returned as a number that changes with
/// every value the draws take: every routine with a cache between calls takes part, with shapes,
/// counts and probabilities that change now and then, and an odd number of normal deviates.
double MixedDraw(int step, Stream& stream) {
  const DoubleMat sigma = testing::Mat({{2.0, 0.3}, {0.3, 1.0}});
  switch (step % 7) {
    case 0:
      return runif(-1.0, 2.0, stream);
    case 1:
      return rnorm(stream);
    case 2:
      return rgamma(step % 3 == 0 ? 0.7 : 4.5 + step % 11, 2.0, stream);
    case 3:
      return rbinom(step % 2 == 0 ? 1000 : 7, 0.3 + 0.01 * (step % 5), stream);
    case 4:
      return rtruncn(0.5, 1.5, -0.25, 3.0, stream);
    case 5: {
      DoubleVec x(2);
      rmvnorm_1d(sigma, x, stream);
      return x[0] + 10.0 * x[1];
    }
    default: {
      int counts[3];
      rmultinom(5, DoubleVec{0.2, 0.5, 0.3}, counts, stream);
      return counts[0] + 10.0 * counts[1] + rexp(stream);
    }
  }
}

TEST(Stream, RestoredStateContinuesExactlyAsTheUninterruptedStream) {
  constexpr int kSteps = 200000, kSaveAt = 123457;
  Stream whole(2024);
  std::vector<double> uninterrupted;
  StreamState saved;
  for (int step = 0; step < kSteps; ++step) {
    if (step == kSaveAt) saved = whole.State();
    uninterrupted.push_back(MixedDraw(step, whole));
  }
  // The save happened with a normal deviate held and every cache set.
  ASSERT_EQ(saved.polar.phase, 1);
  ASSERT_NE(saved.gamma.aa, 0.0);
  ASSERT_NE(saved.gamma.aaa, 0.0);
  ASSERT_NE(saved.binomial.nsave, -1);

  // Restored into a stream of another seed that has drawn already, through its bytes.
  Stream resumed(99);
  for (int step = 0; step < 1000; ++step) MixedDraw(step, resumed);
  resumed.Restore(StreamStateFromBytes(StreamStateBytes(saved)));
  EXPECT_EQ(resumed.State(), saved);
  for (int step = kSaveAt; step < kSteps; ++step) {
    ASSERT_EQ(MixedDraw(step, resumed), uninterrupted[static_cast<std::size_t>(step)])
        << "step " << step;
  }
  EXPECT_EQ(resumed.State(), whole.State());

  // A copy continues as the original does.
  Stream copy = whole;
  for (int step = 0; step < 5000; ++step) ASSERT_EQ(MixedDraw(step, copy), MixedDraw(step, whole));
}

TEST(Stream, StateBytesReadBackAndDamagedBytesAreRefused) {
  Stream stream(7);
  for (int step = 0; step < 100; ++step) MixedDraw(step, stream);
  const StreamState state = stream.State();
  const std::vector<std::uint8_t> bytes = StreamStateBytes(state);
  EXPECT_EQ(StreamStateFromBytes(bytes), state);
  EXPECT_EQ(state.generator_type, MvnGeneratorType()->name);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"cut short", {bytes.begin(), bytes.end() - 1}, ""});
  cases.push_back({"empty", {}, ""});
  std::vector<std::uint8_t> tag = bytes;
  tag[0] = 'X';
  cases.push_back({"another format", tag, "Error! These bytes are not a saved random stream.\n"});
  std::vector<std::uint8_t> version = bytes;
  version[4] = 2;
  cases.push_back(
      {"another version", version,
       "Error! The saved random stream has version 2; this program reads version 1.\n"});
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  cases.push_back(
      {"bytes after the end", longer, "Error! The saved random stream has bytes after its end.\n"});
  std::vector<std::uint8_t> position = bytes;
  position[8 + 31 * 4] ^= 1;  // the front position: no longer three ahead of the rear
  cases.push_back({"positions", position, "Error! The saved random stream is damaged.\n"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stop = StopText([&] { StreamStateFromBytes(c.bytes); });
    if (c.text.empty()) {
      EXPECT_EQ(stop, "Error! The saved random stream is cut short.\n");
    } else {
      EXPECT_EQ(stop, c.text);
    }
  }

  // A state of another GSL generator type, or with positions that rand() cannot reach.
  StreamState other = state;
  other.generator_type = "another";
  EXPECT_EQ(StopText([&] { stream.Restore(other); }),
            std::string("Error! The random stream was saved with the GSL generator another, but "
                        "this run uses ") +
                MvnGeneratorType()->name + " (GSL_RNG_TYPE).\n");
  StreamState apart = state;
  apart.rand.rear = (apart.rand.front + 1) % 31;
  EXPECT_EQ(StopText([&] { stream.Restore(apart); }),
            "Error! The saved random stream is damaged: its rand() positions do not fit.\n");
  EXPECT_EQ(stream.State(), state) << "a refused restore changes nothing";
}

/// Counts the draws reported to it.
struct CountingRecorder : DrawRecorder {
  int runif = 0, rtruncn = 0, rgamma = 0, rdirichlet = 0, rmultinom = 0, rmvnorm = 0;
  void Runif(double, double) override { ++runif; }
  void Rtruncn(double, double, double, double) override { ++rtruncn; }
  void Rgamma(double, double) override { ++rgamma; }
  void Rdirichlet(std::span<const double>) override { ++rdirichlet; }
  void Rmultinom(int, std::span<const double>) override { ++rmultinom; }
  void Rmvnorm(const DoubleMat&, int) override { ++rmvnorm; }
  void Rmvnorm1d(const DoubleMat&) override { ++rmvnorm; }
};

TEST(Stream, TheRecorderSeesTheDrawsAskedForAndNotTheDrawsInsideThem) {
  Stream stream(3);
  CountingRecorder recorder;
  stream.SetRecorder(&recorder);
  rtruncn(0.0, 1.0, 0.5, 1.0, stream);  // uniforms inside
  DoubleVec weights(3);
  rdirichlet(DoubleVec{1.0, 2.0, 3.0}, weights, stream);  // gamma draws inside
  rgamma(2.0, 1.0, stream);
  runif(0.0, 1.0, stream);
  int counts[2];
  rmultinom(1, DoubleVec{0.5, 0.5}, counts, stream);
  const DoubleMat sigma = testing::Mat({{1.0}});
  DoubleVec x(1);
  rmvnorm_1d(sigma, x, stream);
  MvnGenerator generator(stream);
  rmvnorm_1d_seeded(DrawMvnSeed(stream), sigma, x, generator);
  EXPECT_EQ(recorder.rtruncn, 1);
  EXPECT_EQ(recorder.rdirichlet, 1);
  EXPECT_EQ(recorder.rgamma, 1);
  EXPECT_EQ(recorder.runif, 1);
  EXPECT_EQ(recorder.rmultinom, 1);
  EXPECT_EQ(recorder.rmvnorm, 2);
  // The recorder is no part of the state: a stream without one draws the same values.
  Stream plain(3);
  stream = Stream(3);
  stream.SetRecorder(&recorder);
  for (int step = 0; step < 500; ++step) ASSERT_EQ(MixedDraw(step, stream), MixedDraw(step, plain));
}

}  // namespace
}  // namespace velmora
