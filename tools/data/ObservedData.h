// The observed data of velmora-init: N rows of J numbers, read and checked, and the mixed-type
// layout they give (continuous columns first, then ordinal, then nominal; the number of
// categories K of a variable is its largest code).
#pragma once

#include <string>

#include "base/Mem.h"

namespace velmora::tools {

/// The mixed-type layout that the data give.
struct DataLayout {
  int N = 0, J = 0, D = 0, CnsIndx = 0, OrdIndx = 0;
  int maxKord = 0;  ///< 0 without ordinal variables
  IntVec Kord;      ///< categories (largest code) of each ordinal variable
  IntVec Knom;      ///< categories of each nominal variable
  IntVec nom_D;     ///< first latent column of each nominal variable
};

/// Reads N rows of J numbers from `fn`; stops when the file holds fewer or more numbers, a word
/// that is not a number, or a value that is not finite, naming the row and column. With
/// `keep_missing` the word "NA" is a missing entry, held as a NaN.
DoubleMat ReadObservedData(const std::string& fn, int N, int J, bool keep_missing = false);

/// Checks the codes, the constant columns and the categories of `Y` and derives the layout;
/// missing entries (NaN) are left out of the checks, and a column needs an observed entry.
DataLayout CheckObservedData(const DoubleMat& Y, int CnsIndx, int OrdIndx, const std::string& fn);

/// Category counts n_1 … n_K of column j, whose every entry is a code 1 … K.
IntVec CategoryCounts(const DoubleMat& Y, int j, int K);

}  // namespace velmora::tools
