// A complete, consistent starting state for a run on observed data, by a standard
// initialisation that uses nothing but the data.
//
// 1. The data are checked: N rows of J numbers, all finite; every ordinal and nominal code a
//    whole number of at least 1; no constant column; at least two categories in every ordinal
//    and nominal variable. The number of categories K of a variable is its largest code.
// 2. Continuous variables are standardised (mean 0, sample standard deviation 1; "scaling.csv"
//    records the centre and scale of each), unless raw units are asked for.
// 3. Groups, from the data in their own units (so the same either way): by default the EM start
//    of EmStart.h; or k-means (k-means++ seeding, Lloyd iterations) on the standardised
//    columns, several seeded restarts, the one with the smallest within-group sum of squares
//    kept. Continuous values and ordinal codes are standardised; a nominal variable becomes the
//    centred indicator columns of its categories, scaled so that the variable has total
//    variance 1. No group is left empty.
// 4. Thresholds of an ordinal variable: the normal quantiles of its cumulative category
//    proportions, shifted so that the first cut is 0. A category without observations gets a
//    narrow interval (a minimum gap) so that the thresholds increase strictly.
// 5. Latent data: continuous columns are the (standardised) data; an ordinal value is the middle of
// its
//    category's interval, or one unit beyond the finite threshold for the two open ends; a
//    nominal block is -1 everywhere for category 1, and +1 in its column y - 2 and -1 elsewhere
//    for category y >= 2.
// 6. Weights and sizes from the groups; intercepts the group means of the latent data;
//    loadings small normal draws (standard deviation 0.1); factor scores 0; the precision of a
//    continuous column the inverse of its pooled within-group variance, exactly 1 for every
//    ordinal and nominal latent column, 0 off the diagonal.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "data/ObservedData.h"
#include "data/TableInput.h"
#include "start/KMeans.h"
#include "start/PilotStart.h"
#include "start/StartFiles.h"

namespace velmora::tools {

/// velmora-init's subsample of rows for the EM starts: at 8,000 rows of the default layout, the
/// starts on 2,000 rows took 23 s against 83 s on all rows, and found the same groups.
inline constexpr int kEmDefaultRows = 2000;

/// velmora-init's largest number of candidate partitions, by default.
inline constexpr int kDefaultCandidates = 4;

struct InitOptions {
  std::string data;
  int N = 500;
  int J = 738;
  int CnsIndx = 26;
  int OrdIndx = 397;
  int G = 4;
  int Q = 2;
  std::uint64_t seed = 1;
  std::string velmora = "velmora";        ///< how the printed command names the sampler
  int restarts = kKMeansDefaultRestarts;  ///< k-means runs or EM starts (DefaultRestarts)
  /// EM starts on a random subsample of this many rows when the data have more (0: all rows).
  int em_rows = kEmDefaultRows;
  std::string run_dir;
  TableOptions table;        ///< with `table.types`, `data` is a delimited table with a header row
  bool standardise = true;   ///< false: continuous variables in their raw units
  std::string start = "em";  ///< "em" or "kmeans"
  int threads =
      1;  ///< threads for the starts and the pilots; the result is the same for every value
  /// How the start is chosen: "pilot" (pilot chains from the distinct candidate partitions,
  /// PilotStart.h) or "objective" (the start's own objective alone).
  std::string select = "pilot";
  int candidates = kDefaultCandidates;         ///< most candidate partitions
  int pilots = kDefaultPilots;                 ///< pilot chains per candidate
  int pilot_burnin = kDefaultPilotBurnin;      ///< burn-in sweeps of a pilot
  int pilot_sampling = kDefaultPilotSampling;  ///< scored sweeps of a pilot
  /// The precisions of the run: "shared" (one per continuous column) or "group" (one per
  /// continuous column and group: InvPsi.txt holds G rows, and the command gives --precisions
  /// group).
  std::string precisions = "shared";
};

/// Stops the run, naming the option, when a value is out of range or the options disagree.
void CheckInitOptions(const InitOptions& options);

/// gamma_0 … gamma_K of an ordinal variable from its category counts counts[0 … K − 1]:
/// −inf, 0, increasing thresholds, +inf.
DoubleVec OrdinalThresholds(std::span<const int> counts);

/// The starting state of steps 4 to 6 from the groups `labels` (0 … G − 1, every group
/// non-empty) of the rows of Y (continuous columns as they are to be modelled); `rng` draws the
/// loadings.
StartingState StateFromGroups(const DoubleMat& Y, const DataLayout& layout,
                              std::span<const int> labels, int G, int Q, ToolRng& rng);

/// The k-means start on Y as it stands: the groups of `restarts` k-means runs, then
/// StateFromGroups, all from one stream seeded with `seed`.
StartingState BuildStartingState(const DoubleMat& Y, const DataLayout& layout, int G, int Q,
                                 std::uint64_t seed, int restarts);

/// Bytes of the files of RUN-DIR/Input/ for this layout, from the width of a written number.
double StartingStateFileBytes(const DataLayout& layout, int G, int Q);
/// Bytes free to this process on the file system of `dir` (its nearest existing folder), or -1
/// when it cannot be told.
double FreeDiskBytes(const std::string& dir);
/// Stops, giving the sizes, when the starting state of this layout needs more than `free_disk`
/// bytes on disk, or its run more than `available_memory` bytes of memory (a negative figure is
/// unknown and not checked).
void CheckStartingStateFits(const DataLayout& layout, int G, int Q, const std::string& run_dir,
                            double free_disk, double available_memory);

/// The velmora command line that runs from this starting state, as a shell runs it: `program`
/// (velmora's installed name or its path), the state's folders and layout, the recommended
/// sampler options of Recommended.h (with --precisions group and its prior when
/// `group_precisions`) with
/// `seed`, and standard output saved in RUN/velmora.log,
/// where velmora-summary and the R package read it.
std::string VelmoraCommand(const std::string& program, const std::string& run_dir,
                           const DataLayout& layout, int G, int Q, std::uint64_t seed,
                           bool group_precisions = false);

/// The program: checks everything, builds and writes the state and RUN-DIR/scaling.csv (into a
/// temporary folder in RUN-DIR, each renamed into place at the end, Input/ last, so that a run
/// folder never holds a partial file, and a failed write leaves nothing behind), prints
/// how the groups were found and the command line. With a column-types file the data are a
/// delimited table (TableInput.h) whose layout follows from the table, and RUN-DIR also gets
/// "columns.csv" and "dropped_rows.txt".
void RunInit(const InitOptions& options);

}  // namespace velmora::tools
