/*
 * Turns an observed data set into the starting state of a sampler run and prints the command that
 * starts the run. RunInit drives it: options and target folders are checked, the data read and any
 * gaps filled, many partitions made by EM or k-means and ranked, one picked by its objective or by
 * pilot chains, and the files staged and renamed into place. StateFromGroups turns a partition
 * into thresholds, latent data, loadings and precisions. A single random stream, copied for each
 * candidate, supplies the first loadings, so the order in which it is used decides the result for
 * a seed.
 */
#include "start/Init.h"

#include <gsl/gsl_cdf.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <numeric>

#include "base/StatsBase.h"
#include "common/Recommended.h"
#include "data/Standardise.h"
#include "files/FileOps.h"
#include "run/RunOptions.h"
#include "run/StartingState.h"
#include "start/EmStart.h"
#include "start/PilotStart.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
/// Smallest distance between neighbouring thresholds, reached only around empty categories.
constexpr double kMinThresholdGap = 0.05;
// Small against latent columns whose spread is of order 1. The factor scores start at 0, so these
// loadings do not move the first fitted means; they only give the factors distinct directions to
// start from.
constexpr double kLoadingSd = 0.1;

/// Y with every missing entry (NaN) filled for the start: a continuous one with the mean of the
/// column's observed values, a categorical one with its most frequent observed code (the
/// smallest on a tie).
DoubleMat FillForStart(const DoubleMat& Y, const DataLayout& layout) {
  DoubleMat filled = Y;
  const int N = Y.rows();
  for (int j = 0; j < Y.cols(); ++j) {
    double fill = 0.0;
    // Columns come in the order continuous, ordinal, nominal: CnsIndx ends the first block and
    // OrdIndx the second, which is why the category counts below are indexed by the column's
    // offset within its own block.
    if (j < layout.CnsIndx) {
      double sum = 0.0;
      int n = 0;
      for (int i = 0; i < N; ++i) {
        if (!std::isnan(Y[i][j])) sum += Y[i][j], ++n;
      }
      fill = sum / n;
    } else {
      const int K =
          j < layout.OrdIndx ? layout.Kord[j - layout.CnsIndx] : layout.Knom[j - layout.OrdIndx];
      IntVec counts(static_cast<std::size_t>(K));
      for (int i = 0; i < N; ++i) {
        // Codes run from 1 to K, so code c is counted at index c - 1. A NaN must be skipped before
        // the cast, as converting it to int is undefined.
        if (!std::isnan(Y[i][j])) ++counts[static_cast<int>(Y[i][j]) - 1];
      }
      // max_element returns the first of equal maxima, which settles ties for the smallest code;
      // adding 1 turns the index back into a code. Counts {3, 5, 5} give index 1 and so code 2.
      fill = static_cast<double>(std::max_element(counts.begin(), counts.end()) - counts.begin()) +
             1.0;
    }
    for (int i = 0; i < N; ++i) {
      if (std::isnan(Y[i][j])) filled[i][j] = fill;
    }
  }
  return filled;
}

/// The start of the missing entries of `Y`: Y holds NaN for them again, and their latent values
/// are their group's means (the intercepts, the factor scores being 0).
void StartMissingFromGroupMeans(const DoubleMat& Y, const DataLayout& layout, StartingState& s) {
  const int D = layout.D;
  for (int i = 0; i < Y.rows(); ++i) {
    const int g = static_cast<int>(s.ind[static_cast<std::size_t>(i)]);
    for (int j = 0; j < Y.cols(); ++j) {
      if (!std::isnan(Y[i][j])) continue;
      s.Y[i][j] = Y[i][j];
      // A continuous or ordinal variable has one latent column, with the variable's own index. A
      // nominal one with K categories has K - 1 neighbouring latent columns beginning at nom_D[n],
      // and a gap in it resets all of them.
      int first = j, width = 1;
      if (j >= layout.OrdIndx) {
        const std::size_t n = static_cast<std::size_t>(j - layout.OrdIndx);
        first = layout.nom_D[n];
        width = layout.Knom[n] - 1;
      }
      // Row g * D + d of lambda belongs to group g and latent column d; its entry 0 is the
      // intercept, the later ones are the loadings.
      for (int d = first; d < first + width; ++d) s.Z[i][d] = s.lambda[g * D + d][0];
    }
  }
}

/// A start ranked by its objective, as a candidate.
struct RankedStart {
  std::string name;       ///< "EM start r" or "k-means run r" (1-based)
  std::string objective;  ///< the objective's value, as text
  IntVec labels;
  int index = 0;        ///< the start's number, 0-based
  double value = 0.0;   ///< the objective's value
  bool kmeans = false;  ///< a k-means run (else an EM start)
};

}  // namespace

// Looks at option values alone, so a mistyped choice stops the run before any data are read. The
// pilot settings are checked even when --select objective will not use them.
void CheckInitOptions(const InitOptions& o) {
  if (o.data.empty()) StopRun("--data: the observed data file is needed.\n");
  if (o.run_dir.empty()) StopRun("--run-dir: a folder for the run is needed.\n");
  CheckLayoutOptions(o.N, o.J, o.CnsIndx, o.OrdIndx, o.Q, o.G);
  if (o.N < o.G) {
    StopRunF("--N %d is below --G %d: there are fewer observations than groups.\n", o.N, o.G);
  }
  if (o.restarts < 1) StopRunF("--restarts %d: at least one start is needed.\n", o.restarts);
  if (o.start != "em" && o.start != "kmeans") {
    StopRunF("--start %s: the start is em or kmeans.\n", o.start.c_str());
  }
  if (o.threads < 1) StopRunF("--threads %d: at least one thread is needed.\n", o.threads);
  if (o.precisions != "shared" && o.precisions != "group") {
    StopRunF("--precisions %s: the choice is shared or group.\n", o.precisions.c_str());
  }
  if (o.select != "pilot" && o.select != "objective") {
    StopRunF("--select %s: the choice is pilot or objective.\n", o.select.c_str());
  }
  if (o.candidates < 1) {
    StopRunF("--candidates %d: at least one candidate is needed.\n", o.candidates);
  }
  PilotSettings pilots;
  pilots.pilots = o.pilots;
  pilots.burnin = o.pilot_burnin;
  pilots.sampling = o.pilot_sampling;
  CheckPilotSettings(pilots);
}

// Returns K + 1 thresholds for K categories: the ends are infinite, and the inner ones are normal
// quantiles of the cumulative proportions, shifted so that the first is 0. Counts {2, 5, 3} give
// proportions 0.2 and 0.7, quantiles -0.842 and 0.524, and so thresholds -inf, 0, 1.366, inf. The
// counts must not all be zero, since their sum is a divisor.
DoubleVec OrdinalThresholds(std::span<const int> counts) {
  const int K = static_cast<int>(counts.size());
  int N = 0;
  for (int c : counts) N += c;
  // Cumulative proportions are kept half an observation away from 0 and 1, so that an empty
  // first or last category still gives a finite quantile.
  const double low = 0.5 / N, high = 1.0 - 0.5 / N;
  DoubleVec gamma(static_cast<std::size_t>(K + 1));
  gamma[0] = -kInf;
  gamma[K] = kInf;
  int cumulative = 0;
  double first_quantile = 0.0;
  for (int k = 1; k < K; ++k) {
    cumulative += counts[k - 1];
    // With N = 10 the bounds are 0.05 and 0.95, so an empty first category is treated as
    // proportion 0.05 instead of 0, whose quantile would be -inf and spoil the shift of all later
    // thresholds.
    const double p = std::clamp(cumulative / static_cast<double>(N), low, high);
    const double quantile = gsl_cdf_ugaussian_Pinv(p);
    if (k == 1) first_quantile = quantile;
    gamma[k] = quantile - first_quantile;
    // An empty middle category repeats the cumulative proportion and would give two equal
    // thresholds. Counts {4, 0, 6} give 0.4 twice, and the second threshold becomes 0.05 instead
    // of 0, which keeps the sequence strictly increasing.
    if (k > 1) gamma[k] = std::max(gamma[k], gamma[k - 1] + kMinThresholdGap);
  }
  return gamma;
}

// `Y` must have no NaN, since its codes are cast to int and its values summed, and must be in the
// units the sampler will see. Labels run from 0 to G - 1 and each group needs a member, because
// the means divide by the group sizes. The stream is advanced by G * D * Q normal draws, in the
// order group, latent column, factor.
StartingState StateFromGroups(const DoubleMat& Y, const DataLayout& layout,
                              std::span<const int> labels, int G, int Q, ToolRng& rng) {
  const int N = layout.N, D = layout.D;
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  StartingState s;
  s.Y = Y;
  s.ind.resize(static_cast<std::size_t>(N));
  s.ng.assign(static_cast<std::size_t>(G), 0.0);
  for (int i = 0; i < N; ++i) {
    s.ind[i] = labels[i];
    s.ng[labels[i]] += 1.0;
  }
  s.pi.resize(static_cast<std::size_t>(G));
  for (int g = 0; g < G; ++g) s.pi[g] = s.ng[g] / N;

  // Rows are indexed by the variable's own column, so those of the continuous variables exist but
  // are not filled here. The width fits the ordinal variable with the most categories; shorter
  // ones leave the tail of their row unset.
  s.Gamma = DoubleMat(OrdIndx, layout.maxKord + 1);
  s.Z = DoubleMat(N, D);
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < CnsIndx; ++j) s.Z[i][j] = Y[i][j];
  }
  for (int j = CnsIndx; j < OrdIndx; ++j) {
    const int K = layout.Kord[j - CnsIndx];
    const DoubleVec gamma = OrdinalThresholds(CategoryCounts(Y, j, K));
    std::copy(gamma.begin(), gamma.end(), s.Gamma[j]);
    for (int i = 0; i < N; ++i) {
      const int k = static_cast<int>(Y[i][j]);
      // The latent value must lie inside its category's interval. The end categories have an
      // infinite bound, so they sit 1 away from their finite one; the others take the midpoint.
      // With thresholds -inf, 0, 1.366, inf the codes 1, 2, 3 become -1, 0.683 and 2.366.
      if (k == 1) {
        s.Z[i][j] = gamma[1] - 1.0;
      } else if (k == K) {
        s.Z[i][j] = gamma[K - 1] + 1.0;
      } else {
        s.Z[i][j] = (gamma[k - 1] + gamma[k]) / 2.0;
      }
    }
  }
  for (std::size_t n = 0; n < layout.Knom.size(); ++n) {
    const int j = OrdIndx + static_cast<int>(n);
    const int first = layout.nom_D[n];
    for (int i = 0; i < N; ++i) {
      const int y = static_cast<int>(Y[i][j]);
      // Category 1 is the reference and has no latent column: all K - 1 values are -1 for it.
      // Category y above 1 gets 1 in its column y - 2. With K = 4, code 3 gives -1, 1, -1.
      for (int k = 0; k < layout.Knom[n] - 1; ++k) s.Z[i][first + k] = (k == y - 2) ? 1.0 : -1.0;
    }
  }

  // Group means and pooled within-group sums of squares of the latent data.
  DoubleMat means(G, D);
  for (int i = 0; i < N; ++i) {
    const int g = labels[i];
    for (int d = 0; d < D; ++d) means[g][d] += s.Z[i][d];
  }
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) means[g][d] /= s.ng[g];
  }
  s.lambda = DoubleMat(G * D, Q + 1);
  for (int g = 0; g < G; ++g) {
    for (int d = 0; d < D; ++d) {
      // The intercept is the group's latent mean, which also lets StartMissingFromGroupMeans find
      // that mean again without a separate copy.
      double* row = s.lambda[g * D + d];
      row[0] = means[g][d];
      for (int q = 1; q <= Q; ++q) row[q] = kLoadingSd * rng.Normal();
    }
  }
  s.theta = DoubleMat(N, Q);

  s.InvPsi.assign(static_cast<std::size_t>(D), 0.0);
  s.GroupInvPsi = DoubleMat(G, D);
  DoubleVec column(static_cast<std::size_t>(N)), group_within(static_cast<std::size_t>(G));
  for (int d = 0; d < D; ++d) {
    // Latent columns of ordinal and nominal variables have their residual variance fixed at 1,
    // since their scale cannot be learned from categories. Only the continuous columns, which come
    // first, get a precision from the data.
    if (d >= CnsIndx) {
      s.InvPsi[d] = 1.0;
      for (int g = 0; g < G; ++g) s.GroupInvPsi[g][d] = 1.0;
      continue;
    }
    double within = 0.0;
    std::fill(group_within.begin(), group_within.end(), 0.0);
    for (int i = 0; i < N; ++i) {
      // Deviations are taken from the row's own group mean, so differences between groups do not
      // inflate the residual variance.
      const double e = s.Z[i][d] - means[labels[i]][d];
      within += e * e;
      group_within[labels[i]] += e * e;
      column[i] = s.Z[i][d];
    }
    const double total = varVec(column);
    // One degree of freedom goes to each group mean. With N equal to G nothing is left to divide
    // by; the 0 then fails the test below and the column's total variance is used.
    double variance = N > G ? within / (N - G) : 0.0;
    // Groups that are constant in this column leave no within-group spread to go by.
    if (!(variance > 1e-6 * total)) variance = total;
    s.InvPsi[d] = 1.0 / variance;
    for (int g = 0; g < G; ++g) {
      // A group's own variance needs two members, and a spread that is not negligible beside the
      // column's; otherwise the pooled variance stands in. Without this a group of one, or one
      // with equal values, would start with an infinite or huge precision.
      double own = s.ng[g] > 1.0 ? group_within[g] / (s.ng[g] - 1.0) : 0.0;
      if (!(own > 1e-6 * total)) own = variance;
      s.GroupInvPsi[g][d] = 1.0 / own;
    }
  }
  return s;
}

// Builds a state from k-means alone, without scaling or gap filling, so `Y` must be complete. One
// stream serves the k-means runs first and the loadings after them: swapping the two would change
// the result for a given seed.
StartingState BuildStartingState(const DoubleMat& Y, const DataLayout& layout, int G, int Q,
                                 std::uint64_t seed, int restarts) {
  ToolRng rng(seed);
  const KMeansResult groups = KMeans(KMeansFeatures(Y, layout), G, restarts, rng);
  StartingState s = StateFromGroups(Y, layout, groups.labels, G, Q, rng);
  s.wss = groups.wss;
  return s;
}

// Estimates the size of the text files from the layout, before anything is computed. The
// dimensions are held as double because products such as N * J can pass the range of int: 1000000
// rows of 3000 variables are 3e9 numbers.
double StartingStateFileBytes(const DataLayout& layout, int G, int Q) {
  // "%.12lf" and a tab: 15 characters for 0 and for a value below 10 in size, one more for its
  // sign; a line end per row.
  constexpr double kNumber = 16.0;
  const double N = layout.N, J = layout.J, D = layout.D;
  const double numbers = N * J                                       // Y.txt
                         + N * D                                     // Z.txt
                         + N * Q                                     // theta.txt
                         + D                                         // InvPsi.txt
                         + 2.0 * G + N                               // pi.txt, ng.txt, ind.txt
                         + G * D * (Q + 1.0)                         // lambda.txt
                         + layout.OrdIndx * (layout.maxKord + 1.0);  // Gamma.txt
  // One byte for each line end: N rows each for Y, Z and theta, one for InvPsi, G each for pi and
  // ng, N for ind, G * D for lambda and OrdIndx for Gamma. The count must follow any change to the
  // files' shapes.
  const double rows = 3.0 * N + 1.0 + 2.0 * G + N + G * D + layout.OrdIndx;
  return kNumber * numbers + rows;
}

// The run folder need not exist yet, so the path is climbed to its nearest existing ancestor,
// whose file system will hold the new folder. The climb ends at the root, which is its own parent.
// A failed query gives -1, which CheckStartingStateFits takes as unknown.
double FreeDiskBytes(const std::string& dir) {
  fs::path p = fs::absolute(fs::path(dir));
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  struct statvfs info {};
  if (statvfs(p.c_str(), &info) != 0) return -1.0;
  // f_bavail counts the blocks open to ordinary users, leaving out those reserved for root, in
  // units of f_frsize.
  return static_cast<double>(info.f_bavail) * static_cast<double>(info.f_frsize);
}

namespace {

/// A size in bytes for people: "19.6 GB", "512.0 MB".
std::string Bytes(double bytes) {
  // Units are decimal, and anything below 1e9 is shown in MB: 512000000 gives "512.0 MB".
  char text[64];
  std::snprintf(text, sizeof text, bytes >= 1e9 ? "%.1f GB" : "%.1f MB",
                bytes / (bytes >= 1e9 ? 1e9 : 1e6));
  return text;
}

}  // namespace

// Stops the run when the files would not fit on the disk or the sampler's state not in memory. A
// negative amount means that it could not be found out, and its test is skipped. RunInit calls it
// before the starts, so that a hopeless layout does not cost their time first.
void CheckStartingStateFits(const DataLayout& layout, int G, int Q, const std::string& run_dir,
                            double free_disk, double available_memory) {
  const double disk = StartingStateFileBytes(layout, G, Q);
  if (free_disk >= 0.0 && disk > free_disk) {
    StopRunF(
        "The starting state of this layout (N %d, J %d, D %d, Q %d, G %d) takes about %s on "
        "disk, but the file system of %s has %s free; nothing was written.\n",
        layout.N, layout.J, layout.D, Q, G, Bytes(disk).c_str(), run_dir.c_str(),
        Bytes(free_disk).c_str());
  }
  RunConfig config;
  config.N = layout.N;
  config.J = layout.J;
  config.D = layout.D;
  config.Q = Q;
  config.G = G;
  config.CnsIndx = layout.CnsIndx;
  config.OrdIndx = layout.OrdIndx;
  const double memory = StateBytes(config);
  if (available_memory >= 0.0 && memory > available_memory) {
    StopRunF(
        "The state of a run on this layout (N %d, J %d, D %d, Q %d, G %d) needs %s of memory, "
        "but %s are available; nothing was written.\n",
        layout.N, layout.J, layout.D, Q, G, Bytes(memory).c_str(), Bytes(available_memory).c_str());
  }
}

// Composes the command as text for the user to copy; nothing is run here. Paths and the program
// name go through ShellWord as they may hold spaces. The dimensions come from the layout found in
// the data, not from the options, so they also hold for table input.
std::string VelmoraCommand(const std::string& program, const std::string& run_dir,
                           const DataLayout& layout, int G, int Q, std::uint64_t seed,
                           bool group_precisions) {
  const fs::path dir(run_dir);
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                " --N %d --J %d --D %d --Q %d --G %d --CnsIndx %d --OrdIndx %d", layout.N, layout.J,
                layout.D, Q, G, layout.CnsIndx, layout.OrdIndx);
  return ShellWord(program) + " --input-dir " + ShellWord((dir / "Input").string()) +
         " --output-dir " + ShellWord((dir / "Output").string()) + numbers +
         RecommendedOptions(group_precisions) + " --seed " + std::to_string(seed) + " > " +
         ShellWord((dir / "velmora.log").string());
}

namespace {

/// A new folder `.velmora-init-XXXXXX` in `parent` (created), removed with what it still holds
/// when the object goes: on a failure, everything written so far.
class TemporaryFolder {
 public:
  // Lies inside the run folder, hence on the same file system as the final places: a rename cannot
  // cross file systems. The run folder itself is created if needed and is not removed again by the
  // destructor.
  explicit TemporaryFolder(const fs::path& parent) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    std::string name = (parent / ".velmora-init-XXXXXX").string();
    // mkdtemp writes the chosen letters over the X's in `name`, so path_ may be set only
    // afterwards. It is not called when `ec` is set, which is why the message takes errno only
    // when `ec` is clear.
    if (ec || mkdtemp(name.data()) == nullptr) {
      StopRunF("Cannot create a temporary folder in %s: %s.\n", parent.c_str(),
               ec ? ec.message().c_str() : std::strerror(errno));
    }
    path_ = name;
  }
  ~TemporaryFolder() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  // Two copies would both remove the same folder, the first while the second is still in use.
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

}  // namespace

// The order matters: checks that need no data come first, then reading and the size check, then
// the expensive starts and pilot chains. The run folder is not touched until the state is final,
// so a stop before the staging block leaves it as it was.
void RunInit(const InitOptions& o) {
  CheckInitOptions(o);
  const fs::path dir(o.run_dir);
  const std::string fresh =
      "choose a fresh --run-dir, so that no earlier run is mixed with this one";
  RequireEmptyOrMissing(dir / "Input", fresh);
  RequireEmptyOrMissing(dir / "Output", fresh);
  const bool table_input = !o.table.types.empty();
  std::error_code ec;
  if (table_input) RequireNoTableFiles(o.run_dir);
  const fs::path scaling_file = dir / "scaling.csv";
  if (fs::exists(scaling_file, ec)) {
    StopRunF("%s exists; %s.\n", scaling_file.c_str(), fresh.c_str());
  }
  // Numeric input gets an ids.csv of row numbers further below, so an existing one has to stop the
  // run here too instead of being replaced by the rename.
  if (!table_input && fs::exists(dir / "ids.csv", ec)) {
    StopRunF("%s exists; %s.\n", (dir / "ids.csv").c_str(), fresh.c_str());
  }
  const bool keep_missing = o.table.missing == "keep";
  const ObservedTable table = table_input ? ReadObservedTable(o.data, o.table) : ObservedTable{};
  const DoubleMat Y_read = table_input ? table.Y : ReadObservedData(o.data, o.N, o.J, keep_missing);
  const DataLayout layout = table_input
                                ? CheckObservedData(Y_read, table.CnsIndx, table.OrdIndx, o.data)
                                : CheckObservedData(Y_read, o.CnsIndx, o.OrdIndx, o.data);
  if (o.precisions == "group" && layout.CnsIndx == 0) {
    StopRunF(
        "--precisions group gives each group its own precisions of the continuous variables; %s "
        "has none.\n",
        o.data.c_str());
  }
  // CheckInitOptions compared G with the --N option; this compares it with the rows really in the
  // layout, which for a table are known only after reading.
  if (layout.N < o.G) {
    StopRunF("%s: %d complete data rows are fewer than --G %d groups.\n", o.data.c_str(), layout.N,
             o.G);
  }
  CheckStartingStateFits(layout, o.G, o.Q, o.run_dir, FreeDiskBytes(o.run_dir),
                         AvailableMemoryBytes());
  // With missing entries the groups, thresholds and latent data start from the data with each
  // gap filled (FillForStart); the scaling is that of the observed values.
  const std::span<const double> read_entries = Y_read.elements();
  const std::size_t missing = static_cast<std::size_t>(std::count_if(
      read_entries.begin(), read_entries.end(), [](double v) { return std::isnan(v); }));
  // Taken from the unfilled data: filling gaps with the column mean adds rows without any
  // deviation and would make the standard deviation too small.
  const Scaling scaling = ContinuousScaling(Y_read, layout.CnsIndx, o.standardise);
  CheckScaling(Y_read, scaling, o.data);
  const DoubleMat Y = missing > 0 ? FillForStart(Y_read, layout) : Y_read;

  // The groups come from the data in their own units: both starts standardise their features.
  // The starts are ranked by their own objective, the best first: the objective's choice.
  ToolRng rng(o.seed);
  std::vector<RankedStart> ranked;
  std::string report;
  char text[256];
  if (o.start == "kmeans") {
    // These runs advance `rng`, so with k-means the loadings come from the stream after all runs.
    // EmStart gets the seed instead, and there `rng` is still at its beginning when the loadings
    // are drawn.
    std::vector<KMeansResult> runs = KMeansRuns(KMeansFeatures(Y, layout), o.G, o.restarts, rng);
    std::vector<int> order(runs.size());
    std::iota(order.begin(), order.end(), 0);
    // Stable, so of runs with equal sums of squares the lower run number ranks first.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return runs[a].wss < runs[b].wss; });
    for (int r : order) {
      std::snprintf(text, sizeof text, "within-group sum of squares %.6g", runs[r].wss);
      ranked.push_back({"k-means run " + std::to_string(r + 1), text, std::move(runs[r].labels), r,
                        runs[r].wss, true});
    }
  } else {
    EmSettings settings;
    settings.restarts = o.restarts;
    settings.seed = o.seed;
    settings.threads = o.threads;
    settings.rows = o.em_rows;
    EmStartResult em = EmStart(EmFeatures(Y, layout), o.G, o.Q, settings);
    report = EmStartReport(em) + "\n";
    std::vector<int> order;
    for (int r = 0; r < static_cast<int>(em.logliks.size()); ++r) {
      // A discarded start has NaN here and no labels. It must be left out before sorting, since
      // comparisons with NaN do not give the ordering that the sort requires.
      if (!std::isnan(em.logliks[r])) order.push_back(r);
    }
    // The best start (the first of the highest log-likelihood) comes first.
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return em.logliks[a] > em.logliks[b]; });
    for (int r : order) {
      std::snprintf(text, sizeof text, "EM log-likelihood %.4f", em.logliks[r]);
      ranked.push_back(
          {"EM start " + std::to_string(r + 1), text, std::move(em.labels[r]), r, em.logliks[r]});
    }
  }

  // Every candidate's state is the one that would be written had its partition been chosen:
  // the loadings from the stream as the starts left it.
  const DoubleMat Y_model = ApplyScaling(Y, scaling);
  auto state_of = [&](const IntVec& labels) {
    // A copy, so that `rng` stays where it is and each candidate gets the same loading draws.
    // States then differ through their partitions alone, and a partition yields the same state
    // whether the objective or the pilot chains choose it.
    ToolRng loadings = rng;
    StartingState s = StateFromGroups(Y_model, layout, labels, o.G, o.Q, loadings);
    // Comes after the state is built, because the group means it uses are computed from the filled
    // data.
    if (missing > 0) StartMissingFromGroupMeans(Y_read, layout, s);
    s.group_precisions = o.precisions == "group";
    return s;
  };
  // An index into `ranked`; 0 is the best by the objective and stays in force unless pilot chains
  // run and prefer another.
  std::size_t chosen = 0;
  std::string choice_report;
  StartingState state;
  if (o.select == "objective") {
    state = state_of(ranked[0].labels);
  } else {
    // Candidates: the objective's best; with the EM start, the best k-means partition (k-means
    // found the groups where EM's own optimum did not); then the other optima whose objective
    // comes near the best (EM: within one unit of log-likelihood per observation; k-means:
    // within 1 % of the sum of squares): further below, the objective's ranking holds.
    std::vector<int> pool = {0};
    if (o.start != "kmeans") {
      // A separate stream: drawing from `rng` here would shift the loadings and make the states
      // differ from those under --select objective.
      ToolRng kmeans_rng(o.seed);
      std::vector<KMeansResult> runs =
          KMeansRuns(KMeansFeatures(Y, layout), o.G, kKMeansDefaultRestarts, kmeans_rng);
      const auto best = std::min_element(
          runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.wss < b.wss; });
      const int r = static_cast<int>(best - runs.begin());
      std::snprintf(text, sizeof text, "within-group sum of squares %.6g", best->wss);
      // Appended after the sorted EM starts, so ranked[0] remains the best of those. Its pool
      // place is second, ahead of the other EM optima.
      ranked.push_back({"k-means run " + std::to_string(r + 1), text, std::move(best->labels), r,
                        best->wss, true});
      pool.push_back(static_cast<int>(ranked.size()) - 1);
    }
    for (int k = 1; k < static_cast<int>(ranked.size()); ++k) {
      // Passes over the k-means entry added to an EM ranking: it is in the pool already, and its
      // sum of squares cannot be compared with log-likelihoods.
      if (ranked[k].kmeans != (o.start == "kmeans")) continue;
      // For a best sum of squares of 200, runs up to 202 qualify. For EM with 500 rows and a best
      // log-likelihood of -3200, starts down to -3700 do.
      const bool near = o.start == "kmeans" ? ranked[k].value <= 1.01 * ranked[0].value
                                            : ranked[k].value >= ranked[0].value - layout.N;
      if (near) pool.push_back(k);
    }
    std::vector<IntVec> partitions;
    for (int k : pool) partitions.push_back(ranked[k].labels);
    std::vector<int> distinct = DistinctPartitions(partitions, o.candidates);
    // DistinctPartitions answers with positions in `partitions`, which match those in `pool`; this
    // maps them to `ranked`. With pool {0, 10, 1}, the positions {0, 2} become the entries {0, 1}.
    for (int& k : distinct) k = pool[static_cast<std::size_t>(k)];
    if (distinct.size() == 1) {
      choice_report = "One distinct candidate partition among the starts: no pilot chains run.\n";
      state = state_of(ranked[0].labels);
    } else {
      std::vector<StartingState> states;
      std::vector<std::string> names, objectives;
      std::vector<IntVec> candidate_partitions;
      // The four lists are filled in step, so that choice.best is a valid index into each of them
      // and into `distinct`.
      for (int k : distinct) {
        states.push_back(state_of(ranked[k].labels));
        names.push_back(ranked[k].name);
        objectives.push_back(ranked[k].objective);
        candidate_partitions.push_back(ranked[k].labels);
      }
      PilotSettings settings;
      settings.pilots = o.pilots;
      settings.burnin = o.pilot_burnin;
      settings.sampling = o.pilot_sampling;
      settings.seed = o.seed;
      settings.threads = o.threads;
      settings.G = o.G;
      settings.Q = o.Q;
      settings.group_precisions = o.precisions == "group";
      const PilotChoice choice = ChooseByPilots(states, names, layout, settings);
      // Two steps back: from the pilots' index to the entry in `ranked`, which the report lines
      // below need for the start's name and value.
      chosen = static_cast<std::size_t>(distinct[choice.best]);
      state = std::move(states[choice.best]);
      choice_report = PilotReport(names, objectives, candidate_partitions, choice, settings);
    }
  }
  const RankedStart& start = ranked[chosen];
  std::string how;
  if (o.start == "kmeans") {
    if (chosen == 0) {
      std::snprintf(text, sizeof text,
                    "k-means groups (best of %d runs, within-group sum of squares %.6g)",
                    o.restarts, start.value);
    } else {
      std::snprintf(text, sizeof text,
                    "k-means groups (run %d of %d, within-group sum of squares %.6g, chosen by "
                    "the pilot chains)",
                    start.index + 1, o.restarts, start.value);
    }
    // Copied into the string at once, since `text` is a shared buffer.
    how = text;
  } else if (start.kmeans) {
    std::snprintf(text, sizeof text,
                  "k-means groups (best of %d runs, within-group sum of squares %.6g, chosen by "
                  "the pilot chains over the EM start's)",
                  kKMeansDefaultRestarts, start.value);
    how = text;
  } else {
    how = chosen == 0 ? "EM groups"
                      : "EM groups (start " + std::to_string(start.index + 1) +
                            ", chosen by the pilot chains)";
  }
  report += choice_report;
  {
    // Everything goes into a temporary folder beside Input/ first; each file is renamed into
    // place once all are written whole, Input/ last: a run folder that has Input/ is complete.
    const TemporaryFolder staging(dir);
    const std::string temp = staging.path().string();
    WriteStartingState(state, layout, temp);
    WriteScalingCsv(scaling, (staging.path() / "scaling.csv").string());
    if (table_input) {
      WriteTableFiles(table, temp);
    } else {
      // A numeric file's observations are its rows: each one's id is its row number.
      std::vector<std::string> ids;
      for (int i = 1; i <= layout.N; ++i) ids.push_back(std::to_string(i));
      WriteTextFile((staging.path() / "ids.csv").string(), IdsCsvText(ids, {}));
    }
    for (const char* name : {"columns.csv", "dropped_rows.txt", "ids.csv", "id_column.txt",
                             "scaling.csv", "Output", "Input"}) {
      // Which of these files exist depends on the kind of input, so an absent one is passed over.
      // The order of the list is the rule to keep: Input must stay last, as its presence marks a
      // complete folder.
      if (!fs::exists(staging.path() / name, ec)) continue;
      if (std::string(name) == "Output" || std::string(name) == "Input") {
        // Removes a folder only when it is empty, so that content which appeared since the check
        // is not deleted. An error here is not examined: the rename that follows sets `ec` afresh
        // and fails if the place is still taken.
        fs::remove(dir / name, ec);  // an empty folder (RequireEmptyOrMissing)
      }
      fs::rename(staging.path() / name, dir / name, ec);
      if (ec) {
        StopRunF("Cannot move %s to %s: %s.\n", (staging.path() / name).c_str(),
                 (dir / name).c_str(), ec.message().c_str());
      }
    }
  }
  if (table_input) std::fputs(DescribeObservedTable(table, o.data, o.run_dir).c_str(), stdout);
  std::fputs(report.c_str(), stdout);
  if (missing > 0) {
    std::printf(
        "%zu missing entries kept as NA in %s; their latent values start from their groups' "
        "means, and the run draws them with the latent data\n",
        missing, (dir / "Input" / "Y.txt").c_str());
  }
  std::printf("Starting state in %s: D %d; %s of sizes", (dir / "Input").c_str(), layout.D,
              how.c_str());
  // Group sizes are whole numbers stored as double, hence the format without decimals.
  for (double n : state.ng) std::printf(" %.0f", n);
  std::printf("\n");
  if (o.standardise) {
    std::printf(
        "Continuous variables standardised (mean 0, standard deviation 1); their centres and "
        "scales are in %s\n",
        scaling_file.c_str());
  } else {
    std::printf("Continuous variables in their own units; %s holds centre 0 and scale 1\n",
                scaling_file.c_str());
  }
  if (layout.CnsIndx > 0 && !state.group_precisions) {
    std::printf(
        "The data have %d continuous columns: with --precisions group each group has its own "
        "precisions of them (and a weaker prior), which fitted every measured data set with "
        "continuous columns better (README, \"Recommended settings for real data\")\n",
        layout.CnsIndx);
  }
  // Printed last, so that the command to run next ends the output.
  std::printf("%s\n",
              VelmoraCommand(o.velmora, o.run_dir, layout, o.G, o.Q, o.seed, state.group_precisions)
                  .c_str());
}

}  // namespace velmora::tools
