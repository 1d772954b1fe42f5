// The variable selection between burn-in and sampling: the test that marks each variable as kept
// or removed, and the removal of the others from the state and the layout.
#pragma once

#include "base/Mem.h"
#include "model/Velmora_structs.h"

namespace velmora {

/// The groups that hold at least one observation (ng above 0).
int OccupiedGroups(const Layout& layout, const params& pars);

/// Marks each observed variable and latent column as kept (1) or removed (0) by its
/// within-group proportion; a nominal variable is judged by the smallest over its columns. The
/// proportion compares the occupied groups: an empty group adds nothing to it. With fewer than
/// two occupied groups nothing can separate groups, and every variable is kept (the proportions
/// are NaN).
void VarSel(const Layout& layout, double PropTol_cns, double PropTol_cat, const params& pars,
            variableSelect& varSelect);

/// The layout of the variables that `varSelect` keeps, with every array of the state, the
/// thresholds and the variable numbers shrunk to them in place; prints the new OrdIndx and
/// CnsIndx. G, Q and N never change. A type that loses every variable gets one-entry
/// placeholders.
Layout VarClean(const Layout& layout, DoubleMat& GamMat, IntVec& VarNums, params& pars,
                const variableSelect& varSelect);

}  // namespace velmora
