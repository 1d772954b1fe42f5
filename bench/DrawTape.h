// The random draws of a sweep, recorded with their arguments and replayed alone: the part of a
// sweep that the fixed order of draws keeps sequential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "random/RandVarSim.h"

namespace velmora::bench {

/// Records the outermost draws while it is installed (one thread at a time), and replays them in
/// the same order with the same arguments. Each seeded multivariate normal draw is replayed as
/// rmvnorm_1d, which takes its seed from the stream at the same place.
class DrawTape : public DrawRecorder {
 public:
  enum class Kind : std::uint8_t {
    Runif,
    Rtruncn,
    Rgamma,
    Rdirichlet,
    Rmultinom,
    Rmvnorm,
    Rmvnorm1d
  };
  static constexpr int kKinds = 7;

  void Runif(double lower, double upper) override;
  void Rtruncn(double mn, double sdev, double lowlim, double uplim) override;
  void Rgamma(double a, double scale) override;
  void Rdirichlet(std::span<const double> alpha) override;
  void Rmultinom(int n, std::span<const double> prob) override;
  void Rmvnorm(const DoubleMat& Sigma, int no_obs) override;
  void Rmvnorm1d(const DoubleMat& Sigma) override;

  /// Ends a segment of the tape (the draws of one step of the sweep) at the current draw.
  void Mark() { marks_.push_back(entries_.size()); }
  std::size_t segments() const { return marks_.size() + 1; }

  /// Makes every draw of the tape once, in order, on `stream`, into buffers made beforehand. With
  /// `segment_ms` (segments() entries), also the time each segment took.
  void Replay(Stream& stream, std::span<double> segment_ms = {});

  /// Number of recorded draws of one kind.
  std::size_t Count(Kind kind) const { return counts_[static_cast<int>(kind)]; }
  std::size_t size() const { return entries_.size(); }
  static const char* Name(Kind kind);

 private:
  struct Entry {
    Kind kind;
    int n;              // trials of rmultinom, rows of rmvnorm
    std::size_t first;  // first argument in args_, or the matrix in sigmas_
    std::size_t count;  // arguments in args_
  };
  std::size_t Push(Kind kind, std::span<const double> args, int n = 0);
  std::size_t PushMatrix(Kind kind, const DoubleMat& Sigma, int n);

  void ReplayRange(std::size_t first, std::size_t last, Stream& stream);

  std::vector<Entry> entries_;
  std::vector<std::size_t> marks_;
  std::vector<double> args_;
  std::vector<DoubleMat> sigmas_;
  std::vector<DoubleMat> results_;  // one per rmvnorm, of its rows
  DoubleVec vec_result_;
  IntVec int_result_;
  std::size_t counts_[kKinds] = {};
};

/// Installs a tape on a stream for as long as the object lives.
class RecordingScope {
 public:
  RecordingScope(Stream& stream, DrawTape& tape) : stream_(stream) { stream.SetRecorder(&tape); }
  RecordingScope(const RecordingScope&) = delete;
  RecordingScope& operator=(const RecordingScope&) = delete;
  ~RecordingScope() { stream_.SetRecorder(nullptr); }

 private:
  Stream& stream_;
};

}  // namespace velmora::bench
