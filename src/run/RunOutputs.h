// What a run writes: its output folder (the lock that keeps other runs out, the refusal of an
// earlier run's files), the files of the start, of the selection and of the sampling phase, the
// end-of-run files, and the lines of standard output.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "files/FileOps.h"
#include "run/RunOptions.h"
#include "run/RunState.h"

namespace velmora {

/// Stops the run unless `folder` exists, is a folder and can be written to.
void CheckOutputFolder(const std::filesystem::path& folder);

/// Every file that a run of the program can write in its output folder (whatever its options).
const std::vector<std::string>& RunOutputFiles();
/// The name of the lock file in the output folder.
inline constexpr const char* kLockFile = "velmora.lock";

/// One run per output folder: an exclusive lock (flock) on the lock file of the folder, which
/// holds the process number of the run that holds it. The lock file is removed when the lock is
/// let go; a run that is killed leaves it behind, and the next run takes it over.
class FolderLock {
 public:
  FolderLock() = default;
  /// Takes the lock of `folder`, or stops the run at once, naming the folder and the process
  /// that holds it. Where the file system has no locks, warns on standard error and goes on.
  explicit FolderLock(const std::filesystem::path& folder);
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  /// Removes the lock file, then lets the lock go.
  ~FolderLock();

 private:
  void Release() noexcept;
  std::string path_;
  int fd_ = -1;
};

/// The files of RunOutputFiles() that `folder` holds (anything but a folder of that name).
std::vector<std::string> EarlierResults(const std::filesystem::path& folder);
/// Stops the run when `folder` holds any file that a run writes, so that results are never
/// overwritten silently and a folder never mixes two runs.
void RefuseEarlierResults(const std::filesystem::path& folder);
/// --overwrite: removes those files, and nothing else in the folder.
void RemoveEarlierResults(const std::filesystem::path& folder);

/// Writes "RunOptions.txt" (the options of the run), "GamMat.txt" (when there are ordinal
/// variables) and prints one "Knom" line per nominal variable.
void WriteStartingLayout(const RunConfig& config, const RunState& state);

/// "ProposalSD.csv": one line per ordinal variable of the current model, in column order, with
/// its input-data number, its number of categories and its threshold proposal deviation.
void WriteProposalDeviations(const RunConfig& config, const RunState& state);

/// "VarsRetained.txt" and "FinalIndices.txt" for the model the sampling phase runs on.
void WriteSelectionResult(const RunConfig& config, const RunState& state);

/// Z_mean ← (1 / (s + 1)) · ((s · Z_mean) + Z), element by element: after k calls with s = 0,
/// 1, …, k − 1 it is the mean of the k matrices.
void UpdateRunningMean(DoubleMat& Z_mean, const DoubleMat& Z, double s);

/// The files of the sampling phase in the output folder: the eight record files (thetaNew,
/// piNew, indNew, ngNew, lambdaNew, GamNew, invPsiNew, ZbarStore, in this order), which grow by
/// one block at each recorded sweep, opened "w" (or "a" when `continuing` a phase that was
/// interrupted, whose files were cut back to its checkpoint), and "ZNew.txt", replaced after
/// every sweep (created empty at the start of a new phase): ZFile is open on the file of that
/// name, ZSpare on "ZNew.txt.tmp", into which the next Z goes.
struct SamplingFiles {
  explicit SamplingFiles(const std::filesystem::path& output_dir, bool continuing = false);
  SamplingFiles(const SamplingFiles&) = delete;
  SamplingFiles& operator=(const SamplingFiles&) = delete;
  /// Removes the spare file.
  ~SamplingFiles();
  /// Closes every file (stopping the run on failure) and removes the spare.
  void Close();

  RecordFiles records;
  OutFile ZFile, ZSpare;
  std::string ZPath, ZTemp, ZOld;
  /// The position of "GamNew.txt" among the record files.
  static constexpr std::size_t kGamFile = 5;
};

/// After every sampling sweep: "ZNew.txt" holds exactly the latest Z, written to "ZNew.txt.tmp"
/// and renamed over it, so that it never holds parts of two sweeps, whenever the run stops. When
/// that fails the run stops naming it.
void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files);

/// At a recorded sweep: folds Z into the running mean of the `s` sweeps recorded so far, and
/// appends one block to each record file, each formatted whole and written with one write, so
/// that the record files only ever hold whole blocks, the same number in each.
void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files);

/// "Z_mean.txt" (the running mean of the sampling phase), "Zlast.txt", "Y_last.txt" (NA for a
/// missing entry), "imputed.txt" when entries are missing (Missing.h) and the accepted-move counts
/// of the ordinal variables with more than two categories.
void WriteFinalFiles(const RunConfig& config, const RunState& state);

/// Stops the run when standard output has failed (a full device, a closed pipe): pushes what
/// it holds to the device and checks it.
void CheckStandardOutput();

/// Prints a line of the run's standard output (printf-style) and pushes it to the device at once,
/// so that a log read while the run goes on is up to date and a failed write stops the run.
void PrintLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace velmora
