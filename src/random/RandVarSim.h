// Random variates, all derived from one stream (Stream.h), which every draw is given.
//
// The order in which the sampler takes values from the stream fixes the whole chain, so every
// routine takes exactly the values its algorithm names, in that order. The unit uniform is the
// next rand() value / 2147483647.0, a closed interval [0, 1]. Each routine checks its arguments
// at its entry and stops the run on arguments it cannot draw from (Checks.h).
#pragma once

#include <gsl/gsl_rng.h>

#include <memory>
#include <span>

#include "base/Mem.h"
#include "random/Stream.h"

namespace velmora {

/// (upper − lower) · U + lower; takes one value. Stops on a limit that is not finite.
double runif(double lower, double upper, Stream& stream);
/// A standard normal deviate by Marsaglia's polar method; the second member of each accepted
/// pair is saved in the stream and handed out, without drawing, by the next call.
double rnorm(Stream& stream);
/// A standard exponential deviate, −ln U; takes one value.
double rexp(Stream& stream);
/// x if x > y, else y (so y on a tie and whenever either is NaN).
double Max2(double x, double y);
/// x if x < y, else y.
double fmin2(double x, double y);

/// A normal draw with mean `mn` and standard deviation `sdev` truncated to [lowlim, uplim],
/// either end possibly infinite; polar ratio-of-uniforms. Stops the run on a negative or infinite
/// `sdev`, and on arguments for which no candidate could ever be accepted (a NaN, or sdev 0 with
/// a limit at the mean).
double rtruncn(double mn, double sdev, double lowlim, double uplim, Stream& stream);

/// Fills each row of `res` (no_obs × no_items) with an independent zero-mean normal draw of
/// covariance `Sigma` (no_items × no_items; its upper triangle is read). Takes one stream value,
/// the seed of the GSL generator, also when `res` has no rows. Stops when the shapes do not fit.
void rmvnorm(const DoubleMat& Sigma, DoubleMat& res, Stream& stream);
/// One zero-mean normal draw of covariance `Sigma` into `res` (Sigma.rows() entries).
void rmvnorm_1d(const DoubleMat& Sigma, std::span<double> res, Stream& stream);

/// A GSL generator of the stream's type (MvnGeneratorType), for callers that draw the seeds of
/// their multivariate normal draws from the stream themselves, in stream order, and make the
/// draws on generators of their own, one per thread: reseeding resets a generator's whole state,
/// so the deviates depend on the seed alone. It reports its draws to the stream's recorder.
class MvnGenerator {
 public:
  explicit MvnGenerator(const Stream& stream);
  gsl_rng* get() const { return generator_.get(); }
  DrawRecorder* recorder() const { return recorder_; }

 private:
  std::unique_ptr<gsl_rng, void (*)(gsl_rng*)> generator_;
  DrawRecorder* recorder_;
};

/// The seed of one multivariate normal draw: the next stream value, as `rmvnorm_1d` takes it.
unsigned long DrawMvnSeed(Stream& stream);
/// What `rmvnorm_1d` draws after it has taken `seed` from the stream, made on `generator`.
void rmvnorm_1d_seeded(unsigned long seed, const DoubleMat& Sigma, std::span<double> res,
                       MvnGenerator& generator);

/// A gamma draw of shape `a` and scale `scale` (mean a · scale): algorithm GS below shape 1, GD
/// from 1 on. Stops the run when either argument is not finite, or not positive.
double rgamma(double a, double scale, Stream& stream);
/// A Dirichlet draw with parameters `alpha` into `vec`, from gamma draws in index order. Stops
/// when `vec` is shorter than `alpha`.
void rdirichlet(std::span<const double> alpha, std::span<double> vec, Stream& stream);

/// The number of successes in `nin` trials of probability `pp`: inversion below n·p = 30,
/// BTPE from 30 on. Stops when `nin` is not a whole number from 0 to 2147483647 or `pp` is not a
/// probability.
double rbinom(double nin, double pp, Stream& stream);
/// Distributes `n` trials over the prob.size() categories of `prob` into `rN`, category by
/// category from conditional binomials.
void rmultinom(int n, std::span<const double> prob, std::span<int> rN, Stream& stream);

/// Sees the arguments of every draw that a caller asks of a stream: a draw made inside another
/// one (the uniforms of `rtruncn`, the gamma draws of `rdirichlet`) is not reported. The seeded
/// multivariate normal draws are reported as `Rmvnorm1d`, the form that takes its seed from the
/// stream itself. Methods are called on the drawing thread, before the draw, and must take nothing
/// from the stream; draws on several threads (`--threads` above 1) call them concurrently.
class DrawRecorder {
 public:
  virtual ~DrawRecorder() = default;
  virtual void Runif(double lower, double upper) = 0;
  virtual void Rtruncn(double mn, double sdev, double lowlim, double uplim) = 0;
  virtual void Rgamma(double a, double scale) = 0;
  virtual void Rdirichlet(std::span<const double> alpha) = 0;
  virtual void Rmultinom(int n, std::span<const double> prob) = 0;
  virtual void Rmvnorm(const DoubleMat& Sigma, int no_obs) = 0;
  virtual void Rmvnorm1d(const DoubleMat& Sigma) = 0;
};

}  // namespace velmora
