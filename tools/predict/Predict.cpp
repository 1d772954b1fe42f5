/*
 * Gives new data rows probabilities of belonging to a summary's groups, averaged over the recorded
 * sweeps of finished chains. PredictGroups first reads the chain folders and the summary's
 * relabelling, then collects the input variables' types, categories and scaling, because the new
 * rows can be converted to model units only once these are known. AddChain then replays a chain's
 * records sweep by sweep and adds weighted probabilities into one shared matrix, while a second
 * matrix carries search starts from sweep to sweep and chain to chain. Bad input ends in StopRun
 * or StopRunF, and the code after those calls relies on their not returning.
 */
#include "predict/Predict.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <span>
#include <sstream>

#include "base/ParallelFor.h"
#include "base/RunError.h"
#include "common/Csv.h"
#include "common/ToolsCommon.h"
#include "data/TableInput.h"
#include "files/FileOps.h"
#include "model/Velmora_structs.h"
#include "sampler/ObservedLikelihood.h"
#include "summary/RecordReader.h"
#include "summary/Summary.h"
#include "summary/SweepModels.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

// Has two uses: a missing value in the new rows, and "no start yet" in the factor scores.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The error_code overload keeps a failed lookup from throwing; a path that cannot be examined
// counts as no file.
bool IsFile(const fs::path& fn) {
  std::error_code ec;
  return fs::is_regular_file(fn, ec);
}

/// x from the whole of `text` (spaces around it and a leading + allowed).
bool ParseNumber(std::string_view text, double& x) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The carriage return is trimmed at the end only, which lets the last field of a line ending in
  // CR LF still parse.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // std::from_chars takes no leading plus, so one is dropped here. The test on the next character
  // keeps "+-5" from turning into -5; "++5" loses one plus and then fails on the other.
  if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, x);
  // Requiring stop == end refuses trailing text such as "3x", although x may already hold 3 by
  // then, so x must not be used after a false return. from_chars also accepts "nan" and "inf":
  // callers that need a finite number test for it themselves.
  return !text.empty() && error == std::errc() && stop == end;
}

// Blank fields are missing whatever their length, but "NA" and the listed values must match the
// field exactly, with no trimming: " NA" is missing only if it is listed in that form.
bool IsMissingField(const std::string& field, const std::vector<std::string>& na_values) {
  return field.find_first_not_of(" \t\r\n") == std::string::npos || field == "NA" ||
         std::find(na_values.begin(), na_values.end(), field) != na_values.end();
}

/// One chain as its output folder records it.
struct Chain {
  // `out` holds the recorded parameters and index files; `run` is its parent, where the input
  // data, columns.csv and scaling.csv are looked up.
  fs::path out, run;
  // CnsIndx and OrdIndx are bounds in the chain's own column order: columns below CnsIndx are
  // continuous, those from there to below OrdIndx ordinal, and the rest up to J nominal. With
  // CnsIndx 2, OrdIndx 5 and J 6, columns 0-1 are continuous, 2-4 ordinal and 5 nominal.
  int N = 0, J = 0, D = 0, Q = 0, G = 0, CnsIndx = 0, OrdIndx = 0;
  int J_input = 0;  ///< variables of the input data, retained and removed
  IntVec retained;  ///< input variables (1-based) in the chain's column order
  DoubleVec pi;     ///< sweeps × G recorded weights
  int sweeps = 0;
};

// Only the lower bound is checked here. The upper one depends on the lengths of both variable
// lists together, so ReadChain tests it once it has read the two.
IntVec WholeNumbers(const fs::path& fn, const std::string& what) {
  const DoubleVec values = ReadNumberFile(fn, what);
  IntVec whole;
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!IsWholeNumber(values[k]) || values[k] < 1) {
      StopRunF("%s is malformed: number %zu is %g, not a variable number of at least 1.\n",
               fn.c_str(), k + 1, values[k]);
    }
    whole.push_back(static_cast<int>(values[k]));
  }
  return whole;
}

// Accepts either the run folder or the output folder itself, and checks the small index files
// against each other before any large record file is opened. The sweep count is not stored
// anywhere it reads; it follows from the number of weights.
Chain ReadChain(const std::string& dir) {
  Chain chain;
  const fs::path given(dir);
  if (IsFile(given / "Output" / "FinalIndices.txt")) {
    chain.out = given / "Output";
  } else if (IsFile(given / "FinalIndices.txt")) {
    chain.out = given;
  } else {
    StopRunF(
        "%s is not a finished run: it holds neither Output/FinalIndices.txt nor "
        "FinalIndices.txt.\n",
        dir.c_str());
  }
  // The path is made absolute first, since a relative one such as "." has no usable parent. A
  // trailing slash leaves an empty file name, and parent_path would then strip just the slash:
  // "/a/Output/" must first become "/a/Output" for its parent to be "/a".
  fs::path absolute = fs::absolute(chain.out).lexically_normal();
  if (absolute.filename().empty()) absolute = absolute.parent_path();
  chain.run = absolute.parent_path();

  const fs::path indices = chain.out / "FinalIndices.txt";
  std::ifstream in(indices);
  // The order of this table is the order the file must have: each name is compared with the next
  // word read, so a swapped or absent line stops the run instead of filling the wrong field.
  const std::pair<const char*, int*> fields[] = {{"N", &chain.N},
                                                 {"J", &chain.J},
                                                 {"D", &chain.D},
                                                 {"Q", &chain.Q},
                                                 {"G", &chain.G},
                                                 {"CnsIndx", &chain.CnsIndx},
                                                 {"OrdIndx", &chain.OrdIndx}};
  for (const auto& [name, value] : fields) {
    std::string word;
    double number = 0.0;
    if (!(in >> word >> number) || word != name || !IsWholeNumber(number) || number < 0) {
      StopRunF("%s is malformed: expected the line \"%s <number>\".\n", indices.c_str(), name);
    }
    *value = static_cast<int>(number);
  }
  // Together with the test against negative numbers above, this establishes 0 <= CnsIndx <=
  // OrdIndx <= J <= D, which the column ranges used later depend on.
  if (chain.G < 1 || chain.Q < 1 || chain.CnsIndx > chain.OrdIndx || chain.OrdIndx > chain.J ||
      chain.J > chain.D) {
    StopRunF("%s is malformed: its dimensions do not fit together.\n", indices.c_str());
  }
  chain.retained = WholeNumbers(chain.out / "VarsRetained.txt", "the retained variables");
  const IntVec removed = WholeNumbers(chain.out / "VarsRm.txt", "the removed variables");
  // Positions in `retained` are the chain's column numbers, so a list of another length would
  // attach types and records to the wrong variables.
  if (chain.retained.size() != static_cast<std::size_t>(chain.J)) {
    StopRunF("%s lists %zu variables, but %s gives J %d.\n",
             (chain.out / "VarsRetained.txt").c_str(), chain.retained.size(), indices.c_str(),
             chain.J);
  }
  // An input variable is expected in one of the two lists, so their lengths add up to the number
  // of inputs. With 4 retained and 2 removed there are 6, and a retained variable 7 shows that the
  // lists do not belong together. The check also keeps later indexing by v - 1 within bounds.
  chain.J_input = static_cast<int>(chain.retained.size() + removed.size());
  for (int v : chain.retained) {
    if (v > chain.J_input) {
      StopRunF("%s lists variable %d of %d input variables.\n",
               (chain.out / "VarsRetained.txt").c_str(), v, chain.J_input);
    }
  }
  chain.pi = ReadNumberFile(chain.out / "piNew.txt", "the recorded weights");
  // The weights are one flat run of numbers, G for each sweep: 12 numbers with G 3 are 4 sweeps. A
  // remainder would mean an incomplete sweep or a different G, and every later slice would be
  // shifted.
  if (chain.pi.empty() || chain.pi.size() % static_cast<std::size_t>(chain.G) != 0) {
    StopRunF("%s does not hold G %d weights for each recorded sweep.\n",
             (chain.out / "piNew.txt").c_str(), chain.G);
  }
  chain.sweeps = static_cast<int>(chain.pi.size() / static_cast<std::size_t>(chain.G));
  for (const char* name : {"lambdaNew.txt", "invPsiNew.txt", "GamNew.txt"}) {
    // The first letter tells the three names apart. Loadings are needed by any chain, precisions
    // only when it has continuous columns, and thresholds only when it has ordinal ones.
    const bool needed = name[0] == 'l' || (name[0] == 'i' && chain.CnsIndx > 0) ||
                        (name[0] == 'G' && chain.OrdIndx > chain.CnsIndx);
    if (needed && !IsFile(chain.out / name)) {
      StopRunF("%s is missing: the chain's recorded parameters are needed for new rows.\n",
               (chain.out / name).c_str());
    }
  }
  return chain;
}

/// The summary's relabelling of every recorded sweep of every chain: relabel[c][t · G + label]
/// is the summary's group 0 … G − 1 of the sweep's label.
std::vector<IntVec> ReadRelabelling(const fs::path& dir, const std::vector<Chain>& chains) {
  const fs::path fn = dir / "relabelling.csv";
  if (!IsFile(fn)) {
    std::string command = "velmora-summary";
    // The message spells out the full command, with the chains in the order given here, because
    // the relabelling refers to chains by their position in that order.
    for (const Chain& chain : chains) command += " --output-dir " + ShellWord(chain.out.string());
    StopRunF(
        "%s is missing: new rows are given the summary's groups, which its relabelling "
        "defines. Write the summary of these chains there first: %s --write-dir %s\n",
        fn.c_str(), command.c_str(), ShellWord(dir.string()).c_str());
  }
  const CsvTable table = ReadCsvFile(fn);
  int column[4];
  const char* names[4] = {"chain", "sweep", "label", "group"};
  for (int k = 0; k < 4; ++k) {
    column[k] = CsvColumn(table, names[k]);
    if (column[k] < 0) StopRunF("%s has no column \"%s\" in its header.\n", fn.c_str(), names[k]);
  }
  // One G serves all chains, which holds because PredictGroups has already stopped on chains whose
  // G differs.
  const int G = chains.front().G;
  std::vector<IntVec> relabel;
  for (const Chain& chain : chains) {
    // -1 marks a label without a group yet; the completeness check at the end looks for what is
    // left of it.
    relabel.emplace_back(static_cast<std::size_t>(chain.sweeps) * G, -1);
  }
  std::vector<int> rows_of(chains.size(), 0);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    double x[4];
    for (int k = 0; k < 4; ++k) {
      if (!ParseNumber(table.rows[r][column[k]], x[k]) || !IsWholeNumber(x[k])) {
        StopRunF("%s, line %d: %s \"%s\" is not a whole number.\n", fn.c_str(), table.lines[r],
                 names[k], table.rows[r][column[k]].c_str());
      }
    }
    // Chain, sweep and group count from 1 in the file, but label counts from 0 and is not shifted.
    // With G 4, the row chain 2, sweep 3, label 0, group 4 gives c 1, t 2, group 3, stored at
    // relabel[1][2 * 4 + 0], entry 8.
    const int c = static_cast<int>(x[0]) - 1, t = static_cast<int>(x[1]) - 1;
    const int label = static_cast<int>(x[2]), group = static_cast<int>(x[3]) - 1;
    if (c < 0 || c >= static_cast<int>(chains.size())) {
      StopRunF(
          "%s, line %d: chain %d, but %zu chains are given: it is the summary of other "
          "chains.\n",
          fn.c_str(), table.lines[r], c + 1, chains.size());
    }
    if (t < 0 || t >= chains[c].sweeps || label < 0 || label >= G || group < 0 || group >= G) {
      StopRunF(
          "%s, line %d: sweep %d, label %d, group %d do not fit chain %d (%d recorded sweeps, G "
          "%d): it is the summary of other chains.\n",
          fn.c_str(), table.lines[r], t + 1, label, group + 1, c + 1, chains[c].sweeps, G);
    }
    relabel[c][static_cast<std::size_t>(t) * G + label] = group;
    ++rows_of[c];
  }
  // Both tests are needed. The count alone would pass a file in which one row is doubled and
  // another absent, and the search for -1 alone would pass surplus rows. Together they prove that
  // each label of each sweep was given exactly once.
  for (std::size_t c = 0; c < chains.size(); ++c) {
    if (rows_of[c] != chains[c].sweeps * G ||
        std::find(relabel[c].begin(), relabel[c].end(), -1) != relabel[c].end()) {
      StopRunF(
          "%s does not relabel every one of the %d recorded sweeps of chain %zu (%s): it is the "
          "summary of other chains, or of this chain before it ran on. Write the summary of "
          "these chains again.\n",
          fn.c_str(), chains[c].sweeps, c + 1, chains[c].out.c_str());
    }
  }
  return relabel;
}

/// The chains of the summary's answer: those of the pooled modes of modes.csv (every chain
/// without the file).
std::vector<bool> PooledChains(const fs::path& dir, std::size_t chains) {
  const fs::path fn = dir / "modes.csv";
  // With no modes recorded there is nothing to leave out, so all chains count.
  if (!IsFile(fn)) return std::vector<bool>(chains, true);
  const CsvTable table = ReadCsvFile(fn);
  const int cc = CsvColumn(table, "chains"), cp = CsvColumn(table, "pooled");
  if (cc < 0 || cp < 0) StopRunF("%s lacks the column \"chains\" or \"pooled\".\n", fn.c_str());
  std::vector<bool> pooled(chains, false);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (table.rows[r][cp] != "TRUE") continue;
    // The cell lists chain numbers from 1 with spaces between them: "1 3" marks entries 0 and 2.
    // Rows that are not pooled are skipped before this, so their chain numbers are not looked at.
    std::istringstream words(table.rows[r][cc]);
    for (int c = 0; words >> c;) {
      if (c < 1 || c > static_cast<int>(chains)) {
        StopRunF("%s, line %d: chain %d, but %zu chains are given.\n", fn.c_str(), table.lines[r],
                 c, chains);
      }
      pooled[static_cast<std::size_t>(c) - 1] = true;
    }
  }
  // An empty selection would leave no sweeps to average and all probabilities at zero, so it stops
  // here.
  if (std::find(pooled.begin(), pooled.end(), true) == pooled.end()) {
    StopRunF("%s pools no chain.\n", fn.c_str());
  }
  return pooled;
}

/// An input variable of the run, as the new rows are read.
struct InputVariable {
  std::string name;                 ///< columns.csv's column; empty for a numeric run
  std::string type;                 ///< "continuous", "ordinal", "nominal"; empty when unknown
  std::vector<std::string> labels;  ///< labels[k − 1] of code k
  // Comes from the data and not from `labels`, so the two can differ: a label whose code is above
  // K exists in name but has no category in the model.
  int K = 0;                        ///< categories as the sampler counts them (largest code)
  // The defaults make standardising a no-op for a variable that scaling.csv does not list, or when
  // there is no such file.
  double center = 0.0, scale = 1.0;
  bool used = false;  ///< retained in every chain: it enters the prediction
};

// A variable may take several rows, one for each category; its name and type are set again by
// each, so the last row wins. The type read here replaces the one PredictGroups derived from the
// chains' column order.
void ReadColumnsCsv(const fs::path& fn, std::vector<InputVariable>& variables) {
  const CsvTable table = ReadCsvFile(fn);
  const int cv = CsvColumn(table, "variable"), cc = CsvColumn(table, "column");
  const int ct = CsvColumn(table, "type"), ck = CsvColumn(table, "code");
  const int cl = CsvColumn(table, "label");
  if (cv < 0 || cc < 0 || ct < 0 || ck < 0 || cl < 0) {
    StopRunF("%s: the header is not variable,column,type,code,label.\n", fn.c_str());
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    double v = 0.0, k = 0.0;
    if (!ParseNumber(row[cv], v) || !IsWholeNumber(v) || v < 1 ||
        v > static_cast<double>(variables.size())) {
      StopRunF("%s, line %d: \"%s\" is not a variable of the run (1 ... %zu).\n", fn.c_str(),
               table.lines[r], row[cv].c_str(), variables.size());
    }
    InputVariable& var = variables[static_cast<std::size_t>(v) - 1];
    var.name = row[cc];
    var.type = row[ct];
    // A row without a code gives just the name and type, as a variable without categories needs.
    if (row[ck].empty()) continue;
    // The upper limit also bounds the resize below, so a corrupt code cannot ask for an enormous
    // label list.
    if (!ParseNumber(row[ck], k) || !IsWholeNumber(k) || k < 1 || k > 100000) {
      StopRunF("%s, line %d: \"%s\" is not a category code.\n", fn.c_str(), table.lines[r],
               row[ck].c_str());
    }
    const auto code = static_cast<std::size_t>(k);
    // Codes may come in any order. If code 3 comes first, the list grows to three with two empty
    // labels, which later rows can fill.
    if (var.labels.size() < code) var.labels.resize(code);
    var.labels[code - 1] = row[cl];
  }
}

void ReadScalingCsv(const fs::path& fn, std::vector<InputVariable>& variables) {
  const CsvTable table = ReadCsvFile(fn);
  const int cv = CsvColumn(table, "variable"), cc = CsvColumn(table, "center");
  const int cs = CsvColumn(table, "scale");
  if (cv < 0 || cc < 0 || cs < 0) {
    StopRunF("%s: the header is not variable,center,scale.\n", fn.c_str());
  }
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const auto& row = table.rows[r];
    double v = 0.0, center = 0.0, scale = 0.0;
    // Written as !(scale > 0.0) so that a NaN scale is refused along with zero and negative ones;
    // the new values are divided by it.
    if (!ParseNumber(row[cv], v) || !IsWholeNumber(v) || v < 1 ||
        v > static_cast<double>(variables.size()) || !ParseNumber(row[cc], center) ||
        !ParseNumber(row[cs], scale) || !std::isfinite(center) || !(scale > 0.0) ||
        !std::isfinite(scale)) {
      StopRunF("%s, line %d: not a variable with a finite centre and a positive scale.\n",
               fn.c_str(), table.lines[r]);
    }
    variables[static_cast<std::size_t>(v) - 1].center = center;
    variables[static_cast<std::size_t>(v) - 1].scale = scale;
  }
}

/// The new rows as the model takes them.
struct NewRows {
  DoubleMat Y;  ///< rows × input variables: standardised values, category codes, NaN if missing
  std::vector<std::string> ids;
};

/// Code k (1-based) of `field` among `labels`: the same text, or the same number; 0 when none.
int CodeOf(const std::string& field, const std::vector<std::string>& labels) {
  // Exact text goes first, so labels that are equal as numbers but written differently, such as
  // "1" and "1.0", stay distinct when the field matches one of them exactly.
  const auto at = std::find(labels.begin(), labels.end(), field);
  if (at != labels.end()) return static_cast<int>(at - labels.begin()) + 1;
  double x = 0.0, y = 0.0;
  if (!ParseNumber(field, x)) return 0;
  // The numeric pass serves tables that write the same code in another way: "2" against the labels
  // "1" and "2.0" has no equal text, but matches the second as a number and gives 2. Labels that
  // are not numbers, including empty ones, are passed over.
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (ParseNumber(labels[k], y) && x == y) return static_cast<int>(k) + 1;
  }
  return 0;
}

std::string LabelList(const std::vector<std::string>& labels) {
  std::string text;
  for (std::size_t k = 0; k < labels.size(); ++k) text += (k == 0 ? "" : ", ") + labels[k];
  return text;
}

// Columns are found by their header name, so their order is free and extra ones are ignored. The
// result still has one column for each input variable of the run, in the run's numbering, which is
// what Restrict and AddChain index by.
NewRows ReadNewTable(const PredictOptions& o, const std::vector<InputVariable>& variables,
                     const fs::path& run, const fs::path& columns_file) {
  const TextTable table = ReadTextTable(o.data, TableDelimiter(o.data, o.delimiter));
  if (table.rows.empty()) StopRunF("%s has a header but no data rows.\n", o.data.c_str());
  const auto column_of = [&](const std::string& name) {
    const auto at = std::find(table.header.begin(), table.header.end(), name);
    return at == table.header.end() ? -1 : static_cast<int>(at - table.header.begin());
  };
  NewRows rows;
  const std::size_t R = table.rows.size();
  rows.Y = DoubleMat(static_cast<int>(R), static_cast<int>(variables.size()));
  for (std::size_t v = 0; v < variables.size(); ++v) {
    const InputVariable& var = variables[v];
    const int c = column_of(var.name);
    // Only a variable that enters the prediction must be present. Any other is filled with NaN to
    // keep the column positions intact.
    if (c < 0) {
      if (var.used) {
        StopRunF(
            "%s: the column \"%s\" (%s, variable %zu of %s) is not in the header; the run's "
            "model uses it.\n",
            o.data.c_str(), var.name.c_str(), var.type.c_str(), v + 1, columns_file.c_str());
      }
      for (std::size_t r = 0; r < R; ++r) rows.Y[static_cast<int>(r)][static_cast<int>(v)] = kNaN;
      continue;
    }
    for (std::size_t r = 0; r < R; ++r) {
      const std::string& field = table.rows[r][static_cast<std::size_t>(c)];
      double& y = rows.Y[static_cast<int>(r)][static_cast<int>(v)];
      if (IsMissingField(field, o.na_values)) {
        y = kNaN;
        continue;
      }
      if (var.type == "continuous") {
        if (!ParseNumber(field, y) || !std::isfinite(y)) {
          StopRunF("%s, column \"%s\" (continuous): \"%s\" is not a finite number.\n",
                   RowPlace(table, r).c_str(), var.name.c_str(), field.c_str());
        }
        // The run's own centre and scale are used, not those of the new rows, because the recorded
        // parameters refer to that scale. With centre 10 and scale 2, a field of 13 becomes 1.5.
        y = (y - var.center) / var.scale;
        continue;
      }
      const int code = CodeOf(field, var.labels);
      // A code above K is refused even when it has a label, since the model has no category for
      // it: with three labels but a largest code of 2 in the run's data, the third label stops
      // here.
      if (code == 0 || code > var.K) {
        StopRunF(
            "%s, column \"%s\" (%s): \"%s\" is a category that the run never saw; its categories "
            "are %s.\n",
            RowPlace(table, r).c_str(), var.name.c_str(), var.type.c_str(), field.c_str(),
            LabelList(var.labels).c_str());
      }
      y = code;
    }
  }
  // The ids: --id, else the run's id column when the table has it, else the data row numbers.
  std::string id_column = o.id;
  // The run's id column is a convenience, so its absence from the new table quietly falls back to
  // row numbers. An explicit --id that names no column is an error, tested below.
  if (id_column.empty() && IsFile(run / "id_column.txt")) {
    std::ifstream in(run / "id_column.txt");
    std::getline(in, id_column);
    if (column_of(id_column) < 0) id_column.clear();
  }
  const int ci = id_column.empty() ? -1 : column_of(id_column);
  if (!o.id.empty() && ci < 0) {
    StopRunF("--id %s: %s has no column of that name.\n", o.id.c_str(), o.data.c_str());
  }
  std::map<std::string, std::size_t> row_of;
  for (std::size_t r = 0; r < R; ++r) {
    if (ci < 0) {
      rows.ids.push_back(std::to_string(r + 1));
      continue;
    }
    const std::string& id = table.rows[r][static_cast<std::size_t>(ci)];
    if (IsMissingField(id, o.na_values)) {
      StopRunF("%s, column \"%s\" (id): the id is missing; every row needs its own.\n",
               RowPlace(table, r).c_str(), id_column.c_str());
    }
    // emplace leaves an existing entry as it is, so on a duplicate `at` points to the earlier row,
    // which the message can then name.
    const auto [at, added] = row_of.emplace(id, r);
    if (!added) {
      StopRunF("%s, column \"%s\" (id): the id \"%s\" is also that of data row %zu.\n",
               RowPlace(table, r).c_str(), id_column.c_str(), id.c_str(), at->second + 1);
    }
    rows.ids.push_back(id);
  }
  return rows;
}

/// A numeric file of the columns of the run's data file, in the units given to velmora-init.
NewRows ReadNewNumbers(const PredictOptions& o, const std::vector<InputVariable>& variables) {
  if (!IsFile(o.data)) StopRunF("Cannot read %s: it is missing or not a file.\n", o.data.c_str());
  std::ifstream in(o.data);
  const int J = static_cast<int>(variables.size());
  std::vector<DoubleVec> read;
  std::string line;
  // `number` counts the lines of the file, blank ones included, while read.size() + 1 counts data
  // rows; messages give both because they drift apart after a blank line.
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    DoubleVec row;
    for (std::string word; words >> word;) {
      double x = kNaN;
      const int column = static_cast<int>(row.size()) + 1;
      // "NA" skips the parse and leaves x at NaN. The word "nan" does parse, but the finite test
      // refuses it, so NA is the one way to mark a missing value.
      if (word != "NA" && (!ParseNumber(word, x) || !std::isfinite(x))) {
        StopRunF(
            "%s, row %zu (line %d), column %d: \"%s\" is not a finite number (NA marks a "
            "missing value).\n",
            o.data.c_str(), read.size() + 1, number, column, word.c_str());
      }
      // Numbers beyond column J have no variable to look up. They are still added to the row, so
      // that the length check below reports the true count.
      if (column <= J && !std::isnan(x)) {
        const InputVariable& var = variables[static_cast<std::size_t>(column) - 1];
        // Codes are checked only for variables that enter the prediction; the others are never
        // copied into the model's matrix.
        if (var.used && var.type != "continuous" && (!IsWholeNumber(x) || x < 1 || x > var.K)) {
          StopRunF(
              "%s, row %zu (line %d), column %d (%s): %s is not one of the category codes 1 ... "
              "%d that the run saw.\n",
              o.data.c_str(), read.size() + 1, number, column, var.type.c_str(), word.c_str(),
              var.K);
        }
        // A variable that no chain retained has an empty type and keeps its value as read.
        if (var.type == "continuous") x = (x - var.center) / var.scale;
      }
      row.push_back(x);
    }
    // Blank lines are skipped and take no row number, so the ids stay consecutive.
    if (row.empty()) continue;
    if (static_cast<int>(row.size()) != J) {
      StopRunF("%s, row %zu (line %d): %zu numbers, but the run's data have %d columns.\n",
               o.data.c_str(), read.size() + 1, number, row.size(), J);
    }
    read.push_back(std::move(row));
  }
  if (read.empty()) StopRunF("%s holds no row.\n", o.data.c_str());
  NewRows rows;
  rows.Y = DoubleMat(static_cast<int>(read.size()), J);
  for (std::size_t r = 0; r < read.size(); ++r) {
    std::copy(read[r].begin(), read[r].end(), rows.Y[static_cast<int>(r)]);
    rows.ids.push_back(std::to_string(r + 1));
  }
  return rows;
}

/// One chain's model restricted to the variables that enter (as the summary's log-likelihood
/// restricts it), and where each restricted column lies in the chain's records.
RestrictedModel Restrict(const Chain& chain, const std::vector<InputVariable>& variables) {
  // Both lists follow the input variables' order, not the chain's; chain.retained, passed along
  // with them, links the two.
  IntVec K;
  std::vector<char> used;
  for (const InputVariable& var : variables) {
    K.push_back(var.K);
    used.push_back(var.used ? 1 : 0);
  }
  const ChainLayout own = {chain.N, chain.J,       chain.D,      chain.Q,
                           chain.G, chain.CnsIndx, chain.OrdIndx};
  RestrictedModel m = RestrictChain(own, chain.retained, used, K);
  // The number of latent columns follows from the retained variables and their category counts. If
  // it differs from the recorded D, values would be taken from the wrong positions in each record,
  // so the chain is refused before any is read.
  if (m.chain_D != chain.D) {
    StopRunF(
        "%s gives D %d, but the chain's retained variables own %d latent columns (with the "
        "categories of the run's data): its records do not fit the run's data.\n",
        (chain.out / "FinalIndices.txt").c_str(), chain.D, m.chain_D);
  }
  return m;
}

/// Adds `share` of each new row's relabelled group probabilities of each recorded sweep of
/// `chain` in `sweeps` (1-based, increasing) into `probability`; `scores` (rows × G Q, by the
/// summary's groups) holds where each row's searches start and leaves where they ended.
void AddChain(const Chain& chain, std::size_t c, const RestrictedModel& m, const IntVec& relabel,
              const IntVec& sweeps, const DoubleMat& Y_new, double share, double settle,
              int threads, DoubleMat& scores, DoubleMat& probability) {
  const velmora::Layout& L = m.layout;
  const int G = chain.G, R = Y_new.rows();
  // At least one column is kept even if no variable enters, so that Y[i] still points to a row.
  DoubleMat Y(R, std::max(L.J, 1));
  for (int i = 0; i < R; ++i) {
    // m.variable holds input variable numbers from 1, hence the - 1. This picks the entering
    // columns in the restricted model's order.
    for (int j = 0; j < L.J; ++j) Y[i][j] = Y_new[i][m.variable[j] - 1];
  }
  constexpr std::uintmax_t kWhole = std::numeric_limits<std::uintmax_t>::max();
  const ChainLayout own = {chain.N, chain.J,       chain.D,      chain.Q,
                           chain.G, chain.CnsIndx, chain.OrdIndx};
  SweepModelReader reader(chain.out, own, m, kWhole, kWhole, kWhole);
  const int Q = chain.Q;
  std::size_t next = 0;  // the next sweep wanted
  // Stops once the last wanted sweep is done, so the rest of the record files is not read.
  for (int t = 0; t < chain.sweeps && next < sweeps.size(); ++t) {
    // The records are read in sequence, so unwanted sweeps must be read too; skipping a read would
    // pair a later sweep's weights and relabelling with an earlier sweep's parameters.
    const bool read =
        reader.ReadLoadings() && reader.ReadPrecisions(true) && reader.ReadThresholds(true);
    if (!read) {
      StopRunF("The record files of chain %zu (%s) hold fewer sweeps than its %d weights.\n", c + 1,
               chain.out.c_str(), chain.sweeps);
    }
    // Wanted sweeps count from 1 and t from 0. For the list 2, 4 the passes t 0 and t 2 only
    // advance the reader, t 1 and t 3 are used, and the loop ends. The list must increase, or a
    // number already passed would never match.
    if (sweeps[next] != t + 1) continue;
    ++next;
    // Tested after the skip, so a bad precision in a sweep that is not used does not stop the
    // prediction. The message translates the restricted column back to the chain's own, counted
    // from 1.
    if (const int d = reader.BadPrecision(); d >= 0) {
      StopRunF("%s, recorded sweep %d: column %d has the precision %g.\n",
               (chain.out / "invPsiNew.txt").c_str(), t + 1, m.chain_d[d] + 1, reader.Precision(d));
    }
    // The weights of sweep t alone: with G 3 and t 2, entries 6 to 8 of the flat list.
    const std::span<const double> pi = std::span<const double>(chain.pi).subspan(
        static_cast<std::size_t>(t) * G, static_cast<std::size_t>(G));
    const ObservedLogLikelihood model = reader.Model(pi);
    const int* group = relabel.data() + static_cast<std::size_t>(t) * G;
    // Each row's sum runs over the sweeps in their order whatever the threads.
    ParallelFor(threads, 0, R, [&](int first, int last) {
      // These buffers belong to one block of rows, and the writes below touch only the rows of
      // that block, so threads working on separate blocks share no element that changes and need
      // no lock.
      DoubleVec p(static_cast<std::size_t>(G));
      std::vector<double> start(static_cast<std::size_t>(G) * Q);
      for (int i = first; i < last; ++i) {
        // `scores` is kept by summary group but the model works by the sweep's own labels, which
        // may be permuted from sweep to sweep. With Q 2 and group {1, 0}, label 0 starts from
        // entries 2-3 of the row and label 1 from entries 0-1. Without this mapping, a search
        // would start from another group's scores.
        for (int h = 0; h < G; ++h) {
          std::copy_n(scores[i] + group[h] * Q, Q, start.begin() + h * Q);
        }
        if (!model.GroupProbabilities(Y[i], p, settle, start)) {
          StopRunF("New row %d has no finite density in recorded sweep %d of chain %zu.\n", i + 1,
                   t + 1, c + 1);
        }
        // The same mapping in reverse: label h adds to its summary group, and its end point is
        // stored there for the next sweep, which may call that group by another label.
        for (int h = 0; h < G; ++h) {
          probability[i][group[h]] += share * p[h];
          std::copy_n(start.begin() + h * Q, Q, scores[i] + group[h] * Q);
        }
      }
    });
  }
}

}  // namespace

Prediction PredictGroups(const PredictOptions& o) {
  if (o.run_dirs.empty()) StopRun("No run folder given.\n");
  if (o.threads < 1) StopRunF("--threads %d: at least one thread is needed.\n", o.threads);
  if (o.sweeps < 0) StopRunF("--sweeps %d: give a positive number.\n", o.sweeps);
  // Phrased as a negated range so that NaN, which fails every comparison, is refused too.
  if (!(o.settle >= 0.0 && o.settle < 1.0)) {
    StopRunF("--settle %g: give a probability from 0 to below 1.\n", o.settle);
  }
  std::vector<Chain> chains;
  for (const std::string& dir : o.run_dirs) {
    chains.push_back(ReadChain(dir));
    // The references are taken anew on each pass because push_back may move the vector's elements.
    // J and D are left out of the comparison, since chains of the same data may retain different
    // variables.
    const Chain &a = chains.front(), &b = chains.back();
    if (a.N != b.N || a.G != b.G || a.Q != b.Q || a.J_input != b.J_input) {
      StopRunF(
          "%s and %s are not chains of the same data and model (N, G, Q or the input variables "
          "differ).\n",
          a.out.c_str(), b.out.c_str());
    }
  }
  const Chain& first = chains.front();
  const int G = first.G;
  if (o.summary_dir.empty()) StopRun("--summary-dir: the summary's folder is needed.\n");
  const fs::path summary(o.summary_dir);
  // Runs after the loop above, as it counts on all chains having the same G.
  const std::vector<IntVec> relabel = ReadRelabelling(summary, chains);
  const std::vector<bool> pooled = PooledChains(summary, chains.size());

  // The input variables: the variables retained in every chain enter; their categories are the
  // largest codes of the run's data, as the sampler counts them.
  std::vector<InputVariable> variables(static_cast<std::size_t>(first.J_input));
  // Counts the chains that retained each variable. With two chains, a variable kept by one has a
  // count of 1 and is not used, so that all chains judge a new row by the same variables.
  std::vector<int> kept_by(variables.size(), 0);
  for (const Chain& chain : chains) {
    for (int p = 0; p < chain.J; ++p) {
      const int v = chain.retained[p];
      ++kept_by[static_cast<std::size_t>(v) - 1];
      // The type follows from the position p in the chain's column order, not from the variable's
      // number v.
      variables[static_cast<std::size_t>(v) - 1].type = p < chain.CnsIndx   ? "continuous"
                                                        : p < chain.OrdIndx ? "ordinal"
                                                                            : "nominal";
    }
  }
  int used = 0;
  for (std::size_t v = 0; v < variables.size(); ++v) {
    variables[v].used = kept_by[v] == static_cast<int>(chains.size());
    used += variables[v].used ? 1 : 0;
  }
  // The first chain's data stand for all chains; N and the number of input variables have been
  // found equal, but the values themselves are not compared.
  const fs::path data_file = first.run / "Input" / "Y.txt";
  if (!IsFile(data_file)) {
    StopRunF("%s is missing: the run's data give the categories of its variables.\n",
             data_file.c_str());
  }
  DoubleMat Y_run(first.N, first.J_input);
  const ReadResult read = ReadDataMatWithMissing(data_file.string(), Y_run);
  if (read.stopped_by_word || read.total != Y_run.elements().size()) {
    StopRunF("%s does not hold the N %d rows of %d input variables of the run.\n",
             data_file.c_str(), first.N, first.J_input);
  }
  for (int i = 0; i < first.N; ++i) {
    for (int v = 0; v < first.J_input; ++v) {
      // Missing entries are skipped because converting NaN to int is undefined. Codes 1, 3, NaN, 2
      // give K 3, and a new row with code 4 is then refused.
      if (!std::isnan(Y_run[i][v])) {
        variables[v].K = std::max(variables[v].K, static_cast<int>(Y_run[i][v]));
      }
    }
  }
  const fs::path columns_file = first.run / "columns.csv";
  const bool table = IsFile(columns_file);
  if (table) ReadColumnsCsv(columns_file, variables);
  // Names, labels and scaling must be in place before the new rows are read, since the readers
  // encode and standardise each value as they go.
  if (IsFile(first.run / "scaling.csv")) ReadScalingCsv(first.run / "scaling.csv", variables);
  NewRows rows =
      table ? ReadNewTable(o, variables, first.run, columns_file) : ReadNewNumbers(o, variables);

  Prediction prediction;
  prediction.ids = std::move(rows.ids);
  prediction.variables = used;
  prediction.probability = DoubleMat(rows.Y.rows(), G);
  // AddChain only adds to these entries, so they must start at zero.
  std::fill(prediction.probability.elements().begin(), prediction.probability.elements().end(),
            0.0);
  // Each row's factor scores at each of the summary's groups where the last sweep's search for
  // the mode ended, in this chain or the one before: the start of the next sweep's (NaN: none
  // yet). The results depend on the start only within --settle, and each row's sweeps run in
  // order whatever the threads.
  DoubleMat scores(rows.Y.rows(), G * first.Q);
  std::fill(scores.elements().begin(), scores.elements().end(), kNaN);
  std::vector<IntVec> wanted;
  int sweeps = 0;
  for (std::size_t c = 0; c < chains.size(); ++c) {
    // A chain outside the pool gets an empty list, which keeps its sweeps out of the total that
    // the equal weights divide by.
    wanted.push_back(pooled[c] ? ScoredSweeps(chains[c].sweeps, o.sweeps) : IntVec());
    sweeps += static_cast<int>(wanted.back().size());
  }
  // A summary of chains weighted by stacking (--pool stacked) has their weights: each sweep
  // taken weighs its chain's weight over the chain's sweeps taken, as the summary weighs them.
  const fs::path weights_file = summary / "chain_weights.csv";
  DoubleVec chain_weight(chains.size(), 0.0);
  prediction.stacked = IsFile(weights_file);
  if (prediction.stacked) {
    chain_weight = ReadChainWeights(weights_file.string(), static_cast<int>(chains.size())).weight;
  }
  for (std::size_t c = 0; c < chains.size(); ++c) {
    if (!pooled[c] || wanted[c].empty()) continue;
    // Without stacking each sweep weighs the same: chains with 100 and 50 sweeps taken give 1/150
    // to each. With stacked weights 0.7 and 0.3, the sweeps weigh 0.007 and 0.006. Neither
    // division can be by zero, because this chain has at least one sweep taken and `sweeps`
    // includes it.
    const double weight =
        prediction.stacked ? chain_weight[c] / static_cast<double>(wanted[c].size()) : 1.0 / sweeps;
    // A chain of weight zero would add nothing, so its records are not read, and it is left out of
    // the chain and sweep counts reported.
    if (weight == 0.0) continue;
    const RestrictedModel m = Restrict(chains[c], variables);
    AddChain(chains[c], c, m, relabel[c], wanted[c], rows.Y, weight, o.settle, o.threads, scores,
             prediction.probability);
    ++prediction.chains;
    prediction.sweeps += static_cast<int>(wanted[c].size());
  }
  return prediction;
}

std::string PredictionCsvText(const Prediction& prediction) {
  std::string text;
  const int G = prediction.probability.cols();
  std::vector<std::string> fields = {"id", "point", "uncertainty"};
  for (int g = 1; g <= G; ++g) fields.push_back("p" + std::to_string(g));
  AppendCsvRecord(text, fields);
  for (int i = 0; i < prediction.probability.rows(); ++i) {
    const auto p = prediction.probability.row(i);
    // On a tie max_element returns the first, so the lower group number wins. The probabilities
    // 0.2, 0.7, 0.1 give point 2 and uncertainty 0.3.
    const auto best = std::max_element(p.begin(), p.end());
    fields = {CsvField(prediction.ids[static_cast<std::size_t>(i)]),
              std::to_string(best - p.begin() + 1), CsvNumber(1.0 - *best)};
    for (double x : p) fields.push_back(CsvNumber(x));
    AppendCsvRecord(text, fields);
  }
  return text;
}

void RunPredict(const PredictOptions& o) {
  const Prediction prediction = PredictGroups(o);
  const std::string text = PredictionCsvText(prediction);
  // When the table goes to standard output, the function returns before the closing report, which
  // would otherwise be mixed into the CSV.
  if (o.write.empty()) {
    std::fputs(text.c_str(), stdout);
    return;
  }
  WriteFileWhole(o.write, text);
  const int G = prediction.probability.cols();
  IntVec size(static_cast<std::size_t>(G), 0);
  int uncertain = 0;
  for (int i = 0; i < prediction.probability.rows(); ++i) {
    // Chosen in the same way as in PredictionCsvText, ties included, so the group sizes reported
    // agree with the point column of the file.
    const auto p = prediction.probability.row(i);
    const auto best = std::max_element(p.begin(), p.end());
    ++size[static_cast<std::size_t>(best - p.begin())];
    uncertain += 1.0 - *best > 0.1 ? 1 : 0;
  }
  std::printf("%d new rows of %s, most probably in group", prediction.probability.rows(),
              o.data.c_str());
  // Groups are numbered from 1 as in the CSV, and those that received no row are listed with 0.
  for (int g = 0; g < G; ++g) std::printf("%s %d: %d", g == 0 ? "" : ",", g + 1, size[g]);
  std::printf(
      "; %d with an uncertainty above 0.1. From %d recorded sweeps of %d chain%s%s on %d "
      "variables, in the groups of %s. Written to %s\n",
      uncertain, prediction.sweeps, prediction.chains, prediction.chains == 1 ? "" : "s",
      prediction.stacked ? " weighted by stacking" : "", prediction.variables,
      (fs::path(o.summary_dir) / "membership.csv").c_str(), o.write.c_str());
}

}  // namespace velmora::tools
