// The run driver.
//
// A run: the configuration (built-in values, overridden by a configuration file and by the
// command line), the starting state read from the input folder and checked as a whole, the
// burn-in, the variable-selection phase, the thinned sampling phase, and the end-of-run files.
// Nothing is created in the output folder before every check has passed, but the lock file that
// keeps other runs out of it (removed again at the end). Standard output carries the progress
// and result lines of the run and nothing else; a progress bar, warnings and notes go to
// standard error.
#include "Velmora_main.h"

#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "Missing.h"
#include "RunError.h"

namespace velmora {

int VelmoraMain(int argc, char** argv) {
  return RunReportingFailures([&] {
    RunConfig config;
    if (const std::optional<int> status = ParseOptions(argc, argv, config)) {
      CheckStandardOutput();
      return *status;
    }
    CheckConfig(config);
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
                    Str(InputFile(config, "Y.txt")).c_str(), missing.continuous, missing.ordinal,
                    missing.nominal);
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
    if (config.overwrite) RemoveEarlierResults(config.output_dir);
    WriteStartingLayout(config, state);
    RunBurnin(config, state);
    RunSelection(config, state);
    WriteSelectionResult(config, state);
    RunSampling(config, state);
    WriteFinalFiles(config, state);
    PrintLine("done \n");
    return 0;
  });
}

}  // namespace velmora
