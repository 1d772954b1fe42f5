// The starting state: every input file is read whole, checked against the layout (its count of
// numbers and its line structure), then the state as a whole is checked. Messages name the file,
// the row and the column.
#include "run/StartingState.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/LinAlg.h"
#include "base/ParallelFor.h"
#include "base/RunError.h"
#include "files/FileOps.h"
#include "sampler/Missing.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

std::string Count(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t k = digits.size(); k > 3; k -= 3) digits.insert(k - 3, ",");
  return digits;
}

/// The layout of an input file, for its messages: `rows` rows of `cols` numbers, named as the
/// options name them (cols 0: a vector of `rows` numbers).
struct FileShape {
  int rows;
  const char* rows_name;
  int cols;
  const char* cols_name;

  std::size_t needed() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(std::max(cols, 1));
  }
  std::string text() const {
    std::string out = std::string(rows_name) + " = " + Count(static_cast<std::size_t>(rows));
    if (cols > 0) out += std::string(" rows of ") + cols_name + " = " + Count(cols);
    return out;
  }
};

/// Stops the run when `result` shows a word that is not a number, a count of numbers other than
/// the layout's, or (in a file whose numbers are on several lines, not one to a line) a line
/// that does not hold one row of the layout. A word is placed at a row and column of a matrix,
/// otherwise at an entry of a vector.
void CheckReadResult(const fs::path& file, const ReadResult& result, const FileShape& shape) {
  const std::size_t cols = static_cast<std::size_t>(shape.cols);
  if (result.stopped_by_word) {
    if (cols > 0) {
      StopRunF(
          "Error in file %s: the entry for row %zu, column %zu is \"%s\", which is not a "
          "number.\n",
          Str(file).c_str(), result.total / cols + 1, result.total % cols + 1, result.word.c_str());
    }
    StopRunF("Error in file %s: entry %zu is \"%s\", which is not a number.\n", Str(file).c_str(),
             result.total + 1, result.word.c_str());
  }
  if (result.total != shape.needed()) {
    StopRunF("Error in file %s: it holds %s %s but the layout needs %s (%s).\n", Str(file).c_str(),
             Count(result.total).c_str(), result.total == 1 ? "number" : "numbers",
             Count(shape.needed()).c_str(), shape.text().c_str());
  }
  if (cols > 0 && result.lines > 1 && !result.one_per_line && result.odd_line != 0) {
    StopRunF(
        "Error in file %s: line %zu holds %s numbers but each row of the layout holds %s (%s = "
        "%s).\n",
        Str(file).c_str(), result.odd_line, Count(result.odd_width).c_str(), Count(cols).c_str(),
        shape.cols_name, Count(cols).c_str());
  }
}

void ReadMatrixChecked(const fs::path& file, DoubleMat& DataMat, const char* rows_name,
                       const char* cols_name, const ReadSplit& split) {
  const ReadResult result = ReadDataMat(Str(file), DataMat, split);
  CheckReadResult(file, result, {DataMat.rows(), rows_name, DataMat.cols(), cols_name});
}

void ReadVectorChecked(const fs::path& file, std::span<double> DataVec, const char* name,
                       const ReadSplit& split) {
  const ReadResult result = ReadDataVec(Str(file), DataVec, split);
  CheckReadResult(file, result, {static_cast<int>(DataVec.size()), name, 0, ""});
}

/// Largest category code: keeps the number of categories, and one more, an int.
constexpr double kMaxCategory = 2147483646.0;

const char* VariableKind(const RunState& state, int j) {
  if (j < state.layout.CnsIndx) return "a continuous variable";
  if (j < state.layout.OrdIndx) return "an ordinal variable";
  return "a nominal variable";
}

/// Ordinal and nominal codes must be whole numbers of at least 1 before they can count
/// categories ("NA", a missing entry, aside); every column needs an observed entry.
void CheckCategoryCodes(const fs::path& file, const RunState& state) {
  const DoubleMat& Y = state.parameters.Y;
  for (int j = 0; j < state.layout.J; ++j) {
    int i = 0;
    while (i < state.layout.N && IsMissing(Y[i][j])) ++i;
    if (i == state.layout.N) {
      StopRunF(
          "Error in file %s: column %d (%s) holds NA in every row; it needs an observed "
          "value.\n",
          Str(file).c_str(), j + 1, VariableKind(state, j));
    }
  }
  for (int i = 0; i < state.layout.N; ++i) {
    for (int j = state.layout.CnsIndx; j < state.layout.J; ++j) {
      const double y = Y[i][j];
      if (IsMissing(y)) continue;
      if (!(y >= 1.0 && y <= kMaxCategory && y == std::floor(y))) {
        StopRunF(
            "Error in file %s: the entry for row %d, column %d (%s) is %g; category codes "
            "must be whole numbers from 1 to %.0f.\n",
            Str(file).c_str(), i + 1, j + 1, VariableKind(state, j), y, kMaxCategory);
      }
    }
  }
}

/// Stops the run unless `v` is finite and, with `bounded`, at most kMaxMagnitude in size.
void CheckValue(const fs::path& file, int row, int col, double v, bool bounded) {
  if (!std::isfinite(v)) {
    StopRunF("Error in file %s: the entry for row %d, column %d is %g; it must be finite.\n",
             Str(file).c_str(), row + 1, col + 1, v);
  }
  if (bounded && !(std::fabs(v) <= kMaxMagnitude)) {
    StopRunF(
        "Error in file %s: the entry for row %d, column %d is %g; it must lie between -1e150 and "
        "1e150, or its square overflows.\n",
        Str(file).c_str(), row + 1, col + 1, v);
  }
}

void CheckFinite(const fs::path& file, const DoubleMat& M, int first_col, int end_col, bool bounded,
                 bool missing_allowed = false) {
  // A row whose values all pass (finite and, with `bounded`, at most kMaxMagnitude in size; NaN
  // fails the comparison) is passed at once; any other row is checked value by value, which
  // passes its missing entries (with `missing_allowed`) and stops at its first fault.
  const double limit = bounded ? kMaxMagnitude : std::numeric_limits<double>::max();
  for (int i = 0; i < M.rows(); ++i) {
    const double* row = M[i];
    bool pass = true;
    for (int j = first_col; j < end_col; ++j) pass &= std::fabs(row[j]) <= limit;
    if (pass) continue;
    for (int j = first_col; j < end_col; ++j) {
      if (missing_allowed && IsMissing(row[j])) continue;
      CheckValue(file, i, j, row[j], bounded);
    }
  }
}

/// Largest value of column j of Y, from a column copy as the layout is defined; a missing entry
/// (a NaN) is never the larger.
double ColumnMax(DoubleMat& Y, int j) {
  const RowColVec column = RowCol(Y, j, Direction::kColumns);
  return max(column);
}

}  // namespace

double StateBytes(const RunConfig& config) {
  const double N = config.N, J = config.J, D = config.D, Q = config.Q, G = config.G;
  const double own = config.precisions == Precisions::kGroup ? G : 0.0;
  const double doubles = G * D * (Q + 1.0)   // lambda
                         + G * D * Q         // A
                         + G * N * D         // Mu
                         + N * J             // Y
                         + N * D             // Z
                         + N * Q             // theta
                         + N * (Q + 1.0)     // theta_til
                         + 2.0 * G + N       // pi_vec, ng, ind
                         + D * (1.0 + own)   // inv_psi, group_inv_psi
                         + N * D             // the running mean of Z
                         + G * D * (Q + 1);  // the rows of lambda.txt while they are read
  const double ints = N * G;                 // Alloc
  return 8.0 * doubles + 4.0 * ints;
}

double AvailableMemoryBytes() {
  double available = -1.0;
  {
    std::ifstream meminfo("/proc/meminfo");
    for (std::string key; meminfo >> key;) {
      double kib = 0.0;
      meminfo >> kib;
      if (key == "MemAvailable:") {
        available = kib * 1024.0;
        break;
      }
      meminfo.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
  }
  if (available < 0.0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) available = static_cast<double>(pages) * static_cast<double>(page);
  }
  // A memory limit of the process's control group (version 2), as a batch system sets one.
  std::ifstream cgroup("/proc/self/cgroup");
  for (std::string line; std::getline(cgroup, line);) {
    if (!line.starts_with("0::")) continue;
    const fs::path dir = fs::path("/sys/fs/cgroup") / fs::path(line.substr(3)).relative_path();
    std::ifstream max_file(dir / "memory.max"), current_file(dir / "memory.current");
    double limit = 0.0, current = 0.0;
    if (max_file >> limit && current_file >> current && limit > current) {
      available = available < 0.0 ? limit - current : std::min(available, limit - current);
    }
  }
  return available;
}

namespace {

/// A size in bytes for people: "24.1 GB", "512.0 MB".
std::string Bytes(double bytes) {
  char text[64];
  if (bytes >= 1e9) {
    std::snprintf(text, sizeof text, "%.1f GB", bytes / 1e9);
  } else {
    std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
  }
  return text;
}

}  // namespace

void CheckStateSize(const RunConfig& config, double available) {
  const double needed = StateBytes(config);
  if (available >= 0.0 && needed > available) {
    StopRunF(
        "Error: this layout (N %d, J %d, D %d, Q %d, G %d) needs %s of memory; %s are "
        "available.\n",
        config.N, config.J, config.D, config.Q, config.G, Bytes(needed).c_str(),
        Bytes(available).c_str());
  }
  // The rows of lambda.txt and the values of a line of lambdaNew.txt are counted in int.
  const double rows = static_cast<double>(config.G) * config.D;
  const double values = (static_cast<double>(config.Q) + 1.0) * config.D;
  if (rows > INT_MAX || values > INT_MAX) {
    StopRunF(
        "Error: this layout (D %d, Q %d, G %d) is too large: G·D = %.0f rows of lambda.txt and "
        "(Q + 1)·D = %.0f values of a loadings line must both be at most %d.\n",
        config.D, config.Q, config.G, rows, values, INT_MAX);
  }
}

// -----------------------------------------------------------------------------------------------
// Starting state

RunState LoadStartingState(const RunConfig& config) {
  RunState state;
  state.layout.N = config.N;
  state.layout.J = config.J;
  state.layout.D = config.D;
  state.layout.Q = config.Q;
  state.layout.G = config.G;
  state.layout.CnsIndx = config.CnsIndx;
  state.layout.OrdIndx = config.OrdIndx;
  const int N = state.layout.N, J = state.layout.J, D = state.layout.D, Q = state.layout.Q,
            G = state.layout.G;

  if (config.seed) state.stream = Stream(*config.seed);
  state.counter = CounterStream{config.seed.value_or(1u), 0};

  state.VarNums = OnedIntMemAlloc(J);
  for (int j = 0; j < J; ++j) state.VarNums[static_cast<std::size_t>(j)] = j + 1;

  params& pars = state.parameters;
  allocate_params(pars, G, D, Q, N, J);
  // Large files are read on --threads threads, with the same values and messages; the buffers of
  // the pieces serve every file.
  ReadBuffers buffers;
  ReadSplit split;
  split.threads = config.threads;
  split.buffers = &buffers;
  {
    // "NA" marks a missing entry, held as a NaN (Missing.h).
    const fs::path file = InputFile(config, "Y.txt");
    const ReadResult result = ReadDataMatWithMissing(Str(file), pars.Y, split);
    CheckReadResult(file, result, {pars.Y.rows(), "N", pars.Y.cols(), "J"});
  }
  ReadMatrixChecked(InputFile(config, "Z.txt"), pars.Z, "N", "D", split);
  ReadMatrixChecked(InputFile(config, "theta.txt"), pars.theta, "N", "Q", split);
  RebuildThetaTil(pars);

  state.Iq = Identity(Q);

  if (config.precisions == Precisions::kGroup) {
    // G × D numbers: row g holds group g's precisions of the D latent columns. The shared
    // `inv_psi` holds group 1's; the sweep reads the groups' own.
    pars.group_inv_psi = TwodDoubleMemAlloc(G, D);
    ReadMatrixChecked(InputFile(config, "InvPsi.txt"), pars.group_inv_psi, "--precisions group: G",
                      "D", split);
    const std::span<const double> first = pars.group_inv_psi.row(0);
    std::copy(first.begin(), first.end(), pars.inv_psi.begin());
  } else {
    // D × D numbers, of which only the diagonal is kept; or the D diagonal entries alone, on one
    // line or one a line (a file of D numbers, D > 1).
    const fs::path file = InputFile(config, "InvPsi.txt");
    ReadResult result = ReadDiagonalMat(Str(file), pars.inv_psi, state.psi_off_diagonal, split);
    const std::size_t diagonal = static_cast<std::size_t>(D);
    if (!result.stopped_by_word && D > 1 && result.total == diagonal) {
      state.psi_off_diagonal = OffDiagonalEntry{};
      result = ReadDataVec(Str(file), pars.inv_psi, split);
      CheckReadResult(file, result, {D, "D", 0, ""});
    } else if (!result.stopped_by_word && result.total != diagonal * diagonal) {
      // G rows of D are the form of --precisions group: say so.
      const bool group_form = result.total == static_cast<std::size_t>(G) * diagonal;
      StopRunF(
          "Error in file %s: it holds %s %s but the layout needs %s (D = %s rows of D) or the %s "
          "diagonal entries alone%s.\n",
          Str(file).c_str(), Count(result.total).c_str(), result.total == 1 ? "number" : "numbers",
          Count(diagonal * diagonal).c_str(), Count(diagonal).c_str(), Count(diagonal).c_str(),
          group_form ? "; G rows of D are the form of --precisions group" : "");
    } else {
      CheckReadResult(file, result, {D, "D", D, "D"});
    }
  }
  ReadVectorChecked(InputFile(config, "pi.txt"), pars.pi_vec, "G", split);
  ReadVectorChecked(InputFile(config, "ind.txt"), pars.ind, "N", split);
  ReadVectorChecked(InputFile(config, "ng.txt"), pars.ng, "G", split);

  // lambda.txt: G · D rows of Q + 1, group outermost, intercept first.
  {
    DoubleMat lambda_rows = TwodDoubleMemAlloc(G * D, Q + 1);
    ReadMatrixChecked(InputFile(config, "lambda.txt"), lambda_rows, "G·D", "Q + 1", split);
    for (int g = 0; g < G; ++g) {
      for (int d = 0; d < D; ++d) {
        const double* row = lambda_rows[g * D + d];
        for (int c = 0; c <= Q; ++c) pars.lambda[g][d][c] = row[c];
      }
    }
    RebuildA(pars);
  }

  CheckCategoryCodes(InputFile(config, "Y.txt"), state);

  // Ordinal layout and thresholds.
  state.layout.nOrd = state.layout.OrdIndx - state.layout.CnsIndx;
  state.layout.Kord = OnedDoubleMemAlloc(state.layout.nOrd);
  state.layout.maxKord = 0;
  if (state.layout.nOrd > 0) {
    for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
      state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)] = ColumnMax(pars.Y, j);
    }
    state.layout.maxKord = static_cast<int>(max(state.layout.Kord));
  }
  state.GamMat = TwodDoubleMemAlloc(state.layout.OrdIndx, state.layout.maxKord + 1);
  if (state.layout.nOrd > 0) {
    ReadMatrixChecked(InputFile(config, "Gamma.txt"), state.GamMat, "OrdIndx", "maxK + 1", split);
    const double inf = std::numeric_limits<double>::infinity();
    for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
      state.GamMat[j][0] = -inf;
      state.GamMat[j][static_cast<int>(
          state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)])] = inf;
    }
  }

  // Nominal layout: variable n owns Knom[n] − 1 latent columns from nom_D[n] on.
  state.layout.nNom = J - state.layout.OrdIndx;
  state.layout.Knom = OnedDoubleMemAlloc(state.layout.nNom);
  state.layout.nom_D = OnedIntMemAlloc(state.layout.nNom);
  state.layout.nom_J = OnedIntMemAlloc(state.layout.nNom);
  if (state.layout.nNom > 0) {
    for (int j = state.layout.OrdIndx; j < J; ++j) {
      state.layout.Knom[static_cast<std::size_t>(j - state.layout.OrdIndx)] = ColumnMax(pars.Y, j);
    }
    for (int n = 0; n < state.layout.nNom; ++n)
      state.layout.nom_J[static_cast<std::size_t>(n)] = state.layout.OrdIndx + n;
    state.layout.nom_D[0] = state.layout.OrdIndx;
    double Knom_sum = 0.0;
    for (int n = 1; n < state.layout.nNom; ++n) {
      Knom_sum += state.layout.Knom[static_cast<std::size_t>(n - 1)];
      state.layout.nom_D[static_cast<std::size_t>(n)] =
          static_cast<int>(state.layout.OrdIndx + Knom_sum - n);
    }
  }

  // Hyper-parameters.
  priors& prior = state.prs;
  allocate_priors(prior, G, Q);
  for (double& a : prior.alpha) a = config.alpha;
  prior.beta1 = config.beta1;
  prior.beta2 = config.beta2;
  prior.invSig_lam = DoubleScalarMatMul(Identity(Q + 1), config.invSig_lam);
  for (double& m : prior.mu_lam) m = 0.0;

  // Threshold-move tuning, only with ordinal variables.
  if (state.layout.nOrd > 0) {
    state.sig_MH.assign(static_cast<std::size_t>(state.layout.nOrd), config.sig_MH);
    state.MHcount = OnedIntMemAlloc(state.layout.nOrd);
  }
  return state;
}

void CheckStartingState(const RunConfig& config, const RunState& state) {
  const params& pars = state.parameters;
  const fs::path Y_file = InputFile(config, "Y.txt");

  CheckFinite(Y_file, pars.Y, 0, state.layout.CnsIndx, true, true);
  for (int j = state.layout.CnsIndx; j < state.layout.J; ++j) {
    const double K = j < state.layout.OrdIndx
                         ? state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)]
                         : state.layout.Knom[static_cast<std::size_t>(j - state.layout.OrdIndx)];
    if (K < 2.0) {
      StopRunF(
          "Error in file %s: column %d (%s) holds only category 1; every ordinal and nominal "
          "variable needs at least two categories.\n",
          Str(Y_file).c_str(), j + 1, VariableKind(state, j));
    }
  }

  // One latent column per continuous and ordinal variable, K − 1 per nominal one.
  double D_needed = state.layout.OrdIndx;
  for (double K : state.layout.Knom) D_needed += K - 1.0;
  if (D_needed != static_cast<double>(state.layout.D)) {
    StopRunF(
        "Error: --D is %d, but the data in %s need %.0f latent columns: one for each of the %d "
        "continuous and ordinal variables and K - 1 for each nominal variable with K "
        "categories.\n",
        state.layout.D, Str(Y_file).c_str(), D_needed, state.layout.OrdIndx);
  }

  CheckFinite(InputFile(config, "Z.txt"), pars.Z, 0, state.layout.D, true);
  CheckFinite(InputFile(config, "theta.txt"), pars.theta, 0, state.layout.Q, true);

  // InvPsi.txt entry by entry in reading order: the first entry off the diagonal that is not 0,
  // or the first diagonal entry that is not a precision of its column.
  const fs::path psi_file = InputFile(config, "InvPsi.txt");
  const OffDiagonalEntry& off = state.psi_off_diagonal;
  const std::size_t D = static_cast<std::size_t>(state.layout.D);
  for (int g = 0; g < pars.group_inv_psi.rows(); ++g) {
    for (std::size_t d = 0; d < D; ++d) {
      const double v = pars.group_inv_psi[g][d];
      const bool continuous = d < static_cast<std::size_t>(state.layout.CnsIndx);
      if (continuous ? !(v > 0.0 && std::isfinite(v)) : v != 1.0) {
        StopRunF(
            "Error in file %s: the entry for row %d (group %d), column %zu (%s) is %g; it must "
            "be %s.\n",
            Str(psi_file).c_str(), g + 1, g + 1, d + 1,
            continuous ? "a continuous variable" : "an ordinal or nominal latent column", v,
            continuous ? "positive and finite" : "1");
      }
    }
  }
  for (std::size_t d = 0; d < D; ++d) {
    // An entry off the diagonal comes before diagonal entry d when it is above the diagonal in an
    // earlier row or left of it in row d.
    if (off.found && off.row * D + off.col < d * D + d) {
      StopRunF(
          "Error in file %s: the entry for row %zu, column %zu is %g; the precisions must be 0 "
          "off the diagonal.\n",
          Str(psi_file).c_str(), off.row + 1, off.col + 1, off.value);
    }
    const double v = pars.inv_psi[d];
    if (d < static_cast<std::size_t>(state.layout.CnsIndx)) {
      if (!(v > 0.0 && std::isfinite(v))) {
        StopRunF(
            "Error in file %s: the diagonal entry for column %zu (a continuous variable) is %g; "
            "it must be positive and finite.\n",
            Str(psi_file).c_str(), d + 1, v);
      }
    } else if (v != 1.0) {
      StopRunF(
          "Error in file %s: the diagonal entry for column %zu (an ordinal or nominal latent "
          "column) is %g; it must be 1.\n",
          Str(psi_file).c_str(), d + 1, v);
    }
  }

  const fs::path pi_file = InputFile(config, "pi.txt");
  bool any_weight = false;
  for (std::size_t g = 0; g < pars.pi_vec.size(); ++g) {
    const double w = pars.pi_vec[g];
    if (!(w >= 0.0 && std::isfinite(w))) {
      StopRunF(
          "Error in file %s: entry %zu is %g; group weights must be finite and not "
          "negative.\n",
          Str(pi_file).c_str(), g + 1, w);
    }
    if (w > 0.0) any_weight = true;
  }
  if (!any_weight) StopRunF("Error in file %s: every group weight is 0.\n", Str(pi_file).c_str());

  const fs::path lambda_file = InputFile(config, "lambda.txt");
  for (int g = 0; g < state.layout.G; ++g) {
    for (int d = 0; d < state.layout.D; ++d) {
      for (int c = 0; c <= state.layout.Q; ++c) {
        CheckValue(lambda_file, g * state.layout.D + d, c, pars.lambda[g][d][c], true);
      }
    }
  }

  // Threshold rows: gamma_1 = 0 and gamma_1 <= gamma_2 <= ... <= gamma_{K-1}, all finite; the
  // ends 0 and K were replaced by -inf and +inf.
  const fs::path gamma_file = InputFile(config, "Gamma.txt");
  for (int j = state.layout.CnsIndx; j < state.layout.OrdIndx; ++j) {
    const int K =
        static_cast<int>(state.layout.Kord[static_cast<std::size_t>(j - state.layout.CnsIndx)]);
    const double* row = state.GamMat[j];
    if (K >= 2 && row[1] != 0.0) {
      StopRunF(
          "Error in file %s: row %d (an ordinal variable with %d categories) holds %g in "
          "column 2; its first threshold must be 0.\n",
          Str(gamma_file).c_str(), j + 1, K, row[1]);
    }
    for (int k = 2; k < K; ++k) {
      if (!std::isfinite(row[k]) || !(row[k] >= row[k - 1])) {
        StopRunF(
            "Error in file %s: row %d (an ordinal variable with %d categories) holds %g in "
            "column %d after %g; its thresholds must be finite and increasing.\n",
            Str(gamma_file).c_str(), j + 1, K, row[k], k + 1, row[k - 1]);
      }
    }
  }
}

std::vector<int> GroupsLeftEmpty(RunState& state, int threads) {
  params& pars = state.parameters;
  const int N = state.layout.N, D = state.layout.D, G = state.layout.G;
  GroupMeans(state.layout, pars, threads);
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(static_cast<std::size_t>(G) * D);
  for (int g = 0; g < G; ++g) {
    const std::span<const double> inv_psi = GroupInvPsi(pars, g);
    for (int d = 0; d < D; ++d) log_density.emplace_back(inv_psi[d]);
  }
  // A group has a chance for observation i unless exp of its log-probability less the largest
  // one is 0 in double precision (below about e^-745). The observations are independent: each
  // thread notes the groups its own observations can reach.
  const int parts = std::max(1, std::min(threads, N));
  std::vector<std::vector<char>> reachable(static_cast<std::size_t>(parts),
                                           std::vector<char>(static_cast<std::size_t>(G), 0));
  ParallelFor(parts, 0, parts, [&](int first_part, int last_part) {
    DoubleVec log_p(static_cast<std::size_t>(G));
    for (int part = first_part; part < last_part; ++part) {
      std::vector<char>& reached = reachable[static_cast<std::size_t>(part)];
      const int first = static_cast<int>(static_cast<long>(N) * part / parts);
      const int last = static_cast<int>(static_cast<long>(N) * (part + 1) / parts);
      for (int i = first; i < last; ++i) {
        const double* z = pars.Z[i];
        double top = -std::numeric_limits<double>::infinity();
        for (int g = 0; g < G; ++g) {
          double sum = std::log(pars.pi_vec[static_cast<std::size_t>(g)]);
          const double* mu = pars.Mu[g][i];
          for (int d = 0; d < D; ++d) {
            sum += log_density[static_cast<std::size_t>(g) * D + d](z[d] - mu[d]);
          }
          log_p[static_cast<std::size_t>(g)] = sum;
          top = std::max(top, sum);
        }
        for (int g = 0; g < G; ++g) {
          if (std::exp(log_p[static_cast<std::size_t>(g)] - top) > 0.0) {
            reached[static_cast<std::size_t>(g)] = 1;
          }
        }
      }
    }
  });
  std::vector<int> empty;
  for (int g = 0; g < G; ++g) {
    bool reached = false;
    for (const std::vector<char>& part : reachable)
      reached = reached || part[static_cast<std::size_t>(g)] != 0;
    if (!reached) empty.push_back(g);
  }
  return empty;
}

void WarnAboutFirstAllocation(const RunConfig& config, RunState& state) {
  if (state.layout.G < 2) return;
  const std::vector<int> empty = GroupsLeftEmpty(state, config.threads);
  if (static_cast<int>(empty.size()) < state.layout.G - 1) return;
  int occupied = 0;
  while (std::find(empty.begin(), empty.end(), occupied) != empty.end()) ++occupied;
  std::string causes;
  for (const int g : empty) {
    char cause[512];
    if (state.parameters.pi_vec[static_cast<std::size_t>(g)] == 0.0) {
      std::snprintf(cause, sizeof cause, "group %d has weight 0 (entry %d of %s)", g, g + 1,
                    Str(InputFile(config, "pi.txt")).c_str());
    } else {
      std::snprintf(cause, sizeof cause,
                    "group %d is too far from every observation (its means from %s and %s)", g,
                    Str(InputFile(config, "lambda.txt")).c_str(),
                    Str(InputFile(config, "theta.txt")).c_str());
    }
    causes += (causes.empty() ? "" : "; ") + std::string(cause);
  }
  Warning(stderr,
          "Warning: the first sweep can put observations in group %d only: %s. With one occupied "
          "group no variable separates the groups, and the selection test may remove them "
          "all.\n",
          occupied, causes.c_str());
}

}  // namespace velmora
