#include "Velmora_main.h"

#include <cstdio>

namespace velmora {

int VelmoraMain(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("velmora: the run driver is not built yet.");
  return 1;
}

}  // namespace velmora
