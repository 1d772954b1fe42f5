/*
 * Keeps a tape of random draws in flat arrays and makes them again without the rest of the sweep.
 * Each recorded call appends one entry that points by index into the stored arguments or matrices,
 * and grows the result buffers to the largest size needed, so that a replay has its own buffers
 * ready. Recording must be complete before a replay, and a replay leaves the entries as they are,
 * so a tape can be replayed again on a fresh stream.
 */
#include "DrawTape.h"

#include <algorithm>
#include <chrono>

namespace velmora::bench {

namespace {

// Keeps the replayed results alive, so that no draw can be dropped as unused.
volatile double sink = 0.0;

}  // namespace

const char* DrawTape::Name(Kind kind) {
  switch (kind) {
    case Kind::Runif:
      return "runif";
    case Kind::Rtruncn:
      return "rtruncn";
    case Kind::Rgamma:
      return "rgamma";
    case Kind::Rdirichlet:
      return "rdirichlet";
    case Kind::Rmultinom:
      return "rmultinom";
    case Kind::Rmvnorm:
      return "rmvnorm";
    case Kind::Rmvnorm1d:
      return "rmvnorm_1d";
  }
  return "?";
}

std::size_t DrawTape::Push(Kind kind, std::span<const double> args, int n) {
  // The entry takes args_.size() before the arguments are appended: with 6 numbers stored, an
  // rtruncn gets first 6 and count 4. Offsets stay valid when args_ reallocates, which pointers
  // would not.
  entries_.push_back({kind, n, args_.size(), args.size()});
  args_.insert(args_.end(), args.begin(), args.end());
  ++counts_[static_cast<int>(kind)];
  return entries_.size() - 1;
}

std::size_t DrawTape::PushMatrix(Kind kind, const DoubleMat& Sigma, int n) {
  entries_.push_back({kind, n, sigmas_.size(), 0});
  sigmas_.push_back(Sigma);
  // A one-row draw gets an empty matrix here, so that sigmas_ and results_ keep equal lengths and
  // one index serves both.
  results_.push_back(kind == Kind::Rmvnorm ? DoubleMat(n, Sigma.rows()) : DoubleMat());
  vec_result_.resize(std::max<std::size_t>(vec_result_.size(), Sigma.rows()));
  ++counts_[static_cast<int>(kind)];
  return entries_.size() - 1;
}

void DrawTape::Runif(double lower, double upper) {
  const double args[] = {lower, upper};
  Push(Kind::Runif, args);
}

void DrawTape::Rtruncn(double mn, double sdev, double lowlim, double uplim) {
  const double args[] = {mn, sdev, lowlim, uplim};
  Push(Kind::Rtruncn, args);
}

void DrawTape::Rgamma(double a, double scale) {
  const double args[] = {a, scale};
  Push(Kind::Rgamma, args);
}

void DrawTape::Rdirichlet(std::span<const double> alpha) {
  Push(Kind::Rdirichlet, alpha);
  vec_result_.resize(std::max(vec_result_.size(), alpha.size()));
}

void DrawTape::Rmultinom(int n, std::span<const double> prob) {
  Push(Kind::Rmultinom, prob, n);
  int_result_.resize(std::max(int_result_.size(), prob.size()));
}

void DrawTape::Rmvnorm(const DoubleMat& Sigma, int no_obs) {
  PushMatrix(Kind::Rmvnorm, Sigma, no_obs);
}

void DrawTape::Rmvnorm1d(const DoubleMat& Sigma) {
  PushMatrix(Kind::Rmvnorm1d, Sigma, 0);
}

void DrawTape::Replay(Stream& stream, std::span<double> segment_ms) {
  // An empty span means one untimed pass, with no clock reads between the draws.
  if (segment_ms.empty()) {
    ReplayRange(0, entries_.size(), stream);
    return;
  }
  std::size_t first = 0;
  auto t = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < segments(); ++k) {
    // The segment after the last mark runs to the end of the tape. Marks {3, 10} on 12 entries
    // give the ranges 0 to 3, 3 to 10 and 10 to 12; two marks at the same place give an empty
    // range.
    const std::size_t last = k < marks_.size() ? marks_[k] : entries_.size();
    ReplayRange(first, last, stream);
    const auto now = std::chrono::steady_clock::now();
    segment_ms[k] = std::chrono::duration<double, std::milli>(now - t).count();
    t = now;
    first = last;
  }
}

void DrawTape::ReplayRange(std::size_t first, std::size_t last, Stream& stream) {
  double total = 0.0;
  for (std::size_t index = first; index < last; ++index) {
    const Entry& e = entries_[index];
    const double* a = args_.data() + e.first;
    switch (e.kind) {
      case Kind::Runif:
        total += runif(a[0], a[1], stream);
        break;
      case Kind::Rtruncn:
        total += rtruncn(a[0], a[1], a[2], a[3], stream);
        break;
      case Kind::Rgamma:
        total += rgamma(a[0], a[1], stream);
        break;
      case Kind::Rdirichlet:
        rdirichlet({a, e.count}, {vec_result_.data(), e.count}, stream);
        total += vec_result_[0];
        break;
      case Kind::Rmultinom:
        rmultinom(e.n, {a, e.count}, {int_result_.data(), e.count}, stream);
        total += int_result_[0];
        break;
      case Kind::Rmvnorm:
        // The rows go into this entry's own matrix and add nothing to the total.
        rmvnorm(sigmas_[e.first], results_[e.first], stream);
        break;
      case Kind::Rmvnorm1d: {
        const DoubleMat& Sigma = sigmas_[e.first];
        rmvnorm_1d(Sigma, {vec_result_.data(), static_cast<std::size_t>(Sigma.rows())}, stream);
        total += vec_result_[0];
        break;
      }
    }
  }
  sink = total;
}

}  // namespace velmora::bench
