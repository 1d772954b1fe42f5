// The phases of a run. Standard output gets the progress lines of each phase (through PrintLine);
// when standard error is a terminal, a progress line there shows the phase, the sweep, the rate
// and the time left.
#include "run/RunPhases.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/ArrayHelpers.h"
#include "base/RunError.h"
#include "files/FileOps.h"
#include "run/Checkpoint.h"
#include "run/RunOutputs.h"
#include "sampler/Sweep.h"
#include "sampler/VarSelection.h"

namespace velmora {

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

/// Prints a line of the run's standard output and pushes it to the device at once, so that a

}  // namespace

// -----------------------------------------------------------------------------------------------
// Phases

void Sweep(const RunConfig& config, RunState& state) {
  SweepState sweep = state.ForSweep();
  const SamplerOptions options{config.threads, config.allocation, config.split_merge,
                               &state.split_merge, &state.integrated};
  if (config.stream == StreamKind::kParallel) {
    SampleParameters(sweep, state.counter, options);
  } else {
    SampleParameters(sweep, state.stream, options);
  }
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

void TuneAfterBurninSweep(int iter, RunState& state, IntVec& batch_start, int& batch) {
  if ((iter + 1) % kAdaptBatch != 0) return;
  IntVec accepted(state.MHcount.size(), 0);
  for (std::size_t j = 0; j < accepted.size(); ++j) {
    accepted[j] = state.MHcount[j] - batch_start[j];
  }
  AdaptProposalDeviations(state.sig_MH, accepted, state.layout.Kord, ++batch);
  batch_start = state.MHcount;
}

namespace {

/// The tuned deviations on standard output, one line per ordinal variable.
void PrintProposalDeviations(const RunState& state) {
  std::printf("Threshold proposal deviations tuned in the burn-in (also in ProposalSD.csv):\n");
  for (int j = 0; j < state.layout.nOrd; ++j) {
    const auto sj = static_cast<std::size_t>(j);
    const int K = static_cast<int>(state.layout.Kord[sj]);
    const int number = state.VarNums[static_cast<std::size_t>(state.layout.CnsIndx) + sj];
    if (K > 2) {
      std::printf("  variable %d (%d categories): %.4g\n", number, K, state.sig_MH[sj]);
    } else {
      std::printf("  variable %d (2 categories, no free threshold): %.4g\n", number,
                  state.sig_MH[sj]);
    }
  }
}

}  // namespace

void RunBurnin(const RunConfig& config, RunState& state, SweepBoundary* boundary) {
  PhaseState& phases = state.phases;
  const bool adapt = config.adapt_proposals && state.layout.nOrd > 0;
  if (phases.sweep == 0) {
    phases.batch = 0;
    phases.batch_start = adapt ? state.MHcount : IntVec();
  }
  {
    Progress progress("burn-in", config.Burnin);
    while (phases.sweep < config.Burnin) {
      const int iter = phases.sweep;
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        PrintLine("Burn %d \n", iter);
      }
      Sweep(config, state);
      if (adapt) TuneAfterBurninSweep(iter, state, phases.batch_start, phases.batch);
      ++phases.sweep;
      progress.Update(phases.sweep);
      if (boundary != nullptr && phases.sweep < config.Burnin) boundary->AfterSweep(state);
    }
  }
  IntMatToFile(state.parameters.Alloc, Str(OutputFile(config, "IndBurn.txt")));
  if (config.adapt_proposals) {
    if (state.layout.nOrd > 0) PrintProposalDeviations(state);
    CheckStandardOutput();
    WriteProposalDeviations(config, state);
  }
  phases.phase = PhaseState::Phase::kSelection;
  phases.sweep = 0;
}

namespace {

/// The groups that hold no observation, as "0 and 2" or "1, 2 and 3"; empty when at least two
/// groups hold observations.
std::string EmptyGroupsWhenFewerThanTwoOccupied(const RunState& state) {
  std::vector<int> empty;
  for (int g = 0; g < state.layout.G; ++g) {
    if (!(state.parameters.ng[static_cast<std::size_t>(g)] > 0.0)) empty.push_back(g);
  }
  if (static_cast<int>(empty.size()) < state.layout.G - 1) return "";
  std::string text;
  for (std::size_t k = 0; k < empty.size(); ++k) {
    if (k > 0) text += k + 1 == empty.size() ? " and " : ", ";
    text += std::to_string(empty[k]);
  }
  return text;
}

std::string CountLine(int value) {
  std::string line;
  AppendInt(line, value);
  return line + " \n";
}

}  // namespace

void RunSelection(const RunConfig& config, RunState& state, SweepBoundary* boundary) {
  PhaseState& phases = state.phases;
  // Both files grow at each test; as record files they always hold the same tests. A phase that
  // continues finds them cut back to its last sweep.
  const bool continuing = phases.sweep > 0;
  RecordFiles files({{Str(OutputFile(config, "VarsRm.txt")), nullptr},
                     {Str(OutputFile(config, "Jfile.txt")), nullptr}},
                    continuing ? "a" : "w");
  for (std::size_t k = 0; k < files.size(); ++k) {
    if (!files.file(k).is_open()) {
      StopRunF("Error opening file %s for writing!\n", files.file(k).name().c_str());
    }
  }
  if (continuing) {
    files.CutTo(files.lengths(), static_cast<std::size_t>(phases.Jcount) + 1);
  } else {
    files.Append(std::vector<std::string>{"", CountLine(state.layout.J)});
  }

  if (state.layout.G > 1) {
    // Ring buffer of the counts after each test, zero-filled, so that the phase cannot end by
    // the rule before Jequal tests have been recorded.
    if (phases.sweep == 0) {
      phases.Jstore = OnedDoubleMemAlloc(config.Jequal);
      phases.Jcount = 0;
      phases.Jmax = phases.Jmin = 0.0;
    }
    DoubleVec& Jstore = phases.Jstore;
    int& Jcount = phases.Jcount;
    double &Jmax = phases.Jmax, &Jmin = phases.Jmin;
    Progress progress("selection", config.VarSelIter);
    while (phases.sweep < config.VarSelIter) {
      const int iter = phases.sweep;
      if (iter % config.Verb == 0) {
        progress.ClearForOutput();
        PrintLine("VarSel %d \n", iter);
      }
      Sweep(config, state);
      if (iter % config.VarSelOft == 0) {
        progress.ClearForOutput();
        PrintLine("J is %d \n", state.layout.J);
        variableSelect variSel;
        allocate_variableSelect(variSel, state.layout.J, state.layout.D);
        VarSel(state.layout, config.PropTol_cns, config.PropTol_cat, state.parameters, variSel);
        if (const std::string empty = EmptyGroupsWhenFewerThanTwoOccupied(state); !empty.empty()) {
          std::fprintf(stderr,
                       "Warning: the selection test after sweep %d of the selection phase is "
                       "skipped and every variable kept: group%s %s %s empty, and one group alone "
                       "has no variable that separates groups.\n",
                       iter, empty.find(' ') == std::string::npos ? "" : "s", empty.c_str(),
                       empty.find(' ') == std::string::npos ? "is" : "are");
        }
        if (sumBin(variSel.keep_J) == 0) {
          StopRunF(
              "Error: the selection test after sweep %d of the selection phase removes every "
              "variable; nothing would be left to sample. Raise --PropTol_cns or "
              "--PropTol_cat.\n",
              iter);
        }
        std::string removed;
        for (int j = 0; j < state.layout.J; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(j)] == 0) {
            removed += CountLine(state.VarNums[static_cast<std::size_t>(j)]);
          }
        }
        // Entry j of the proposal deviations belongs to the j-th remaining ordinal variable:
        // the kept variables' entries move to the front, in order (the length stays).
        int kept = 0;
        for (int j = 0; j < state.layout.nOrd; ++j) {
          if (variSel.keep_J[static_cast<std::size_t>(state.layout.CnsIndx) +
                             static_cast<std::size_t>(j)] != 0) {
            state.sig_MH[static_cast<std::size_t>(kept++)] =
                state.sig_MH[static_cast<std::size_t>(j)];
          }
        }
        state.layout =
            VarClean(state.layout, state.GamMat, state.VarNums, state.parameters, variSel);
        CheckStandardOutput();  // VarClean prints the new layout
        files.Append(std::vector<std::string>{removed, CountLine(state.layout.J)});
        Jstore[static_cast<std::size_t>(Jcount % config.Jequal)] = state.layout.J;
        ++Jcount;
        Jmax = max(Jstore);
        Jmin = min(Jstore);
      }
      ++phases.sweep;
      progress.Update(phases.sweep);
      if (Jmin == Jmax) break;
      if (boundary != nullptr && phases.sweep < config.VarSelIter) boundary->AfterSweep(state);
    }
  }

  files.Close();
  phases.phase = PhaseState::Phase::kSampling;
  phases.sweep = 0;
}

void RunSampling(const RunConfig& config, RunState& state, SweepBoundary* boundary) {
  PhaseState& phases = state.phases;
  const bool continuing = phases.sweep > 0;
  SamplingFiles files(config.output_dir, continuing);
  if (continuing)
    files.records.CutTo(files.records.lengths(), static_cast<std::size_t>(phases.recorded));

  // A stream that will never receive a block reports a failed open now, naming its file; the
  // others report it at their first write with the writers' message.
  const bool records_thresholds = state.layout.OrdIndx != state.layout.CnsIndx;
  for (std::size_t k = 0; k <= files.records.size(); ++k) {
    const OutFile& stream = k < files.records.size() ? files.records.file(k) : files.ZFile;
    const bool receives_blocks =
        config.MaxIter > 0 && (k != SamplingFiles::kGamFile || records_thresholds);
    if (continuing && k == files.records.size()) continue;  // ZNew.txt is there, and replaced
    if (!receives_blocks && !stream.is_open()) {
      StopRunF("Error opening file %s for writing!\n", stream.name().c_str());
    }
  }

  if (!continuing) {
    phases.Z_mean = TwodDoubleMemAlloc(state.layout.N, state.layout.D);
    phases.recorded = 0.0;
    phases.imputed = MakeImputedEntries(state.layout, state.parameters.Y);
    for (int& count : state.MHcount) count = 0;
  }

  // ZNew.txt holds the Z of the last sweep once the phase ends; --rewrite-z says whether it is
  // also rewritten after every sweep or only when a checkpoint is written.
  bool z_behind = false;
  const auto catch_up_z = [&] {
    if (!z_behind) return;
    RewriteZ(config, state, files);
    z_behind = false;
  };
  const std::function<void()> at_checkpoint =
      config.rewrite_z == ZRewrite::kCheckpoint ? std::function<void()>(catch_up_z) : nullptr;

  Progress progress("sampling", config.MaxIter);
  while (phases.sweep < config.MaxIter) {
    const int iter = phases.sweep;
    if (iter % config.Verb == 0) {
      progress.ClearForOutput();
      PrintLine("Sample %d \n", iter);
    }
    Sweep(config, state);
    if (config.rewrite_z == ZRewrite::kEvery) {
      RewriteZ(config, state, files);
    } else {
      z_behind = true;
    }
    if (iter % config.Thin == 0) {
      RecordSweep(state, phases.Z_mean, phases.recorded, files);
      RecordImputed(state.layout, state.GamMat, state.parameters, phases.imputed);
      phases.recorded = phases.recorded + 1.0;
    }
    ++phases.sweep;
    progress.Update(phases.sweep);
    if (boundary != nullptr && phases.sweep < config.MaxIter) {
      boundary->AfterSweep(state, at_checkpoint);
    }
  }
  catch_up_z();

  files.Close();
  if (config.split_merge > 0) {
    const SplitMergeTally& tally = state.split_merge;
    PrintLine("Split-merge moves over the whole run: %lld of %lld accepted (%.1f %%)\n",
              tally.accepted, tally.attempted,
              tally.attempted > 0 ? 100.0 * static_cast<double>(tally.accepted) /
                                        static_cast<double>(tally.attempted)
                                  : 0.0);
  }
  if (config.allocation == Allocation::kIntegrated) {
    const IntegratedTally& tally = state.integrated;
    const auto percent = [&](long long n) {
      return tally.proposed > 0
                 ? 100.0 * static_cast<double>(n) / static_cast<double>(tally.proposed)
                 : 0.0;
    };
    PrintLine(
        "Integrated allocation moves since the run started or resumed: %lld of %lld accepted "
        "(%.1f %%), %lld changed the group (%.1f %%)\n",
        tally.accepted, tally.proposed, percent(tally.accepted), tally.changed,
        percent(tally.changed));
  }
  phases.phase = PhaseState::Phase::kDone;
  phases.sweep = 0;
}

}  // namespace velmora
