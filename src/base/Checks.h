// Named checks of the arguments of the random variate generators and the numeric routines, made
// at their entry. Each stops the run through the one error mechanism (RunError.h) with a line
// that names the routine, the argument, its value and what it must be, for instance
//   "Error! rgamma: a is -2, but it must be positive.\n"
// A NaN fails every check of a value.
#pragma once

#include <cstddef>

#include "base/Mem.h"

namespace velmora {

/// `value` is neither infinite nor NaN.
void CheckFinite(const char* function, const char* name, double value);
/// `value` is not NaN (infinities pass).
void CheckNotNaN(const char* function, const char* name, double value);
/// `value` > 0 (+∞ passes).
void CheckPositive(const char* function, const char* name, double value);
/// 0 < `value` < ∞.
void CheckPositiveFinite(const char* function, const char* name, double value);
/// 0 ≤ `value` < ∞.
void CheckNonNegativeFinite(const char* function, const char* name, double value);
/// 0 ≤ `value` ≤ 1.
void CheckProbability(const char* function, const char* name, double value);
/// `value` is a finite whole number.
void CheckWhole(const char* function, const char* name, double value);
/// `value` ≥ `minimum`, for counts.
void CheckAtLeast(const char* function, const char* name, long long value, long long minimum);

/// 0 ≤ `index` < `size`.
void CheckIndex(const char* function, const char* name, long long index, long long size);
/// `size` (the entries of `name`) is `expected`.
void CheckSize(const char* function, const char* name, std::size_t size, std::size_t expected);
/// `M` is `rows` × `cols`.
void CheckShape(const char* function, const char* name, const DoubleMat& M, int rows, int cols);
/// `M` is square.
void CheckSquare(const char* function, const char* name, const DoubleMat& M);

}  // namespace velmora
