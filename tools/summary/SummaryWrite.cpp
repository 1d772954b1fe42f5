// The summary's CSV files.
#include "summary/SummaryInternal.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/RunError.h"
#include "common/Csv.h"
#include "data/TableInput.h"

namespace velmora::tools {

using namespace summary_detail;

namespace {

std::string Whole(int value) {
  return std::to_string(value);
}

// The indices passed here count from 1, so 0 marks a cell that does not apply: 3 gives "3" and 0
// gives NA.
std::string WholeOrNA(int value) {
  return value > 0 ? std::to_string(value) : "NA";
}

// Takes a 1-based index, with 0 for no variable; a positive one must lie within s.variables. The
// name has already gone through CsvField, so callers add the result to a record as it is.
std::string VariableName(const RunSummary& s, int variable) {
  return variable > 0 ? CsvField(s.variables[variable - 1].name) : "NA";
}

// A variable with labels low, mid, high gives "mid" for category 2. A category past the end of the
// labels, such as 2 of a variable without labels, is written as its number. One index of 0 is
// enough for NA, which covers rows about a variable as a whole.
std::string CategoryLabel(const RunSummary& s, int variable, int category) {
  if (variable <= 0 || category <= 0) return "NA";
  const VariableInfo& var = s.variables[variable - 1];
  return category <= static_cast<int>(var.labels.size()) ? CsvField(var.labels[category - 1])
                                                         : Whole(category);
}

}  // namespace

// Puts the text of the files together in memory first and writes only at the end, so a stop while
// the texts are built leaves the files of an earlier summary as they were. Files that depend on a
// condition of the summary are left out when it does not hold, and the last loop clears away such
// files of an earlier call. Returns the names written and the names removed.
SummaryFiles WriteSummaryFiles(const RunSummary& s, const std::string& dir) {
  const fs::path folder(dir);
  std::error_code ec;
  // The error code is not read here: the directory test below decides, and it also accepts a
  // folder that was there before, for which create_directories reports no error.
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) {
    StopRunF("--write-dir %s: the folder cannot be created.\n", folder.c_str());
  }
  // Pairs of file name and content. The order of insertion is the order of writing and of
  // done.written.
  std::vector<std::pair<std::string, std::string>> files;

  // Each observation's id refers to the user's file (ids.csv of the run folder).
  const std::vector<std::string> ids =
      ReadObservationIds(ParentFolder(s.chains.front().output_dir).string(), s.N);
  // One buffer serves the CSV files in turn. Each std::move into files leaves it in an unspecified
  // state, hence the clear before each reuse.
  std::string text;
  std::vector<std::string> header = {"observation", "id", "point", "uncertainty"};
  // With G = 3 the columns are p1, p2 and p3; the rows below add one probability per group to
  // match.
  for (int g = 1; g <= s.G; ++g) header.push_back("p" + std::to_string(g));
  AppendCsvRecord(text, header);
  for (int i = 0; i < s.N; ++i) {
    const auto p = s.membership.row(i);
    // The uncertainty is one minus the largest membership probability: a row of 0.7, 0.2, 0.1
    // gives 0.3. Point labels and observations count from 0 in memory and from 1 in the file.
    std::vector<std::string> f = {Whole(i + 1), CsvField(ids[i]), Whole(s.point.labels[i] + 1),
                                  CsvNumber(1.0 - *std::max_element(p.begin(), p.end()))};
    for (double x : p) f.push_back(CsvNumber(x));
    AppendCsvRecord(text, f);
  }
  files.emplace_back("membership.csv", std::move(text));

  text.clear();
  AppendCsvRecord(text, {"group", "weight_mean", "weight_sd", "weight_q05", "weight_q50",
                         "weight_q95", "size_mean", "size_sd", "size_q05", "size_q50", "size_q95",
                         "weight_rhat", "weight_ess_bulk", "weight_ess_tail"});
  for (int g = 0; g < s.G; ++g) {
    const GroupSummary& gs = s.groups[g];
    AppendCsvRecord(text,
                    {Whole(g + 1), CsvNumber(gs.weight.mean), CsvNumber(gs.weight.sd),
                     CsvNumber(gs.weight.q05), CsvNumber(gs.weight.q50), CsvNumber(gs.weight.q95),
                     CsvNumber(gs.size.mean), CsvNumber(gs.size.sd), CsvNumber(gs.size.q05),
                     CsvNumber(gs.size.q50), CsvNumber(gs.size.q95), CsvNumber(gs.weight_rhat),
                     CsvNumber(gs.weight_ess_bulk), CsvNumber(gs.weight_ess_tail)});
  }
  files.emplace_back("groups.csv", std::move(text));

  if (s.has_profiles) {
    text.clear();
    AppendCsvRecord(text, {"group", "variable", "name", "type", "category", "label", "mean", "q05",
                           "q95", "members_mean", "members_q05", "members_q95"});
    for (const ProfileRow& row : s.profiles) {
      // The type is looked up without the NA case, so a profile row must name a variable. Its
      // category may be 0, which gives NA for both category and label.
      AppendCsvRecord(
          text, {Whole(row.group), Whole(row.variable), VariableName(s, row.variable),
                 VariableTypeName(s.variables[row.variable - 1].type), WholeOrNA(row.category),
                 CategoryLabel(s, row.variable, row.category), CsvNumber(row.mean),
                 CsvNumber(row.q05), CsvNumber(row.q95), CsvNumber(row.members_mean),
                 CsvNumber(row.members_q05), CsvNumber(row.members_q95)});
    }
    files.emplace_back("profiles.csv", std::move(text));
  }

  if (!s.imputed.empty()) {
    text.clear();
    AppendCsvRecord(
        text, {"observation", "id", "variable", "name", "type", "category", "label", "value"});
    for (const ImputedRow& row : s.imputed) {
      const std::string type = VariableTypeName(s.variables[row.variable - 1].type);
      // Observations count from 1 in the row and ids from 0, so observation 12 takes ids[11].
      const std::string id = CsvField(ids[static_cast<std::size_t>(row.observation) - 1]);
      // A variable without category shares gets one line with its mean. The loop below runs zero
      // times for it, so the two forms never mix for one row.
      if (row.shares.empty()) {
        AppendCsvRecord(
            text, {Whole(row.observation), id, Whole(row.variable), VariableName(s, row.variable),
                   type, "NA", "NA", CsvNumber(row.mean)});
      }
      // Shares are stored in the order of the categories: three shares give three lines, for
      // categories 1, 2 and 3, with the share in the value column.
      for (std::size_t k = 0; k < row.shares.size(); ++k) {
        const int category = static_cast<int>(k) + 1;
        AppendCsvRecord(text, {Whole(row.observation), id, Whole(row.variable),
                               VariableName(s, row.variable), type, Whole(category),
                               CategoryLabel(s, row.variable, category), CsvNumber(row.shares[k])});
      }
    }
    files.emplace_back("imputed.csv", std::move(text));
  }

  if (s.has_parameters) {
    text.clear();
    AppendCsvRecord(
        text, {"group", "latent", "variable", "name", "category", "label", "intercept_mean",
               "intercept_q05", "intercept_q95", "share_mean", "share_q05", "share_q95",
               "precision_mean", "precision_q05", "precision_q95", "sd_mean", "sd_q05", "sd_q95"});
    // Unlike a profile row, a parameter row need not belong to a variable: a variable or category
    // of 0 turns into NA, together with its name or label.
    for (const ParameterRow& row : s.parameters) {
      AppendCsvRecord(
          text,
          {Whole(row.group), Whole(row.latent), WholeOrNA(row.variable),
           VariableName(s, row.variable), WholeOrNA(row.category),
           CategoryLabel(s, row.variable, row.category), CsvNumber(row.intercept_mean),
           CsvNumber(row.intercept_q05), CsvNumber(row.intercept_q95), CsvNumber(row.share_mean),
           CsvNumber(row.share_q05), CsvNumber(row.share_q95), CsvNumber(row.precision_mean),
           CsvNumber(row.precision_q05), CsvNumber(row.precision_q95), CsvNumber(row.sd_mean),
           CsvNumber(row.sd_q05), CsvNumber(row.sd_q95)});
    }
    files.emplace_back("parameters.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"chain", "quantity", "group", "variable", "name", "mean", "rhat",
                         "ess_bulk", "ess_tail", "geweke_z"});
  // Chain 0 stands for the chains taken together and is written as "all", whereas a group or
  // variable of 0 means that the quantity has none and gives NA.
  for (const DiagnosticRow& row : s.diagnostics) {
    AppendCsvRecord(text,
                    {row.chain > 0 ? Whole(row.chain) : "all", row.quantity, WholeOrNA(row.group),
                     WholeOrNA(row.variable), VariableName(s, row.variable), CsvNumber(row.mean),
                     CsvNumber(row.rhat), CsvNumber(row.ess_bulk), CsvNumber(row.ess_tail),
                     CsvNumber(row.geweke_z)});
  }
  files.emplace_back("diagnostics.csv", std::move(text));

  // A single chain has no pair to compare, so it gets no file at all rather than one with a header
  // alone.
  if (s.chains.size() > 1) {
    text.clear();
    AppendCsvRecord(text, {"chain_a", "chain_b", "ari"});
    for (const ChainAgreement& pair : s.agreement) {
      AppendCsvRecord(text, {Whole(pair.chain_a), Whole(pair.chain_b), CsvNumber(pair.ari)});
    }
    files.emplace_back("chain_agreement.csv", std::move(text));
  }

  if (s.has_loglik) {
    text.clear();
    AppendCsvRecord(text, {"chain", "sweep", "loglik"});
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const DoubleVec& loglik = s.chains[c].loglik;
      for (std::size_t t = 0; t < loglik.size(); ++t) {
        // The two arrays run in parallel: loglik_sweep[t] is the sweep number of loglik[t], so it
        // needs an entry for each log-likelihood.
        AppendCsvRecord(text, {Whole(static_cast<int>(c) + 1), Whole(s.chains[c].loglik_sweep[t]),
                               CsvNumber(loglik[t])});
      }
    }
    files.emplace_back("loglik.csv", std::move(text));
  }

  if (s.has_pointwise) {
    text.clear();
    // Holds the header first and is then assigned anew for each sweep; header and rows both have N
    // + 2 fields.
    std::vector<std::string> fields = {"chain", "sweep"};
    for (int i = 1; i <= s.N; ++i) fields.push_back("y" + std::to_string(i));
    AppendCsvRecord(text, fields);
    const std::size_t N = static_cast<std::size_t>(s.N);
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const ChainSummary& chain = s.chains[c];
      for (std::size_t t = 0; t < chain.loglik_sweep.size(); ++t) {
        fields = {Whole(static_cast<int>(c) + 1), Whole(chain.loglik_sweep[t])};
        // The values lie in one flat array, the N observations of a sweep side by side: with N =
        // 100, t = 2 and i = 5 the element read is 205.
        for (std::size_t i = 0; i < N; ++i) fields.push_back(CsvNumber(chain.pointwise[t * N + i]));
        AppendCsvRecord(text, fields);
      }
    }
    files.emplace_back("pointwise.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"mode", "chains", "mean_loglik", "behind_best", "pooled"});
  for (std::size_t m = 0; m < s.modes.size(); ++m) {
    const ModeSummary& mode = s.modes[m];
    std::string chains;
    // The chains of a mode share one field, parted by blanks: chains 1 and 3 give "1 3". A comma
    // here would split the field and shift the columns after it.
    for (int c : mode.chains) chains += (chains.empty() ? "" : " ") + Whole(c);
    AppendCsvRecord(text, {Whole(static_cast<int>(m) + 1), chains, CsvNumber(mode.mean_loglik),
                           CsvNumber(mode.behind_best), mode.pooled ? "TRUE" : "FALSE"});
  }
  files.emplace_back("modes.csv", std::move(text));

  if (s.pool_stacked) {
    text.clear();
    AppendCsvRecord(text,
                    {"chain", "weight", "elpd_loo", "elpd_loo_se", "sweeps", "mode", "pooled"});
    // The weights and the elpd values are indexed like s.chains, so they must hold an entry for
    // each chain, including those that are not pooled.
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const ChainSummary& chain = s.chains[c];
      AppendCsvRecord(text,
                      {Whole(static_cast<int>(c) + 1), CsvNumber(s.chain_weight[c]),
                       CsvNumber(s.chain_elpd_loo[c]), CsvNumber(s.chain_elpd_loo_se[c]),
                       Whole(chain.sweeps), Whole(chain.mode), chain.pooled ? "TRUE" : "FALSE"});
    }
    files.emplace_back("chain_weights.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"sign", "severity", "kind", "measure", "quantity", "group", "chains",
                         "value", "threshold", "message"});
  for (std::size_t k = 0; k < s.signs.size(); ++k) {
    const MixingSign& sign = s.signs[k];
    // These four kinds concern one quantity, which the record names; the other kinds get NA in
    // that column.
    const bool of_quantity = sign.kind == "rhat" || sign.kind == "ess" ||
                             sign.kind == "few_draws" || sign.kind == "drift";
    // Names what the value column measures. A kind that matches no test, such as ess or few_draws,
    // gets "ess_" plus sign.ess, so "bulk" there gives ess_bulk. A new kind therefore needs its
    // own branch here, or it is labelled as an effective sample size.
    const std::string measure = sign.kind == "modes"                          ? "ari"
                                : sign.kind == "sweeps"                       ? "sweeps"
                                : sign.kind == "stuck"                        ? "moves"
                                : sign.kind == "rhat" || sign.kind == "drift" ? "rhat"
                                                                              : "ess_" + sign.ess;
    std::string chains;
    for (int c : sign.chains) chains += (chains.empty() ? "" : " ") + Whole(c);
    // A stuck sign is written without a threshold, and a sign tied to no group or no chain gets NA
    // in that column.
    AppendCsvRecord(
        text,
        {Whole(static_cast<int>(k) + 1), sign.warning ? "warning" : "note", sign.kind, measure,
         of_quantity ? sign.quantity : "NA", sign.group > 0 ? Whole(sign.group) : "NA",
         chains.empty() ? "NA" : chains, CsvNumber(sign.value),
         sign.kind == "stuck" ? "NA" : CsvNumber(sign.threshold), CsvField(sign.message)});
  }
  files.emplace_back("warnings.csv", std::move(text));

  // Retained in every chain, and in how many chains.
  text.clear();
  AppendCsvRecord(text, {"variable", "name", "type", "retained", "chains_retained"});
  // Variables that were not retained stay in the table with FALSE, so each entry of s.variables
  // has its line.
  for (const VariableInfo& var : s.variables) {
    AppendCsvRecord(text, {Whole(var.number), CsvField(var.name), VariableTypeName(var.type),
                           var.retained ? "TRUE" : "FALSE", Whole(var.chains_retained)});
  }
  files.emplace_back("selection.csv", std::move(text));

  // The agreement with a simulation's true groups, as the report gives it.
  if (s.has_truth) {
    text.clear();
    AppendCsvRecord(text, {"partition", "chain", "ari"});
    AppendCsvRecord(text, {"point", "all", CsvNumber(s.point_ari)});
    AppendCsvRecord(text, {"sweeps", "all", CsvNumber(s.mean_ari)});
    // The start line depends on the chain: with two chains of which only the second has a start,
    // the file holds two lines for all chains, one for chain 1 and two for chain 2.
    for (std::size_t c = 0; c < s.chains.size(); ++c) {
      const ChainSummary& chain = s.chains[c];
      const std::string number = Whole(static_cast<int>(c) + 1);
      AppendCsvRecord(text, {"sweeps", number, CsvNumber(chain.mean_ari)});
      if (chain.has_start) AppendCsvRecord(text, {"start", number, CsvNumber(chain.start_ari)});
    }
    files.emplace_back("truth.csv", std::move(text));
  }

  text.clear();
  AppendCsvRecord(text, {"chain", "sweep", "label", "group"});
  for (std::size_t c = 0; c < s.chains.size(); ++c) {
    const ChainSummary& chain = s.chains[c];
    for (int t = 0; t < chain.sweeps; ++t) {
      for (int g = 0; g < s.G; ++g) {
        // A flat array again, with G entries per sweep and the chains one after another;
        // chain.first is the position of this chain's first sweep. With first = 1000, t = 2, G = 3
        // and g = 1 the element is 1002 * 3 + 1 = 3007. The label is written from 0, as it is
        // stored, and the group from 1.
        const int group = s.relabelling[static_cast<std::size_t>(chain.first + t) * s.G + g];
        AppendCsvRecord(text,
                        {Whole(static_cast<int>(c) + 1), Whole(t + 1), Whole(g), Whole(group + 1)});
      }
    }
  }
  files.emplace_back("relabelling.csv", std::move(text));

  // The report for people, beside the files for programs.
  files.emplace_back("summary.txt", FormatSummary(s));

  SummaryFiles done;
  for (const auto& [name, content] : files) {
    // A name enters done.written only after the call that writes its file, and the loop below uses
    // that list to know which files to keep.
    WriteFileWhole(folder / name, content);
    done.written.push_back(name);
  }
  // An earlier summary in the folder (of two chains, say, where this one has one) would leave
  // files that no longer belong to the others.
  for (const char* name : kSummaryFiles) {
    // Only names in kSummaryFiles come up for removal, so other files in the folder stay. The
    // elements of done.written are strings, so the comparison is by content and not by pointer.
    if (std::find(done.written.begin(), done.written.end(), name) != done.written.end()) continue;
    const fs::path file = folder / name;
    // Looks at the entry itself and not through a link: a link is removed as a link and its target
    // stays, even when the target is a directory or is gone. A real directory under one of these
    // names is left alone.
    const fs::file_status status = fs::symlink_status(file, ec);
    if (!fs::exists(status) || fs::is_directory(status)) continue;
    fs::remove(file, ec);
    // A file that vanished since its status was read is no error: remove then returns false and
    // leaves ec clear.
    if (ec) {
      StopRunF("--write-dir %s: cannot remove %s of an earlier summary: %s.\n", folder.c_str(),
               file.c_str(), ec.message().c_str());
    }
    done.removed.push_back(name);
  }
  return done;
}

}  // namespace velmora::tools
