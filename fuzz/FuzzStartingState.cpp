/*
 * Fuzzes the loading of a starting state: seven bytes choose a small layout, the rest is cut at
 * '|' into input files, and the state is then loaded, checked and searched for empty groups. A
 * RunError or bad_alloc counts as a normal end of the input.
 */
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "FuzzTargets.h"
#include "base/Mem.h"
#include "run/Velmora_main.h"

namespace velmora::fuzz {

int StartingState(const std::uint8_t* data, std::size_t size) {
  if (size < 7) return 0;
  // A small layout, so that every input runs in microseconds.
  RunConfig config;
  const int nCns = data[1] % 3, nOrd = data[2] % 3, nNom = data[3] % 3;
  config.N = 1 + data[0] % 6;
  config.CnsIndx = nCns;
  config.OrdIndx = nCns + nOrd;
  config.J = nCns + nOrd + nNom;
  config.Q = 1 + data[4] % 2;
  config.G = 1 + data[5] % 3;
  // D is OrdIndx plus 0 to 5: with OrdIndx 3 and a byte of 8, D is 3 + 2 = 5.
  config.D = config.OrdIndx + data[6] % 6;
  const std::filesystem::path input = ScratchFolder() / "Input";
  config.input_dir = input;

  static const char* const kFiles[] = {"Y.txt",   "Z.txt",  "theta.txt",  "InvPsi.txt", "pi.txt",
                                       "ind.txt", "ng.txt", "lambda.txt", "Gamma.txt"};
  std::error_code ignored;
  // An input may write fewer than nine files, so those of the input before it must go first.
  std::filesystem::remove_all(input, ignored);
  std::filesystem::create_directories(input);
  const std::string rest(reinterpret_cast<const char*>(data) + 7, size - 7);
  std::size_t p = 0;
  for (const char* name : kFiles) {
    // A piece without a bar takes the rest and puts p past the end, so later files stay absent. A
    // bar as the last byte leaves p at the size, which still writes one empty file.
    if (p > rest.size()) break;
    const std::size_t bar = rest.find('|', p);
    const std::string text = rest.substr(p, bar == std::string::npos ? std::string::npos : bar - p);
    std::ofstream out(input / name, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) std::abort();
    p = bar == std::string::npos ? rest.size() + 1 : bar + 1;
  }

  try {
    CheckConfig(config);
    CheckStateSize(config, 1e9);
    RunState state = LoadStartingState(config);
    CheckStartingState(config, state);
    const std::vector<int> empty = GroupsLeftEmpty(state);
    // Every observation has a group it can join.
    if (static_cast<int>(empty.size()) >= state.layout.G) std::abort();
  } catch (const RunError&) {
  } catch (const std::bad_alloc&) {
  }
  return 0;
}

}  // namespace velmora::fuzz
