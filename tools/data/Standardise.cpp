/*
 * Computes a centre and a scale for each leading continuous column, tests them against the data,
 * applies them and writes them out as CSV. CheckScaling belongs between ContinuousScaling and
 * ApplyScaling, since neither of those two tests for a zero or overflowing scale. The length of
 * the center vector tells the later steps how many columns are continuous.
 */
#include "data/Standardise.h"

#include <charconv>
#include <cmath>

#include "base/StatsBase.h"
#include "common/ToolsCommon.h"

namespace velmora::tools {

Scaling ContinuousScaling(const DoubleMat& Y, int CnsIndx, bool standardise) {
  Scaling scaling;
  scaling.center.assign(static_cast<std::size_t>(CnsIndx), 0.0);
  scaling.scale.assign(static_cast<std::size_t>(CnsIndx), 1.0);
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

void CheckScaling(const DoubleMat& Y, const Scaling& scaling, const std::string& fn) {
  const int C = static_cast<int>(scaling.center.size());
  for (int j = 0; j < C; ++j) {
    const double center = scaling.center[j];
    const double scale = scaling.scale[j];
    int row = -1;  // the row named
    const char* reason = nullptr;
    if (!std::isfinite(center)) {
      reason = "its mean is not a finite number";
    } else if (!(std::isfinite(scale) && scale > 0.0)) {
      reason = "its standard deviation is not a finite positive number";
    } else {
      for (int i = 0; i < Y.rows() && row < 0; ++i) {
        if (!std::isnan(Y[i][j]) && !std::isfinite((Y[i][j] - center) / scale)) row = i;
      }
      if (row < 0) continue;
      reason = "its standardised value is not a finite number";
    }
    // No single value is to blame when the centre or scale failed, so the row of the largest
    // magnitude is named, the likeliest cause of an overflow.
    if (row < 0) {
      for (int i = 0; i < Y.rows(); ++i) {
        if (std::isnan(Y[i][j])) continue;
        if (row < 0 || std::fabs(Y[i][j]) > std::fabs(Y[row][j])) row = i;
      }
    }
    StopRunF(
        "%s, row %d, column %d (continuous): the column cannot be standardised with the value %g "
        "(%s); rescale the column.\n",
        fn.c_str(), row + 1, j + 1, Y[row][j], reason);
  }
}

DoubleMat ApplyScaling(const DoubleMat& Y, const Scaling& scaling) {
  // Starting from a copy keeps the ordinal and nominal codes as they are; a NaN in a continuous
  // column stays NaN through the arithmetic.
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
    // Without a precision argument, to_chars writes the shortest text that reads back to the same
    // double, whatever the locale; 64 characters hold any of them.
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
