// Dense vector and matrix arithmetic, inversion by Gaussian elimination with scaled partial
// pivoting, and the upper Cholesky factor.
//
// Every vector or matrix result is new and no operation changes its inputs (except elgs and
// migs, which factor the matrix they are given). Sums of products start from 0.0 and add one
// term at a time in ascending order of the summation index: that order is part of the result.
// Operands whose shapes do not fit stop the run (Checks.h).
#pragma once

#include <span>

#include "base/Mem.h"

namespace velmora {

/// v1 + v2 entry by entry; vectors of different lengths stop the run ("Vector dimensions do not
/// match! ").
DoubleVec DoubleVecAdd(std::span<const double> v1, std::span<const double> v2);
/// v1 − v2; different lengths stop the run ("Vector dimensions do not match!").
DoubleVec DoubleVecSub(std::span<const double> v1, std::span<const double> v2);
/// v1 · v2 entry by entry; different lengths stop the run as for `DoubleVecSub`.
DoubleVec DoubleVecMul(std::span<const double> v1, std::span<const double> v2);
/// v1 / v2 entry by entry; different lengths stop the run as for `DoubleVecSub`.
DoubleVec DoubleVecDiv(std::span<const double> v1, std::span<const double> v2);
/// Σ v1[i] · v2[i]; different lengths stop the run ("DotProd:Vector dimensions do not match!").
double DotProd(std::span<const double> v1, std::span<const double> v2);

/// A + B; B must have A's shape.
DoubleMat DoubleMatAdd(const DoubleMat& A, const DoubleMat& B);
/// A − B; B must have A's shape.
DoubleMat DoubleMatSub(const DoubleMat& A, const DoubleMat& B);

/// Where the vector stands in a matrix–vector product (the design's `pre` 0 and 1).
enum class VectorSide {
  kAfter,   ///< A·b
  kBefore,  ///< bᵀ·A
};

/// kAfter: A·b (rows of A entries); kBefore: bᵀ·A (columns of A entries). A length of b that does
/// not fit A stops the run ("Incompatible dimensions!").
DoubleVec DoubleMatVecMul(const DoubleMat& A, std::span<const double> b, VectorSide pre);

DoubleVec DoubleScalarVecMul(std::span<const double> a, double k);
DoubleVec DoubleScalarVecAdd(std::span<const double> a, double k);
/// a[i] − k.
DoubleVec DoubleScalarVecSub(std::span<const double> a, double k);
DoubleMat DoubleScalarMatAdd(const DoubleMat& A, double k);
DoubleMat DoubleScalarMatMul(const DoubleMat& A, double k);

/// A·B, rows of A × columns of B; [i][j] = Σ_k A[i][k] · B[k][j]. B must have A's columns as rows.
DoubleMat DoubleMatMul(const DoubleMat& A, const DoubleMat& B);
/// The transpose of A, as a new matrix.
DoubleMat MatTrans(const DoubleMat& A);
/// Fills `transposed` (cols × rows of `regular`); a square matrix may be transposed in place (it
/// is then read from a copy).
void transpose(const DoubleMat& regular, DoubleMat& transposed);

/// Factors the n × n matrix `a` in place by Gaussian elimination with scaled partial pivoting;
/// indx[p] is the row standing at pivot position p. Rows are never moved in memory.
void elgs(DoubleMat& a, std::span<int> indx);
/// Writes the inverse of `a` into `x`; `a` is left holding the factors of `elgs`.
void migs(DoubleMat& a, DoubleMat& x, std::span<int> indx);
/// Writes into Res the upper-triangular U with Uᵀ·U = A, zeros below the diagonal. Only the
/// diagonal and upper triangle of A are read; Res may be A itself.
void Cholesky(const DoubleMat& A, DoubleMat& Res);

}  // namespace velmora
