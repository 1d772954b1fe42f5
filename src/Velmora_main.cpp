// The run driver.
//
// A run: the configuration (built-in values, overridden by a configuration file and by the
// command line), the starting state read from the input folder and checked as a whole, the
// burn-in, the variable-selection phase, the thinned sampling phase, and the end-of-run files.
// Nothing is created in the output folder before every check has passed. Standard output
// carries the progress and result lines of the run and nothing else; a progress bar goes to
// standard error when that is a terminal.
#include "Velmora_main.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "FileOps.h"
#include "LinAlg.h"
#include "MiscCFuncs.h"
#include "Velmora_Funcs.h"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Progress on standard error

/// A progress line on standard error, rewritten in place a few times a second: phase, sweeps
/// done, rate and time left. Silent unless standard error is a terminal.
class Progress {
 public:
  Progress(const char* phase, int total)
      : phase_(phase),
        total_(total),
        enabled_(total > 0 && isatty(STDERR_FILENO) == 1),
        stdout_is_terminal_(isatty(STDOUT_FILENO) == 1),
        start_(Clock::now()),
        last_(start_) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress() { Clear(); }

  /// After `done` sweeps of the phase.
  void Update(int done) {
    if (!enabled_) return;
    const Clock::time_point now = Clock::now();
    if (now - last_ < std::chrono::milliseconds(250) && done < total_) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0.0 ? done / elapsed : 0.0;
    const long left = rate > 0.0 ? std::lround((total_ - done) / rate) : 0;
    const int written =
        std::fprintf(stderr, "\r%s: sweep %d of %d, %.1f sweeps/s, %ldh%02ldm%02lds left ", phase_,
                     done, total_, rate, left / 3600, left / 60 % 60, left % 60);
    if (written > width_) width_ = written;
    std::fflush(stderr);
  }

  /// Removes the line before standard output prints on the same terminal.
  void ClearForOutput() {
    if (stdout_is_terminal_) Clear();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void Clear() {
    if (!enabled_ || width_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", width_, "");
    std::fflush(stderr);
    width_ = 0;
  }

  const char* phase_;
  int total_;
  bool enabled_;
  bool stdout_is_terminal_;
  Clock::time_point start_;
  Clock::time_point last_;
  int width_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Options

/// A numeric option read as text and converted after parsing.
struct NumberOption {
  const char* name;
  int* int_target;
  double* double_target;
  std::string text;
  CLI::Option* option;
};

/// A decimal whole number with an optional sign and nothing else, within the range of T.
template <typename T>
bool ParseWhole(const std::string& text, T& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  T parsed{};
  const auto [end, error] = std::from_chars(first, last, parsed);
  if (error != std::errc() || end != last || first == last) return false;
  value = parsed;
  return true;
}

/// A number as strtod reads it, with nothing after it.
bool ParseReal(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  value = parsed;
  return true;
}

void CheckDimension(const char* name, int value, int minimum) {
  if (value < minimum) {
    StopRunF("Error: --%s must be a whole number of at least %d, not %d.\n", name, minimum, value);
  }
}

void CheckTolerance(const char* name, double value) {
  if (!(value > 0.0 && value <= 1.0)) {
    StopRunF("Error: --%s must be above 0 and at most 1, not %g.\n", name, value);
  }
}

void CheckPositive(const char* name, double value) {
  if (!(value > 0.0 && std::isfinite(value))) {
    StopRunF("Error: --%s must be a positive finite number, not %g.\n", name, value);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading with checks

std::string Str(const fs::path& path) {
  return path.string();
}

/// Stops the run when `result` shows a word that is not a number or fewer numbers than `needed`.
/// `cols` > 0 places a word at a row and column of a matrix, otherwise at an entry of a vector.
void CheckReadResult(const fs::path& file, const ReadResult& result, std::size_t needed, int rows,
                     int cols) {
  if (result.stopped_by_word) {
    if (cols > 0) {
      StopRunF(
          "Error in file %s: the entry for row %zu, column %zu is \"%s\", which is not a "
          "number.\n",
          Str(file).c_str(), result.count / static_cast<std::size_t>(cols) + 1,
          result.count % static_cast<std::size_t>(cols) + 1, result.word.c_str());
    }
    StopRunF("Error in file %s: entry %zu is \"%s\", which is not a number.\n", Str(file).c_str(),
             result.count + 1, result.word.c_str());
  }
  if (result.count < needed) {
    if (cols > 0) {
      StopRunF("Error in file %s: it needs %zu numbers (%d rows of %d) but holds %zu.\n",
               Str(file).c_str(), needed, rows, cols, result.count);
    }
    StopRunF("Error in file %s: it needs %zu numbers but holds %zu.\n", Str(file).c_str(), needed,
             result.count);
  }
}

void ReadMatrixChecked(const fs::path& file, DoubleMat& DataMat) {
  const ReadResult result = ReadDataMat(Str(file), DataMat);
  CheckReadResult(file, result, DataMat.size(), DataMat.rows(), DataMat.cols());
}

void ReadVectorChecked(const fs::path& file, std::span<double> DataVec) {
  const ReadResult result = ReadDataVec(Str(file), DataVec);
  CheckReadResult(file, result, DataVec.size(), 0, 0);
}

/// Largest category code: keeps the number of categories, and one more, an int.
constexpr double kMaxCategory = 2147483646.0;

const char* VariableKind(const RunState& state, int j) {
  if (j < state.CnsIndx) return "a continuous variable";
  if (j < state.OrdIndx) return "an ordinal variable";
  return "a nominal variable";
}

/// Ordinal and nominal codes must be whole numbers of at least 1 before they can count
/// categories.
void CheckCategoryCodes(const fs::path& file, const RunState& state) {
  const DoubleMat& Y = state.parameters.Y;
  for (int i = 0; i < state.N; ++i) {
    for (int j = state.CnsIndx; j < state.J; ++j) {
      const double y = Y[i][j];
      if (!(y >= 1.0 && y <= kMaxCategory && y == std::floor(y))) {
        StopRunF(
            "Error in file %s: the entry for row %d, column %d (%s) is %g; category codes "
            "must be whole numbers from 1 to %.0f.\n",
            Str(file).c_str(), i + 1, j + 1, VariableKind(state, j), y, kMaxCategory);
      }
    }
  }
}

void CheckFinite(const fs::path& file, const DoubleMat& M, int first_col, int end_col) {
  for (int i = 0; i < M.rows(); ++i) {
    for (int j = first_col; j < end_col; ++j) {
      if (!std::isfinite(M[i][j])) {
        StopRunF("Error in file %s: the entry for row %d, column %d is %g; it must be finite.\n",
                 Str(file).c_str(), i + 1, j + 1, M[i][j]);
      }
    }
  }
}

/// Largest value of column j of Y, from a column copy as the layout is defined.
double ColumnMax(DoubleMat& Y, int j) {
  const RowColVec column = RowCol(Y, j, 2);
  return max(column);
}

// ---------------------------------------------------------------------------------------------
// Output helpers

/// Opens a file that the driver writes line by line; a failure stops the run naming it.
OutFile OpenLineFile(const fs::path& file) {
  OutFile out(Str(file), "w");
  if (!out.is_open()) StopRunF("Error opening file %s for writing!\n", Str(file).c_str());
  return out;
}

/// A text value of a configuration file: in double quotes, with a quote or backslash escaped.
std::string QuotedConfigValue(const std::string& value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteCountLine(OutFile& out, int value) {
  std::string line;
  AppendInt(line, value);
  line += " \n";
  out.Write(line);
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// Configuration

std::optional<int> ParseOptions(int argc, char** argv, RunConfig& config) {
  CLI::App app{
      "Fits a Bayesian mixture of factor analysers to continuous, ordinal and nominal data by "
      "Gibbs sampling. Between burn-in and sampling it keeps the variables that separate the "
      "groups and removes the others. Reads the starting state from the input folder and writes "
      "the recorded draws to the output folder.",
      "velmora"};
  // The last of repeated options wins, so that a command line can override what came before.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

  // Numbers are taken as text and converted here, strictly: decimal whole numbers for counts
  // (no octal or hexadecimal surprises, nothing after the digits), and a number with nothing
  // after it for the real-valued options.
  std::deque<NumberOption> numbers;  // stays in place: the parser holds references to `text`
  const auto whole = [&](const char* name, int& target, const char* help) {
    numbers.push_back({name, &target, nullptr, {}, nullptr});
    NumberOption& option = numbers.back();
    option.option = app.add_option(std::string("--") + name, option.text, help)
                        ->type_name("INT")
                        ->default_str(std::to_string(target));
  };
  const auto real = [&](const char* name, double& target, const char* help) {
    numbers.push_back({name, nullptr, &target, {}, nullptr});
    NumberOption& option = numbers.back();
    char shown[32];
    std::snprintf(shown, sizeof shown, "%g", target);
    option.option = app.add_option(std::string("--") + name, option.text, help)
                        ->type_name("FLOAT")
                        ->default_str(shown);
  };

  whole("Burnin", config.Burnin, "burn-in sweeps (0 or more)");
  whole("Thin", config.Thin,
        "record every sampling sweep whose index is a multiple of Thin (1 or more)");
  whole("MaxIter", config.MaxIter,
        "sampling sweeps (0 or more; with 0 the sampling files stay empty and Z_mean.txt holds "
        "zeros)");
  whole("Verb", config.Verb,
        "print a progress line before every sweep whose index is a multiple of Verb (1 or more)");
  whole("VarSelIter", config.VarSelIter,
        "largest number of sweeps of the selection phase (1 or more)");
  whole("VarSelOft", config.VarSelOft,
        "test the variables after every selection sweep whose index is a multiple of VarSelOft "
        "(1 or more)");
  real("PropTol_cns", config.PropTol_cns,
       "keep a continuous variable when its within-group proportion is below this (above 0, at "
       "most 1)");
  real("PropTol_cat", config.PropTol_cat,
       "keep an ordinal or nominal variable when its within-group proportion is below this "
       "(above 0, at most 1)");
  whole("Jequal", config.Jequal,
        "end the selection phase once this many recorded variable counts are equal (1 or more)");
  whole("N", config.N, "observations: rows of the input data (1 or more)");
  whole("J", config.J, "observed variables: columns of Y.txt (1 or more)");
  whole("D", config.D, "latent columns: columns of Z.txt (1 or more)");
  whole("Q", config.Q, "factors (1 or more)");
  whole("G", config.G, "groups (1 or more)");
  whole("CnsIndx", config.CnsIndx,
        "continuous variables, the first columns of Y.txt (0 to OrdIndx)");
  whole("OrdIndx", config.OrdIndx,
        "continuous and ordinal variables; the nominal ones follow (CnsIndx to J)");
  whole("threads", config.threads,
        "threads for the work of a sweep that takes no random draw, and for writing Z (1 or "
        "more); the draws stay in one stream, so the results are the same for every value");
  real("alpha", config.alpha, "Dirichlet parameter of every group weight (positive)");
  real("beta1", config.beta1, "shape of the gamma prior of each continuous precision (positive)");
  real("beta2", config.beta2, "rate of that gamma prior (positive)");
  real("invSig_lam", config.invSig_lam,
       "diagonal of the prior precision of each row of intercept and loadings (positive)");
  real("sig_MH", config.sig_MH, "standard deviation of the threshold proposals (positive)");
  std::string allocation_text = "conditional";
  CLI::Option* allocation_option =
      app.add_option("--allocation", allocation_text,
                     "how a sweep draws the groups: conditional (each observation's group given "
                     "its factor scores), marginal (with the factor scores integrated out, then "
                     "the scores given the new groups) or collapsed (as marginal, and after the "
                     "thresholds the groups again with the ordinal and nominal latent values "
                     "integrated out, then those values given the new groups)")
          ->type_name("KIND")
          ->default_str("conditional");
  app.add_flag("--adapt-proposals", config.adapt_proposals,
               "tune each ordinal variable's threshold proposal deviation during the burn-in "
               "towards an acceptance rate of about 0.375, starting from --sig_MH, then keep it "
               "fixed; the deviations are printed and written to ProposalSD.csv");

  std::string input_dir = Str(config.input_dir);
  std::string output_dir = Str(config.output_dir);
  app.add_option("--input-dir", input_dir, "folder of the input files")->default_str(input_dir);
  app.add_option("--output-dir", output_dir, "folder of the output files; it must exist")
      ->default_str(output_dir);

  std::string seed_text;
  CLI::Option* seed_option =
      app.add_option("--seed", seed_text,
                     "seed the random stream with std::srand before anything is drawn (0 to "
                     "4294967295); without it the stream is not seeded")
          ->type_name("INT")
          ->default_str("not seeded");
  app.add_flag("--check", config.check_only,
               "load and check the starting state, print whether it is consistent, and stop "
               "without writing anything");
  app.set_config("--config", "", "read options from this file, one name = value per line");
  app.set_version_flag("--version", std::string("velmora ") + VELMORA_VERSION,
                       "print the version and stop");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::fputs(app.help("", CLI::AppFormatMode::All).c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& version) {
    std::printf("%s\n", version.what());
    return 0;
  } catch (const CLI::ParseError& error) {
    StopRunF("Error in the options: %s\n", error.what());
  }

  for (const NumberOption& option : numbers) {
    if (option.option->count() == 0) continue;
    if (option.int_target != nullptr) {
      if (!ParseWhole(option.text, *option.int_target)) {
        StopRunF("Error: --%s must be a whole number (at most %d), not \"%s\".\n", option.name,
                 INT_MAX, option.text.c_str());
      }
    } else if (!ParseReal(option.text, *option.double_target)) {
      StopRunF("Error: --%s must be a number, not \"%s\".\n", option.name, option.text.c_str());
    }
  }
  if (allocation_option->count() > 0) {
    if (allocation_text == "conditional") {
      config.allocation = Allocation::kConditional;
    } else if (allocation_text == "marginal") {
      config.allocation = Allocation::kMarginal;
    } else if (allocation_text == "collapsed") {
      config.allocation = Allocation::kCollapsed;
    } else {
      StopRunF("Error: --allocation must be conditional, marginal or collapsed, not \"%s\".\n",
               allocation_text.c_str());
    }
  }
  config.input_dir = input_dir;
  config.output_dir = output_dir;
  if (seed_option->count() > 0) {
    long long seed = -1;
    if (!ParseWhole(seed_text, seed) || seed < 0 || seed > static_cast<long long>(UINT_MAX)) {
      StopRunF("Error: --seed must be a whole number from 0 to %u, not \"%s\".\n", UINT_MAX,
               seed_text.c_str());
    }
    config.seed = static_cast<unsigned>(seed);
  }
  return std::nullopt;
}

void CheckConfig(const RunConfig& config) {
  CheckDimension("Burnin", config.Burnin, 0);
  CheckDimension("Thin", config.Thin, 1);
  CheckDimension("MaxIter", config.MaxIter, 0);
  CheckDimension("Verb", config.Verb, 1);
  CheckDimension("VarSelIter", config.VarSelIter, 1);
  CheckDimension("VarSelOft", config.VarSelOft, 1);
  CheckTolerance("PropTol_cns", config.PropTol_cns);
  CheckTolerance("PropTol_cat", config.PropTol_cat);
  CheckDimension("Jequal", config.Jequal, 1);
  CheckDimension("threads", config.threads, 1);
  CheckDimension("N", config.N, 1);
  CheckDimension("J", config.J, 1);
  CheckDimension("D", config.D, 1);
  CheckDimension("Q", config.Q, 1);
  CheckDimension("G", config.G, 1);
  CheckDimension("CnsIndx", config.CnsIndx, 0);
  CheckDimension("OrdIndx", config.OrdIndx, 0);
  if (config.OrdIndx > config.J) {
    StopRunF("Error: --OrdIndx must be at most --J (%d), not %d.\n", config.J, config.OrdIndx);
  }
  if (config.CnsIndx > config.OrdIndx) {
    StopRunF("Error: --CnsIndx must be at most --OrdIndx (%d), not %d.\n", config.OrdIndx,
             config.CnsIndx);
  }
  CheckPositive("alpha", config.alpha);
  CheckPositive("beta1", config.beta1);
  CheckPositive("beta2", config.beta2);
  CheckPositive("invSig_lam", config.invSig_lam);
  CheckPositive("sig_MH", config.sig_MH);
}

fs::path InputFile(const RunConfig& config, const std::string& name) {
  return config.input_dir / name;
}

fs::path OutputFile(const RunConfig& config, const std::string& name) {
  return config.output_dir / name;
}

// -----------------------------------------------------------------------------------------------
// Starting state

RunState LoadStartingState(const RunConfig& config) {
  RunState state;
  state.N = config.N;
  state.J = config.J;
  state.D = config.D;
  state.Q = config.Q;
  state.G = config.G;
  state.CnsIndx = config.CnsIndx;
  state.OrdIndx = config.OrdIndx;
  const int N = state.N, J = state.J, D = state.D, Q = state.Q, G = state.G;

  state.VarNums = OnedIntMemAlloc(J);
  for (int j = 0; j < J; ++j) state.VarNums[static_cast<std::size_t>(j)] = j + 1;

  params& pars = state.parameters;
  allocate_params(pars, G, D, Q, N, J);
  ReadMatrixChecked(InputFile(config, "Y.txt"), pars.Y);
  ReadMatrixChecked(InputFile(config, "Z.txt"), pars.Z);
  ReadMatrixChecked(InputFile(config, "theta.txt"), pars.theta);
  RebuildThetaTil(pars);

  state.Iq = Identity(Q);
  state.Id = Identity(D);

  ReadMatrixChecked(InputFile(config, "InvPsi.txt"), pars.inv_psi);
  ReadVectorChecked(InputFile(config, "pi.txt"), pars.pi_vec);
  ReadVectorChecked(InputFile(config, "ind.txt"), pars.ind);
  ReadVectorChecked(InputFile(config, "ng.txt"), pars.ng);

  // lambda.txt: G · D rows of Q + 1, group outermost, intercept first.
  {
    DoubleMat lambda_rows = TwodDoubleMemAlloc(G * D, Q + 1);
    ReadMatrixChecked(InputFile(config, "lambda.txt"), lambda_rows);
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
  state.nOrd = state.OrdIndx - state.CnsIndx;
  state.Kord = OnedDoubleMemAlloc(state.nOrd);
  state.maxKord = 0;
  if (state.nOrd > 0) {
    for (int j = state.CnsIndx; j < state.OrdIndx; ++j) {
      state.Kord[static_cast<std::size_t>(j - state.CnsIndx)] = ColumnMax(pars.Y, j);
    }
    state.maxKord = static_cast<int>(max(state.Kord));
  }
  state.GamMat = TwodDoubleMemAlloc(state.OrdIndx, state.maxKord + 1);
  if (state.nOrd > 0) {
    ReadMatrixChecked(InputFile(config, "Gamma.txt"), state.GamMat);
    const double inf = std::numeric_limits<double>::infinity();
    for (int j = state.CnsIndx; j < state.OrdIndx; ++j) {
      state.GamMat[j][0] = -inf;
      state.GamMat[j][static_cast<int>(state.Kord[static_cast<std::size_t>(j - state.CnsIndx)])] =
          inf;
    }
  }

  // Nominal layout: variable n owns Knom[n] − 1 latent columns from nom_D[n] on.
  state.nNom = J - state.OrdIndx;
  state.Knom = OnedDoubleMemAlloc(state.nNom);
  state.nom_D = OnedIntMemAlloc(state.nNom);
  state.nom_J = OnedIntMemAlloc(state.nNom);
  if (state.nNom > 0) {
    for (int j = state.OrdIndx; j < J; ++j) {
      state.Knom[static_cast<std::size_t>(j - state.OrdIndx)] = ColumnMax(pars.Y, j);
    }
    for (int n = 0; n < state.nNom; ++n)
      state.nom_J[static_cast<std::size_t>(n)] = state.OrdIndx + n;
    state.nom_D[0] = state.OrdIndx;
    double Knom_sum = 0.0;
    for (int n = 1; n < state.nNom; ++n) {
      Knom_sum += state.Knom[static_cast<std::size_t>(n - 1)];
      state.nom_D[static_cast<std::size_t>(n)] = static_cast<int>(state.OrdIndx + Knom_sum - n);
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
  if (state.nOrd > 0) {
    state.sig_MH.assign(static_cast<std::size_t>(state.nOrd), config.sig_MH);
    state.MHcount = OnedIntMemAlloc(state.nOrd);
  }
  return state;
}

void CheckStartingState(const RunConfig& config, const RunState& state) {
  const params& pars = state.parameters;
  const fs::path Y_file = InputFile(config, "Y.txt");

  CheckFinite(Y_file, pars.Y, 0, state.CnsIndx);
  for (int j = state.CnsIndx; j < state.J; ++j) {
    const double K = j < state.OrdIndx ? state.Kord[static_cast<std::size_t>(j - state.CnsIndx)]
                                       : state.Knom[static_cast<std::size_t>(j - state.OrdIndx)];
    if (K < 2.0) {
      StopRunF(
          "Error in file %s: column %d (%s) holds only category 1; every ordinal and nominal "
          "variable needs at least two categories.\n",
          Str(Y_file).c_str(), j + 1, VariableKind(state, j));
    }
  }

  // One latent column per continuous and ordinal variable, K − 1 per nominal one.
  double D_needed = state.OrdIndx;
  for (double K : state.Knom) D_needed += K - 1.0;
  if (D_needed != static_cast<double>(state.D)) {
    StopRunF(
        "Error: --D is %d, but the data in %s need %.0f latent columns: one for each of the %d "
        "continuous and ordinal variables and K - 1 for each nominal variable with K "
        "categories.\n",
        state.D, Str(Y_file).c_str(), D_needed, state.OrdIndx);
  }

  CheckFinite(InputFile(config, "Z.txt"), pars.Z, 0, state.D);
  CheckFinite(InputFile(config, "theta.txt"), pars.theta, 0, state.Q);

  const fs::path psi_file = InputFile(config, "InvPsi.txt");
  for (int r = 0; r < state.D; ++r) {
    for (int c = 0; c < state.D; ++c) {
      const double v = pars.inv_psi[r][c];
      if (r != c) {
        if (v != 0.0) {
          StopRunF(
              "Error in file %s: the entry for row %d, column %d is %g; the precisions must "
              "be 0 off the diagonal.\n",
              Str(psi_file).c_str(), r + 1, c + 1, v);
        }
      } else if (r < state.CnsIndx) {
        if (!(v > 0.0 && std::isfinite(v))) {
          StopRunF(
              "Error in file %s: the diagonal entry for column %d (a continuous variable) is "
              "%g; it must be positive and finite.\n",
              Str(psi_file).c_str(), c + 1, v);
        }
      } else if (v != 1.0) {
        StopRunF(
            "Error in file %s: the diagonal entry for column %d (an ordinal or nominal latent "
            "column) is %g; it must be 1.\n",
            Str(psi_file).c_str(), c + 1, v);
      }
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
  for (int g = 0; g < state.G; ++g) {
    for (int d = 0; d < state.D; ++d) {
      for (int c = 0; c <= state.Q; ++c) {
        const double v = pars.lambda[g][d][c];
        if (!std::isfinite(v)) {
          StopRunF(
              "Error in file %s: the entry for row %d, column %d is %g; it must be "
              "finite.\n",
              Str(lambda_file).c_str(), g * state.D + d + 1, c + 1, v);
        }
      }
    }
  }

  // Threshold rows: gamma_1 = 0 and gamma_1 <= gamma_2 <= ... <= gamma_{K-1}, all finite; the
  // ends 0 and K were replaced by -inf and +inf.
  const fs::path gamma_file = InputFile(config, "Gamma.txt");
  for (int j = state.CnsIndx; j < state.OrdIndx; ++j) {
    const int K = static_cast<int>(state.Kord[static_cast<std::size_t>(j - state.CnsIndx)]);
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

std::string RunOptionsText(const RunConfig& config) {
  std::string text = "# The options of this run: velmora --config with this file repeats it.\n";
  const auto whole = [&](const char* name, long long value) {
    text += std::string(name) + " = " + std::to_string(value) + "\n";
  };
  const auto real = [&](const char* name, double value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text += std::string(name) + " = " + std::string(digits, end) + "\n";
  };
  whole("Burnin", config.Burnin);
  whole("Thin", config.Thin);
  whole("MaxIter", config.MaxIter);
  whole("Verb", config.Verb);
  whole("VarSelIter", config.VarSelIter);
  whole("VarSelOft", config.VarSelOft);
  real("PropTol_cns", config.PropTol_cns);
  real("PropTol_cat", config.PropTol_cat);
  whole("Jequal", config.Jequal);
  whole("N", config.N);
  whole("J", config.J);
  whole("D", config.D);
  whole("Q", config.Q);
  whole("G", config.G);
  whole("CnsIndx", config.CnsIndx);
  whole("OrdIndx", config.OrdIndx);
  real("alpha", config.alpha);
  real("beta1", config.beta1);
  real("beta2", config.beta2);
  real("invSig_lam", config.invSig_lam);
  real("sig_MH", config.sig_MH);
  // Options added to the program later are written only when they differ from their defaults,
  // so that a run with the defaults records the same text as before them.
  if (config.allocation == Allocation::kMarginal) text += "allocation = marginal\n";
  if (config.allocation == Allocation::kCollapsed) text += "allocation = collapsed\n";
  if (config.adapt_proposals) text += "adapt-proposals = true\n";
  text += "input-dir = " + QuotedConfigValue(Str(config.input_dir)) + "\n";
  if (config.seed) {
    whole("seed", *config.seed);
  } else {
    text += "# seed: not given, the random stream was not seeded\n";
  }
  return text;
}

void WriteStartingLayout(const RunConfig& config, const RunState& state) {
  OutFile RunOptions = OpenLineFile(OutputFile(config, "RunOptions.txt"));
  RunOptions.Write(RunOptionsText(config));
  RunOptions.Close();
  if (state.nOrd > 0) DoubleMatToFile(state.GamMat, Str(OutputFile(config, "GamMat.txt")));
  for (int n = 0; n < state.nNom; ++n) {
    std::printf("Knom %d %lf \n", n, state.Knom[static_cast<std::size_t>(n)]);
  }
}

// -----------------------------------------------------------------------------------------------
// Phases

void Sweep(const RunConfig& config, RunState& state) {
  SampleParameters(state.G, state.D, state.Q, state.N, state.CnsIndx, state.OrdIndx, state.nOrd,
                   state.Kord, state.Knom, state.sig_MH, state.MHcount, state.GamMat, state.Iq,
                   state.nNom, state.nom_D, state.nom_J, state.parameters, state.prs,
                   config.threads, config.allocation);
}

// Tuning of the threshold proposals. The deviations change only between burn-in sweeps, after
// each full batch, so the selection and sampling phases run a chain whose kernel never changes:
// a proper Markov chain, whose draws are recorded only after the tuning has ended.
void AdaptProposalDeviations(std::span<double> sig_MH, std::span<const int> accepted,
                             std::span<const double> Kord, int batch) {
  const double step = 2.0 * std::pow(static_cast<double>(batch), -0.6);
  for (std::size_t j = 0; j < Kord.size(); ++j) {
    if (Kord[j] <= 2.0) continue;
    const double rate = static_cast<double>(accepted[j]) / kAdaptBatch;
    const double log_sd = std::log(sig_MH[j]) + step * (rate - kAdaptTarget);
    sig_MH[j] = std::clamp(std::exp(log_sd), kAdaptMinSD, kAdaptMaxSD);
  }
}

void WriteProposalDeviations(const RunConfig& config, const RunState& state) {
  std::string text = "variable,categories,proposal_sd\n";
  for (int j = 0; j < state.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, state.sig_MH[sj]).ptr;
    text += std::to_string(state.VarNums[static_cast<std::size_t>(state.CnsIndx + j)]) + "," +
            std::to_string(static_cast<int>(state.Kord[sj])) + "," + std::string(digits, end) +
            "\n";
  }
  OutFile file = OpenLineFile(OutputFile(config, "ProposalSD.csv"));
  file.Write(text);
  file.Close();
}

namespace {

/// The tuned deviations on standard output, one line per ordinal variable.
void PrintProposalDeviations(const RunState& state) {
  std::printf("Threshold proposal deviations tuned in the burn-in (also in ProposalSD.csv):\n");
  for (int j = 0; j < state.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    const int K = static_cast<int>(state.Kord[sj]);
    const int number = state.VarNums[static_cast<std::size_t>(state.CnsIndx + j)];
    if (K > 2) {
      std::printf("  variable %d (%d categories): %.4g\n", number, K, state.sig_MH[sj]);
    } else {
      std::printf("  variable %d (2 categories, no free threshold): %.4g\n", number,
                  state.sig_MH[sj]);
    }
  }
}

}  // namespace

void RunBurnin(const RunConfig& config, RunState& state) {
  const bool adapt = config.adapt_proposals && state.nOrd > 0;
  IntVec batch_start;  // MHcount at the start of the current batch
  if (adapt) batch_start = state.MHcount;
  IntVec accepted(state.MHcount.size(), 0);
  int batch = 0;
  {
    Progress progress("burn-in", config.Burnin);
    for (int iter = 0; iter < config.Burnin; ++iter) {
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        std::printf("Burn %d \n", iter);
      }
      Sweep(config, state);
      if (adapt && (iter + 1) % kAdaptBatch == 0) {
        for (std::size_t j = 0; j < accepted.size(); ++j) {
          accepted[j] = state.MHcount[j] - batch_start[j];
        }
        AdaptProposalDeviations(state.sig_MH, accepted, state.Kord, ++batch);
        batch_start = state.MHcount;
      }
      progress.Update(iter + 1);
    }
  }
  IntMatToFile(state.parameters.Alloc, Str(OutputFile(config, "IndBurn.txt")));
  if (config.adapt_proposals) {
    PrintProposalDeviations(state);
    WriteProposalDeviations(config, state);
  }
}

void RunSelection(const RunConfig& config, RunState& state) {
  OutFile VarsRm = OpenLineFile(OutputFile(config, "VarsRm.txt"));
  OutFile Jfile = OpenLineFile(OutputFile(config, "Jfile.txt"));
  WriteCountLine(Jfile, state.J);

  if (state.G > 1) {
    // Ring buffer of the counts after each test, zero-filled, so that the phase cannot end by
    // the rule before Jequal tests have been recorded.
    DoubleVec Jstore = OnedDoubleMemAlloc(config.Jequal);
    int Jcount = 0;
    double Jmax = 0.0, Jmin = 0.0;
    Progress progress("selection", config.VarSelIter);
    for (int iter = 0; iter < config.VarSelIter; ++iter) {
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        std::printf("VarSel %d \n", iter);
      }
      Sweep(config, state);
      if (iter % config.VarSelOft == 0) {
        progress.ClearForOutput();
        std::printf("J is %d \n", state.J);
        variableSelect variSel;
        allocate_variableSelect(variSel, state.J, state.D);
        VarSel(state.G, state.D, state.N, state.CnsIndx, state.OrdIndx, config.PropTol_cns,
               config.PropTol_cat, state.J, state.Knom, state.nom_D, state.parameters, variSel);
        if (sumBin(variSel.keep_J) == 0) {
          StopRunF(
              "Error: the selection test after sweep %d of the selection phase removes every "
              "variable; nothing would be left to sample. Raise --PropTol_cns or "
              "--PropTol_cat.\n",
              iter);
        }
        for (int j = 0; j < state.J; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(j)] == 0) {
            WriteCountLine(VarsRm, state.VarNums[static_cast<std::size_t>(j)]);
          }
        }
        // Entry j of the proposal deviations belongs to the j-th remaining ordinal variable:
        // the kept variables' entries move to the front, in order (the length stays).
        int kept = 0;
        for (int j = 0; j < state.nOrd; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(state.CnsIndx + j)] != 0) {
            state.sig_MH[static_cast<std::size_t>(kept++)] =
                state.sig_MH[static_cast<std::size_t>(j)];
          }
        }
        VarClean(state.G, state.Q, state.N, state.J, state.D, state.CnsIndx, state.OrdIndx,
                 state.nOrd, state.nNom, state.maxKord, state.Kord, state.Knom, state.nom_D,
                 state.nom_J, state.GamMat, state.Id, state.VarNums, state.parameters, variSel);
        WriteCountLine(Jfile, state.J);
        VarsRm.Flush();
        Jfile.Flush();
        Jstore[static_cast<std::size_t>(Jcount % config.Jequal)] = state.J;
        ++Jcount;
        Jmax = max(Jstore);
        Jmin = min(Jstore);
      }
      progress.Update(iter + 1);
      if (Jmin == Jmax) break;
    }
  }

  VarsRm.Close();
  Jfile.Close();
}

void WriteSelectionResult(const RunConfig& config, const RunState& state) {
  OutFile VarsRetained = OpenLineFile(OutputFile(config, "VarsRetained.txt"));
  std::string text;
  for (int j = 0; j < state.J; ++j) {
    AppendInt(text, state.VarNums[static_cast<std::size_t>(j)]);
    text += " \n";
  }
  VarsRetained.Write(text);
  VarsRetained.Close();

  OutFile FinalIndices = OpenLineFile(OutputFile(config, "FinalIndices.txt"));
  char buffer[512];
  std::snprintf(buffer, sizeof buffer,
                "N \t %d \n J \t %d \n D \t %d \n Q \t %d \n G \t %d \n CnsIndx \t %d \n OrdIndx "
                "\t %d \n",
                state.N, state.J, state.D, state.Q, state.G, state.CnsIndx, state.OrdIndx);
  FinalIndices.Write(buffer);
  FinalIndices.Close();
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

SamplingFiles::SamplingFiles(const fs::path& output_dir)
    : thetaFile(Str(output_dir / "thetaNew.txt"), "w"),
      piFile(Str(output_dir / "piNew.txt"), "w"),
      indFile(Str(output_dir / "indNew.txt"), "w"),
      ngFile(Str(output_dir / "ngNew.txt"), "w"),
      lambdaFile(Str(output_dir / "lambdaNew.txt"), "w"),
      GamFile(Str(output_dir / "GamNew.txt"), "w"),
      ZFile(Str(output_dir / "ZNew.txt"), "w"),
      invPsiFile(Str(output_dir / "invPsiNew.txt"), "w"),
      ZbarFile(Str(output_dir / "ZbarStore.txt"), "w") {}

void RewriteZ(const RunConfig& config, const RunState& state, SamplingFiles& files) {
  files.ZFile.RequireOpen(kMatrixOpenError);
  files.ZFile.Rewind();
  DoubleMatToOpenFile(state.parameters.Z, files.ZFile, config.threads);
  files.ZFile.Flush();
}

void RecordSweep(const RunState& state, DoubleMat& Z_mean, double s, SamplingFiles& files) {
  const params& pars = state.parameters;
  const int N = state.N, D = state.D, G = state.G, Q = state.Q;
  UpdateRunningMean(Z_mean, pars.Z, s);

  // Column means of Z: each column summed in row order, then divided by N.
  DoubleVec Zbar_store = OnedDoubleMemAlloc(D);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    for (int d = 0; d < D; ++d) Zbar_store[static_cast<std::size_t>(d)] += z[d];
  }
  for (double& v : Zbar_store) v = v / N;

  DoubleMat LamDecomp = TwodDoubleMemAlloc(G, (Q + 1) * D);
  ArrayDecomp(pars.lambda, LamDecomp, 1);

  DoubleVec inv_psi_store = OnedDoubleMemAlloc(state.CnsIndx);
  for (int j = 0; j < state.CnsIndx; ++j) {
    inv_psi_store[static_cast<std::size_t>(j)] = pars.inv_psi[j][j];
  }

  DoubleMatToOpenFile(pars.theta, files.thetaFile);
  DoubleVecToOpenFile(pars.pi_vec, files.piFile);
  DoubleVecToOpenFile(pars.ind, files.indFile);
  DoubleVecToOpenFile(pars.ng, files.ngFile);
  DoubleMatToOpenFile(LamDecomp, files.lambdaFile);
  if (state.OrdIndx != state.CnsIndx) DoubleMatToOpenFile(state.GamMat, files.GamFile);
  DoubleVecToOpenFile(inv_psi_store, files.invPsiFile);
  DoubleVecToOpenFile(Zbar_store, files.ZbarFile);
  for (OutFile* stream : files.streams()) stream->Flush();
}

DoubleMat RunSampling(const RunConfig& config, RunState& state) {
  SamplingFiles files(config.output_dir);

  // A stream that will never receive a block reports a failed open now, naming its file; the
  // others report it at their first write with the writers' message.
  const bool records_thresholds = state.OrdIndx != state.CnsIndx;
  for (OutFile* stream : files.streams()) {
    const bool receives_blocks =
        config.MaxIter > 0 && (stream != &files.GamFile || records_thresholds);
    if (!receives_blocks && !stream->is_open()) {
      StopRunF("Error opening file %s for writing!\n", stream->name().c_str());
    }
  }

  DoubleMat Z_mean = TwodDoubleMemAlloc(state.N, state.D);
  double s = 0.0;
  for (int& count : state.MHcount) count = 0;

  Progress progress("sampling", config.MaxIter);
  for (int iter = 0; iter < config.MaxIter; ++iter) {
    if (iter % config.Verb == 0) {
      progress.ClearForOutput();
      std::printf("Sample %d \n", iter);
    }
    Sweep(config, state);
    RewriteZ(config, state, files);
    if (iter % config.Thin == 0) {
      RecordSweep(state, Z_mean, s, files);
      s = s + 1.0;
    }
    progress.Update(iter + 1);
  }

  for (OutFile* stream : files.streams()) stream->Close();
  return Z_mean;
}

void WriteFinalFiles(const RunConfig& config, const RunState& state, const DoubleMat& Z_mean) {
  DoubleMatToFile(Z_mean, Str(OutputFile(config, "Z_mean.txt")));
  DoubleMatToFile(state.parameters.Z, Str(OutputFile(config, "Zlast.txt")));
  DoubleMatToFile(state.parameters.Y, Str(OutputFile(config, "Y_last.txt")));
  for (int j = 0; j < state.nOrd; ++j) {
    if (state.Kord[static_cast<std::size_t>(j)] > 2) {
      std::printf("%d \n", state.MHcount[static_cast<std::size_t>(j)]);
    }
  }
}

// -----------------------------------------------------------------------------------------------
// The program

int VelmoraMain(int argc, char** argv) {
  try {
    RunConfig config;
    if (const std::optional<int> status = ParseOptions(argc, argv, config)) return *status;
    CheckConfig(config);
    if (config.seed) std::srand(*config.seed);

    if (!config.check_only) CheckOutputFolder(config.output_dir);
    RunState state = LoadStartingState(config);
    CheckStartingState(config, state);
    if (config.check_only) {
      std::puts("Starting state is consistent.");
      return 0;
    }

    WriteStartingLayout(config, state);
    RunBurnin(config, state);
    RunSelection(config, state);
    WriteSelectionResult(config, state);
    const DoubleMat Z_mean = RunSampling(config, state);
    WriteFinalFiles(config, state, Z_mean);
    std::printf("done \n");
    return 0;
  } catch (const RunError& error) {
    return ReportRunError(error);
  } catch (const std::bad_alloc&) {
    return ReportRunError(RunError("Error allocating memory!\n"));
  }
}

}  // namespace velmora
