// The observed-data model of a chain's recorded sweeps, on some of its variables: the summary
// scores the sweeps with it and gives the profiles of the model, velmora-predict gives new rows
// the groups of each sweep. A chain's model is restricted to the scored variables
// (RestrictChain), and its record files are read one sweep at a time into that restricted model
// (SweepModelReader).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "model/Velmora_structs.h"
#include "sampler/ObservedLikelihood.h"
#include "summary/RecordReader.h"

namespace velmora::tools {

/// The dimensions of a chain, as its FinalIndices.txt gives them.
struct ChainLayout {
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0;
  bool operator==(const ChainLayout&) const = default;
};

/// A chain's model restricted to the scored variables: the layout of those columns (in the
/// chain's order) and where each of its observed and latent columns comes from.
struct RestrictedModel {
  velmora::Layout layout;
  IntVec variable;        ///< per observed column: its input variable, 1-based
  IntVec chain_d;         ///< per latent column: the chain's latent column
  IntVec chain_row;       ///< per ordinal column: the chain's threshold row
  int chain_maxKord = 0;  ///< the most categories of the chain's own ordinal variables
  /// The latent columns that the chain's retained variables own with the categories K: the
  /// chain's records fit those categories when this is the chain's D.
  int chain_D = 0;
};

/// The model of a chain of layout `own` and retained variables `retained` (1-based, in its
/// column order) on the input variables v with `scored[v − 1]`, a categorical variable v having
/// K[v − 1] categories. The caller checks chain_D against own.D.
RestrictedModel RestrictChain(const ChainLayout& own, const IntVec& retained,
                              std::span<const char> scored, const IntVec& K);

/// The `name = value` lines of a run's "RunOptions.txt" (`#` starts a comment line); stops on a
/// missing or unreadable file and on a line of another form, naming it.
std::map<std::string, std::string> ReadRunOptions(const std::filesystem::path& fn);

/// Whether the run of output folder `out` gave each group its own precisions: its RunOptions.txt
/// holds the line `precisions = group`. Its invPsiNew.txt then holds G blocks of CnsIndx
/// precisions per recorded sweep, group by group, and one block otherwise (a folder without
/// RunOptions.txt is of a run with shared precisions).
bool RecordsGroupPrecisions(const std::filesystem::path& out);

/// The recorded intercepts and loadings (lambdaNew.txt), precisions (invPsiNew.txt, when the
/// chain has continuous columns) and thresholds (GamNew.txt, when it has ordinal ones) of the
/// chain in output folder `out`, read one sweep at a time, each file up to its limit of bytes.
class SweepModelReader {
 public:
  SweepModelReader(const std::filesystem::path& out, const ChainLayout& own,
                   const RestrictedModel& m, std::uintmax_t lambda_limit, std::uintmax_t psi_limit,
                   std::uintmax_t gam_limit);

  /// Read the next sweep's block of each file: false at the end of the file. A chain without
  /// the file answers `none`.
  bool ReadLoadings();
  bool ReadPrecisions(bool none);
  bool ReadThresholds(bool none);

  /// The first restricted continuous column whose precision in the sweep read (in some group,
  /// under --precisions group) is not a positive finite number, or −1; Precision(d) is that
  /// precision (the first such of its groups, else group 1's).
  int BadPrecision() const;
  double Precision(int d) const;
  /// The precision of restricted continuous column d in group g, in the sweep read.
  double Precision(int d, int g) const;
  /// The groups that have their own precisions in the records: G, or 1 when they share them.
  int PrecisionGroups() const { return precision_groups_; }

  /// The observed-data model of the sweep read, with the weights `pi` of that sweep. It reads
  /// the reader's intercepts, loadings and thresholds: it must not outlive the next read.
  ObservedLogLikelihood Model(std::span<const double> pi);
  /// The restricted intercepts and loadings of the last Model (G × D × (Q + 1)).
  const DoubleArray3d& Lambda() const { return lambda_; }

 private:
  const ChainLayout own_;
  const RestrictedModel& m_;
  DoubleVec lambda_block_, psi_block_, gam_block_;
  NumberReader lambda_file_;
  std::optional<NumberReader> psi_file_, gam_file_;
  int precision_groups_ = 1;
  DoubleArray3d lambda_;
  DoubleMat inv_psi_;  // precision_groups_ × D
  DoubleMat GamMat_;
};

}  // namespace velmora::tools
