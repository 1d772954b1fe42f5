// The starting state of a run as velmora-init builds it, and the files of the run folder that
// hold it (RUN-DIR/Input/ as velmora reads it).
#pragma once

#include <string>

#include "base/Mem.h"
#include "data/ObservedData.h"

namespace velmora::tools {

/// Every array of the starting state, in the shapes of the run's input files.
struct StartingState {
  DoubleMat Y;       ///< N × J
  DoubleMat Z;       ///< N × D
  DoubleMat theta;   ///< N × Q
  DoubleVec InvPsi;  ///< D: the diagonal of InvPsi.txt (D × D, 0 off the diagonal)
  /// G × D: each group's precisions, from its own within-group variances (the pooled ones for a
  /// group of one member, or one constant in the column); 1 for an ordinal or nominal column.
  DoubleMat GroupInvPsi;
  /// InvPsi.txt holds GroupInvPsi, for a run with --precisions group.
  bool group_precisions = false;
  DoubleVec pi, ind, ng;
  DoubleMat lambda;  ///< G · D rows of Q + 1
  DoubleMat Gamma;   ///< OrdIndx × (maxKord + 1)
  double wss = 0.0;
};

/// Writes RUN-DIR/Input/ ("Gamma.txt" only with ordinal variables) and creates RUN-DIR/Output/.
/// RUN-DIR/scaling.csv is written by RunInit.
void WriteStartingState(const StartingState& state, const DataLayout& layout,
                        const std::string& run_dir);

}  // namespace velmora::tools
