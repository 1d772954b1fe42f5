// The run driver: configuration, loading and checking of the starting state, the burn-in, the
// variable-selection phase, the sampling phase and every output file.
#pragma once

namespace velmora {

/// The program: parses the options, runs, and returns the exit status.
int VelmoraMain(int argc, char** argv);

}  // namespace velmora
