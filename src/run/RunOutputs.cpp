// The output folder and the writers of a run. Every file is written through the checked streams
// of FileOps: a failed write stops the run naming the file, and no file is left holding part of a
// block.
#include "run/RunOutputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/RunError.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Output helpers

/// Opens a file that the driver writes line by line; a failure stops the run naming it.
OutFile OpenLineFile(const fs::path& file) {
  OutFile out(Str(file), "w");
  if (!out.is_open()) StopRunF("Error opening file %s for writing!\n", Str(file).c_str());
  return out;
}

/// Writes `text` as the whole of `file`. When that fails the file is emptied again, so that it
/// never holds part of its text, and the run stops naming it.
void WriteLineFile(const fs::path& file, const std::string& text) {
  OutFile out = OpenLineFile(file);
  try {
    out.Write(text);
    out.Close();
  } catch (const RunError&) {
    const int saved = errno;
    out.CutTo(0);
    errno = saved;
    throw;
  }
}

/// A text value of a configuration file: in double quotes, with a quote or backslash escaped
/// by a backslash and a line end or carriage return written as \n or \r, as ReadConfigValue

}  // namespace

void PrintLine(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  CheckStandardOutput();
}

void CheckOutputFolder(const fs::path& folder) {
  std::error_code error;
  const fs::file_status status = fs::status(folder, error);
  if (!fs::exists(status)) {
    StopRunF("Error: the output folder %s does not exist.\n", Str(folder).c_str());
  }
  if (!fs::is_directory(status)) {
    StopRunF("Error: the output folder %s is not a folder.\n", Str(folder).c_str());
  }
  if (access(folder.c_str(), W_OK | X_OK) != 0) {
    StopRunF("Error: the output folder %s cannot be written to.\n", Str(folder).c_str());
  }
}

const std::vector<std::string>& RunOutputFiles() {
  static const std::vector<std::string> files = {
      "RunOptions.txt", "GamMat.txt",       "IndBurn.txt",        "VarsRm.txt",
      "Jfile.txt",      "VarsRetained.txt", "FinalIndices.txt",   "thetaNew.txt",
      "piNew.txt",      "indNew.txt",       "ngNew.txt",          "lambdaNew.txt",
      "GamNew.txt",     "ZNew.txt",         "invPsiNew.txt",      "ZbarStore.txt",
      "Z_mean.txt",     "Zlast.txt",        "Y_last.txt",         "ProposalSD.csv",
      "imputed.txt",    "checkpoint.bin",   "checkpoint.bin.tmp", "ZNew.txt.tmp",
      "ZNew.txt.old"};
  return files;
}

namespace {

/// The process number written in a lock file; 0 when it holds none (yet).
long ReadLockHolder(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

FolderLock::FolderLock(const fs::path& folder) : path_(Str(folder / kLockFile)) {
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      StopRunF("Error: cannot create the lock file %s: %s.\n", path_.c_str(), std::strerror(errno));
    }
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) {
        ::close(std::exchange(fd_, -1));
        continue;
      }
      if (error == EWOULDBLOCK) {
        // The holder writes its number right after it takes the lock: give it a moment.
        long holder = ReadLockHolder(fd_);
        for (int tries = 0; holder == 0 && tries < 50; ++tries) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          holder = ReadLockHolder(fd_);
        }
        ::close(std::exchange(fd_, -1));
        path_.clear();
        if (holder > 0) {
          StopRunF(
              "Error: another run (process %ld) is writing to the output folder %s; wait for it "
              "to end or use another folder.\n",
              holder, Str(folder).c_str());
        }
        StopRunF(
            "Error: another run is writing to the output folder %s; wait for it to end or use "
            "another folder.\n",
            Str(folder).c_str());
      }
      Warning(stderr,
              "Warning: the output folder %s cannot be locked (%s); make sure that no other run "
              "writes to it.\n",
              Str(folder).c_str(), std::strerror(error));
      ::close(std::exchange(fd_, -1));
      std::error_code ignored;
      fs::remove(path_, ignored);
      path_.clear();
      return;
    }
    // The holder before us may have removed the file after we opened it: then the lock is on a
    // file that no other run can find, and the one at the path is the one to take.
    struct stat held {
    }, named{};
    if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && SameFile(held, named)) break;
    ::close(std::exchange(fd_, -1));
  }
  const std::string pid = std::to_string(static_cast<long>(getpid())) + "\n";
  if (ftruncate(fd_, 0) != 0 ||
      pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    const int error = errno;
    Release();
    StopRunF("Error: cannot write the lock file %s: %s.\n", Str(folder / kLockFile).c_str(),
             std::strerror(error));
  }
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    other.path_.clear();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FolderLock::~FolderLock() {
  Release();
}

void FolderLock::Release() noexcept {
  if (fd_ < 0) return;
  // Removed while the lock is held, and only when it is still this lock's file: a run waiting on
  // the removed file finds it gone and takes the one at the path.
  struct stat held {
  }, named{};
  if (fstat(fd_, &held) == 0 && stat(path_.c_str(), &named) == 0 && SameFile(held, named)) {
    unlink(path_.c_str());
  }
  ::close(std::exchange(fd_, -1));
}

std::vector<std::string> EarlierResults(const fs::path& folder) {
  std::vector<std::string> found;
  for (const std::string& name : RunOutputFiles()) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(folder / name, error);
    if (fs::exists(status) && !fs::is_directory(status)) found.push_back(name);
  }
  return found;
}

void RefuseEarlierResults(const fs::path& folder) {
  const std::vector<std::string> found = EarlierResults(folder);
  if (found.empty()) return;
  if (std::find(found.begin(), found.end(), "checkpoint.bin") != found.end()) {
    StopRunF(
        "Error: the output folder %s holds an unfinished run; continue it with --resume or start "
        "over with --overwrite.\n",
        Str(folder).c_str());
  }
  std::string names;
  for (std::size_t k = 0; k < found.size() && k < 3; ++k) names += (k > 0 ? ", " : "") + found[k];
  if (found.size() > 3) names += " and " + std::to_string(found.size() - 3) + " more";
  StopRunF(
      "Error: the output folder %s holds the results of an earlier run (%s); use another folder "
      "or --overwrite.\n",
      Str(folder).c_str(), names.c_str());
}

void RemoveEarlierResults(const fs::path& folder) {
  for (const std::string& name : EarlierResults(folder)) {
    std::error_code error;
    fs::remove(folder / name, error);
    if (error) {
      StopRunF("Error: cannot remove %s: %s.\n", Str(folder / name).c_str(),
               error.message().c_str());
    }
  }
}

void WriteStartingLayout(const RunConfig& config, const RunState& state) {
  WriteLineFile(OutputFile(config, "RunOptions.txt"), RunOptionsText(config));
  if (state.layout.nOrd > 0) DoubleMatToFile(state.GamMat, Str(OutputFile(config, "GamMat.txt")));
  for (int n = 0; n < state.layout.nNom; ++n) {
    PrintLine("Knom %d %lf \n", n, state.layout.Knom[static_cast<std::size_t>(n)]);
  }
}

void WriteProposalDeviations(const RunConfig& config, const RunState& state) {
  std::string text = "variable,categories,proposal_sd\n";
  for (int j = 0; j < state.layout.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, state.sig_MH[sj]).ptr;
    text += std::to_string(state.VarNums[static_cast<std::size_t>(state.layout.CnsIndx) + sj]) +
            "," + std::to_string(static_cast<int>(state.layout.Kord[sj])) + "," +
            std::string(digits, end) + "\n";
  }
  OutFile file = OpenLineFile(OutputFile(config, "ProposalSD.csv"));
  file.Write(text);
  file.Close();
}

void WriteSelectionResult(const RunConfig& config, const RunState& state) {
  std::string text;
  for (int j = 0; j < state.layout.J; ++j) {
    AppendInt(text, state.VarNums[static_cast<std::size_t>(j)]);
    text += " \n";
  }
  WriteLineFile(OutputFile(config, "VarsRetained.txt"), text);

  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "N \t %d \n J \t %d \n D \t %d \n Q \t %d \n G \t %d \n CnsIndx \t %d \n OrdIndx "
                "\t %d \n",
                state.layout.N, state.layout.J, state.layout.D, state.layout.Q, state.layout.G,
                state.layout.CnsIndx, state.layout.OrdIndx);
  WriteLineFile(OutputFile(config, "FinalIndices.txt"), buffer);
}

void UpdateRunningMean(DoubleMat& Z_mean, const DoubleMat& Z, double s) {
  const double scale = 1.0 / (s + 1.0);
  const std::span<double> mean = Z_mean.elements();
  const std::span<const double> z = Z.elements();
  for (std::size_t k = 0; k < mean.size(); ++k) {
    const double Zmean1 = s * mean[k];
    const double Zmean2 = Zmean1 + z[k];
    mean[k] = scale * Zmean2;
  }
}

SamplingFiles::SamplingFiles(const fs::path& output_dir, bool continuing)
    : records({{Str(output_dir / "thetaNew.txt"), kMatrixOpenError},
               {Str(output_dir / "piNew.txt"), kVectorOpenError},
               {Str(output_dir / "indNew.txt"), kVectorOpenError},
               {Str(output_dir / "ngNew.txt"), kVectorOpenError},
               {Str(output_dir / "lambdaNew.txt"), kMatrixOpenError},
               {Str(output_dir / "GamNew.txt"), kMatrixOpenError},
               {Str(output_dir / "invPsiNew.txt"), kVectorOpenError},
               {Str(output_dir / "ZbarStore.txt"), kVectorOpenError}},
              continuing ? "a" : "w"),
      ZPath(Str(output_dir / "ZNew.txt")),
      ZTemp(Str(output_dir / "ZNew.txt.tmp")),
      ZOld(Str(output_dir / "ZNew.txt.old")) {
  // A phase that continues leaves the Z of the interrupted run in place until the first sweep.
  if (!continuing) ZFile = OutFile(ZPath, "w");
  ZSpare = OutFile(ZTemp, "w");
}

SamplingFiles::~SamplingFiles() {
  if (ZSpare.is_open()) ::unlink(ZTemp.c_str());
}

void SamplingFiles::Close() {
  records.Close();
  if (ZFile.is_open()) ZFile.Close();
  if (ZSpare.is_open()) {
    ZSpare.Close();
    ::unlink(ZTemp.c_str());
  }
}

void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files) {
  // Z goes into the spare file in place, which then takes the name "ZNew.txt" by a rename, so
  // that the name always holds the whole Z of one sweep. The file it replaces is kept (a hard
  // link holds it over the rename) as the next spare: writing over a file costs the file system
  // less than a new one.
  files.ZSpare.RequireOpen(kMatrixOpenError);
  try {
    files.ZSpare.Rewind();
    DoubleMatToOpenFile(state.parameters.Z, files.ZSpare, config.threads);
    files.ZSpare.Flush();
  } catch (const RunError& error) {
    // The message names the file the user knows.
    std::string text = error.what();
    const std::size_t at = text.find(files.ZTemp);
    if (at != std::string::npos) text.replace(at, files.ZTemp.size(), files.ZPath);
    StopRun(text);
  }
  const bool kept = files.ZFile.is_open() && ::link(files.ZPath.c_str(), files.ZOld.c_str()) == 0;
  if (std::rename(files.ZTemp.c_str(), files.ZPath.c_str()) != 0) {
    const int error = errno;
    if (kept) ::unlink(files.ZOld.c_str());
    StopRunF("Error opening file containing matrix of results for writing! (%s: %s)\n",
             files.ZPath.c_str(), std::strerror(error));
  }
  if (kept && std::rename(files.ZOld.c_str(), files.ZTemp.c_str()) == 0) {
    std::swap(files.ZFile, files.ZSpare);
    return;
  }
  if (kept) ::unlink(files.ZOld.c_str());
  files.ZFile = std::move(files.ZSpare);
  files.ZSpare = OutFile(files.ZTemp, "w");
}

void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files) {
  const params& pars = state.parameters;
  const int N = state.layout.N, D = state.layout.D, G = state.layout.G, Q = state.layout.Q;
  UpdateRunningMean(Z_mean, pars.Z, s);

  // Column means of Z: each column summed in row order, then divided by N.
  DoubleVec Zbar_store = OnedDoubleMemAlloc(D);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    for (int d = 0; d < D; ++d) Zbar_store[static_cast<std::size_t>(d)] += z[d];
  }
  for (double& v : Zbar_store) v = v / N;

  DoubleMat LamDecomp = TwodDoubleMemAlloc(G, (Q + 1) * D);
  ArrayDecomp(pars.lambda, LamDecomp, Direction::kRows);

  // The continuous columns' precisions: CnsIndx, or under --precisions group G blocks of
  // CnsIndx, group by group.
  const std::size_t cns = static_cast<std::size_t>(state.layout.CnsIndx);
  DoubleVec inv_psi_store(pars.inv_psi.begin(), pars.inv_psi.begin() + cns);
  if (pars.group_inv_psi.rows() != 0) {
    inv_psi_store.clear();
    for (int g = 0; g < G; ++g) {
      const std::span<const double> row = pars.group_inv_psi.row(g).first(cns);
      inv_psi_store.insert(inv_psi_store.end(), row.begin(), row.end());
    }
  }

  // The blocks of this sweep, in the order of the record files.
  std::vector<std::string> blocks(files.records.size());
  AppendDoubleMatBlock(blocks[0], pars.theta);
  AppendDoubleVecBlock(blocks[1], pars.pi_vec);
  AppendDoubleVecBlock(blocks[2], pars.ind);
  AppendDoubleVecBlock(blocks[3], pars.ng);
  AppendDoubleMatBlock(blocks[4], LamDecomp);
  if (state.layout.OrdIndx != state.layout.CnsIndx) AppendDoubleMatBlock(blocks[5], state.GamMat);
  AppendDoubleVecBlock(blocks[6], inv_psi_store);
  AppendDoubleVecBlock(blocks[7], Zbar_store);
  files.records.Append(blocks);
}

void WriteFinalFiles(const RunConfig& config, const RunState& state) {
  DoubleMatToFile(state.phases.Z_mean, Str(OutputFile(config, "Z_mean.txt")));
  DoubleMatToFile(state.parameters.Z, Str(OutputFile(config, "Zlast.txt")));
  const DoubleMat& Y = state.parameters.Y;
  if (CountMissing(state.layout, Y).total() == 0) {
    DoubleMatToFile(Y, Str(OutputFile(config, "Y_last.txt")));
  } else {
    // The same text, with NA for a missing entry as in Y.txt.
    std::string text;
    for (int i = 0; i < Y.rows(); ++i) {
      for (int j = 0; j < Y.cols(); ++j) {
        if (IsMissing(Y[i][j])) {
          text += "NA";
        } else {
          AppendDouble(text, Y[i][j]);
        }
        text += '\t';
      }
      text += '\n';
    }
    WriteLineFile(OutputFile(config, "Y_last.txt"), text);
  }
  if (!state.phases.imputed.entries.empty()) {
    WriteLineFile(OutputFile(config, "imputed.txt"),
                  ImputedText(state.phases.imputed, state.VarNums, state.phases.Z_mean,
                              state.phases.recorded));
  }
  for (int j = 0; j < state.layout.nOrd; ++j) {
    if (state.layout.Kord[static_cast<std::size_t>(j)] > 2) {
      PrintLine("%d \n", state.MHcount[static_cast<std::size_t>(j)]);
    }
  }
}

void CheckStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    StopRunF("Error writing to standard output: %s!\n", std::strerror(error));
  }
}

}  // namespace velmora
