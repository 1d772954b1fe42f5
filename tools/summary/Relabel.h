// Relabelling of recorded sweeps to a reference partition, so that group g means the same group
// in every sweep and its weights, sizes and parameters can be summarised over sweeps.
//
// Each sweep's groups are matched to the reference's by the assignment that maximises the
// number of observations they share (Stephens 2000 and, for this overlap form, Papastamoulis
// and Iliopoulos 2010), solved exactly by the Hungarian algorithm (Kuhn 1955; Munkres 1957) in
// the O(G³) form with row and column potentials. The result never depends on how the sampler
// named its groups: the sweep's groups enter the assignment in an order that uses no label
// (non-empty groups by their smallest observation, empty groups by decreasing weight), and the
// groups that match none of the reference's are numbered after them by decreasing size.
#pragma once

#include <span>

#include "base/Mem.h"
#include "summary/Partition.h"

namespace velmora::tools {

/// The assignment of rows to columns of the square matrix `cost` (row-major, n × n) of least
/// total cost: result[row] = column.
IntVec SolveAssignment(std::span<const long long> cost, int n);

/// The relabelling of one sweep: result[raw label] = relabelled group 0 … G − 1. `raw` holds the
/// sweep's labels 0 … G − 1, `weights` its G weights, `reference` the reference groups 0 … K − 1
/// (K ≤ G) numbered by decreasing size; reference group k becomes relabelled group k.
IntVec RelabelSweep(std::span<const Label> raw, std::span<const double> weights,
                    std::span<const int> reference, int K);

}  // namespace velmora::tools
