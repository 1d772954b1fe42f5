// Times velmora-init's EM start on a numeric data file: each start's E-steps and seconds, the
// time per E-step and per row, so that the growth of the start in N can be split into the
// cost of an iteration and the number of iterations.
//
//   velmora-em-bench Y.txt N J CnsIndx OrdIndx [G Q restarts threads rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "start/EmStart.h"
#include "start/Init.h"

using namespace velmora::tools;

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s Y.txt N J CnsIndx OrdIndx [G Q restarts threads rows]\n",
                 argv[0]);
    return 2;
  }
  const std::string fn = argv[1];
  const int N = std::atoi(argv[2]), J = std::atoi(argv[3]);
  const int CnsIndx = std::atoi(argv[4]), OrdIndx = std::atoi(argv[5]);
  const int G = argc > 6 ? std::atoi(argv[6]) : 4;
  const int Q = argc > 7 ? std::atoi(argv[7]) : 2;
  EmSettings settings;
  settings.restarts = argc > 8 ? std::atoi(argv[8]) : 10;
  settings.threads = argc > 9 ? std::atoi(argv[9]) : 1;
  settings.rows = argc > 10 ? std::atoi(argv[10]) : 0;

  const velmora::DoubleMat Y = ReadObservedData(fn, N, J, false);
  const DataLayout layout = CheckObservedData(Y, CnsIndx, OrdIndx, fn);
  const auto t0 = std::chrono::steady_clock::now();
  const EmFeatureSet features = EmFeatures(Y, layout);
  const auto t1 = std::chrono::steady_clock::now();
  const EmStartResult em = EmStart(features, G, Q, settings);
  const auto t2 = std::chrono::steady_clock::now();
  const double features_s = std::chrono::duration<double>(t1 - t0).count();
  const double em_s = std::chrono::duration<double>(t2 - t1).count();
  long iterations = 0;
  std::printf("start,first,iterations,loglik,labels\n");
  for (std::size_t r = 0; r < em.iterations.size(); ++r) {
    iterations += em.iterations[r];
    std::printf("%zu,%s,%d,%.4f,", r + 1, r % 2 == 0 ? "kmeans" : "random", em.iterations[r],
                em.logliks[r]);
    for (int g : em.labels[r]) std::printf("%d", g);
    std::printf("\n");
  }
  std::printf(
      "# N %d, P %d features: features %.2f s, starts %.2f s on %d threads, %ld E-steps, %.3f ms "
      "an E-step, %.3f us an E-step and row\n",
      N, em.P, features_s, em_s, settings.threads, iterations, 1e3 * em_s / iterations,
      1e6 * em_s / iterations / N);
  return 0;
}
