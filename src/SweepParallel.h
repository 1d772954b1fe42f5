// The sweep on the parallel stream (--stream parallel): the updates of SampleParameters in the
// same order, each drawing from the counter-based stream (CounterStream.h), so that every update
// runs on every thread and the chain is the same for every number of threads.
#pragma once

#include <span>

#include "CounterStream.h"
#include "Mem.h"
#include "Sweep.h"
#include "Velmora_structs.h"

namespace velmora {

/// The random stream of a run.
enum class StreamKind {
  kDesign,    ///< the C library's rand(), every draw in one fixed order (Stream.h)
  kParallel,  ///< the counter-based stream (CounterStream.h)
};

/// One Gibbs sweep with the draws of `counter` (for sweep number counter.sweep, which it then
/// advances by one). The updates, their order, their conditionals and the options are those of
/// SampleParameters; only the source of the draws and the samplers differ: each item of each
/// update (an observation's group, latent values or scores, an ordinal variable's threshold
/// move, a continuous column's precision, a row of loadings) draws from its own place in the
/// stream (DrawStep), and all items of an update are drawn on options.threads threads.
void SampleParametersParallel(const Layout& layout, std::span<const double> sig_MH,
                              std::span<int> MHcount, DoubleMat& GamMat, const DoubleMat& Iq,
                              params& pars, const priors& prior, CounterStream& counter,
                              const SamplerOptions& options = {});

}  // namespace velmora
