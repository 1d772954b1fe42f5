// The phases of a run: the burn-in (with the tuning of the threshold proposals), the
// variable-selection phase and the sampling phase, each a loop of sweeps of the sampler.
#pragma once

#include <span>

#include "base/Mem.h"
#include "run/RunOptions.h"
#include "run/RunState.h"

namespace velmora {

class SweepBoundary;

// Each phase runs from the sweep that state.phases holds (0 in a new run) to its end, keeps there
// what it carries from sweep to sweep, and leaves state.phases at the start of the next phase.
// Between two of its sweeps it hands the state to `boundary` (when given), which may write a
// checkpoint or stop the run; a phase that starts from a sweep above 0 continues its files.

/// One sweep of the sampler over the current state.
void Sweep(const RunConfig& config, RunState& state);

/// Sweeps per batch of the tuning of the threshold proposals (--adapt-proposals).
inline constexpr int kAdaptBatch = 20;
/// The acceptance rate the tuning aims at.
inline constexpr double kAdaptTarget = 0.375;
/// Bounds of a tuned deviation.
inline constexpr double kAdaptMinSD = 1e-4, kAdaptMaxSD = 10.0;

/// One Robbins–Monro step of the tuning, after batch number `batch` (1, 2, …) of kAdaptBatch
/// sweeps in which ordinal variable j accepted `accepted[j]` threshold proposals: log sig_MH[j]
/// moves by 2 · batch^−0.6 · (accepted[j] / kAdaptBatch − kAdaptTarget), and the deviation is
/// kept within [kAdaptMinSD, kAdaptMaxSD]. A variable with two categories has no free threshold
/// and keeps its deviation.
void AdaptProposalDeviations(std::span<double> sig_MH, std::span<const int> accepted,
                             std::span<const double> Kord, int batch);

/// The tuning after burn-in sweep `iter` (0-based): at the end of a batch of kAdaptBatch sweeps,
/// the threshold proposals each variable accepted since `batch_start` (the acceptance counts at
/// the batch's start), one step of AdaptProposalDeviations as batch number ++`batch`, and
/// `batch_start` moved to the counts now. Between batches it does nothing.
void TuneAfterBurninSweep(int iter, RunState& state, IntVec& batch_start, int& batch);

/// Burnin sweeps, then "IndBurn.txt" with the final allocations. With --adapt-proposals the
/// threshold proposal deviations are tuned after every batch of kAdaptBatch burn-in sweeps,
/// then printed and written to "ProposalSD.csv"; from then on they never change.
void RunBurnin(const RunConfig& config, RunState& state, SweepBoundary* boundary = nullptr);

/// The selection phase: sweeps, tests and removals until the last Jequal recorded variable
/// counts agree or VarSelIter sweeps have run (only when G > 1), with "VarsRm.txt" and
/// "Jfile.txt". Stops the run when a test would remove every variable.
void RunSelection(const RunConfig& config, RunState& state, SweepBoundary* boundary = nullptr);

/// MaxIter sampling sweeps; every Thin-th is recorded in the nine sampling files and folded into
/// the running mean of Z (state.phases.Z_mean).
void RunSampling(const RunConfig& config, RunState& state, SweepBoundary* boundary = nullptr);

}  // namespace velmora
