/*
 * Computes a center and a scale for each leading continuous column, then applies them to a copy of
 * the data or writes them as CSV, the length of the center vector telling both later steps how
 * many columns are scaled.
 */
#include "Standardise.h"

#include <charconv>
#include <cmath>

#include "StatsBase.h"
#include "ToolsCommon.h"

namespace velmora::tools {

Scaling ContinuousScaling(const DoubleMat& Y, int CnsIndx, bool standardise) {
  Scaling scaling;
  scaling.center.assign(static_cast<std::size_t>(CnsIndx), 0.0);
  scaling.scale.assign(static_cast<std::size_t>(CnsIndx), 1.0);
  // Raw units: with center 0 and scale 1, ApplyScaling gives the values back unchanged.
  if (!standardise) return scaling;
  DoubleVec column;
  for (int j = 0; j < CnsIndx; ++j) {
    column.clear();
    for (int i = 0; i < Y.rows(); ++i) {
      if (!std::isnan(Y[i][j])) column.push_back(Y[i][j]);  // a missing entry is left out
    }
    scaling.center[j] = meanVec(column);
    scaling.scale[j] = std::sqrt(varVec(column));
  }
  return scaling;
}

DoubleMat ApplyScaling(const DoubleMat& Y, const Scaling& scaling) {
  // Columns from C on keep the values of this copy, and a NaN entry stays NaN through the
  // arithmetic.
  DoubleMat scaled = Y;
  const int C = static_cast<int>(scaling.center.size());
  for (int i = 0; i < Y.rows(); ++i) {
    for (int j = 0; j < C; ++j) scaled[i][j] = (Y[i][j] - scaling.center[j]) / scaling.scale[j];
  }
  return scaled;
}

void WriteScalingCsv(const Scaling& scaling, const std::string& fn) {
  std::string text = "variable,center,scale\n";
  char number[64];
  auto append = [&](double v) {
    // to_chars writes no terminating zero, so the returned end bounds the text; the shortest form
    // of a double needs at most 24 characters.
    const auto end = std::to_chars(number, number + sizeof number, v).ptr;
    text.append(number, end);
  };
  for (std::size_t j = 0; j < scaling.center.size(); ++j) {
    text += std::to_string(j + 1);
    text.push_back(',');
    append(scaling.center[j]);
    text.push_back(',');
    append(scaling.scale[j]);
    text.push_back('\n');
  }
  WriteTextFile(fn, text);
}

}  // namespace velmora::tools
