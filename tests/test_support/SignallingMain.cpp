// velmora for the tests of interrupted runs: the program itself, with a sweep-boundary hook that
// sends the process signals where the environment variable VELMORA_TEST_SIGNAL_AT says, for
// instance "sampling 3 TERM" (the phase, the sweeps done, then one or more of INT, TERM and
// KILL). The program that users run has no such hook.
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run/Checkpoint.h"
#include "run/Velmora_main.h"

namespace {

std::string signal_phase;
int signal_sweep = -1;
std::vector<int> signals;

void SignalAtBoundary(const char* phase, int sweep) {
  if (sweep != signal_sweep || signal_phase != phase) return;
  for (const int signal : signals) std::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* where = std::getenv("VELMORA_TEST_SIGNAL_AT")) {
    std::istringstream words(where);
    words >> signal_phase >> signal_sweep;
    for (std::string name; words >> name;) {
      if (name == "INT") signals.push_back(SIGINT);
      if (name == "TERM") signals.push_back(SIGTERM);
      if (name == "KILL") signals.push_back(SIGKILL);
    }
    velmora::SetBoundaryHook(SignalAtBoundary);
  }
  return velmora::VelmoraMain(argc, argv);
}
