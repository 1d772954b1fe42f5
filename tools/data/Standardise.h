// Standardised continuous columns. The sampler's priors are on the unit scale (the precisions'
// gamma prior has shape and rate 7, the loadings' prior precision is 0.2), so velmora-init
// passes every continuous variable centred on its mean and divided by its sample standard
// deviation, and records both in "scaling.csv" so that results can be taken back to the data's
// units: value = standardised value × scale + center.
#pragma once

#include <string>

#include "base/Mem.h"

namespace velmora::tools {

/// Centre and scale of each continuous variable, in the order of the data's first columns.
struct Scaling {
  DoubleVec center;
  DoubleVec scale;
};

/// The mean and the sample standard deviation (divisor N − 1) of the observed values (a missing
/// entry, NaN, left out) of each of the first CnsIndx columns of Y when `standardise`; otherwise
/// center 0 and scale 1 for each (raw units).
Scaling ContinuousScaling(const DoubleMat& Y, int CnsIndx, bool standardise);

/// Stops the run, naming the file `fn`, the row, the column and the value, when a continuous
/// column cannot be standardised in double precision: its centre is not finite, its scale is not
/// finite and positive, or a value standardised is not finite (a value above about 1e154 makes
/// the sum of squares overflow). The row is that of the offending standardised value, or else that
/// of the column's largest value in magnitude. Missing entries (NaN) are left out.
void CheckScaling(const DoubleMat& Y, const Scaling& scaling, const std::string& fn);

/// Y with each of its first scaling.center.size() columns replaced by
/// (value − center) / scale; the other columns as they are.
DoubleMat ApplyScaling(const DoubleMat& Y, const Scaling& scaling);

/// Writes `fn` as CSV: the header "variable,center,scale", then one row per continuous variable
/// with its 1-based number in the data and the two numbers in the shortest form that reads back
/// exactly.
void WriteScalingCsv(const Scaling& scaling, const std::string& fn);

}  // namespace velmora::tools
