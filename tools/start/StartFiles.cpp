#include "start/StartFiles.h"

#include <filesystem>
#include <system_error>

#include "base/RunError.h"
#include "common/ToolsCommon.h"
#include "files/FileOps.h"

namespace fs = std::filesystem;

namespace velmora::tools {

void WriteStartingState(const StartingState& s, const DataLayout& layout,
                        const std::string& run_dir) {
  const fs::path input = fs::path(run_dir) / "Input";
  const fs::path output = fs::path(run_dir) / "Output";
  std::error_code ec;
  fs::create_directories(input, ec);
  if (!ec) fs::create_directories(output, ec);
  if (ec) StopRunF("Cannot create the folders of %s: %s.\n", run_dir.c_str(), ec.message().c_str());
  DataMatToFile(s.Y, (input / "Y.txt").string());
  DoubleMatToFile(s.Z, (input / "Z.txt").string());
  DoubleMatToFile(s.theta, (input / "theta.txt").string());
  // The precisions' diagonal alone, on one line: velmora reads it as it reads the D × D matrix.
  // Under --precisions group, one such line per group.
  if (s.group_precisions) {
    DoubleMatToFile(s.GroupInvPsi, (input / "InvPsi.txt").string());
  } else {
    DoubleVecToFile(s.InvPsi, (input / "InvPsi.txt").string());
  }
  DoubleVecToFile(s.pi, (input / "pi.txt").string());
  DoubleVecToFile(s.ind, (input / "ind.txt").string());
  DoubleVecToFile(s.ng, (input / "ng.txt").string());
  DoubleMatToFile(s.lambda, (input / "lambda.txt").string());
  if (layout.OrdIndx > layout.CnsIndx) DoubleMatToFile(s.Gamma, (input / "Gamma.txt").string());
}

}  // namespace velmora::tools
