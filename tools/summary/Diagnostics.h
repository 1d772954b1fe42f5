// Convergence diagnostics of Markov chains and the quantiles of a sample.
//
// Rank-normalised split R-hat and the bulk and tail effective sample sizes of Vehtari, Gelman,
// Simpson, Carpenter and Bürkner (2021), "Rank-normalization, folding, and localization: an
// improved R-hat for assessing convergence of MCMC", Bayesian Analysis 16, 667–718, computed
// step by step as R's posterior package (version 1.4) computes them, so that both give the same
// numbers: chains are split in halves (the middle draw of an odd length is left out), draws are
// replaced by the normal scores of their ranks over all chains, (r − 3/8) / (S + 1/4), and the
// autocorrelations are summed by Geyer's initial positive and monotone sequences.
//
// Geweke's z (Geweke 1992) as R's coda package computes it: the difference of the means of the
// first 10 % and the last 50 % of a chain over its standard error, each part's variance of the
// mean from its spectral density at zero, estimated by an autoregressive model (Yule–Walker,
// order by AIC, as R's ar does).
//
// A result that these methods leave undefined (a constant series, too few draws) is NaN.
#pragma once

#include <span>

#include "base/Mem.h"

namespace velmora::tools {

/// Draws of one quantity: row c holds chain c, every chain the same length.
using ChainDraws = DoubleMat;

/// max(R-hat of the rank-normalised split chains, R-hat of the rank-normalised folded split
/// chains |x − median|). Inf when the split chains are each constant but not all equal.
double SplitRhat(const ChainDraws& draws);
/// Effective sample size of the rank-normalised split chains.
double BulkEss(const ChainDraws& draws);
/// The smaller effective sample size of the indicators x ≤ q05 and x ≤ q95 over split chains.
double TailEss(const ChainDraws& draws);
/// Geweke's z of one chain: first share `first`, last share `last` of the draws.
double GewekeZ(std::span<const double> draws, double first = 0.1, double last = 0.5);

/// The p-quantile of `values`, type 7 of Hyndman and Fan (1996), R's default: the values sorted,
/// h = (n − 1) p, x[⌊h⌋] + (h − ⌊h⌋)(x[⌊h⌋ + 1] − x[⌊h⌋]). NaN for no values.
double Quantile(std::span<const double> values, double p);
/// Several quantiles of `values`.
DoubleVec Quantiles(std::span<const double> values, std::span<const double> probs);

/// Sample mean and standard deviation (divisor n − 1; NaN for one value).
double Mean(std::span<const double> values);
double StandardDeviation(std::span<const double> values);

}  // namespace velmora::tools
