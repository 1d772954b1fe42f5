/*
 * Provides dense vector and matrix arithmetic, inversion by elimination with row pivoting, and a
 * Cholesky factor. The arithmetic leaves its operands alone and returns new storage, while the
 * transposition into a target, the elimination, the inversion and the factorisation write into
 * matrices the caller passes. Small templates hold the element loops and the named functions
 * supply the operation as a lambda. Inversion runs the elimination first and then reads the
 * overwritten matrix through the row order it produced, so the two must agree on that layout.
 */
#include "base/LinAlg.h"

#include <algorithm>
#include <cmath>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"

namespace velmora {

namespace {

const char* const kMismatch = "Vector dimensions do not match!\n";

/// An element-wise operation on vectors of one length; `message` stops the run otherwise.
template <typename Op>
DoubleVec ElementWise(std::span<const double> v1, std::span<const double> v2, const char* message,
                      Op op) {
  // The loop below indexes v2 by the length of v1, so unequal lengths must stop the run before it.
  if (v1.size() != v2.size()) StopRun(message);
  DoubleVec out = OnedDoubleMemAlloc(static_cast<int>(v1.size()));
  for (std::size_t i = 0; i < v1.size(); ++i) out[i] = op(v1[i], v2[i]);
  return out;
}

}  // namespace

DoubleVec DoubleVecAdd(std::span<const double> v1, std::span<const double> v2) {
  return ElementWise(v1, v2, "Vector dimensions do not match! \n",
                     [](double a, double b) { return a + b; });
}

DoubleVec DoubleVecSub(std::span<const double> v1, std::span<const double> v2) {
  return ElementWise(v1, v2, kMismatch, [](double a, double b) { return a - b; });
}

DoubleVec DoubleVecMul(std::span<const double> v1, std::span<const double> v2) {
  return ElementWise(v1, v2, kMismatch, [](double a, double b) { return a * b; });
}

DoubleVec DoubleVecDiv(std::span<const double> v1, std::span<const double> v2) {
  // Divisors are not tested: a zero gives an infinity or NaN by the usual floating-point rules.
  return ElementWise(v1, v2, kMismatch, [](double a, double b) { return a / b; });
}

double DotProd(std::span<const double> v1, std::span<const double> v2) {
  if (v1.size() != v2.size()) StopRun("DotProd:Vector dimensions do not match!\n");
  double s = 0.0;
  for (std::size_t i = 0; i < v1.size(); ++i) s += v1[i] * v2[i];
  return s;
}

namespace {

template <typename Op>
DoubleMat MatElementWise(const DoubleMat& A, const DoubleMat& B, Op op) {
  DoubleMat out = TwodDoubleMemAlloc(A.rows(), A.cols());
  // Only the overlap of A and B is computed. Both callers check the shapes first, so for them it
  // is the whole matrix.
  const int r = std::min(A.rows(), B.rows());
  const int c = std::min(A.cols(), B.cols());
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) out[i][j] = op(A[i][j], B[i][j]);
  }
  return out;
}

}  // namespace

DoubleMat DoubleMatAdd(const DoubleMat& A, const DoubleMat& B) {
  CheckShape("DoubleMatAdd", "B", B, A.rows(), A.cols());
  return MatElementWise(A, B, [](double a, double b) { return a + b; });
}

DoubleMat DoubleMatSub(const DoubleMat& A, const DoubleMat& B) {
  CheckShape("DoubleMatSub", "B", B, A.rows(), A.cols());
  return MatElementWise(A, B, [](double a, double b) { return a - b; });
}

DoubleVec DoubleMatVecMul(const DoubleMat& A, std::span<const double> b, VectorSide pre) {
  const int rA = A.rows(), cA = A.cols();
  const int lb = static_cast<int>(b.size());
  // The vector stands to the left here, so its length must be A's row count and the result has one
  // entry per column. For a 2 × 3 matrix, kBefore takes 2 entries and returns 3; the other side
  // takes 3 and returns 2.
  if (pre == VectorSide::kBefore) {
    if (rA != lb) StopRun("Incompatible dimensions!\n");
    DoubleVec out = OnedDoubleMemAlloc(cA);
    for (int i = 0; i < cA; ++i) {
      double s = 0.0;
      for (int k = 0; k < rA; ++k) s += A[k][i] * b[static_cast<std::size_t>(k)];
      out[static_cast<std::size_t>(i)] = s;
    }
    return out;
  }
  if (cA != lb) StopRun("Incompatible dimensions!\n");
  DoubleVec out = OnedDoubleMemAlloc(rA);
  for (int i = 0; i < rA; ++i) {
    const double* row = A[i];
    double s = 0.0;
    for (int k = 0; k < cA; ++k) s += row[k] * b[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(i)] = s;
  }
  return out;
}

namespace {

template <typename Op>
DoubleVec ScalarVec(std::span<const double> a, Op op) {
  DoubleVec out = OnedDoubleMemAlloc(static_cast<int>(a.size()));
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = op(a[i]);
  return out;
}

template <typename Op>
DoubleMat ScalarMat(const DoubleMat& A, Op op) {
  DoubleMat out = TwodDoubleMemAlloc(A.rows(), A.cols());
  for (int i = 0; i < A.rows(); ++i) {
    for (int j = 0; j < A.cols(); ++j) out[i][j] = op(A[i][j]);
  }
  return out;
}

}  // namespace

DoubleVec DoubleScalarVecMul(std::span<const double> a, double k) {
  return ScalarVec(a, [k](double x) { return x * k; });
}

DoubleVec DoubleScalarVecAdd(std::span<const double> a, double k) {
  return ScalarVec(a, [k](double x) { return x + k; });
}

DoubleVec DoubleScalarVecSub(std::span<const double> a, double k) {
  return ScalarVec(a, [k](double x) { return x - k; });
}

DoubleMat DoubleScalarMatAdd(const DoubleMat& A, double k) {
  return ScalarMat(A, [k](double x) { return x + k; });
}

DoubleMat DoubleScalarMatMul(const DoubleMat& A, double k) {
  return ScalarMat(A, [k](double x) { return x * k; });
}

DoubleMat DoubleMatMul(const DoubleMat& A, const DoubleMat& B) {
  // B.cols() is passed as its own expected value, so the only real condition is that B has as many
  // rows as A has columns.
  CheckShape("DoubleMatMul", "B", B, A.cols(), B.cols());
  const int rA = A.rows(), cB = B.cols();
  const int n = A.cols();
  // The loops add into out, so they depend on the allocation starting at zero.
  DoubleMat out = TwodDoubleMemAlloc(rA, cB);
  // i-k-j order: each out[i][j] still receives its terms in ascending k, one at a time.
  for (int i = 0; i < rA; ++i) {
    double* o = out[i];
    const double* a = A[i];
    for (int k = 0; k < n; ++k) {
      const double aik = a[k];
      const double* b = B[k];
      for (int j = 0; j < cB; ++j) o[j] += aik * b[j];
    }
  }
  return out;
}

DoubleMat MatTrans(const DoubleMat& A) {
  DoubleMat out = TwodDoubleMemAlloc(A.cols(), A.rows());
  for (int i = 0; i < A.rows(); ++i) {
    for (int j = 0; j < A.cols(); ++j) out[j][i] = A[i][j];
  }
  return out;
}

void transpose(const DoubleMat& regular, DoubleMat& transposed) {
  CheckShape("transpose", "transposed", transposed, regular.cols(), regular.rows());

  // Writing [j][i] directly would destroy an element before it is read: [0][1] would overwrite
  // [1][0]. The copy is a different object, so the nested call takes the plain loop and does not
  // recurse again. The shape check has already limited this case to square matrices.
  if (&regular == &transposed) {
    // A square matrix transposed in place, through a copy.
    const DoubleMat interim = regular;  // NOLINT(performance-unnecessary-copy-initialization)
    transpose(interim, transposed);
    return;
  }
  for (int i = 0; i < regular.rows(); ++i) {
    for (int j = 0; j < regular.cols(); ++j) transposed[j][i] = regular[i][j];
  }
}

// Factors a in place by elimination with scaled partial pivoting. Afterwards row indx[p] of a is
// the p-th pivot row: entries from column p onwards belong to the upper triangle and those before
// it are the elimination multipliers. The original contents of a are lost.
void elgs(DoubleMat& a, std::span<int> indx) {
  CheckSquare("elgs", "a", a);
  const int n = a.rows();
  CheckSize("elgs", "indx", indx.size(), static_cast<std::size_t>(n));
  // Holds the largest magnitude of each row, taken once from the original matrix and indexed by
  // physical row, so it needs no reordering when indx changes.
  DoubleVec c = OnedDoubleMemAlloc(n);
  for (int i = 0; i < n; ++i) indx[static_cast<std::size_t>(i)] = i;
  for (int i = 0; i < n; ++i) {
    double c1 = 0.0;
    for (int j = 0; j < n; ++j) {
      const double v = std::fabs(a[i][j]);
      if (v > c1) c1 = v;
    }
    c[static_cast<std::size_t>(i)] = c1;
  }
  for (int j = 0; j < n - 1; ++j) {
    double pi1 = 0.0;
    int k = j;  // a column with no scaled magnitude above 0 keeps its current row
    for (int i = j; i < n; ++i) {
      const int r = indx[static_cast<std::size_t>(i)];
      // Dividing by the row's scale stops a row of large numbers from winning by size alone. For
      // the rows {1, 100} and {1, 1} the ratios are 0.01 and 1, so the second becomes the pivot.
      // On a tie the earlier row stays, because the comparison is strict.
      const double pi = std::fabs(a[r][j]) / c[static_cast<std::size_t>(r)];
      if (pi > pi1) {
        pi1 = pi;
        k = i;
      }
    }
    // Only the order is swapped; the rows of a stay where they are, so later access has to go
    // through indx.
    std::swap(indx[static_cast<std::size_t>(j)], indx[static_cast<std::size_t>(k)]);
    const double* pivot = a[indx[static_cast<std::size_t>(j)]];
    for (int i = j + 1; i < n; ++i) {
      double* row = a[indx[static_cast<std::size_t>(i)]];
      const double pj = row[j] / pivot[j];
      // The multiplier takes the place of the entry that elimination would turn into zero; migs
      // reads it from there.
      row[j] = pj;
      for (int q = j + 1; q < n; ++q) row[q] = row[q] - pivot[q] * pj;
    }
  }
}

// Writes the inverse of a into x and overwrites a with its factors. x must be a different matrix
// from a, because a is still read while x is being filled. For {{1, 2}, {3, 4}} indx becomes {1,
// 0} and x becomes {{-2, 1}, {1.5, -0.5}}.
void migs(DoubleMat& a, DoubleMat& x, std::span<int> indx) {
  CheckSquare("migs", "a", a);
  const int n = a.rows();
  CheckShape("migs", "x", x, n, n);
  CheckSize("migs", "indx", indx.size(), static_cast<std::size_t>(n));
  DoubleMat b = Identity(n);
  // Must come before the loops below, which need both the multipliers in a and the finished order
  // in indx.
  elgs(a, indx);
  auto ix = [&indx](int p) { return indx[static_cast<std::size_t>(p)]; };
  for (int i = 0; i < n - 1; ++i) {
    for (int j = i + 1; j < n; ++j) {
      // Repeats on the identity the row operations that elgs applied to a, in the same pivot
      // order.
      const double m = a[ix(j)][i];
      for (int k = 0; k < n; ++k) b[ix(j)][k] = b[ix(j)][k] - m * b[ix(i)][k];
    }
  }
  // Back substitution, one column of the inverse at a time. It runs from the last row upwards
  // because x[j][i] needs every x[k][i] with k > j. Rows of x are in natural order, whereas a and
  // b are read through ix.
  for (int i = 0; i < n; ++i) {
    x[n - 1][i] = b[ix(n - 1)][i] / a[ix(n - 1)][n - 1];
    for (int j = n - 2; j >= 0; --j) {
      double s = b[ix(j)][i];
      for (int k = j + 1; k < n; ++k) s = s - a[ix(j)][k] * x[k][i];
      x[j][i] = s / a[ix(j)][j];
    }
  }
}

// Computes the upper triangular U with UᵀU = A, row by row. A must be symmetric and positive
// definite; only its diagonal and upper triangle affect the result. For {{4, 2}, {2, 5}} the steps
// are √4 = 2, 2 / 2 = 1 and √(5 − 1·1) = 2, giving {{2, 1}, {0, 2}}.
void Cholesky(const DoubleMat& A, DoubleMat& Res) {
  CheckSquare("Cholesky", "A", A);
  const int size = A.rows();
  CheckShape("Cholesky", "Res", Res, size, size);
  // All work happens in this flat copy, so A stays unchanged unless the caller passes the same
  // matrix as Res, which is allowed.
  DoubleVec work = OnedDoubleMemAlloc(size * size);
  MatDecomp(A, work, Direction::kRows);
  auto U = [&work, size](int r, int q) -> double& {
    return work[static_cast<std::size_t>(r) * size + q];
  };
  for (int j = 0; j < size; ++j) {
    double x = 0.0;
    for (int i = 0; i < j; ++i) {
      // Clears the lower triangle, which still holds A's values; the sum beside it reads only the
      // finished rows above.
      U(j, i) = 0.0;
      x += U(i, j) * U(i, j);
    }
    // If A is not positive definite the argument can be negative; the square root is then NaN and
    // spreads to later entries.
    U(j, j) = std::sqrt(U(j, j) - x);
    for (int i = j + 1; i < size; ++i) {
      double y = 0.0;
      for (int k = 0; k < j; ++k) y += U(k, i) * U(k, j);
      // Needs the diagonal entry just computed and all rows above j, which fixes the order of the
      // steps.
      U(j, i) = (U(j, i) - y) / U(j, j);
    }
  }
  MatRecomp(work, Res, Direction::kRows);
}

}  // namespace velmora
