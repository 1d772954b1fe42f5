// End-to-end runs of the program on small starting states written by the tests: the output
// files and their formats, the standard-output lines, the selection phase, the start-up checks
// and the options.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "files/FileOps.h"
#include "random/RandVarSim.h"
#include "run/Velmora_main.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::ProgramResult;
using testing::ProgramSetup;
using testing::ReadText;
using testing::RunProgram;
using testing::StopText;
using testing::TempDir;
using testing::WriteText;

using Rows = std::vector<std::vector<double>>;

// -----------------------------------------------------------------------------------------------
// A consistent starting state

/// The shape of a small mixed-type data set: continuous variables first, then ordinal and
/// nominal ones with the given numbers of categories.
struct Layout {
  // The defaults give J = 6 and D = 4 + 2 + 1 = 7. Literal numbers in the expected messages
  // further down, such as 72 = 12 × 6 and 84 = 12 × 7, rest on them, so a changed default means
  // changing those texts too.
  int N = 12;
  int nCns = 2;
  // One entry per ordinal variable, in column order. The pair 3, 2 gives one variable with a
  // threshold that can move and one without, and the two behave differently in the printed counts
  // and in the tuning.
  std::vector<int> Kord = {3, 2};
  std::vector<int> Knom = {3, 2};
  int Q = 1;
  int G = 2;

  // One past the last continuous column, counted from 0, so `j < CnsIndx()` selects the continuous
  // variables.
  int CnsIndx() const { return nCns; }
  // One past the last ordinal column: 2 + 2 = 4. Up to here variable j and latent column j have
  // the same index; beyond it a nominal variable may span several latent columns.
  int OrdIndx() const { return nCns + static_cast<int>(Kord.size()); }
  int J() const { return OrdIndx() + static_cast<int>(Knom.size()); }
  // Continuous and ordinal variables take one latent column each and a nominal variable with K
  // categories takes K - 1, so the default is 4 + (3 - 1) + (2 - 1) = 7.
  int D() const {
    int d = OrdIndx();
    for (int K : Knom) d += K - 1;
    return d;
  }
  // Gives 0 when there are no ordinal variables. The threshold tables have maxKord() + 1 columns,
  // so the widest ordinal variable sets the width for the others as well.
  int maxKord() const {
    int m = 0;
    for (int K : Kord) m = std::max(m, K);
    return m;
  }

  // Keep this a flat list of name and value in turn, each name with its two leading dashes: the
  // --check test walks it two at a time and strips two characters to build a configuration file.
  std::vector<std::string> Args() const {
    return {"--N",       std::to_string(N),        "--J",       std::to_string(J()),
            "--D",       std::to_string(D()),      "--Q",       std::to_string(Q),
            "--G",       std::to_string(G),        "--CnsIndx", std::to_string(CnsIndx()),
            "--OrdIndx", std::to_string(OrdIndx())};
  }

  /// A run's options with this layout and every other option at its default.
  RunConfig Config() const {
    // The folders stay at their defaults here. A test that calls the loading or the phases
    // directly has to point input_dir, and output_dir if anything is written, into its own RunDir.
    RunConfig config;
    config.N = N;
    config.J = J();
    config.D = D();
    config.Q = Q;
    config.G = G;
    config.CnsIndx = CnsIndx();
    config.OrdIndx = OrdIndx();
    return config;
  }
};

/// The starting state as numbers per input file, so that a test can spoil one entry.
struct State {
  // Vectors are stored as a table of one row, so Write treats them like matrices. The key is the
  // file name and tests use operator[], so a mistyped name adds a new file instead of spoiling the
  // intended one.
  std::map<std::string, Rows> files;

  /// Two well-separated groups (the first and second half of the observations); latent values
  /// that agree with the categories; thresholds 0, 1, 2, …; identity precisions.
  explicit State(const Layout& l) {
    const int N = l.N, J = l.J(), D = l.D(), Q = l.Q, G = l.G;
    Rows Y(N, std::vector<double>(J));
    Rows Z(N, std::vector<double>(D));
    for (int i = 0; i < N; ++i) {
      // The halves lie 4 apart while the values within a half differ by at most 1, so the
      // continuous columns separate the groups clearly.
      const double shift = i < N / 2 ? 0.0 : 4.0;
      for (int j = 0; j < l.CnsIndx(); ++j) {
        // The remainder runs from 0 to 4 and adds 0 to 1. For i = 7, j = 1 it is 52 % 5 = 2, so
        // the value is 4 + 0.5 + 1 = 5.5. Multiples of 0.25 are exact in binary and in print,
        // which lets Y_last.txt be compared for equality.
        Y[i][j] = shift + 0.25 * ((i * 7 + j * 3) % 5) + j;
        // The latent value of a continuous variable is the observation itself, so both tables must
        // hold the same number.
        Z[i][j] = Y[i][j];
      }
      for (int j = l.CnsIndx(); j < l.OrdIndx(); ++j) {
        const int K = l.Kord[j - l.CnsIndx()];
        // The codes cycle through 1 to K down the rows, so each category occurs as long as N is at
        // least K. Row 0 of column 3, with K = 2, gets 1 + 3 % 2 = 2. The cycle ignores the
        // groups.
        Y[i][j] = 1 + (i + j) % K;
        Z[i][j] = Y[i][j] - 1.5;  // between thresholds code − 2 and code − 1
      }
      // First latent column of the nominal variable at hand. It cannot be computed from n alone,
      // because each earlier variable took its own K - 1 columns.
      int d = l.OrdIndx();
      for (int n = 0; n < static_cast<int>(l.Knom.size()); ++n) {
        const int K = l.Knom[n];
        const int code = 1 + (i + n) % K;
        Y[i][l.OrdIndx() + n] = code;
        // Category 1 is the reference and has all its latent values negative; code c from 2 up has
        // its largest, positive value at position c - 2. With K = 3, code 1 gives -0.5, -0.5 and
        // code 3 gives -0.5, 1.0.
        for (int m = 0; m < K - 1; ++m) Z[i][d + m] = (code >= 2 && m == code - 2) ? 1.0 : -0.5;
        // With 3 and 2 categories the first nominal variable fills latent columns 4 and 5 and the
        // second fills column 6, ending at D = 7.
        d += K - 1;
      }
    }
    Rows theta(N, std::vector<double>(Q));
    for (int i = 0; i < N; ++i) {
      // Small scores cycling through -0.1, 0 and 0.1, so no factor is constant over the
      // observations.
      for (int q = 0; q < Q; ++q) theta[i][q] = 0.1 * ((i + q) % 3) - 0.1;
    }
    // The full D by D form. The start-up checks demand zeros off the diagonal and ones for the
    // ordinal and nominal latent columns, so the identity satisfies them for any layout.
    Rows inv_psi(D, std::vector<double>(D, 0.0));
    for (int d = 0; d < D; ++d) inv_psi[d][d] = 1.0;
    Rows pi = {std::vector<double>(G, 1.0 / G)};
    std::vector<double> ind(N), ng(G, 0.0);
    for (int i = 0; i < N; ++i) {
      // Integer division: with N = 12 and G = 2, observation 5 gives 10 / 12 = 0 and observation 6
      // gives 12 / 12 = 1, which matches the halves used for the shift. Groups are numbered from
      // 0.
      const int group = (i * G) / N;  // the first N / G observations, and so on
      ind[i] = group;
      // Counting from the labels themselves keeps ng.txt in step with ind.txt for any N and G,
      // also when N is not a multiple of G.
      ng[static_cast<int>(ind[i])] += 1.0;
    }
    // Rows go group by group, so latent column d of group g is row g · D + d. The default has 2 ×
    // 7 = 14 rows, and the first seven belong to group 0.
    Rows lambda;
    for (int g = 0; g < G; ++g) {
      for (int d = 0; d < D; ++d) {
        // Position 0 is the mean of the column in this group and the Q positions after it are the
        // loadings, hence Q + 1 values in a row.
        std::vector<double> row(Q + 1, 0.3);
        // Means 1 and 5 for the two groups lie near the two halves of the continuous data; the
        // ordinal and nominal latent columns start with mean 0 in every group.
        row[0] = d < l.CnsIndx() ? 1.0 + 4.0 * g : 0.0;
        lambda.push_back(row);
      }
    }
    // The table also has rows for the continuous variables, left at 0, so that the row index
    // equals the variable index. The ordinal rows therefore start at CnsIndx().
    Rows gamma(l.OrdIndx(), std::vector<double>(l.maxKord() + 1, 0.0));
    for (int j = l.CnsIndx(); j < l.OrdIndx(); ++j) {
      // With maxKord() = 3 an ordinal row reads 0, 0, 1, 2: column 1 is the first threshold, which
      // must be 0. A variable with fewer categories gets the same row, and the columns past its
      // own K are filler.
      for (int k = 1; k <= l.maxKord(); ++k) gamma[j][k] = k - 1;
    }
    files["Y.txt"] = Y;
    files["Z.txt"] = Z;
    files["theta.txt"] = theta;
    files["InvPsi.txt"] = inv_psi;
    files["pi.txt"] = pi;
    files["ind.txt"] = {ind};
    files["ng.txt"] = {ng};
    files["lambda.txt"] = lambda;
    // Without ordinal variables the file is left out altogether, which makes the runs on such a
    // layout show that the program does not ask for it.
    if (!l.Kord.empty()) files["Gamma.txt"] = gamma;
  }

  void Write(const fs::path& folder) const {
    // Succeeds when the folder is already there, so a test can call Write a second time to restore
    // the inputs after spoiling them.
    fs::create_directories(folder);
    for (const auto& [name, rows] : files) {
      std::string text;
      for (const auto& row : rows) {
        for (double v : row) {
          char buffer[64];
          // Ten significant digits carry the values set above, apart from fractions such as 1 / 3,
          // which are rounded. Infinities and not-a-number values come out as words, which the
          // start-up cases rely on.
          std::snprintf(buffer, sizeof buffer, "%.10g\t", v);
          text += buffer;
        }
        text += "\n";
      }
      WriteText(folder / name, text);
    }
  }
};

/// A run folder with the input files and an empty output folder.
struct RunDir {
  TempDir dir;
  // Folder names relative to the run folder. A test that picks names other than the defaults must
  // also pass them to the program with --input-dir and --output-dir, since Run adds no options of
  // its own.
  std::string input, output;
  explicit RunDir(const State& state, std::string input_dir = "Input",
                  std::string output_dir = "Output")
      : input(std::move(input_dir)), output(std::move(output_dir)) {
    // The input is written once, at construction. Later changes to the State have no effect on
    // this folder; a test spoils the written files directly instead.
    state.Write(dir / input);
    fs::create_directory(dir / output);
  }
  fs::path Out(const std::string& name) const { return dir / output / name; }
  // The program runs inside the run folder, so relative names such as Input/Y.txt appear unchanged
  // in its messages and the expected texts do not depend on where the temporary folder lies.
  ProgramResult Run(const std::vector<std::string>& args) const {
    return RunProgram("src/velmora", args, dir.path());
  }
};

std::vector<std::string> Join(const std::vector<std::string>& a,
                              const std::vector<std::string>& b) {
  // Chaining the two lists would not do: the program refuses an option given more than once, yet
  // tests pass, for example, --MaxIter on top of ShortRun or --G on top of the layout. The values
  // of the second list have to take the place of the first's.
  return testing::WithOptions(a, b);
}

/// Run lengths small enough for a test: 3 burn-in sweeps, 4 sampling sweeps of which 0 and 2
/// are recorded; tolerances of 1, so that the selection keeps every variable that varies at all;
/// a fixed seed. `more` overrides any of these.
std::vector<std::string> ShortRun(const Layout& l, const std::vector<std::string>& more = {}) {
  // The length of the selection phase is left at the program's default, which these tests see as a
  // single selection test. The settings of `more` are joined last, so they win over both the
  // layout and the run lengths.
  return Join(Join(l.Args(), {"--Burnin", "3", "--MaxIter", "4", "--Thin", "2", "--Verb", "2",
                              "--PropTol_cns", "1", "--PropTol_cat", "1", "--seed", "11"}),
              more);
}

// -----------------------------------------------------------------------------------------------
// Reading the outputs

std::vector<std::string> Lines(const std::string& text) {
  // A final newline does not produce an empty last line: "a\nb\n" gives two lines and an empty
  // text gives none. Empty lines in the middle are kept, so a stray one changes the counts that
  // the callers check.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));  // no final newline: shows as a malformed line
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

/// Digits only, at least one.
bool IsDigits(std::string_view s) {
  // The emptiness test matters, because an empty string has no character outside the digits and
  // would otherwise pass.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

/// "%d": an optional minus sign and digits.
bool IsInt(std::string_view s) {
  // A minus sign alone fails, since what is left after removing it is empty.
  if (s.starts_with('-')) s.remove_prefix(1);
  return IsDigits(s);
}

/// "%.12lf": an optional minus sign, digits, a point and exactly twelve digits; or an infinity
/// or not-a-number as the C library writes them.
bool IsDouble(std::string_view s) {
  // Dropping the sign first lets "-inf" through together with "inf"; the threshold tables hold
  // both.
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s == "inf" || s == "nan") return true;
  const std::size_t point = s.find('.');
  // "0.500000000000" passes; "1.5" fails with one digit after the point, "1e5" has no point at all
  // and ".500000000000" has no digit before it.
  return point != std::string_view::npos && IsDigits(s.substr(0, point)) &&
         s.size() - point - 1 == 12 && IsDigits(s.substr(point + 1));
}

using NumberFormat = bool (*)(std::string_view);

/// A matrix block file: `rows` lines of `cols` numbers, each followed by a tab.
Rows ReadMatrixFile(const fs::path& file, int rows, int cols, NumberFormat number = IsDouble) {
  // Mismatches are recorded as failures but do not end the test, and whatever was parsed is
  // returned. A caller that indexes into the result can therefore go out of range when the file is
  // shorter than it should be.
  const std::vector<std::string> lines = Lines(ReadText(file));
  EXPECT_EQ(static_cast<int>(lines.size()), rows) << file;
  Rows out;
  for (const std::string& line : lines) {
    std::vector<double> row;
    std::size_t start = 0;
    while (start < line.size()) {
      const std::size_t tab = line.find('\t', start);
      if (tab == std::string::npos) {
        // Parsing of the line stops here because there is no end to the element; the count of
        // columns below then reports the line a second time.
        ADD_FAILURE() << file << ": element without its tab in \"" << line << "\"";
        break;
      }
      const std::string token = line.substr(start, tab - start);
      EXPECT_TRUE(number(token)) << file << ": \"" << token << "\"";
      // strtod also reads the infinities that IsDouble lets through, so callers can test the
      // entries with std::isinf.
      row.push_back(std::strtod(token.c_str(), nullptr));
      start = tab + 1;
    }
    EXPECT_EQ(static_cast<int>(row.size()), cols) << file << ": \"" << line << "\"";
    out.push_back(row);
  }
  return out;
}

/// A vector block file: `length` lines of one "%.12lf" number each, no tab.
std::vector<double> ReadVectorFile(const fs::path& file, int length) {
  // A tab after the number makes the line fail IsDouble, so a matrix written where a vector
  // belongs is noticed even with one column.
  const std::vector<std::string> lines = Lines(ReadText(file));
  EXPECT_EQ(static_cast<int>(lines.size()), length) << file;
  std::vector<double> out;
  for (const std::string& line : lines) {
    EXPECT_TRUE(IsDouble(line)) << file << ": \"" << line << "\"";
    out.push_back(std::strtod(line.c_str(), nullptr));
  }
  return out;
}

/// A file of "%d \n" lines.
std::vector<int> ReadCountFile(const fs::path& file) {
  std::vector<int> out;
  // The trailing space is checked first, so an empty line stops there and size() - 1 is not taken
  // of 0. "6 " passes, since Lines has already removed the newline.
  for (const std::string& line : Lines(ReadText(file))) {
    EXPECT_TRUE(line.ends_with(' ') && IsInt(std::string_view(line).substr(0, line.size() - 1)))
        << file << ": \"" << line << "\"";
    // atoi stops at the trailing space, so the line needs no trimming.
    out.push_back(std::atoi(line.c_str()));
  }
  return out;
}

std::vector<int> OneTo(int n) {
  // The expected content of VarsRetained.txt when nothing is removed: the file numbers the
  // variables from 1.
  std::vector<int> out;
  for (int i = 1; i <= n; ++i) out.push_back(i);
  return out;
}

// The text is compared as a whole, so the spaces around the tabs and before the newlines are part
// of the format and must match character by character.
std::string FinalIndicesText(int N, int J, int D, int Q, int G, int CnsIndx, int OrdIndx) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer,
                "N \t %d \n J \t %d \n D \t %d \n Q \t %d \n G \t %d \n CnsIndx \t %d \n OrdIndx "
                "\t %d \n",
                N, J, D, Q, G, CnsIndx, OrdIndx);
  return buffer;
}

/// Name and content of every file in a folder; empty when it does not exist.
std::map<std::string, std::string> Listing(const fs::path& folder) {
  // A map keeps the names sorted, so two folders compare equal whatever order the file system
  // lists them in. Comparing two listings checks names and contents together, which is how the
  // tests show that nothing changed or that two runs agree.
  std::map<std::string, std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    // A subfolder is recorded by its presence alone; changes inside it would not show.
    out[entry.path().filename().string()] =
        entry.is_regular_file() ? ReadText(entry.path()) : std::string("<folder>");
  }
  return out;
}

/// Checks every sampling and end-of-run file of a run on the reduced model `l` (J, D, … after
/// the selection), with `recorded` recorded sweeps.
void ExpectSamplingFiles(const RunDir& run, const Layout& l, int recorded) {
  // The sizes are read from the layout, not from the files, so a test that removes variables has
  // to pass a layout altered to match, as the selection test does.
  const int N = l.N, J = l.J(), D = l.D(), Q = l.Q, G = l.G;
  // Record files grow by one block per recorded sweep: 2 recorded sweeps of 12 observations give
  // 24 lines.
  ReadMatrixFile(run.Out("thetaNew.txt"), recorded * N, Q);
  const std::vector<double> pi = ReadVectorFile(run.Out("piNew.txt"), recorded * G);
  double pi_sum = 0.0;
  // Looks at the first recorded sweep's weights. The tolerance absorbs the rounding of each weight
  // to twelve decimals.
  for (int g = 0; g < G; ++g) pi_sum += pi[g];
  EXPECT_NEAR(pi_sum, 1.0, 1e-9);
  for (double label : ReadVectorFile(run.Out("indNew.txt"), recorded * N)) {
    // Group labels are written in the same decimal format as the other numbers, so they are
    // checked to be whole and in the range 0 to G - 1.
    EXPECT_TRUE(label == std::floor(label) && label >= 0 && label < G) << label;
  }
  const std::vector<double> ng = ReadVectorFile(run.Out("ngNew.txt"), recorded * G);
  double ng_sum = 0.0;
  for (int g = 0; g < G; ++g) ng_sum += ng[g];
  // The counts of the first recorded sweep must account for each of the N observations. Whole
  // numbers of this size add up exactly, so no tolerance is needed.
  EXPECT_EQ(ng_sum, N);
  // One line holds a whole group: its D rows of Q + 1 values laid end to end, 7 × 2 = 14 numbers
  // by default, where lambda.txt has them as 7 separate rows.
  ReadMatrixFile(run.Out("lambdaNew.txt"), recorded * G, (Q + 1) * D);
  // The file is still created when there is nothing to record, so both its presence and its
  // emptiness are checked; reading a missing file might look the same as reading an empty one.
  if (l.Kord.empty()) {
    EXPECT_TRUE(fs::exists(run.Out("GamNew.txt")));
    EXPECT_EQ(ReadText(run.Out("GamNew.txt")), "");
  } else {
    // Rows for the continuous variables are included, as in Gamma.txt, which gives 4 lines of 4
    // numbers per recorded sweep by default.
    ReadMatrixFile(run.Out("GamNew.txt"), recorded * l.OrdIndx(), l.maxKord() + 1);
  }
  // Of the precisions, those of the continuous columns are recorded, since the other latent
  // columns are held at 1: 2 lines per sweep rather than 7.
  ReadVectorFile(run.Out("invPsiNew.txt"), recorded * l.CnsIndx());
  ReadVectorFile(run.Out("ZbarStore.txt"), recorded * D);
  // Unlike the record files this one has N lines whatever the number of recorded sweeps: it is
  // rewritten rather than extended. At the end of a run it must agree with Zlast.txt number for
  // number.
  const Rows ZNew = ReadMatrixFile(run.Out("ZNew.txt"), N, D);
  const Rows Zlast = ReadMatrixFile(run.Out("Zlast.txt"), N, D);
  EXPECT_EQ(ZNew, Zlast);
  ReadMatrixFile(run.Out("Z_mean.txt"), N, D);
  ReadMatrixFile(run.Out("Y_last.txt"), N, J);
  ReadMatrixFile(run.Out("IndBurn.txt"), N, G, IsInt);
  EXPECT_EQ(ReadCountFile(run.Out("VarsRetained.txt")).size(), static_cast<std::size_t>(J));
  // These are the dimensions after the selection, so a run that removed a variable shows the
  // smaller ones here.
  EXPECT_EQ(ReadText(run.Out("FinalIndices.txt")),
            FinalIndicesText(N, J, D, Q, G, l.CnsIndx(), l.OrdIndx()));
}

// -----------------------------------------------------------------------------------------------
// Runs (these need the sweep)

TEST(Velmora_main, RunWritesEveryFileAndTheProgressLines) {
  // Neither folder has its default name, so the run also shows that --input-dir and --output-dir
  // reach the reading and the writing.
  const Layout l;
  const State state(l);
  const RunDir run(state, "data", "results");
  const std::vector<std::string> args =
      ShortRun(l, {"--input-dir", "data", "--output-dir", "results"});
  const ProgramResult r = run.Run(args);
  ASSERT_EQ(r.status, 0) << r.out;

  // The only ordinal with more than two categories prints its accepted moves before "done".
  const std::string head =
      "Knom 0 3.000000 \nKnom 1 2.000000 \n"
      "Burn 0 \nBurn 2 \n"
      "VarSel 0 \nJ is 6 \nOrdIndx_new \t 4 \n CnsIndx_new \t 2 \n"
      "Sample 0 \nSample 2 \n";
  // With --Verb 2 the sweeps 0 and 2 are announced, both in the burn-in of 3 and in the sampling
  // of 4. The text is matched as a prefix because the count of accepted moves that follows depends
  // on the draws.
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  const std::vector<std::string> tail = Lines(r.out.substr(head.size()));
  // The size is asserted, not merely expected, because both entries are read right after.
  ASSERT_EQ(tail.size(), 2u) << r.out;
  EXPECT_TRUE(tail[0].ends_with(' ') && IsInt(tail[0].substr(0, tail[0].size() - 1))) << r.out;
  EXPECT_EQ(tail[1], "done ");
  // Lines drops the final newline, so its presence is checked on the raw text.
  EXPECT_TRUE(r.out.ends_with("done \n"));

  const Rows GamMat = ReadMatrixFile(run.Out("GamMat.txt"), l.OrdIndx(), l.maxKord() + 1);
  EXPECT_TRUE(std::isinf(GamMat[2][0]) && GamMat[2][0] < 0);  // ordinal with K = 3
  // The input row 0, 0, 1, 2 of this variable keeps its threshold 1 in column 2, while the
  // outermost columns, 0 and K = 3, become the infinite ends.
  EXPECT_EQ(GamMat[2][2], 1.0);
  EXPECT_TRUE(std::isinf(GamMat[2][3]) && GamMat[2][3] > 0);
  EXPECT_TRUE(std::isinf(GamMat[3][2]) && GamMat[3][2] > 0);  // K = 2: +inf in column 2
  EXPECT_EQ(GamMat[3][3], 2.0);                               // carried along as read
  EXPECT_EQ(ReadText(run.Out("VarsRm.txt")), "");
  // The first number is the count at the start and one more follows for each selection test, so 6,
  // 6 means one test that removed nothing.
  EXPECT_EQ(ReadCountFile(run.Out("Jfile.txt")), (std::vector<int>{6, 6}));
  EXPECT_EQ(ReadCountFile(run.Out("VarsRetained.txt")), OneTo(6));
  ExpectSamplingFiles(run, l, 2);
  const Rows Y_last = ReadMatrixFile(run.Out("Y_last.txt"), l.N, l.J());
  // Exact equality is possible since no variable was removed and the data survive the twelve
  // printed decimals.
  EXPECT_EQ(Y_last, state.files.at("Y.txt"));

  // The same seed gives the same chain, and so do the options the run recorded.
  const RunDir again(state, "data", "results");
  ASSERT_EQ(again.Run(args).status, 0);
  // Whole folders are compared, so an output that held a time, a process number or anything else
  // that differs between runs would fail here.
  EXPECT_EQ(Listing(again.dir / "results"), Listing(run.dir / "results"));
  const std::string recorded = ReadText(run.Out("RunOptions.txt"));
  // The newline before each name anchors the match at the start of a line. invSig_lam was not
  // given on the command line, so finding it shows that defaults are recorded as well.
  for (const char* line : {"\nBurnin = 3\n", "\nPropTol_cat = 1\n", "\ninvSig_lam = 0.2\n",
                           "\ninput-dir = \"data\"\n", "\nseed = 11\n"}) {
    EXPECT_NE(recorded.find(line), std::string::npos) << line << " in\n" << recorded;
  }
  const RunDir repeated(state, "data", "repeated");
  WriteText(repeated.dir / "options.ini", recorded);
  // No layout option is given: the dimensions, the run lengths, the seed and the input folder all
  // have to come from the recorded file.
  ASSERT_EQ(repeated.Run({"--config", "options.ini", "--output-dir", "repeated"}).status, 0);
  // RunOptions.txt takes part in the comparison although the two runs write to differently named
  // folders, so the output folder must not appear among the recorded options.
  EXPECT_EQ(Listing(repeated.dir / "repeated"), Listing(run.dir / "results"));
}

TEST(Velmora_main, RunningMeanAveragesTheRecordedSweeps) {
  const Layout l;
  const RunDir run{State(l)};
  // Thinning by 1 records sweeps 0, 1 and 2, so the running mean covers three sweeps and not just
  // one or two.
  const ProgramResult r = run.Run(ShortRun(l, {"--MaxIter", "3", "--Thin", "1"}));
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectSamplingFiles(run, l, 3);
  // Column means of Z_mean are the means of the three recorded column means.
  const Rows Z_mean = ReadMatrixFile(run.Out("Z_mean.txt"), l.N, l.D());
  // ZbarStore.txt holds D values per recorded sweep, one sweep after the other.
  const std::vector<double> Zbar = ReadVectorFile(run.Out("ZbarStore.txt"), 3 * l.D());
  for (int d = 0; d < l.D(); ++d) {
    double column = 0.0;
    for (int i = 0; i < l.N; ++i) column += Z_mean[i][d];
    // Column d of sweep s sits at s · D + d; for d = 2 these are the entries 2, 9 and 16.
    // Averaging over observations and over sweeps can be swapped, so both routes must give the
    // same number.
    const double expected = (Zbar[d] + Zbar[l.D() + d] + Zbar[2 * l.D() + d]) / 3.0;
    EXPECT_NEAR(column / l.N, expected, 1e-9) << "column " << d;
  }
  // Continuous columns are data: never redrawn.
  EXPECT_NEAR(Z_mean[7][1], State(l).files.at("Z.txt")[7][1], 1e-12);
}

TEST(Velmora_main, SingleGroupRunsNoSelection) {
  Layout l;
  l.G = 1;
  const RunDir run{State(l)};
  // These tolerances could remove variables if a selection test ran, so finding all six retained
  // shows that there was none.
  const ProgramResult r = run.Run(ShortRun(l, {"--PropTol_cns", "0.95", "--PropTol_cat", "0.99"}));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("VarSel"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("J is"), std::string::npos) << r.out;
  EXPECT_EQ(ReadText(run.Out("VarsRm.txt")), "");
  // With no selection test there is just the count at the start.
  EXPECT_EQ(ReadText(run.Out("Jfile.txt")), "6 \n");
  EXPECT_EQ(ReadCountFile(run.Out("VarsRetained.txt")), OneTo(6));
  ExpectSamplingFiles(run, l, 2);
}

TEST(Velmora_main, RunsWithoutOrdinalOrWithoutNominalVariables) {
  {
    SCOPED_TRACE("no ordinal variables");
    Layout l;
    // Leaves OrdIndx = CnsIndx = 2, J = 4 and D = 5: the nominal columns follow the continuous
    // ones directly.
    l.Kord = {};
    const RunDir run{State(l)};  // writes no Gamma.txt
    // With no threshold to tune, --adapt-proposals prints no heading of tuned deviations.
    const ProgramResult r = run.Run(ShortRun(l, {"--adapt-proposals"}));
    ASSERT_EQ(r.status, 0) << r.out;
    // GamMat.txt is not written at all here, in contrast to GamNew.txt, which ExpectSamplingFiles
    // requires to exist and be empty.
    EXPECT_FALSE(fs::exists(run.Out("GamMat.txt")));
    // The selection line comes straight after the last burn-in line, so no heading of tuned
    // deviations can have been printed between them.
    EXPECT_TRUE(
        r.out.starts_with("Knom 0 3.000000 \nKnom 1 2.000000 \nBurn 0 \nBurn 2 \nVarSel 0 "))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("Sample 2 \ndone \n")) << r.out;  // no accepted-move lines
    ExpectSamplingFiles(run, l, 2);
  }
  {
    SCOPED_TRACE("no nominal variables");
    Layout l;
    // Now D equals J, both 4, since no variable needs more than one latent column.
    l.Knom = {};
    const RunDir run{State(l)};
    const ProgramResult r = run.Run(ShortRun(l));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Knom"), std::string::npos) << r.out;
    // The lines on nominal variables are the first ones printed in other runs; without such
    // variables the burn-in opens the output.
    EXPECT_TRUE(r.out.starts_with("Burn 0 \n")) << r.out;
    ExpectSamplingFiles(run, l, 2);
  }
}

TEST(Velmora_main, SelectionRemovesAConstantColumnAndEndsWhenTheCountSettles) {
  const Layout l;
  State state(l);
  // The latent column is made constant and Y.txt left as it was. A continuous latent column is not
  // redrawn, so it stays constant during the run, and the data can still serve for the comparison
  // of Y_last.txt.
  for (auto& row : state.files["Z.txt"]) row[1] = 3.0;  // continuous variable 2: no variation
  const RunDir run(state);
  // Ten selection sweeps are allowed and --Jequal 3 asks for three equal counts in a row, so
  // ending after three sweeps shows the early stop at work. --Verb 1 makes each sweep visible.
  const ProgramResult r =
      run.Run(ShortRun(l, {"--VarSelIter", "10", "--Jequal", "3", "--Verb", "1"}));
  ASSERT_EQ(r.status, 0) << r.out;

  // Counts 5, 5, 5 after the first three tests: the phase ends after its third sweep.
  EXPECT_EQ(ReadCountFile(run.Out("Jfile.txt")), (std::vector<int>{6, 5, 5, 5}));
  // "J is" gives the count before the sweep's test and the two lines after it the indices once the
  // test is done: sweep 0 says 6 and then 3 and 1. "Sample 0" right after sweep 2 shows that no
  // fourth sweep ran.
  EXPECT_NE(r.out.find("VarSel 0 \nJ is 6 \nOrdIndx_new \t 3 \n CnsIndx_new \t 1 \n"
                       "VarSel 1 \nJ is 5 \nOrdIndx_new \t 3 \n CnsIndx_new \t 1 \n"
                       "VarSel 2 \nJ is 5 \nOrdIndx_new \t 3 \n CnsIndx_new \t 1 \nSample 0 \n"),
            std::string::npos)
      << r.out;
  // Removed and retained variables carry their original numbers, counted from 1, not their
  // positions in the reduced model.
  EXPECT_EQ(ReadCountFile(run.Out("VarsRm.txt")), (std::vector<int>{2}));
  EXPECT_EQ(ReadCountFile(run.Out("VarsRetained.txt")), (std::vector<int>{1, 3, 4, 5, 6}));

  Layout reduced = l;
  // One continuous variable less shifts the rest: CnsIndx 1, OrdIndx 3, J 5 and D 6.
  reduced.nCns = 1;
  ExpectSamplingFiles(run, reduced, 2);
  // Y_last keeps columns 1, 3, 4, 5, 6 of the data; GamMat.txt was written before the removal.
  const Rows Y_last = ReadMatrixFile(run.Out("Y_last.txt"), l.N, 5);
  EXPECT_EQ(Y_last[4][0], state.files["Y.txt"][4][0]);
  // Position 1 of the reduced data is column 2 of the original, counted from 0, because column 1
  // is gone.
  EXPECT_EQ(Y_last[4][1], state.files["Y.txt"][4][2]);
  ReadMatrixFile(run.Out("GamMat.txt"), 4, 4);
}

TEST(Velmora_main, SelectionThatRemovesEverythingStops) {
  const Layout l;
  const RunDir run{State(l)};
  const ProgramResult r =
      run.Run(ShortRun(l, {"--PropTol_cns", "1e-12", "--PropTol_cat", "1e-12"}));
  // Removing everything is an error with status 1, not a run with an empty model.
  EXPECT_EQ(r.status, 1);
  // The output stops after the count and before the new indices, so the run ended inside the first
  // selection test.
  EXPECT_TRUE(r.out.ends_with("J is 6 \n")) << r.out;
  EXPECT_EQ(r.err,
            "Error: the selection test after sweep 0 of the selection phase removes every "
            "variable; nothing would be left to sample. Raise --PropTol_cns or --PropTol_cat.\n");
  // The sampling files must not even be opened once the selection has failed.
  EXPECT_FALSE(fs::exists(run.Out("thetaNew.txt")));
}

TEST(Velmora_main, MarginalAllocationAndTunedProposalsAreRecordedAndRepeated) {
  const Layout l;
  const State state(l);
  const RunDir run(state);
  // A tuning batch is 20 sweeps, so 45 sweeps hold two full batches and 5 sweeps that no longer
  // change anything. --Verb 100 announces just sweep 0 of each phase, which makes the text around
  // the tuning report predictable.
  const std::vector<std::string> args = ShortRun(
      l, {"--Burnin", "45", "--Verb", "100", "--allocation", "marginal", "--adapt-proposals"});
  const ProgramResult r = run.Run(args);
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectSamplingFiles(run, l, 2);
  // Two batches of the tuning in 45 burn-in sweeps; the ordinal variables are 3 (K = 3) and 4.
  const std::vector<std::string> csv = Lines(ReadText(run.Out("ProposalSD.csv")));
  // A heading and one line for each of the two ordinal variables. The lines are indexed below,
  // hence the assertion.
  ASSERT_EQ(csv.size(), 3u);
  EXPECT_EQ(csv[0], "variable,categories,proposal_sd");
  EXPECT_TRUE(csv[1].starts_with("3,3,")) << csv[1];
  EXPECT_NE(csv[1], "3,3,0.02") << "tuned";
  EXPECT_EQ(csv[2], "4,2,0.02") << "no free threshold";
  // Skips the four characters "3,3," to reach the deviation itself.
  const double sd = std::strtod(csv[1].c_str() + 4, nullptr);
  // The expected report is built from the deviation in the file, printed with four significant
  // digits, since the tuned value depends on the draws.
  char printed[256];
  std::snprintf(printed, sizeof printed,
                "Burn 0 \nThreshold proposal deviations tuned in the burn-in (also in "
                "ProposalSD.csv):\n  variable 3 (3 categories): %.4g\n  variable 4 (2 categories, "
                "no free threshold): 0.02\nVarSel 0 \n",
                sd);
  EXPECT_NE(r.out.find(printed), std::string::npos) << r.out;

  const std::string recorded = ReadText(run.Out("RunOptions.txt"));
  // The three options must stand on consecutive lines in this order, so an option recorded between
  // them would need this text changed.
  EXPECT_NE(recorded.find("\nsig_MH = 0.02\nallocation = marginal\nadapt-proposals = true\n"),
            std::string::npos)
      << recorded;
  const RunDir repeated(state, "Input", "repeated");
  WriteText(repeated.dir / "options.ini", recorded);
  ASSERT_EQ(repeated.Run({"--config", "options.ini", "--output-dir", "repeated"}).status, 0);
  // Also covers ProposalSD.csv, so the repeated run must tune to the same deviations digit for
  // digit.
  EXPECT_EQ(Listing(repeated.dir / "repeated"), Listing(run.dir / "Output"));

  // The conditional step is another chain; the default records neither option.
  const RunDir conditional(state);
  ASSERT_EQ(conditional.Run(ShortRun(l, {"--Burnin", "45", "--allocation", "conditional"})).status,
            0);
  // Guards against an option that is accepted and recorded but has no effect on the sampling.
  EXPECT_NE(ReadText(conditional.Out("thetaNew.txt")), ReadText(run.Out("thetaNew.txt")));
  EXPECT_FALSE(fs::exists(conditional.Out("ProposalSD.csv")));
  const std::string plain = ReadText(conditional.Out("RunOptions.txt"));
  // --allocation conditional was given on the command line, yet being the default it is left out
  // of the recorded options.
  EXPECT_EQ(plain.find("allocation"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("adapt-proposals"), std::string::npos) << plain;

  // The collapsed step is a third chain, recorded and repeated the same way.
  const RunDir collapsed(state, "Input", "collapsed");
  ASSERT_EQ(collapsed
                .Run(ShortRun(l, {"--Burnin", "45", "--allocation", "collapsed", "--output-dir",
                                  "collapsed"}))
                .status,
            0);
  const std::string collapsed_options = ReadText(collapsed.dir / "collapsed" / "RunOptions.txt");
  EXPECT_NE(collapsed_options.find("\nallocation = collapsed\n"), std::string::npos)
      << collapsed_options;
  EXPECT_NE(ReadText(collapsed.dir / "collapsed" / "thetaNew.txt"),
            ReadText(run.Out("thetaNew.txt")));
  WriteText(collapsed.dir / "options.ini", collapsed_options);
  // RunDir created one output folder. The program refuses one that does not exist, so the second
  // has to be made by hand.
  fs::create_directory(collapsed.dir / "again");
  ASSERT_EQ(collapsed.Run({"--config", "options.ini", "--output-dir", "again"}).status, 0);
  EXPECT_EQ(ReadText(collapsed.dir / "again" / "thetaNew.txt"),
            ReadText(collapsed.dir / "collapsed" / "thetaNew.txt"));
}

// --split-merge: another chain, the moves accepted printed at the end, the option recorded and
// repeated by --config.
TEST(Velmora_main, SplitMergeMovesAreCountedRecordedAndRepeated) {
  const Layout l;
  const State state(l);
  const RunDir run(state);
  // The selection of moves is set on top of the marginal allocation, and --Verb 100 keeps the
  // progress lines few.
  const ProgramResult r = run.Run(ShortRun(
      l, {"--Burnin", "45", "--allocation", "marginal", "--split-merge", "3", "--Verb", "100"}));
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectSamplingFiles(run, l, 2);
  // The offset of the line is kept so that the scan can start there, whatever was printed before
  // it.
  const std::size_t at = r.out.find("Split-merge moves over the whole run: ");
  ASSERT_NE(at, std::string::npos) << r.out;
  // Starting at -1 makes a count that was not read stand out. The scan must convert both numbers
  // before they are compared.
  long long accepted = -1, attempted = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Split-merge moves over the whole run: %lld of %lld",
                        &accepted, &attempted),
            2);
  // At least one move must have been tried; none needs to have been accepted, as that depends on
  // the draws.
  EXPECT_GT(attempted, 0);
  EXPECT_LE(accepted, attempted);

  const std::string recorded = ReadText(run.Out("RunOptions.txt"));
  EXPECT_NE(recorded.find("\nallocation = marginal\nsplit-merge = 3\n"), std::string::npos)
      << recorded;
  const RunDir repeated(state, "Input", "repeated");
  WriteText(repeated.dir / "options.ini", recorded);
  ASSERT_EQ(repeated.Run({"--config", "options.ini", "--output-dir", "repeated"}).status, 0);
  EXPECT_EQ(Listing(repeated.dir / "repeated"), Listing(run.dir / "Output"));

  const RunDir without(state);
  const ProgramResult plain =
      without.Run(ShortRun(l, {"--Burnin", "45", "--allocation", "marginal", "--Verb", "100"}));
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(ReadText(without.Out("thetaNew.txt")), ReadText(run.Out("thetaNew.txt")));
  // A run without the option must neither print the line nor record the option at its default of
  // 0.
  EXPECT_EQ(plain.out.find("Split-merge"), std::string::npos) << plain.out;
  EXPECT_EQ(ReadText(without.Out("RunOptions.txt")).find("split-merge"), std::string::npos);
}

// --allocation integrated on either stream: the moves accepted printed at the end, the option
// recorded and the run repeated by --config on more threads.
TEST(Velmora_main, IntegratedMovesAreCountedRecordedAndRepeated) {
  const Layout l;
  const State state(l);
  // Both streams must pass the same checks, so the whole sequence of run, count, record and repeat
  // goes through each.
  for (const std::string stream : {"design", "parallel"}) {
    SCOPED_TRACE(stream + " stream");
    const RunDir run(state);
    const ProgramResult r = run.Run(ShortRun(
        l, {"--Burnin", "45", "--allocation", "integrated", "--stream", stream, "--Verb", "100"}));
    ASSERT_EQ(r.status, 0) << r.out;
    ExpectSamplingFiles(run, l, 2);
    const std::string line = "Integrated allocation moves since the run started or resumed: ";
    const std::size_t at = r.out.find(line);
    ASSERT_NE(at, std::string::npos) << r.out;
    long long accepted = -1, proposed = -1;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at + line.size(), "%lld of %lld", &accepted, &proposed),
              2);
    // One move per observation per sweep: burn-in, selection and sampling.
    EXPECT_EQ(proposed % l.N, 0);
    // 45 burn-in and 4 sampling sweeps alone give 49 × 12 = 588 moves. The sweeps of the selection
    // phase come on top, which is why this is a lower bound and not an equality.
    EXPECT_GE(proposed, 49LL * l.N);
    // A mover that proposes poorly would reject most moves; more than half must be accepted here.
    EXPECT_GT(accepted, proposed / 2);
    EXPECT_LE(accepted, proposed);
    const std::string recorded = ReadText(run.Out("RunOptions.txt"));
    EXPECT_NE(recorded.find("\nallocation = integrated\n"), std::string::npos) << recorded;
    const RunDir repeated(state, "Input", "repeated");
    WriteText(repeated.dir / "options.ini", recorded);
    ASSERT_EQ(
        repeated.Run({"--config", "options.ini", "--output-dir", "repeated", "--threads", "3"})
            .status,
        0);
    // The repeat ran on 3 threads and its RunOptions.txt must still be identical, so the number of
    // threads affects neither the draws nor the record.
    EXPECT_EQ(Listing(repeated.dir / "repeated"), Listing(run.dir / "Output"));
  }
}

TEST(Velmora_main, ParallelStreamIsRecordedAndRepeatedOnAnyNumberOfThreads) {
  const Layout l;
  const State state(l);
  const RunDir run(state);
  // The seed 5 takes the place of ShortRun's 11, and one thread is the reference for the repeat on
  // three.
  const ProgramResult r =
      run.Run(ShortRun(l, {"--Burnin", "45", "--stream", "parallel", "--allocation", "collapsed",
                           "--adapt-proposals", "--seed", "5", "--threads", "1"}));
  ASSERT_EQ(r.status, 0) << r.out;
  ExpectSamplingFiles(run, l, 2);
  const std::string recorded = ReadText(run.Out("RunOptions.txt"));
  // The options that differ from the defaults are recorded next to one another in this order, with
  // the stream last.
  EXPECT_NE(recorded.find("\nallocation = collapsed\nadapt-proposals = true\nstream = parallel\n"),
            std::string::npos)
      << recorded;
  EXPECT_NE(recorded.find("\nseed = 5\n"), std::string::npos) << recorded;
  // The recorded options on 3 threads: every file the same.
  const RunDir repeated(state, "Input", "repeated");
  WriteText(repeated.dir / "options.ini", recorded);
  ASSERT_EQ(repeated.Run({"--config", "options.ini", "--output-dir", "repeated", "--threads", "3"})
                .status,
            0);
  EXPECT_EQ(Listing(repeated.dir / "repeated"), Listing(run.dir / "Output"));

  // The design's stream with the same options is another chain; without --seed the parallel
  // stream is keyed by 1, and says so.
  const RunDir design(state);
  ASSERT_EQ(design
                .Run(ShortRun(l, {"--Burnin", "45", "--allocation", "collapsed",
                                  "--adapt-proposals", "--seed", "5"}))
                .status,
            0);
  // Same seed and same options apart from the stream: differing scores show that --stream changes
  // where the draws come from.
  EXPECT_NE(ReadText(design.Out("thetaNew.txt")), ReadText(run.Out("thetaNew.txt")));
  EXPECT_EQ(ReadText(design.Out("RunOptions.txt")).find("stream"), std::string::npos);
  const RunDir unseeded(state);
  // Built from the layout options and not from ShortRun, which would supply a seed.
  ASSERT_EQ(
      unseeded.Run(Join(l.Args(), {"--Burnin", "3", "--MaxIter", "4", "--stream", "parallel"}))
          .status,
      0);
  EXPECT_NE(ReadText(unseeded.Out("RunOptions.txt"))
                .find("# seed: not given, the parallel stream was keyed by 1\n"),
            std::string::npos);
}

/// Notes the deviation of every threshold proposal: the truncated normal draws whose deviation
/// is not the latent values' 1.
class ProposalRecorder : public DrawRecorder {
 public:
  // Deviations in the order of the draws, so a test can match them with the order in which a sweep
  // visits the variables.
  std::vector<double> sdevs;
  void Runif(double, double) override {}
  void Rtruncn(double, double sdev, double, double) override {
    // The deviation is the one mark that tells a threshold proposal from a latent value here. A
    // proposal whose deviation were exactly 1 would be left out of the list.
    if (sdev != 1.0) sdevs.push_back(sdev);
  }
  void Rgamma(double, double) override {}
  void Rdirichlet(std::span<const double>) override {}
  void Rmultinom(int, std::span<const double>) override {}
  void Rmvnorm(const DoubleMat&, int) override {}
  void Rmvnorm1d(const DoubleMat&) override {}
};

/// Installs a recorder on a stream for the lifetime of the object.
struct Recording {
  // The stream is given the address of the recorder, so the recorder has to outlive this object,
  // and so does the stream.
  Recording(Stream& stream, DrawRecorder& recorder) : stream_(stream) {
    stream.SetRecorder(&recorder);
  }
  // Sets no recorder rather than the one installed before, so two of these must not be nested on
  // the same stream: the inner one's end would leave the outer one without its recorder.
  ~Recording() { stream_.SetRecorder(nullptr); }
  Stream& stream_;
  // A copy would take the recorder off the stream when it is destroyed, while the first object
  // still counts on it.
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
};

TEST(Velmora_main, TunedProposalDeviationsAreFrozenAfterTheBurninAndNearTheTarget) {
  // Ordinal variables 3 to 6 (4, 3, 2 and 3 categories). All but variable 4 separate the two
  // groups, so that the selection removes variable 4 and the later ones move up.
  Layout l;
  // Gives 40 observations in each half, CnsIndx 2, OrdIndx 6, J 7 and D 8. Variable 7 is the
  // nominal one, with two latent columns.
  l.N = 80;
  l.Kord = {4, 3, 2, 3};
  l.Knom = {3};
  State state(l);
  for (int i = 0; i < l.N; ++i) {
    const bool second = i >= l.N / 2;
    for (int j = l.CnsIndx(); j < l.OrdIndx(); ++j) {
      const int K = l.Kord[j - l.CnsIndx()];
      // Index 3 is variable 4. It keeps the codes State gave it, which cycle down the rows alike
      // in both halves, so it does not separate the groups.
      if (j == 3) continue;
      const int spread = K > 2 ? i % 2 : 0;
      // Each group uses two neighbouring categories at its own end of the scale: with K = 4 the
      // first half alternates 1, 2 and the second 4, 3. With K = 2 there is no spread and the
      // halves hold 1 and 2, so each category still occurs.
      const int code = second ? K - spread : 1 + spread;
      state.files["Y.txt"][i][j] = code;
      // The latent value has to follow the changed code by the same rule as in State, or it would
      // lie outside the interval of its category.
      state.files["Z.txt"][i][j] = code - 1.5;
    }
    // The first half holds category 1 alone and the second alternates 2 and 3, so this variable
    // separates the groups too.
    const int code = second ? 2 + i % 2 : 1;
    state.files["Y.txt"][i][l.OrdIndx()] = code;
    for (int m = 0; m < 2; ++m) {
      // The coding of State again: K = 3 gives two latent columns, with the positive value at
      // position code - 2.
      state.files["Z.txt"][i][l.OrdIndx() + m] = code >= 2 && m == code - 2 ? 1.0 : -0.5;
    }
  }

  struct Result {
    std::vector<double> tuned;  // after the burn-in, by ordinal variable
    std::vector<double> selection, sampling;
    std::vector<int> MHcount;
    std::string printed, csv, removed;
  };
  const int kMaxIter = 1000;
  // Calls the phases one by one in this process instead of starting the program, because the
  // deviations must be read between two phases and a recorder installed for some of them. The
  // order is that of a run: load, check, burn-in, selection, sampling.
  auto run = [&](bool adapt) {
    const RunDir dir(state);
    RunConfig config = l.Config();
    config.Burnin = 1000;
    config.VarSelIter = 3;
    config.MaxIter = kMaxIter;
    config.Thin = 100;
    // Keeps the progress lines few; the text is captured and searched for the tuning report.
    config.Verb = 1000;
    // Below 1, so that a variable that does not separate the groups can be removed; this test
    // needs variable 4 gone.
    config.PropTol_cns = config.PropTol_cat = 0.8;
    config.adapt_proposals = adapt;
    config.input_dir = dir.dir / "Input";
    config.output_dir = dir.dir / "Output";
    config.seed = 5;
    Result result;
    RunState s = LoadStartingState(config);
    CheckStartingState(config, s);
    ProposalRecorder selection, sampling;
    result.printed = testing::Printed([&] {
      RunBurnin(config, s);
      // Copied as soon as the burn-in ends, while the vector still has one entry for each of the
      // four ordinal variables and before a later phase could touch it.
      result.tuned = s.sig_MH;
      {
        // The inner block ends this recording before the next one is installed, so the draws of
        // the two phases land in separate lists.
        const Recording on(s.stream, selection);
        RunSelection(config, s);
      }
      const Recording on(s.stream, sampling);
      RunSampling(config, s);
    });
    result.selection = selection.sdevs;
    result.sampling = sampling.sdevs;
    // Read after the removal of variable 4, so the positions 0, 1 and 2 stand for variables 3, 5
    // and 6.
    result.MHcount = s.MHcount;
    result.csv = ReadText(dir.Out("ProposalSD.csv"));
    result.removed = ReadText(dir.Out("VarsRm.txt"));
    return result;
  };
  const Result tuned = run(true);
  const Result fixed = run(false);
  // The expected sequences below assume precisely this removal, so the test stops here if the data
  // stop producing it.
  ASSERT_EQ(tuned.removed, "4 \n") << "the fixture removes variable 4 alone";
  ASSERT_EQ(fixed.removed, "4 \n");

  // The file holds the deviations of the end of the burn-in, exactly.
  const std::vector<double>& sd = tuned.tuned;
  ASSERT_EQ(sd.size(), 4u);
  std::string csv = "variable,categories,proposal_sd\n";
  const int K[] = {4, 3, 2, 3};
  for (int j = 0; j < 4; ++j) {
    char digits[32];
    // Without a precision std::to_chars writes the shortest digits that read back as the same
    // double, which is what makes the file exact. It adds no terminating zero, so the string is
    // built from the two pointers.
    const auto end = std::to_chars(digits, digits + sizeof digits, sd[j]).ptr;
    // The first ordinal variable is number 3, after two continuous ones.
    csv +=
        std::to_string(3 + j) + "," + std::to_string(K[j]) + "," + std::string(digits, end) + "\n";
  }
  EXPECT_EQ(tuned.csv, csv);
  // The deviation of a variable with two categories stays at the default, although it still gets
  // its line in the file.
  EXPECT_EQ(sd[2], 0.02) << "two categories: nothing to tune";
  EXPECT_NE(tuned.printed.find("  variable 6 (3 categories): "), std::string::npos);
  EXPECT_EQ(fixed.csv, "") << "no file without the option";
  EXPECT_EQ(fixed.printed.find("Threshold proposal deviations"), std::string::npos);

  // Every proposal after the burn-in has its own variable's tuned deviation: a sweep proposes
  // γ_2 and γ_3 of variable 3, γ_2 of variable 4 (only before the removal) and γ_2 of variable 6.
  ASSERT_FALSE(tuned.selection.empty());
  // A variable with K categories has K - 2 thresholds to propose, so K = 4 gives two draws and K =
  // 2 none. The first selection sweep still includes variable 4 and makes four draws; each later
  // one makes three.
  std::vector<double> before = {sd[0], sd[0], sd[1], sd[3]}, after = {sd[0], sd[0], sd[3]};
  EXPECT_TRUE(std::equal(before.begin(), before.end(), tuned.selection.begin()));
  for (std::size_t k = before.size(); k < tuned.selection.size(); ++k) {
    // Skips the four draws of the first sweep and then cycles with period 3: draw 4 must have
    // sd[0], draw 5 sd[0] again and draw 6 sd[3].
    ASSERT_EQ(tuned.selection[k], after[(k - before.size()) % 3]) << "selection draw " << k;
  }
  // Three proposals in each of the 1000 sampling sweeps. An exact count would expose a draw that
  // was lost or added.
  ASSERT_EQ(tuned.sampling.size(), 3u * kMaxIter);
  for (std::size_t k = 0; k < tuned.sampling.size(); ++k) {
    ASSERT_EQ(tuned.sampling[k], after[k % 3]) << "sampling draw " << k;
  }

  // The acceptance rates of the sampling phase (variables 3 and 6): near the target with the
  // tuned deviations, far above it with the fixed 0.02.
  for (int j : {0, 2}) {
    // The rate divides by the number of sweeps, although variable 3 draws two thresholds in each.
    // Position 1, variable 5 with two categories, is passed over because it has no threshold to
    // move.
    const double rate = static_cast<double>(tuned.MHcount[j]) / kMaxIter;
    const double rate_fixed = static_cast<double>(fixed.MHcount[j]) / kMaxIter;
    EXPECT_GT(rate, 0.25) << "ordinal variable " << j;
    EXPECT_LT(rate, 0.5) << "ordinal variable " << j;
    // A deviation of 0.02 takes such short steps that most are accepted, which is the behaviour
    // the tuning is there to change.
    EXPECT_GT(rate_fixed, 0.7) << "ordinal variable " << j;
    // The counts are indexed after the removal but the deviations before it, so position 2 of the
    // counts, variable 6, is entry 3 of sd.
    EXPECT_GT(sd[j == 0 ? 0 : 3], 0.02);
  }
}

TEST(Velmora_main, APhaseContinuedFromTheRunStateEqualsAnUninterruptedOne) {
  // A burn-in of 50 sweeps with tuned proposals, whole and as 30 sweeps then 20 more from the
  // state the first part left (mid-batch: the tuning batch of sweeps 20 to 39 is open).
  const Layout l;
  const RunDir dir{State(l)};
  RunConfig config = l.Config();
  config.Verb = 1000;
  config.adapt_proposals = true;
  // A fixed seed makes the comparison repeatable; what is compared is the two ways of running, not
  // a known result.
  config.seed = 3;
  config.input_dir = dir.dir / "Input";
  config.output_dir = dir.dir / "Output";
  RunState whole = LoadStartingState(config);
  // Copied before either is run, so both start from the same parameters and the same position of
  // the stream.
  RunState parts = whole;
  config.Burnin = 50;
  testing::Printed([&] { RunBurnin(config, whole); });
  // 30 sweeps close one batch of 20 and leave the next one half done, so the open batch's
  // acceptance counts have to survive the break.
  config.Burnin = 30;
  testing::Printed([&] { RunBurnin(config, parts); });
  // Finishing a burn-in moves the state on to the next phase by itself, which is why the phase has
  // to be set back before going on.
  ASSERT_EQ(parts.phases.phase, PhaseState::Phase::kSelection);
  parts.phases.phase = PhaseState::Phase::kBurnin;
  // The sweep to continue with, counted from 0. With Burnin back at 50 the second call runs sweeps
  // 30 to 49, 20 in number.
  parts.phases.sweep = 30;
  config.Burnin = 50;
  testing::Printed([&] { RunBurnin(config, parts); });
  EXPECT_EQ(parts.sig_MH, whole.sig_MH);
  // Without this the equality above would also hold for a run that tuned nothing.
  EXPECT_NE(parts.sig_MH[0], 0.02) << "the tuning moved the deviation";
  EXPECT_EQ(parts.MHcount, whole.MHcount);
  EXPECT_EQ(parts.parameters.Z, whole.parameters.Z);
  EXPECT_EQ(parts.parameters.lambda, whole.parameters.lambda);
  // Equal stream states mean that both ways used up the same draws, so whatever follows would
  // agree too.
  EXPECT_EQ(parts.stream.State(), whole.stream.State());
  EXPECT_EQ(parts.phases.phase, PhaseState::Phase::kSelection);
  // 50 sweeps contain two complete batches of 20; the last 10 sweeps belong to a batch that did
  // not close.
  EXPECT_EQ(parts.phases.batch, 2);
}

TEST(Velmora_main, AdaptationMovesEachDeviationTowardsTheTarget) {
  // Rates of 1, 0.375 and 0 in a batch: up, unchanged, down; the step shrinks batch by batch;
  // two categories and the bounds hold the deviation.
  const std::vector<double> Kord = {3, 4, 5, 2, 3};
  const std::vector<int> accepted = {kAdaptBatch, 0, 0, kAdaptBatch, kAdaptBatch};
  for (int batch : {1, 4}) {
    // The last entry starts just under the upper bound so that one step up has to run into it.
    std::vector<double> sd = {0.1, 0.1, 0.1, 0.1, 9.9};
    std::vector<int> count = accepted;
    count[1] = static_cast<int>(kAdaptTarget * kAdaptBatch);  // 7 of 20: just below the target
    AdaptProposalDeviations(sd, count, Kord, batch);
    // The step is 2 for batch 1 and about 0.87 for batch 4. In batch 1, with the target at 0.375,
    // full acceptance multiplies 0.1 by exp(1.25) to about 0.349 and no acceptance by exp(-0.75)
    // to about 0.047.
    const double step = 2.0 * std::pow(batch, -0.6);
    EXPECT_DOUBLE_EQ(sd[0], 0.1 * std::exp(step * (1.0 - kAdaptTarget)));
    EXPECT_DOUBLE_EQ(sd[1], 0.1 * std::exp(step * (7.0 / kAdaptBatch - kAdaptTarget)));
    EXPECT_DOUBLE_EQ(sd[2], 0.1 * std::exp(-step * kAdaptTarget));
    // Stays put although the batch counted full acceptance, because two categories leave no
    // threshold to tune. The comparison is exact since the value must not be touched at all.
    EXPECT_EQ(sd[3], 0.1);
    // Even the smaller step of batch 4 would take 9.9 to about 17, so the bound decides in both
    // rounds.
    EXPECT_EQ(sd[4], kAdaptMaxSD);
  }
  // No acceptance in batch 1 would take 2e-4 down to about 9.4e-5; the lower bound stops it.
  std::vector<double> tiny = {2e-4};
  const std::vector<int> none = {0};
  AdaptProposalDeviations(tiny, none, std::vector<double>{3}, 1);
  EXPECT_EQ(tiny[0], kAdaptMinSD);
}

TEST(Velmora_main, OutputFileThatCannotBeOpenedStopsNamingIt) {
  struct Case {
    std::string file;
    bool with_ordinals;
    std::string message;  // the last line of standard output
  };
  // The files span the whole run, from the options recorded at the start to the records of the
  // sampling. GamNew.txt is tried without ordinal variables, where it is created but gets no rows.
  const std::vector<Case> cases = {
      {"RunOptions.txt", true, "Error opening file Output/RunOptions.txt for writing!\n"},
      {"IndBurn.txt", true,
       "Error opening file containing matrix of results for writing! (Output/IndBurn.txt: Is a "
       "directory)\n"},
      {"VarsRm.txt", true, "Error opening file Output/VarsRm.txt for writing!\n"},
      {"Jfile.txt", true, "Error opening file Output/Jfile.txt for writing!\n"},
      {"VarsRetained.txt", true, "Error opening file Output/VarsRetained.txt for writing!\n"},
      {"FinalIndices.txt", true, "Error opening file Output/FinalIndices.txt for writing!\n"},
      {"thetaNew.txt", true,
       "Error opening file containing matrix of results for writing! (Output/thetaNew.txt: Is a "
       "directory)\n"},
      {"piNew.txt", true,
       "Error opening file containing vector of results for writing! (Output/piNew.txt: Is a "
       "directory)\n"},
      {"GamNew.txt", false, "Error opening file Output/GamNew.txt for writing!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Layout l;
    // One group skips the selection phase, so each case comes sooner to the file it is about.
    l.G = 1;
    if (!c.with_ordinals) l.Kord = {};
    const RunDir run{State(l)};
    // A folder cannot be opened for writing by anyone, root included, whereas a read-only file
    // would not stop root.
    fs::create_directory(run.Out(c.file));  // a folder where the file should go
    // No burn-in and a single sampling sweep are enough to make the run open each of these files.
    const ProgramResult r =
        run.Run(Join(l.Args(), {"--Burnin", "0", "--MaxIter", "1", "--seed", "5"}));
    EXPECT_EQ(r.status, 1);
    // The message has to come last on standard error; text before it is allowed.
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
  }
}

// -----------------------------------------------------------------------------------------------
// Start-up checks and options (no sweep needed)

/// Replaces the `index`-th number (from 0, in reading order) of a written input file by `word`.
void ReplaceNumber(const fs::path& file, std::size_t index, const std::string& word) {
  // Puts all numbers on one line, which the program still accepts because it can count entries.
  // The index is row · columns + column from 0: 13 in Y.txt, with 6 columns, is reported as row 3,
  // column 2. An index past the end changes nothing and gives no sign of it.
  std::istringstream in(ReadText(file));
  std::string token, text;
  for (std::size_t k = 0; in >> token; ++k) text += (k == index ? word : token) + " ";
  WriteText(file, text);
}

/// The words of a written input file, line by line.
using Words = std::vector<std::vector<std::string>>;

/// Edits the words of a written input file and writes it back with its line structure.
void EditLines(const fs::path& file, const std::function<void(Words&)>& edit) {
  // Unlike ReplaceNumber this keeps the lines apart, which the messages about the length of a line
  // need. Rows and words are indexed from 0, whereas the messages count from 1.
  Words lines;
  std::istringstream in(ReadText(file));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    lines.emplace_back();
    for (std::string word; words >> word;) lines.back().push_back(word);
  }
  // The edit may add or remove words and whole lines; the text is rebuilt from whatever it leaves,
  // with a tab after each word as State::Write does.
  edit(lines);
  std::string text;
  for (const auto& line : lines) {
    for (const std::string& word : line) text += word + "\t";
    text += "\n";
  }
  WriteText(file, text);
}

struct StartupCase {
  std::string name;
  // Runs before the files are written. Either function may be null, which means that this kind of
  // change is not made.
  std::function<void(State&)> spoil;                 // on the numbers
  // Runs after the files are written, for faults a table of numbers cannot express: a missing
  // file, a word, a line that is too long.
  std::function<void(const fs::path&)> spoil_files;  // on the written run folder
  // A case with options of its own is not repeated with --check.
  std::vector<std::string> extra_args;
  std::string message;  // the whole standard output
};

TEST(Velmora_main, StartupChecksStopBeforeAnythingIsWritten) {
  const Layout l;
  // Positions in the messages follow from J = 6 and D = 7. Index 7 + 3 of Z.txt is row 2, column
  // 4, and 7 × 5 + 6 is row 6, column 7.
  const std::vector<StartupCase> cases = {
      {"missing file",
       nullptr,
       [](const fs::path& d) { fs::remove(d / "Input/pi.txt"); },
       {},
       "Error opening file Input/pi.txt for reading!\n"},
      {"short file",
       [](State& s) { s.files["theta.txt"].pop_back(); },
       nullptr,
       {},
       "Error in file Input/theta.txt: it holds 11 numbers but the layout needs 12 (N = 12 rows of "
       "Q "
       "= 1).\n"},
      {"short vector",
       [](State& s) { s.files["ng.txt"][0].pop_back(); },
       nullptr,
       {},
       "Error in file Input/ng.txt: it holds 1 number but the layout needs 2 (G = 2).\n"},
      {"word in a matrix",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Y.txt", 2 * 6 + 1, "abc"); },
       {},
       "Error in file Input/Y.txt: the entry for row 3, column 2 is \"abc\", which is not a "
       "number.\n"},
      {"word in lambda",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/lambda.txt", std::size_t{9} * 2, "NA"); },
       {},
       "Error in file Input/lambda.txt: the entry for row 10, column 1 is \"NA\", which is not "
       "a number.\n"},
      // NA marks a missing entry of Y.txt; every other word is refused, "nan" too.
      {"nan in Y",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Y.txt", 6 + 1, "nan"); },
       {},
       "Error in file Input/Y.txt: the entry for row 2, column 2 is \"nan\", which is not a "
       "number.\n"},
      {"N/A in Y",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Y.txt", 6 * 4 + 3, "N/A"); },
       {},
       "Error in file Input/Y.txt: the entry for row 5, column 4 is \"N/A\", which is not a "
       "number.\n"},
      {"na in Y",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Y.txt", 5, "na"); },
       {},
       "Error in file Input/Y.txt: the entry for row 1, column 6 is \"na\", which is not a "
       "number.\n"},
      {"a column of NA",
       nullptr,
       [](const fs::path& d) {
         // Index 6 · i + 2 walks down column 3. A single NA is a legal missing entry; a column
         // without one observed value is what gets refused.
         for (std::size_t i = 0; i < 12; ++i) ReplaceNumber(d / "Input/Y.txt", 6 * i + 2, "NA");
       },
       {},
       "Error in file Input/Y.txt: column 3 (an ordinal variable) holds NA in every row; it "
       "needs an observed value.\n"},
      {"NA in Z",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Z.txt", 7, "NA"); },
       {},
       "Error in file Input/Z.txt: the entry for row 2, column 1 is \"NA\", which is not a "
       "number.\n"},
      {"ordinal code not whole",
       [](State& s) { s.files["Y.txt"][0][2] = 2.5; },
       nullptr,
       {},
       "Error in file Input/Y.txt: the entry for row 1, column 3 (an ordinal variable) is 2.5; "
       "category codes must be whole numbers from 1 to 2147483646.\n"},
      {"nominal code 0",
       [](State& s) { s.files["Y.txt"][3][5] = 0; },
       nullptr,
       {},
       "Error in file Input/Y.txt: the entry for row 4, column 6 (a nominal variable) is 0; "
       "category codes must be whole numbers from 1 to 2147483646.\n"},
      {"one category",
       [](State& s) {
         // Index 3 is the ordinal variable with two categories. The number of categories is taken
         // from the codes in the data, so removing code 2 leaves one category.
         for (auto& row : s.files["Y.txt"]) row[3] = 1;
       },
       nullptr,
       {},
       "Error in file Input/Y.txt: column 4 (an ordinal variable) holds only category 1; every "
       "ordinal and nominal variable needs at least two categories.\n"},
      {"D does not match the categories",
       [](State& s) { s.files["Y.txt"][0][5] = 3; },
       nullptr,
       {},
       "Error: --D is 7, but the data in Input/Y.txt need 8 latent columns: one for each of the "
       "4 continuous and ordinal variables and K - 1 for each nominal variable with K "
       "categories.\n"},
      {"first threshold not 0",
       [](State& s) { s.files["Gamma.txt"][2][1] = 0.5; },
       nullptr,
       {},
       "Error in file Input/Gamma.txt: row 3 (an ordinal variable with 3 categories) holds 0.5 "
       "in column 2; its first threshold must be 0.\n"},
      {"thresholds decreasing",
       [](State& s) { s.files["Gamma.txt"][2][2] = -1; },
       nullptr,
       {},
       "Error in file Input/Gamma.txt: row 3 (an ordinal variable with 3 categories) holds -1 in "
       "column 3 after 0; its thresholds must be finite and increasing.\n"},
      {"precision off the diagonal",
       [](State& s) { s.files["InvPsi.txt"][0][1] = 0.1; },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the entry for row 1, column 2 is 0.1; the precisions "
       "must be 0 off the diagonal.\n"},
      {"precision off the diagonal before a diagonal fault",
       [](State& s) {
         // Two faults in one row: the entry in column 1 is met before the diagonal in column 3, so
         // the off-diagonal fault is the one reported.
         s.files["InvPsi.txt"][2][0] = -0.5;
         s.files["InvPsi.txt"][2][2] = 2;
       },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the entry for row 3, column 1 is -0.5; the precisions "
       "must be 0 off the diagonal.\n"},
      {"precision off the diagonal after a diagonal fault",
       [](State& s) {
         // The mirror case: the diagonal in column 3 comes before the entry in column 4. Together
         // the two cases fix the order of the check as left to right within a row.
         s.files["InvPsi.txt"][2][3] = -0.5;
         s.files["InvPsi.txt"][2][2] = 2;
       },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the diagonal entry for column 3 (an ordinal or nominal "
       "latent column) is 2; it must be 1.\n"},
      {"precision off the diagonal in the last row",
       [](State& s) { s.files["InvPsi.txt"][6][5] = NAN; },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the entry for row 7, column 6 is nan; the precisions "
       "must be 0 off the diagonal.\n"},
      {"ordinal precision not 1",
       [](State& s) { s.files["InvPsi.txt"][2][2] = 2; },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the diagonal entry for column 3 (an ordinal or nominal "
       "latent column) is 2; it must be 1.\n"},
      {"continuous precision 0",
       [](State& s) { s.files["InvPsi.txt"][1][1] = 0; },
       nullptr,
       {},
       "Error in file Input/InvPsi.txt: the diagonal entry for column 2 (a continuous variable) "
       "is 0; it must be positive and finite.\n"},
      {"negative weight",
       [](State& s) { s.files["pi.txt"][0][1] = -0.5; },
       nullptr,
       {},
       "Error in file Input/pi.txt: entry 2 is -0.5; group weights must be finite and not "
       "negative.\n"},
      {"weights all 0",
       [](State& s) {
         // Zero is allowed for one group, so only the sum can show that no group is left to
         // choose.
         s.files["pi.txt"][0] = {0, 0};
       },
       nullptr,
       {},
       "Error in file Input/pi.txt: every group weight is 0.\n"},
      {"latent value not finite",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Z.txt", 7 + 3, "nan"); },
       {},
       "Error in file Input/Z.txt: the entry for row 2, column 4 is nan; it must be finite.\n"},
      {"latent value of a nominal variable not finite",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Z.txt", 7 * 5 + 6, "nan"); },
       {},
       "Error in file Input/Z.txt: the entry for row 6, column 7 is nan; it must be finite.\n"},
      {"continuous data not finite",
       [](State& s) { s.files["Y.txt"][11][0] = INFINITY; },
       nullptr,
       {},
       "Error in file Input/Y.txt: the entry for row 12, column 1 is inf; it must be finite.\n"},
      {"no output folder",
       nullptr,
       [](const fs::path& d) { fs::remove(d / "Output/kept.txt"); },
       {"--output-dir", "Missing"},
       "Error: the output folder Missing does not exist.\n"},
      {"output folder is a file",
       nullptr,
       nullptr,
       {"--output-dir", "Output/kept.txt"},
       "Error: the output folder Output/kept.txt is not a folder.\n"},
      // Files that do not hold the layout: every later value would shift.
      {"a number pasted into a row",
       nullptr,
       [](const fs::path& d) {
         EditLines(d / "Input/Z.txt", [](Words& w) { w[4].insert(w[4].begin() + 3, "0.5"); });
       },
       {},
       "Error in file Input/Z.txt: it holds 85 numbers but the layout needs 84 (N = 12 rows of D "
       "= 7).\n"},
      {"a number moved to the row before",
       nullptr,
       [](const fs::path& d) {
         EditLines(d / "Input/Y.txt", [](Words& w) {
           // The total stays at 72, so the count alone would pass. The line lengths 7 and 5 give
           // the shift away, and the first wrong line is named. The word must be copied before it
           // is erased.
           w[0].push_back(w[1].front());
           w[1].erase(w[1].begin());
         });
       },
       {},
       "Error in file Input/Y.txt: line 1 holds 7 numbers but each row of the layout holds 6 (J "
       "= 6).\n"},
      {"scores of two factors for --Q 1",
       [](State& s) {
         // Two scores per row make 24 numbers. Read as a plain stream the first 12 would fill the
         // table without complaint, hence the check of the total.
         for (auto& row : s.files["theta.txt"]) row.push_back(0.1);
       },
       nullptr,
       {},
       "Error in file Input/theta.txt: it holds 24 numbers but the layout needs 12 (N = 12 rows "
       "of Q = 1).\n"},
      {"one row more than --N",
       [](State& s) { s.files["Y.txt"].push_back(s.files["Y.txt"].back()); },
       nullptr,
       {},
       "Error in file Input/Y.txt: it holds 78 numbers but the layout needs 72 (N = 12 rows of J "
       "= 6).\n"},
      {"weights of three groups for --G 2",
       [](State& s) {
         s.files["pi.txt"][0] = {0.2, 0.3, 0.5};
       },
       nullptr,
       {},
       "Error in file Input/pi.txt: it holds 3 numbers but the layout needs 2 (G = 2).\n"},
      {"loadings of two factors for --Q 1",
       [](State& s) {
         // Three values in each of the 14 rows give 42 where 14 × 2 = 28 are needed.
         for (auto& row : s.files["lambda.txt"]) row.push_back(0.3);
       },
       nullptr,
       {},
       "Error in file Input/lambda.txt: it holds 42 numbers but the layout needs 28 (G·D = 14 "
       "rows of Q + 1 = 2).\n"},
      // Words that are not plain decimal numbers.
      {"hex float",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Z.txt", 7 + 3, "0x1p0"); },
       {},
       "Error in file Input/Z.txt: the entry for row 2, column 4 is \"0x1p0\", which is not a "
       "number.\n"},
      {"glued numbers",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Y.txt", 6 + 1, "0.15-6036837468"); },
       {},
       "Error in file Input/Y.txt: the entry for row 2, column 2 is \"0.15-6036837468\", which "
       "is not a number.\n"},
      {"trailing characters",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/theta.txt", 3, "0.1x"); },
       {},
       "Error in file Input/theta.txt: the entry for row 4, column 1 is \"0.1x\", which is not "
       "a number.\n"},
      // Values whose square overflows.
      {"latent value too large",
       nullptr,
       [](const fs::path& d) { ReplaceNumber(d / "Input/Z.txt", 7 + 3, "1e300"); },
       {},
       "Error in file Input/Z.txt: the entry for row 2, column 4 is 1e+300; it must lie between "
       "-1e150 and 1e150, or its square overflows.\n"},
      {"factor score too large",
       [](State& s) { s.files["theta.txt"][5][0] = -1e200; },
       nullptr,
       {},
       "Error in file Input/theta.txt: the entry for row 6, column 1 is -1e+200; it must lie "
       "between -1e150 and 1e150, or its square overflows.\n"},
      {"loading too large",
       [](State& s) { s.files["lambda.txt"][9][1] = 2e150; },
       nullptr,
       {},
       "Error in file Input/lambda.txt: the entry for row 10, column 2 is 2e+150; it must lie "
       "between -1e150 and 1e150, or its square overflows.\n"},
      {"continuous data too large",
       [](State& s) { s.files["Y.txt"][0][1] = 1e151; },
       nullptr,
       {},
       "Error in file Input/Y.txt: the entry for row 1, column 2 is 1e+151; it must lie between "
       "-1e150 and 1e150, or its square overflows.\n"},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a consistent state, so the message can only come from its own fault.
    State state(l);
    if (c.spoil) c.spoil(state);
    const RunDir run(state);
    // Not a file that a run writes, so it does not trigger the refusal of a folder with earlier
    // results. It also serves as the path of the case whose output folder is a file.
    WriteText(run.Out("kept.txt"), "from an earlier run\n");
    if (c.spoil_files) c.spoil_files(run.dir.path());
    // Taken after the spoiling, since one case removes kept.txt itself.
    const auto before = Listing(run.dir / "Output");
    const ProgramResult r = run.Run(ShortRun(l, c.extra_args));
    EXPECT_EQ(r.status, 1);
    // The whole text is compared, so there must be exactly one message and nothing else on
    // standard error.
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(Listing(run.dir / "Output"), before);
    // --check finds the same fault in the starting state.
    if (c.extra_args.empty()) {
      // The cases left out concern the output folder, which --check does not need.
      const ProgramResult check = run.Run(Join(l.Args(), {"--check"}));
      EXPECT_EQ(check.status, 1);
      EXPECT_EQ(check.err, c.message);
    }
  }
}

TEST(Velmora_main, PrecisionsAreReadFromTheFullMatrixOrFromItsDiagonalAlone) {
  const Layout l;
  const int D = l.D();
  State full(l);
  // Precisions 2 and 3 for the continuous columns. With the identity a reader that ignored the
  // file would go unnoticed.
  for (int d = 0; d < l.CnsIndx(); ++d) full.files["InvPsi.txt"][d][d] = 2.0 + d;
  std::vector<double> diagonal(static_cast<std::size_t>(D));
  for (int d = 0; d < D; ++d) diagonal[d] = full.files["InvPsi.txt"][d][d];
  // The full 7 by 7 form is the reference; the two short forms must reproduce its results.
  const RunDir reference(full);
  ASSERT_EQ(reference.Run(ShortRun(l)).status, 0);

  State one_line = full, one_a_line = full;
  // All seven diagonal entries on one line, as a vector would be written.
  one_line.files["InvPsi.txt"] = {diagonal};
  one_a_line.files["InvPsi.txt"].clear();
  // The same seven entries one to a line, the way the program writes its own vectors.
  for (double v : diagonal) one_a_line.files["InvPsi.txt"].push_back({v});
  for (const State* state : {&one_line, &one_a_line}) {
    const RunDir run(*state);
    const ProgramResult r = run.Run(ShortRun(l));
    ASSERT_EQ(r.status, 0) << r.out;
    // Goes through the reference's files and compares each, the recorded options among them. A
    // file that just the other run wrote would not be seen.
    for (const auto& entry : fs::directory_iterator(reference.dir / "Output")) {
      const std::string name = entry.path().filename().string();
      EXPECT_EQ(ReadText(run.Out(name)), ReadText(entry.path())) << name;
    }
  }

  // Any other count is neither form.
  State short_by_one = one_line;
  // Six numbers match neither 49 nor 7, and the message has to name both accepted forms.
  short_by_one.files["InvPsi.txt"][0].pop_back();
  const RunDir run(short_by_one);
  const ProgramResult r = run.Run(ShortRun(l));
  EXPECT_NE(r.status, 0);
  const std::string said = r.out + r.err;
  EXPECT_NE(said.find("InvPsi.txt: it holds 6 numbers but the layout needs 49 (D = 7 rows of D) "
                      "or the 7 diagonal entries alone."),
            std::string::npos)
      << said;
}

TEST(Velmora_main, GroupPrecisionsAreReadAsOneRowPerGroupAndRecordedGroupByGroup) {
  // --precisions group: InvPsi.txt holds G rows of D (G 2, D 7, CnsIndx 2), and invPsiNew.txt
  // records G blocks of CnsIndx per recorded sweep (2 of the 4 sampling sweeps).
  const Layout l;
  const int D = l.D();
  State state(l);
  std::vector<std::vector<double>> rows(static_cast<std::size_t>(l.G),
                                        std::vector<double>(static_cast<std::size_t>(D), 1.0));
  // The four continuous precisions differ between groups and columns, so a mix-up of rows and
  // columns would not cancel out. The other five columns stay at 1, which the checks require.
  rows[0][0] = 0.5, rows[0][1] = 2.0, rows[1][0] = 4.0, rows[1][1] = 0.25;
  state.files["InvPsi.txt"] = rows;
  const RunDir run(state);
  const ProgramResult r = run.Run(ShortRun(l, {"--precisions", "group"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // 2 recorded sweeps × 2 groups × 2 continuous columns = 8 lines, twice what shared precisions
  // would give.
  EXPECT_EQ(Lines(ReadText(run.Out("invPsiNew.txt"))).size(), 2u * l.G * l.CnsIndx());
  EXPECT_NE(ReadText(run.Out("RunOptions.txt")).find("precisions = group\n"), std::string::npos);

  // Without the option, the group form is refused, naming it.
  {
    // The folder already holds the results of the run above. Without --overwrite the program would
    // refuse for that reason and not show the message about the form.
    const ProgramResult shared = run.Run(Join(ShortRun(l), {"--overwrite"}));
    EXPECT_EQ(shared.status, 1);
    EXPECT_EQ(shared.err,
              "Error in file Input/InvPsi.txt: it holds 14 numbers but the layout needs 49 (D = 7 "
              "rows of D) or the 7 diagonal entries alone; G rows of D are the form of "
              "--precisions group.\n");
  }

  // The other form, and a latent column whose precision is not 1, are refused with the file,
  // before anything is written.
  struct Case {
    std::string name;
    std::function<void(std::vector<std::vector<double>>&)> spoil;
    std::string message;
  };
  // One row of seven numbers is the valid short form when precisions are shared, which makes it
  // the likeliest file to be used by mistake with this option.
  const std::vector<Case> cases = {
      {"the shared form", [&](auto& w) { w.resize(1); },
       "it holds 7 numbers but the layout needs 14 (--precisions group: G = 2 rows of D = 7).\n"},
      {"an ordinal column's precision", [&](auto& w) { w[1][3] = 2.0; },
       "the entry for row 2 (group 2), column 4 (an ordinal or nominal latent column) is 2; it "
       "must be 1.\n"},
      {"a continuous column's precision", [&](auto& w) { w[1][0] = 0.0; },
       "the entry for row 2 (group 2), column 1 (a continuous variable) is 0; it must be "
       "positive and finite.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy for each case, since spoiling changes the rows in place.
    State spoilt = state;
    c.spoil(spoilt.files["InvPsi.txt"]);
    const RunDir bad(spoilt);
    const auto before = Listing(bad.dir / "Output");
    const ProgramResult refused = bad.Run(ShortRun(l, {"--precisions", "group"}));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "Error in file Input/InvPsi.txt: " + c.message);
    EXPECT_EQ(Listing(bad.dir / "Output"), before);
  }
}

TEST(Velmora_main, AStartingStateReadOnSeveralThreadsIsTheOneReadOnOne) {
  // Y.txt and Z.txt large enough to be read in three ranges: the same state, and the same message
  // (file, row, column or line) for a fault in the last range, on 1 and on 3 threads.
  Layout l;
  // Makes 168,000 numbers in Z.txt and 144,000 in Y.txt.
  l.N = 24000;
  const State state(l);
  // No output folder is set, because loading the state is all that is done with these
  // configurations.
  const auto config_for = [&](const RunDir& run, int threads) {
    RunConfig config = l.Config();
    config.input_dir = run.dir / "Input";
    config.threads = threads;
    return config;
  };
  {
    const RunDir run(state);
    // Checks that the files really exceed the size at which reading is split. With a larger chunk
    // size both thread counts would read in one piece and the comparison would prove nothing.
    ASSERT_GT(fs::file_size(run.dir / "Input/Z.txt"), 2 * ReadSplit{}.chunk_bytes);
    ASSERT_GT(fs::file_size(run.dir / "Input/Y.txt"), ReadSplit{}.chunk_bytes);
    const RunState one = LoadStartingState(config_for(run, 1));
    const RunState three = LoadStartingState(config_for(run, 3));
    // The parameters are compared directly, exactly and without a run: a number split at the
    // border between two ranges would change a value or shift those after it.
    EXPECT_EQ(three.parameters.Y, one.parameters.Y);
    EXPECT_EQ(three.parameters.Z, one.parameters.Z);
    EXPECT_EQ(three.parameters.inv_psi, one.parameters.inv_psi);
    EXPECT_EQ(three.parameters.ind, one.parameters.ind);
  }
  struct Case {
    const char* file;
    std::function<void(Words&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Z.txt", [](Words& w) { w[19999][3] = "0x1p0"; },
       "the entry for row 20000, column 4 is \"0x1p0\", which is not a number.\n"},
      {"Y.txt",
       [](Words& w) {
         w[23001].insert(w[23001].begin(), w[23000].back());
         w[23000].pop_back();
       },
       "line 23001 holds 5 numbers but each row of the layout holds 6 (J = 6).\n"},
      {"Z.txt", [](Words& w) { w.push_back({"1"}); },
       "it holds 168,001 numbers but the layout needs 168,000 (N = 24,000 rows of D = 7).\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunDir run(state);
    EditLines(run.dir / "Input" / c.file, c.edit);
    // The configuration names the folder by its full path here, so the expected message has to be
    // built with it.
    const std::string message =
        "Error in file " + (run.dir / "Input" / c.file).string() + ": " + c.message;
    // The same text on one thread and on three: the position must not depend on which range met
    // the fault.
    EXPECT_EQ(StopText([&] { LoadStartingState(config_for(run, 1)); }), message);
    EXPECT_EQ(StopText([&] { LoadStartingState(config_for(run, 3)); }), message);
  }
}

TEST(Velmora_main, BadOptionsStopBeforeAnythingIsRead) {
  // A fault of the command line: the exit status 2 and one line on standard error that names
  // the option and ends "see --help", nothing on standard output. --help and --version answer
  // whatever else is given; another failure has the status 1, its message on standard error too.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;  // the start of standard error; standard output for status 0
  };
  // Options given here are joined after the layout and replace its values, but a name repeated
  // within one case stays repeated, as the case with --Burnin twice needs.
  const std::vector<Case> cases = {
      {{"--Burnin", "abc"},
       2,
       "Error: --Burnin must be a whole number (at most 2147483647), not \"abc\""},
      {{"--N=2.5"}, 2, "Error: --N must be a whole number (at most 2147483647), not \"2.5\""},
      {{"--Thin", "0x10"},
       2,
       "Error: --Thin must be a whole number (at most 2147483647), not \"0x10\""},
      {{"--J", "99999999999"},
       2,
       "Error: --J must be a whole number (at most 2147483647), not \"99999999999\""},
      {{"--beta1", "2x"}, 2, "Error: --beta1 must be a number, not \"2x\""},
      {{"--bogus", "1"}, 2, "Error: unknown option --bogus; see --help\n"},
      {{"--seed"}, 2, "Error: --seed needs a value; see --help\n"},
      {{"--Burnin", "3", "--MaxIter", "2", "--Burnin", "4"},
       2,
       "Error: --Burnin is given more than once"},
      {{"--check", "--check"}, 2, "Error: --check is given more than once"},
      {{"--Burnin", "-1"}, 2, "Error: --Burnin must be a whole number of at least 0, not -1"},
      {{"--Thin=0"}, 2, "Error: --Thin must be a whole number of at least 1, not 0"},
      {{"--Jequal", "0"}, 2, "Error: --Jequal must be a whole number of at least 1, not 0"},
      {{"--G", "0"}, 2, "Error: --G must be a whole number of at least 1, not 0"},
      {{"--split-merge", "-1"},
       2,
       "Error: --split-merge must be a whole number of at least 0, not -1"},
      {{"--split-merge", "2", "--stream", "parallel"},
       2,
       "Error: --split-merge draws from the design's stream; it cannot be combined with --stream "
       "parallel"},
      {{"--PropTol_cns", "1.5"}, 2, "Error: --PropTol_cns must be above 0 and at most 1, not 1.5"},
      {{"--PropTol_cat", "0"}, 2, "Error: --PropTol_cat must be above 0 and at most 1, not 0"},
      {{"--alpha", "-2"}, 2, "Error: --alpha must be a positive finite number, not -2"},
      {{"--sig_MH", "inf"}, 2, "Error: --sig_MH must be a positive finite number, not inf"},
      {{"--OrdIndx", "7"}, 2, "Error: --OrdIndx must be at most --J (6), not 7"},
      {{"--CnsIndx", "5"}, 2, "Error: --CnsIndx must be at most --OrdIndx (4), not 5"},
      {{"--seed", "-1"},
       2,
       "Error: --seed must be a whole number from 0 to 4294967295, not \"-1\""},
      {{"--allocation", "blocked"},
       2,
       "Error: --allocation must be conditional, marginal, collapsed or integrated, not "
       "\"blocked\""},
      {{"--stream", "fast"}, 2, "Error: --stream must be design or parallel, not \"fast\""},
      {{"--precisions", "own"}, 2, "Error: --precisions must be shared or group, not \"own\""},
      {{"--precisions", "group", "--CnsIndx", "0"},
       2,
       "Error: --precisions group gives each group its own precisions of the continuous columns; "
       "this run has none (--CnsIndx 0)"},
      {{"--resume", "--overwrite"},
       2,
       "Error: --resume continues the run of the output folder as it stands; it cannot go with "
       "--overwrite"},
      {{"--bogus", "--Burnin", "--help"}, 0, "Fits a Bayesian mixture"},
      {{"--config", "absent.ini", "--Thin", "0", "--version"}, 0, "velmora "},
      {{"--check"}, 1, "Error opening file nowhere/"},
  };
  const Layout l;
  const RunDir run{State(l)};
  const auto before = Listing(run.dir / "Output");
  for (const Case& c : cases) {
    // Joins the arguments into one line so that a failure shows the command that caused it.
    std::string line;
    for (const std::string& arg : c.args) line += arg + " ";
    SCOPED_TRACE(line);
    // Options come after the layout so that they override it; the input folder is missing, so
    // a run that got past the options would report that instead.
    const ProgramResult r = run.Run(Join(Join(l.Args(), {"--input-dir", "nowhere"}), c.args));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Only --help and --version end with status 0 in these cases, and their answer belongs on
    // standard output with standard error empty.
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with(c.message)) << r.out;
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
      EXPECT_EQ(r.out, "");
    }
    if (c.status == 2) {
      // The common ending is checked here once, so the messages in the table may leave it out.
      EXPECT_TRUE(r.err.ends_with("; see --help\n")) << r.err;
      // A single newline, which the ending already contains, means a single line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(Listing(run.dir / "Output"), before);
  }
}

TEST(Velmora_main, TheLoadedStateCarriesTheStreamOfTheSeed) {
  const Layout l;
  const RunDir run{State(l)};
  RunConfig config = l.Config();
  config.input_dir = run.dir / "Input";
  // No seed is set for this one; the expectation below is that it draws like seed 1.
  RunState unseeded = LoadStartingState(config);
  config.seed = 9;
  RunState seeded = LoadStartingState(config);
  const std::vector<int> first = testing::ReferenceStream(1, 3),
                         nine = testing::ReferenceStream(9, 3);
  // Three numbers from each stream suffice to tell the seeds apart and to show that loading has
  // not used up any draw.
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(unseeded.stream.NextRand(), first[static_cast<std::size_t>(k)]);
    EXPECT_EQ(seeded.stream.NextRand(), nine[static_cast<std::size_t>(k)]);
  }
}

TEST(Velmora_main, CheckLoadsTheStateAndChangesNothing) {
  const Layout l;
  const RunDir run{State(l)};
  fs::remove(run.dir / "Output");  // --check needs no output folder
  const ProgramResult r = run.Run(Join(l.Args(), {"--check"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Starting state is consistent.\n");
  // The folder was removed above, so --check must not create it either.
  EXPECT_FALSE(fs::exists(run.dir / "Output"));

  // The same configuration from a file.
  std::string config;
  const std::vector<std::string> args = l.Args();
  // Steps over name and value together and cuts the two dashes: "--N", "12" becomes the line "N =
  // 12".
  for (std::size_t k = 0; k < args.size(); k += 2)
    config += args[k].substr(2) + " = " + args[k + 1] + "\n";
  WriteText(run.dir / "run.ini", config);
  // The layout is given nowhere but in the file, so a file that was not read would lead to the
  // dimension error tested at the end.
  const ProgramResult from_file = run.Run({"--config", "run.ini", "--check"});
  EXPECT_EQ(from_file.status, 0) << from_file.out;
  EXPECT_EQ(from_file.out, "Starting state is consistent.\n");

  // Thresholds may be equal (a category of the first ordinal variable with no width).
  State equal(l);
  // The row becomes 0, 0, 0, 2: equal to the first threshold is accepted, whereas -1 in the same
  // place is refused in the start-up cases.
  equal.files["Gamma.txt"][2][2] = 0.0;
  const RunDir equal_run(equal);
  const ProgramResult equal_check = equal_run.Run(Join(l.Args(), {"--check"}));
  EXPECT_EQ(equal_check.status, 0) << equal_check.out;
  EXPECT_EQ(equal_check.out, "Starting state is consistent.\n");

  // Without the layout options the built-in dimensions do not fit the files.
  const ProgramResult defaults = run.Run({"--check"});
  // The default dimensions ask for 500 × 738 = 369,000 numbers while the file holds 12 × 6 = 72.
  EXPECT_EQ(defaults.status, 1);
  EXPECT_EQ(defaults.err,
            "Error in file Input/Y.txt: it holds 72 numbers but the layout needs 369,000 (N = 500 "
            "rows of J = 738).\n")
      << defaults.err;
}

TEST(Velmora_main, MissingEntriesAreCountedDrawnAndReported) {
  const Layout l;  // columns 1-2 continuous, 3 (K = 3) and 4 (K = 2) ordinal, 5-6 nominal
  const RunDir run{State(l)};
  // Row 1 column 1, row 2 column 3, row 3 column 4, row 4 column 5.
  for (std::size_t k : {0, 6 + 2, 12 + 3, 18 + 4}) ReplaceNumber(run.dir / "Input/Y.txt", k, "NA");
  // Z.txt still has its starting values at these positions; just the observations are marked
  // missing, which is a consistent state.
  const ProgramResult check = run.Run(Join(l.Args(), {"--check"}));
  EXPECT_EQ(check.status, 0) << check.out;
  // Columns 3 and 4 are both ordinal, so two of the four missing entries count there, one under
  // continuous and one under nominal.
  EXPECT_EQ(check.out,
            "Starting state is consistent.\n"
            "Missing entries (NA) in Input/Y.txt: 1 continuous, 2 ordinal, 1 nominal.\n");

  const ProgramResult r = run.Run(ShortRun(l));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.err.find("Note: 4 entries of Input/Y.txt are missing"), std::string::npos) << r.err;
  // One line per missing entry: row, variable, then the mean or the K category shares.
  const std::vector<std::string> lines = Lines(ReadText(run.Out("imputed.txt")));
  ASSERT_EQ(lines.size(), 4u);
  // Each line's start and the number of values after it: one mean for the continuous variable and
  // K shares for the others, hence 1, 3, 2 and 3.
  const std::vector<std::pair<std::string, int>> expected = {
      {"1\t1\t", 1}, {"2\t3\t", 3}, {"3\t4\t", 2}, {"4\t5\t", 3}};
  const Rows Z_mean = ReadMatrixFile(run.Out("Z_mean.txt"), l.N, l.D());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE(lines[k]);
    ASSERT_TRUE(lines[k].starts_with(expected[k].first));
    std::istringstream values(lines[k].substr(expected[k].first.size()));
    std::vector<double> v;
    for (double x; values >> x;) v.push_back(x);
    ASSERT_EQ(static_cast<int>(v.size()), expected[k].second);
    // A single value can only be the continuous entry, since a variable with categories has at
    // least two shares.
    if (v.size() == 1) {
      EXPECT_NEAR(v[0], Z_mean[0][0], 1e-12);  // the running mean of the drawn value
      // The starting value at this position is 0, so a different mean shows that the missing entry
      // was drawn and not carried along as data.
      EXPECT_NE(v[0], State(l).files.at("Z.txt")[0][0]);
    } else {
      double total = 0.0;
      for (double share : v) {
        EXPECT_TRUE(share == 0.0 || share == 0.5 || share == 1.0);  // two recorded sweeps
        total += share;
      }
      // Halves add up exactly in binary, so the sum needs no tolerance.
      EXPECT_EQ(total, 1.0);
    }
  }
  // Y_last.txt shows the missing entries as Y.txt does.
  const std::vector<std::string> y_last = Lines(ReadText(run.Out("Y_last.txt")));
  ASSERT_EQ(y_last.size(), 12u);
  EXPECT_TRUE(y_last[0].starts_with("NA\t")) << y_last[0];
  // The inner search finds the first tab and the outer one the second, so the expected position is
  // the start of the third field. As the first "NA" of the line stands there, the two fields
  // before it hold none.
  EXPECT_EQ(y_last[1].find("NA"), y_last[1].find('\t', y_last[1].find('\t') + 1) + 1) << y_last[1];
  std::size_t na = 0;
  for (const std::string& line : y_last) {
    for (std::size_t at = line.find("NA"); at != std::string::npos; at = line.find("NA", at + 1)) {
      ++na;
    }
  }
  // Exactly the four entries that were replaced: no drawn value may be shown as missing and no
  // missing one filled in.
  EXPECT_EQ(na, 4u);
}

TEST(Velmora_main, HelpAndVersion) {
  TempDir dir;
  const ProgramResult help = RunProgram("src/velmora", {"--help"}, dir.path());
  EXPECT_EQ(help.status, 0);
  // The help text shows each default beside its option, so a changed default has to be changed
  // here as well.
  for (const char* expected :
       {"--Burnin INT=5000", "--Thin INT=50", "--MaxIter INT=25000", "--PropTol_cat FLOAT=0.99",
        "--Jequal INT=4", "--D INT=1079", "--OrdIndx INT=397", "--alpha FLOAT=40",
        "--invSig_lam FLOAT=0.2", "--sig_MH FLOAT=0.02", "--input-dir TEXT=Input",
        "--output-dir TEXT=Output", "--seed", "--check", "--config",
        "--allocation KIND=conditional", "--adapt-proposals", "--split-merge N=0",
        "--stream KIND=design"}) {
    EXPECT_NE(help.out.find(expected), std::string::npos) << expected;
  }
  const ProgramResult version = RunProgram("src/velmora", {"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(version.out.starts_with("velmora ") && version.out.ends_with("\n") &&
              version.out.find('.') != std::string::npos)
      << version.out;
  // Neither option may leave a lock file, a record of options or anything else in the folder it is
  // called from.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// -----------------------------------------------------------------------------------------------
// Faults that never pass silently: the output folder, a full disk, standard output, sizes,
// configuration files, threads and a start that leaves one group.

TEST(Velmora_main, SecondRunIntoALockedFolderIsRefused) {
  const Layout l;
  const RunDir run{State(l)};
  // Another run holds the folder: this process, with its number in the lock file.
  const fs::path lock_file = run.Out(kLockFile);
  // A lock taken with flock belongs to the open file, not to the name. The program opens the file
  // for itself and so collides with this lock even though it is started by the process that holds
  // it.
  const int fd = open(lock_file.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(getpid());
  // The number is what the refusal quotes to say who holds the folder, so it has to be in the file
  // before the run starts.
  ASSERT_EQ(write(fd, (pid + "\n").data(), pid.size() + 1), static_cast<ssize_t>(pid.size() + 1));
  const auto before = Listing(run.dir / "Output");

  const ProgramResult r = run.Run(ShortRun(l));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: another run (process " + pid +
                       ") is writing to the output folder Output; wait for it to end or use "
                       "another folder.\n");
  // The lock file is part of the listing, so the refused run must neither delete nor rewrite the
  // one that belongs to the holder.
  EXPECT_EQ(Listing(run.dir / "Output"), before);

  // A lock file whose holder is gone (a killed run) holds no lock: the next run takes it over
  // and removes it at its end.
  close(fd);
  // Closing the descriptor released the lock but left the file and its number behind, which is the
  // state after a run that was killed. The mere presence of the file must not block a new run.
  const ProgramResult after = run.Run(ShortRun(l));
  EXPECT_EQ(after.status, 0) << after.out;
  EXPECT_FALSE(fs::exists(lock_file));
}

TEST(Velmora_main, TwoRunsStartedTogetherLeaveTheFolderOfOne) {
  const Layout l;
  const State state(l);
  const RunDir run(state);
  // More sampling sweeps make the runs last longer, so that they are more likely to overlap.
  const std::vector<std::string> args = ShortRun(l, {"--MaxIter", "60"});
  const std::vector<ProgramResult> results =
      testing::RunTogether("src/velmora", {args, args, args}, run.dir.path());
  int completed = 0;
  for (const ProgramResult& r : results) {
    if (r.status == 0) {
      ++completed;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    // Refused while the other runs, or after it, by its results.
    const bool locked = r.err.starts_with("Error: another run ") &&
                        r.err.ends_with(
                            " is writing to the output folder Output; wait for it to end or use "
                            "another folder.\n");
    // Which refusal appears depends on timing, and both are right: the second arises when the
    // winner has already finished.
    const bool earlier = r.err.starts_with(
        "Error: the output folder Output holds the results of an earlier run (RunOptions.txt, ");
    EXPECT_TRUE(locked || earlier) << r.err;
  }
  // Exactly one: two would mean that the lock let both write, none that the runs blocked one
  // another.
  EXPECT_EQ(completed, 1);
  const RunDir alone(state);
  ASSERT_EQ(alone.Run(args).status, 0);
  // Equality with an undisturbed run shows that the refused ones left no trace in the winner's
  // files.
  EXPECT_EQ(Listing(run.dir / "Output"), Listing(alone.dir / "Output"));
}

TEST(Velmora_main, EarlierResultsAreNeverOverwrittenSilently) {
  const Layout l;
  const State state(l);
  const RunDir run(state);
  const std::vector<std::string> args = ShortRun(l);
  ASSERT_EQ(run.Run(args).status, 0);
  const std::vector<std::string>& own = RunOutputFiles();
  // --overwrite clears the folder by this list, so an output file added to the program but not to
  // the list would survive as a stale result.
  for (const auto& [name, text] : Listing(run.dir / "Output")) {
    EXPECT_NE(std::find(own.begin(), own.end(), name), own.end()) << name << " is not listed";
  }

  // The user's own files beside the results, a result that only another kind of run writes, and
  // a read-only result (which an open for writing would fail on, unless run as root).
  WriteText(run.Out("notes.txt"), "mine\n");
  WriteText(run.Out("thetaNew.txt.bak"), "a copy\n");
  fs::create_directory(run.Out("plots"));
  WriteText(run.Out("ProposalSD.csv"), "of another run\n");
  // Read-only, so a run that tried to open the results before deciding would fail with a different
  // message.
  fs::permissions(run.Out("piNew.txt"), fs::perms::owner_read | fs::perms::group_read);
  const auto before = Listing(run.dir / "Output");

  const ProgramResult again = run.Run(args);
  EXPECT_EQ(again.status, 1);
  // Twenty files count as results: the nineteen this run wrote and ProposalSD.csv, three named and
  // 17 more. The notes, the copy and the folder are not counted.
  EXPECT_EQ(again.err,
            "Error: the output folder Output holds the results of an earlier run (RunOptions.txt, "
            "GamMat.txt, IndBurn.txt and 17 more); use another folder or --overwrite.\n");
  EXPECT_EQ(Listing(run.dir / "Output"), before);

  // --overwrite with a starting state that is refused removes nothing.
  ReplaceNumber(run.dir / "Input/Z.txt", 0, "abc");
  // The state is checked before anything is removed, so a refused start leaves the old results in
  // place.
  EXPECT_EQ(run.Run(Join(args, {"--overwrite"})).status, 1);
  EXPECT_EQ(Listing(run.dir / "Output"), before);
  // Puts the unspoiled inputs back for the runs that follow.
  state.Write(run.dir / "Input");

  // --overwrite removes exactly the files a run writes: the folder then holds what a run into
  // an empty folder writes, and the user's files.
  const ProgramResult over = run.Run(Join(args, {"--overwrite"}));
  ASSERT_EQ(over.status, 0) << over.out;
  const RunDir fresh(state);
  ASSERT_EQ(fresh.Run(args).status, 0);
  // ProposalSD.csv is absent from the expected listing: it is removed although this run does not
  // write one, because leaving it would mix the results of two runs.
  auto expected = Listing(fresh.dir / "Output");
  expected["notes.txt"] = "mine\n";
  expected["thetaNew.txt.bak"] = "a copy\n";
  expected["plots"] = "<folder>";
  EXPECT_EQ(Listing(run.dir / "Output"), expected);
}

/// Bytes of the first `blocks` blocks of `lines` lines each of a record file's text.
std::size_t BlockPrefix(const std::string& text, int lines, int blocks) {
  // Moves past one newline at a time: 3 lines and 2 blocks stop after the sixth, and 0 blocks give
  // 0. The text must hold that many lines, since a failed search yields npos, and npos + 1 is 0,
  // which would start over from the front.
  std::size_t end = 0;
  for (int n = 0; n < lines * blocks; ++n) end = text.find('\n', end) + 1;
  return end;
}

TEST(Velmora_main, FullDiskLeavesWholeBlocksInEveryRecordFile) {
  // A full disk as a file size limit (RLIMIT_FSIZE) on the run: a write past it fails with EFBIG
  // as a write to a full disk fails with ENOSPC, after a part of it is written. More groups and
  // factors than usual, so that lambdaNew.txt outgrows every other file.
  Layout l;
  // With Q = 3 a block of lambdaNew.txt holds 3 lines of 4 × 7 = 28 numbers, 84 in all, as many as
  // the whole of ZNew.txt. Two blocks are therefore enough to outgrow it.
  l.G = 3;
  l.Q = 3;
  const State state(l);
  const std::vector<std::string> args = ShortRun(l, {"--MaxIter", "4", "--Thin", "1"});
  const RunDir reference(state);
  ASSERT_EQ(reference.Run(args).status, 0);
  // The files extended at each recorded sweep, with the lines that one sweep adds to them. A new
  // record file belongs in this list with its block height.
  const std::vector<std::pair<std::string, int>> records = {{"thetaNew.txt", l.N},
                                                            {"piNew.txt", l.G},
                                                            {"indNew.txt", l.N},
                                                            {"ngNew.txt", l.G},
                                                            {"lambdaNew.txt", l.G},
                                                            {"GamNew.txt", l.OrdIndx()},
                                                            {"invPsiNew.txt", l.CnsIndx()},
                                                            {"ZbarStore.txt", l.D()}};
  const std::string lambda = ReadText(reference.Out("lambdaNew.txt"));
  const auto lambda_blocks = [&](int k) {
    return static_cast<long long>(BlockPrefix(lambda, l.G, k));
  };
  const long long z_size = static_cast<long long>(ReadText(reference.Out("ZNew.txt")).size());
  // The later limits must lie above the size of ZNew.txt; otherwise its rewriting would fail first
  // and the block cases would never be reached.
  ASSERT_GT(lambda_blocks(2), z_size);  // the layout does what the cases need

  struct Case {
    std::string name;
    long long limit;
    std::string message;  // the end of standard output
    int blocks;           // whole blocks left in each record file
  };
  // The limits are derived from the reference's sizes. Midway between the ends of blocks 2 and 3
  // the third block breaks off and two remain; one byte past block 3 the fourth cannot be written
  // and three remain.
  const std::vector<Case> cases = {
      {"at the first write", 100, "Error writing to file Output/RunOptions.txt: File too large!\n",
       0},
      {"rewriting ZNew.txt", z_size - 10,
       "Error writing to file Output/ZNew.txt: File too large!\n", 0},
      {"in the middle of a block", (lambda_blocks(2) + lambda_blocks(3)) / 2,
       "Error writing to file Output/lambdaNew.txt: File too large! Every record file was cut "
       "back to the 2 blocks that all of them hold.\n",
       2},
      {"at the last block", lambda_blocks(3) + 1,
       "Error writing to file Output/lambdaNew.txt: File too large! Every record file was cut "
       "back to the 3 blocks that all of them hold.\n",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunDir run(state);
    const ProgramResult r = RunProgram("src/velmora", args, run.dir.path(), {"", c.limit});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.ends_with(c.message)) << r.err;
    // The lock file is taken away on the failing path too, so the folder can be used again.
    EXPECT_FALSE(fs::exists(run.Out(kLockFile)));
    if (c.name == "at the first write") {
      // The file was created but nothing of its content stays: a partial list of options could be
      // mistaken for a complete one.
      EXPECT_EQ(Listing(run.dir / "Output"),
                (std::map<std::string, std::string>{{"RunOptions.txt", ""}}));
      continue;
    }
    // Never part of a Z, never part of a block: each record file is the reference's first
    // blocks, the same number in each.
    if (c.name == "rewriting ZNew.txt") {
      // The broken rewrite is emptied rather than left with the first rows of one sweep.
      EXPECT_EQ(ReadText(run.Out("ZNew.txt")), "");
    } else {
      ReadMatrixFile(run.Out("ZNew.txt"), l.N, l.D());  // the whole Z of the sweep before
    }
    for (const auto& [name, lines] : records) {
      const std::string want = ReadText(reference.Out(name));
      // Compared with the start of the undisturbed run's file, so the blocks kept must be whole
      // and also hold the right numbers.
      EXPECT_EQ(ReadText(run.Out(name)), want.substr(0, BlockPrefix(want, lines, c.blocks)))
          << name;
    }
    // The running mean is written at the end of a run, which none of these cases reaches.
    EXPECT_FALSE(fs::exists(run.Out("Z_mean.txt")));
  }
}

TEST(Velmora_main, FullStandardOutputIsAFailure) {
  const Layout l;
  const RunDir run{State(l)};
  // /dev/full accepts being opened and fails each write with "no space left", so the fault shows
  // up in writing the output and not in opening it.
  const ProgramSetup full{"/dev/full", -1};
  const std::string message = "Error writing to standard output: No space left on device!\n";
  // Three ways to produce output: a full run, the short check and the help text. Output is
  // buffered, so a fault may not surface before the buffer is flushed, also for a single line.
  for (const std::vector<std::string>& args :
       {ShortRun(l), Join(l.Args(), {"--check"}), std::vector<std::string>{"--help"}}) {
    SCOPED_TRACE(args.back());
    const ProgramResult r = RunProgram("src/velmora", args, run.dir.path(), full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, message);  // standard output has failed: the message goes to standard error
  }
}

TEST(Velmora_main, MemoryIsCheckedBeforeTheStateIsTaken) {
  const Layout l;
  const RunDir run{State(l)};
  const auto before = Listing(run.dir / "Output");
  // G · D is 700,000,000 rows and still fits an int, so it is the memory that stops this run and
  // not the limit on rows tested below.
  const ProgramResult r = run.Run(Join(l.Args(), {"--G", "100000000"}));
  EXPECT_EQ(r.status, 1);
  // How much is available depends on the machine, so the text is checked around that number.
  EXPECT_TRUE(r.err.starts_with("Error: this layout (N 12, J 6, D 7, Q 1, G 100000000) needs ") &&
              r.err.find(" GB of memory; ") != std::string::npos &&
              r.err.ends_with(" are available.\n"))
      << r.err;
  EXPECT_EQ(Listing(run.dir / "Output"), before);

  RunConfig config;  // the default layout needs about 30 MB
  EXPECT_GT(StateBytes(config), 2e7);
  EXPECT_LT(StateBytes(config), 4e7);
  // Enough memory gives no message at all; the available amount is passed in, which makes the
  // check independent of the machine.
  EXPECT_EQ(StopText([&] { CheckStateSize(config, 1e9); }), "");
  const std::string small = StopText([&] { CheckStateSize(config, 1e7); });
  char needs[64];
  // The needed amount is printed from StateBytes itself, so a change in the size of the state does
  // not break the text, only the rough bounds above.
  std::snprintf(needs, sizeof needs, "needs %.1f MB of memory; ", StateBytes(config) / 1e6);
  EXPECT_EQ(small, std::string("Error: this layout (N 500, J 738, D 1079, Q 2, G 4) ") + needs +
                       "10.0 MB are available.\n");
  config.G = 3000000;  // more rows of lambda.txt than an int counts
  // The available memory is set absurdly high so that it cannot be the reason: 3,000,000 × 1079 =
  // 3,237,000,000 rows exceed 2,147,483,647 on their own.
  EXPECT_EQ(StopText([&] { CheckStateSize(config, 1e30); }),
            "Error: this layout (D 1079, Q 2, G 3000000) is too large: G·D = 3237000000 rows of "
            "lambda.txt and (Q + 1)·D = 3237 values of a loadings line must both be at most "
            "2147483647.\n");
}

TEST(Velmora_main, ConfigFileRefusesUnknownNamesAndMalformedLines) {
  const Layout l;
  const RunDir run{State(l)};
  struct Case {
    std::string text;
    std::string message;  // "" for a file that is accepted
  };
  const std::vector<Case> cases = {
      {"Burnin = 3\nBurnim = 4\n",
       "Error in the configuration file run.ini, line 2: \"Burnim\" is not an option; see "
       "--help\n"},
      {"# the run\nBurnin 3\n",
       "Error in the configuration file run.ini, line 2: \"Burnin 3\" is not of the form name = "
       "value; see --help\n"},
      {"[run]\nBurnin = 3\n",
       "Error in the configuration file run.ini, line 1: \"[run]\" is not of the form name = "
       "value; see --help\n"},
      {"\n  ; a comment\nseed = 1\n = 3\n",
       "Error in the configuration file run.ini, line 4: \"\" is not an option; see --help\n"},
      {"Q\n",
       "Error in the configuration file run.ini, line 1: \"Q\" is not of the form name = "
       "value; see --help\n"},
      {"config = other.ini\n",
       "Error in the configuration file run.ini, line 1: \"config\" is not an option; see "
       "--help\n"},
      {"seed = \"1\n",
       "Error in the configuration file run.ini, line 1: the value of seed is neither a word nor "
       "a text in double quotes; see --help\n"},
      {"seed = \"1\" 2\n",
       "Error in the configuration file run.ini, line 1: the value of seed is neither a word nor "
       "a text in double quotes; see --help\n"},
      // A quoted value is read as it stands: a comma, a # and escaped quotes and backslashes.
      {"input-dir = \"in, #\\\"1\\\"\\\\x\"  # the folder\n",
       "Error opening file in, #\"1\"\\x/Y.txt for reading!\n"},
      {"# comments, blank lines and line ends of every kind\r\n\r\n  seed = 3  # a comment\r\n"
       "check = true\ninput-dir = 'Input'\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteText(run.dir / "run.ini", c.text);
    // The layout comes from the command line, so each file needs just the lines it is about. The
    // accepted file sets check as well, which shows that a name in both places is not taken for a
    // repeated option.
    const ProgramResult r = run.Run(Join(l.Args(), {"--config", "run.ini", "--check"}));
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, "Starting state is consistent.\n");
    } else {
      // A fault of the file is one of the command line; a folder that is not there is not.
      EXPECT_EQ(r.status, c.message.starts_with("Error in the configuration file") ? 2 : 1);
      // The whole text is compared: a faulty file yields a single message, the one for its first
      // fault.
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST(Velmora_main, ThreadsBeyondTheProcessorsAreCappedWithANote) {
  const Layout l;
  const RunDir run{State(l)};
  const ProgramResult r = run.Run(Join(l.Args(), {"--threads", "100000", "--check"}));
  EXPECT_EQ(r.status, 0) << r.out;
  // The two processor counts depend on the machine, so the text is checked on either side of the
  // first number.
  EXPECT_TRUE(r.err.starts_with("Note: --threads 100000 is more than the ") &&
              r.err.find(" processors this run can use; it runs on ") != std::string::npos)
      << r.err;
  // One thread is within any machine's limit, so nothing may be said.
  EXPECT_EQ(run.Run(Join(l.Args(), {"--threads", "1", "--check"})).err, "");
}

TEST(Velmora_main, StartThatLeavesOneGroupIsNamedWithItsCause) {
  const Layout l;
  // Both warnings end in the same words; the cases differ in the cause they name.
  const std::string tail =
      ". With one occupied group no variable separates the groups, and the selection test may "
      "remove them all.\n";
  struct Case {
    std::string name;
    std::function<void(State&)> spoil;
    std::string warning;  // "" for none
  };
  const std::vector<Case> cases = {
      {"a weight of 0",
       [](State& s) {
         // Group 0 is counted from 0 but its weight is entry 1 of the file, and the message gives
         // both.
         s.files["pi.txt"][0] = {0, 1};
       },
       "Warning: the first sweep can put observations in group 1 only: group 0 has weight 0 "
       "(entry 1 of Input/pi.txt)" +
           tail},
      {"means far from every observation",
       [&](State& s) {
         // The first D rows of lambda.txt belong to group 0 and position 0 is the mean. At 1e6,
         // with data below 10, no observation can be put there although the weight is not 0.
         for (int d = 0; d < l.CnsIndx(); ++d) s.files["lambda.txt"][d][0] = 1e6;
       },
       "Warning: the first sweep can put observations in group 1 only: group 0 is too far from "
       "every observation (its means from Input/lambda.txt and Input/theta.txt)" +
           tail},
      {"a weight of 0 in one group of three", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the last case changes the number of groups and needs its own state and
    // options to match.
    Layout layout = l;
    State state(layout);
    if (c.spoil) {
      c.spoil(state);
    } else {
      // A null spoil marks the case of three groups. One weight of 0 still leaves two groups to
      // fill, so there is nothing to warn about.
      layout.G = 3;
      state = State(layout);
      state.files["pi.txt"][0] = {0, 0.5, 0.5};
    }
    const RunDir run(state);
    const ProgramResult r = run.Run(Join(layout.Args(), {"--check"}));
    // A warning does not make the start inconsistent: the status stays 0.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, c.warning);
  }

  // A group that stays empty is a result: the selection test, with one occupied group, keeps
  // every variable with a warning, and the run finishes.
  State state(l);
  // Equal data and means as before, but group 0 can receive nobody in the first sweep.
  state.files["pi.txt"][0] = {0, 1};
  const RunDir run(state);
  // No burn-in, so the selection test meets the empty group right away. The tolerances are below 1
  // and could remove variables if the test were carried out.
  const ProgramResult r =
      run.Run(ShortRun(l, {"--Burnin", "0", "--PropTol_cns", "0.95", "--PropTol_cat", "0.99"}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("done \n")) << r.out;
  EXPECT_NE(r.err.find("Warning: the selection test after sweep 0 of the selection phase is "
                       "skipped and every variable kept: group 0 is empty, and one group alone "
                       "has no variable that separates groups.\n"),
            std::string::npos)
      << r.err;
  // Skipping the test keeps all variables, in place of the error that a test removing everything
  // would have raised.
  EXPECT_EQ(ReadText(run.Out("VarsRm.txt")), "");
  EXPECT_EQ(Lines(ReadText(run.Out("VarsRetained.txt"))).size(), static_cast<std::size_t>(l.J()));
  // The summary says how many groups the model kept.
  const ProgramResult summary =
      RunProgram("tools/velmora-summary", {"--output-dir", "Output"}, run.dir.path());
  EXPECT_EQ(summary.status, 0) << summary.out;
  EXPECT_NE(summary.out.find("Note: Groups occupied: 1 of G 2 hold observations in every "
                             "recorded sweep: the model prefers fewer groups.\n"),
            std::string::npos)
      << summary.out;
}

}  // namespace
}  // namespace velmora
