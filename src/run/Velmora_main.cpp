// The run driver.
//
// A run: the configuration (built-in values, overridden by a configuration file and by the
// command line), the starting state read from the input folder and checked as a whole, the
// burn-in, the variable-selection phase, the thinned sampling phase, and the end-of-run files.
// Nothing is created in the output folder before every check has passed, but the lock file that
// keeps other runs out of it (removed again at the end). Standard output carries the progress
// and result lines of the run and nothing else; a progress bar, errors, warnings and notes go to
// standard error. A fault of the command line stops with the exit status 2 before anything else
// is done; every other failure with the status 1. Checkpoints are written between sweeps
// (Checkpoint.h): SIGINT and SIGTERM stop the run at the next one, and --resume continues it from
// the last.
#include "run/Velmora_main.h"

#include <cstdio>
#include <optional>

#include "base/RunError.h"
#include "run/Checkpoint.h"
#include "sampler/Missing.h"

namespace velmora {

namespace {

/// The phases from where the state is to the end of the run, with a sweep boundary after every
/// sweep and at the start of every phase.
void RunFrom(const RunConfig& config, RunState& state, SweepBoundary& boundary) {
  using Phase = PhaseState::Phase;
  if (state.phases.phase == Phase::kBurnin) {
    RunBurnin(config, state, &boundary);
    boundary.AtPhaseStart(state);
  }
  if (state.phases.phase == Phase::kSelection) {
    RunSelection(config, state, &boundary);
    WriteSelectionResult(config, state);
    boundary.AtPhaseStart(state);
  }
  if (state.phases.phase == Phase::kSampling) {
    RunSampling(config, state, &boundary);
    boundary.AtPhaseStart(state);
  }
  WriteFinalFiles(config, state);
  RemoveCheckpoint(config.output_dir);
  PrintLine("done \n");
}

/// --resume: the run of the output folder from its checkpoint. Everything is checked before the
/// folder is touched: the checkpoint, the options (those given, and those RunOptions.txt records),
/// the input files and the output files.
int Resume(const RunConfig& given) {
  CheckOutputFolder(given.output_dir);
  const FolderLock lock(given.output_dir);
  Checkpoint checkpoint = ReadCheckpoint(given.output_dir);
  RunConfig config = ResumeConfig(checkpoint.config, given);
  CheckConfig(config);
  CapThreads(config);
  CheckResumeInputs(config, checkpoint.inputs);
  CheckResumeOptions(config.output_dir, checkpoint.config, checkpoint.outputs);
  InstallStopHandlers();
  RestoreOutputs(config.output_dir, checkpoint.outputs);
  Warning(stderr, "Resuming the run in %s from %s.\n", Str(config.output_dir).c_str(),
          WhereTheRunIs(config, checkpoint.state.phases).c_str());
  SweepBoundary boundary(config, std::move(checkpoint.inputs));
  RunFrom(config, checkpoint.state, boundary);
  return 0;
}

}  // namespace

int VelmoraMain(int argc, char** argv) {
  return RunReportingFailures(
      [&] {
        RunConfig config;
        if (const std::optional<int> status = ParseOptions(argc, argv, config)) {
          CheckStandardOutput();
          return *status;
        }
        CheckConfig(config);
        try {
          if (config.resume) return Resume(config);

          CapThreads(config);
          CheckStateSize(config, AvailableMemoryBytes());

          // One run per folder, and never over the files of an earlier one: checked before anything
          // is read, and the lock is held to the end.
          FolderLock lock;
          if (!config.check_only) {
            CheckOutputFolder(config.output_dir);
            lock = FolderLock(config.output_dir);
            if (!config.overwrite) RefuseEarlierResults(config.output_dir);
          }
          RunState state = LoadStartingState(config);
          CheckStartingState(config, state);
          WarnAboutFirstAllocation(config, state);
          const MissingCounts missing = CountMissing(state.layout, state.parameters.Y);
          if (config.check_only) {
            std::puts("Starting state is consistent.");
            if (missing.total() > 0) {
              std::printf("Missing entries (NA) in %s: %zu continuous, %zu ordinal, %zu nominal.\n",
                          Str(InputFile(config, "Y.txt")).c_str(), missing.continuous,
                          missing.ordinal, missing.nominal);
            }
            CheckStandardOutput();
            return 0;
          }
          if (missing.total() > 0) {
            Warning(stderr,
                    "Note: %zu entries of %s are missing (NA: %zu continuous, %zu ordinal, %zu "
                    "nominal); every sweep draws them with the latent data, and imputed.txt gives "
                    "their means and category shares.\n",
                    missing.total(), Str(InputFile(config, "Y.txt")).c_str(), missing.continuous,
                    missing.ordinal, missing.nominal);
          }
          SweepBoundary boundary(config, InputChecksums(config));
          InstallStopHandlers();

          if (config.overwrite) RemoveEarlierResults(config.output_dir);
          WriteStartingLayout(config, state);
          boundary.AtPhaseStart(state);
          RunFrom(config, state, boundary);
          return 0;
        } catch (const RunInterrupted& interrupted) {
          PrintLine("%s", interrupted.message.c_str());
          return interrupted.status;
        }
      },
      stderr);
}

}  // namespace velmora
