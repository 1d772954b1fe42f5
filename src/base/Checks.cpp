/*
 * Tests one argument at a time and, on failure, ends the run with a formatted line; a passing
 * check has no effect. Checks of real values share one helper for the message, while those of
 * counts, indices and shapes format their own because they print integers. Callers can therefore
 * list several checks at entry, and the first that fails decides the message.
 */
#include "base/Checks.h"

#include <cmath>

#include "base/RunError.h"

namespace velmora {

namespace {

// Being noreturn, this relies on StopRunF not coming back; returning from here would be undefined
// behaviour.
[[noreturn]] void StopValue(const char* function, const char* name, double value,
                            const char* must) {
  StopRunF("Error! %s: %s is %g, but it must be %s.\n", function, name, value, must);
}

}  // namespace

void CheckFinite(const char* function, const char* name, double value) {
  if (!std::isfinite(value)) StopValue(function, name, value, "finite");
}

void CheckNotNaN(const char* function, const char* name, double value) {
  if (std::isnan(value)) StopValue(function, name, value, "a number");
}

void CheckPositive(const char* function, const char* name, double value) {
  // The condition is negated on purpose: NaN > 0.0 is false, so NaN is refused, whereas value <=
  // 0.0 would let it through. The range checks below use the same form.
  if (!(value > 0.0)) StopValue(function, name, value, "positive");
}

void CheckPositiveFinite(const char* function, const char* name, double value) {
  if (!(value > 0.0 && std::isfinite(value))) {
    StopValue(function, name, value, "positive and finite");
  }
}

void CheckNonNegativeFinite(const char* function, const char* name, double value) {
  if (!(value >= 0.0 && std::isfinite(value))) {
    StopValue(function, name, value, "finite and not negative");
  }
}

void CheckProbability(const char* function, const char* name, double value) {
  if (!(value >= 0.0 && value <= 1.0)) StopValue(function, name, value, "between 0 and 1");
}

void CheckWhole(const char* function, const char* name, double value) {
  // The finite test is needed because floor(∞) equals ∞. Thus -3.0 passes and 2.5 fails; size is
  // not limited, so a value that passes may still not fit an int.
  if (!(std::isfinite(value) && value == std::floor(value))) {
    StopValue(function, name, value, "a whole number");
  }
}

void CheckAtLeast(const char* function, const char* name, long long value, long long minimum) {
  if (value < minimum) {
    StopRunF("Error! %s: %s is %lld, but it must be at least %lld.\n", function, name, value,
             minimum);
  }
}

void CheckIndex(const char* function, const char* name, long long index, long long size) {
  // The upper bound is exclusive, hence size - 1 in the message. With size 0 every index is
  // refused.
  if (index < 0 || index >= size) {
    StopRunF("Error! %s: %s is %lld, but it must be from 0 to %lld.\n", function, name, index,
             size - 1);
  }
}

void CheckSize(const char* function, const char* name, std::size_t size, std::size_t expected) {
  if (size != expected) {
    StopRunF("Error! %s: %s has %zu entries, but it must have %zu.\n", function, name, size,
             expected);
  }
}

void CheckShape(const char* function, const char* name, const DoubleMat& M, int rows, int cols) {
  if (M.rows() != rows || M.cols() != cols) {
    StopRunF("Error! %s: %s is %d x %d, but it must be %d x %d.\n", function, name, M.rows(),
             M.cols(), rows, cols);
  }
}

void CheckSquare(const char* function, const char* name, const DoubleMat& M) {
  // An empty 0 × 0 matrix counts as square.
  if (M.rows() != M.cols()) {
    StopRunF("Error! %s: %s is %d x %d, but it must be square.\n", function, name, M.rows(),
             M.cols());
  }
}

}  // namespace velmora
