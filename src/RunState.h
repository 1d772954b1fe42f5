// The state a run carries from phase to phase.
#pragma once

#include "FileOps.h"
#include "Mem.h"
#include "Stream.h"
#include "Velmora_structs.h"

namespace velmora {

/// The state a run carries from phase to phase: the layout that the selection phase shrinks, the
/// sampler state, the hyper-parameters and the tuning arrays.
struct RunState {
  Layout layout;
  DoubleMat GamMat;  ///< OrdIndx × (maxKord + 1) thresholds, ∓∞ at the ends of each ordinal row
  IntVec VarNums;    ///< input-data number (1-based) of the variable behind each current column

  params parameters;
  priors prs;
  DoubleMat Iq;      ///< Q × Q identity: the prior precision of the factor scores
  DoubleVec sig_MH;  ///< threshold proposal deviations; start-up length, empty without ordinals
  IntVec MHcount;    ///< accepted threshold proposals; start-up length, empty without ordinals

  /// The run's random stream: every draw of every phase comes from it (seeded with --seed).
  Stream stream;

  /// What the loader found off the diagonal of InvPsi.txt, for CheckStartingState.
  OffDiagonalEntry psi_off_diagonal;
};

}  // namespace velmora
