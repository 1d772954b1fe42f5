// The run driver: the program velmora.
//
// The road of a run: ParseOptions → CheckConfig → CheckStateSize → CheckOutputFolder →
// FolderLock → RefuseEarlierResults → LoadStartingState → CheckStartingState →
// WarnAboutFirstAllocation → (RemoveEarlierResults with --overwrite) → WriteStartingLayout →
// RunBurnin → RunSelection → WriteSelectionResult → RunSampling → WriteFinalFiles →
// RemoveCheckpoint; with a checkpoint at the start of each phase and between sweeps. A run with
// --resume: ReadCheckpoint → ResumeConfig → CheckResumeInputs → CheckResumeOptions →
// RestoreOutputs → the phases from
// where the checkpoint left them. Everything
// that can be refused is refused before the first sweep and before any output file is created.
// The pieces live by concern: the options (RunOptions.h), the starting state (StartingState.h),
// the phases (RunPhases.h) and what a run writes (RunOutputs.h).
#pragma once

#include "run/Checkpoint.h"
#include "run/RunOptions.h"
#include "run/RunOutputs.h"
#include "run/RunPhases.h"
#include "run/RunState.h"
#include "run/StartingState.h"

namespace velmora {

/// The program: parses the options, runs, and returns the exit status.
int VelmoraMain(int argc, char** argv);

}  // namespace velmora
