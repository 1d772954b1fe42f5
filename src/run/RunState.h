// The state a run carries from phase to phase.
#pragma once

#include "base/Mem.h"
#include "files/FileOps.h"
#include "model/Velmora_structs.h"
#include "random/CounterStream.h"
#include "random/Stream.h"
#include "sampler/Missing.h"
#include "sampler/SplitMerge.h"
#include "sampler/Sweep.h"

namespace velmora {

/// Where a run is, and what its phases keep from one sweep to the next.
struct PhaseState {
  enum class Phase { kBurnin, kSelection, kSampling, kDone };
  Phase phase = Phase::kBurnin;
  int sweep = 0;  ///< the next sweep of the phase (the sweeps of the phase done so far)

  // The burn-in, with --adapt-proposals.
  int batch = 0;       ///< tuning batches done
  IntVec batch_start;  ///< MHcount at the start of the current batch

  // The selection phase.
  DoubleVec Jstore;               ///< the variable counts after the last Jequal tests, a ring
  int Jcount = 0;                 ///< tests done
  double Jmax = 0.0, Jmin = 0.0;  ///< the extremes of Jstore after the last test

  // The sampling phase.
  DoubleMat Z_mean;        ///< the running mean of Z over the recorded sweeps
  double recorded = 0.0;   ///< sweeps recorded
  ImputedEntries imputed;  ///< the categories implied for the missing entries, sweep by sweep
};

/// The state a run carries from phase to phase: the layout that the selection phase shrinks, the
/// sampler state, the hyper-parameters, the tuning arrays, the random stream and where the run
/// is. Together with the options, everything the rest of a run depends on.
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
  /// The parallel stream (--stream parallel): the key (--seed, 1 when not given) and the sweeps
  /// done so far; the design's stream is then left untouched.
  CounterStream counter;
  PhaseState phases;
  /// The pair moves of --split-merge over the whole run so far.
  SplitMergeTally split_merge;
  /// The moves of --allocation integrated since the run started or resumed.
  IntegratedTally integrated;

  /// What the loader found off the diagonal of InvPsi.txt, for CheckStartingState.
  OffDiagonalEntry psi_off_diagonal;

  /// The part of the state that a sweep reads and updates.
  SweepState ForSweep() { return {layout, prs, Iq, parameters, GamMat, sig_MH, MHcount}; }
};

}  // namespace velmora
