#include "Velmora_Funcs.h"

namespace velmora {

void SampleParameters(int, int, int, int, int, int, int, std::span<const double>,
                      std::span<const double>, std::span<const double>, std::span<int>,
                      DoubleMat&, const DoubleMat&, int, std::span<const int>,
                      std::span<const int>, params&, const priors&) {
  StopRun("The sweep is not built yet.\n");
}

}  // namespace velmora
