// Times the observed-data log-likelihood of every observation given one state: the starting
// state of a run folder (RUN/Input), on 1, 2, 4 and 8 threads, with the default number of
// quadrature nodes or --nodes.
//
//   velmora-loglik-bench RUN [--nodes N] [--reps R] [--N N --J J --D D --Q Q --G G --CnsIndx C
//                        --OrdIndx O]   (the layout, as velmora-init prints it; default the
//                        default data's)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "run/StartingState.h"
#include "sampler/ObservedLikelihood.h"

using namespace velmora;
using namespace velmora::bench;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velmora-loglik-bench RUN [--nodes N] [--reps R]\n");
    return 2;
  }
  int nodes = 0, reps = 3;
  RunConfig config;
  for (int a = 2; a + 1 < argc; a += 2) {
    const std::string flag = argv[a];
    const int value = std::atoi(argv[a + 1]);
    if (flag == "--nodes") nodes = value;
    if (flag == "--reps") reps = value;
    if (flag == "--N") config.N = value;
    if (flag == "--J") config.J = value;
    if (flag == "--D") config.D = value;
    if (flag == "--Q") config.Q = value;
    if (flag == "--G") config.G = value;
    if (flag == "--CnsIndx") config.CnsIndx = value;
    if (flag == "--OrdIndx") config.OrdIndx = value;
  }
  config.input_dir = std::filesystem::path(argv[1]) / "Input";
  config.output_dir = std::filesystem::path(argv[1]) / "Output";
  const RunState state = LoadStartingState(config);
  const Layout& l = state.layout;
  const ObservedLogLikelihood loglik(l, state.parameters, state.GamMat, nodes);
  const std::string rule =
      nodes > 0 ? std::to_string(nodes) + " nodes per score" : "the default sequence of rules";
  std::printf("N %d, J %d (continuous %d, ordinal %d, nominal %d), D %d, Q %d, G %d; %s\n", l.N,
              l.J, l.CnsIndx, l.nOrd, l.nNom, l.D, l.Q, l.G, rule.c_str());
  for (int threads : {1, 2, 4, 8}) {
    std::vector<double> ms;
    double total = 0.0;
    for (int r = 0; r < reps; ++r) {
      const auto a = Clock::now();
      const DoubleVec v = ObservedLogLik(loglik, state.parameters.Y, threads);
      ms.push_back(Ms(a, Clock::now()));
      total = 0.0;
      for (double x : v) total += x;
    }
    std::printf("%d threads: %.1f ms (median of %d), total %.6f\n", threads, Median(ms), reps,
                total);
  }
  return 0;
}
