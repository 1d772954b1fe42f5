// Helpers on the arrays of the numerical base: allocation indicators and labels, identity
// matrices, rows and columns, flattening, extremes and sums, screen printing, reductions,
// selection of sub-vectors and sub-matrices, copies, and the log of a sum of exponentials.
//
// A Direction says whether an operation goes along the rows of a matrix (row-wise order) or along
// its columns. A shape that does not fit stops the run.
#pragma once

#include <span>

#include "base/Mem.h"

namespace velmora {

/// Rows or columns of a matrix (the design's codes 1 and 2).
enum class Direction { kRows, kColumns };

/// Sets ind[i] to the column that holds 1 in row i of `Alloc` (ind has one entry per row); the
/// last such column wins and a row without a 1 leaves ind[i] unchanged.
void map(const IntMat& Alloc, std::span<double> ind);

/// Sets tab[g] (g < tab.size()) to the number of entries of `ind` equal to g exactly.
void table(std::span<const double> ind, std::span<double> tab);

/// The d × d identity matrix.
DoubleMat Identity(int d);

/// What `RowCol` hands out: for a row a view of the row itself (writes change the matrix), for a
/// column a copy that it owns.
class RowColVec {
 public:
  explicit RowColVec(std::span<double> row) : view_(row) {}
  explicit RowColVec(DoubleVec column) : copy_(std::move(column)), view_(copy_) {}
  RowColVec(RowColVec&& other) noexcept;
  RowColVec& operator=(RowColVec&&) = delete;

  double* data() const { return view_.data(); }
  int size() const { return static_cast<int>(view_.size()); }
  double& operator[](int i) const { return view_[static_cast<std::size_t>(i)]; }
  std::span<double> span() const { return view_; }
  operator std::span<const double>() const { return view_; }

 private:
  DoubleVec copy_;
  std::span<double> view_;
};

/// Rows: row `index` of A itself. Columns: a copy of column `index`. An index outside the matrix
/// stops the run.
RowColVec RowCol(DoubleMat& A, int index, Direction rowcol);

/// Flattens A into Res (rows · cols entries), row-wise or column-wise. Stops the run when Res
/// does not hold rows · cols entries.
void MatDecomp(const DoubleMat& A, std::span<double> Res, Direction ind);
/// Row s of Res is `MatDecomp` of sheet s; Res has one row per sheet.
void ArrayDecomp(const DoubleArray3d& A, DoubleMat& Res, Direction ind);
/// The inverse of `MatDecomp` in the same direction; Res carries the shape.
void MatRecomp(std::span<const double> a, DoubleMat& Res, Direction ind);

/// The largest element, taken only when strictly greater; −∞ for an empty vector, and NaN
/// elements are never taken.
double max(std::span<const double> vec);
/// The smallest element, taken only when strictly smaller; +∞ for an empty vector.
double min(std::span<const double> vec);
/// Sum from 0.0 in index order.
double sum(std::span<const double> vec);
/// Product from 1.0 in index order.
double prod(std::span<const double> vec);

void IntVec2Screen(std::span<const int> Vec);
void DoubleVec2Screen(std::span<const double> Vec);
void IntMat2Screen(const IntMat& Mat);
void DoubleMat2Screen(const DoubleMat& Mat);

using VecReduction = double (*)(std::span<const double>);

/// Rows: foo of each row. Columns: foo of each column, gathered from a transposed copy.
DoubleVec apply(const DoubleMat& Mat, Direction rowcol, VecReduction foo);

/// Number of entries equal to 1.
int sumBin(std::span<const int> vec);

/// The entries a[i] with vec[i] = 1, in order; vec has one entry per entry of a.
DoubleVec SubVec(std::span<const double> a, std::span<const int> vec);

/// Rows: copies the rows i with vec[i] = 1 into rows 0, 1, … of Sub; columns: the columns. Stops
/// the run ("Matrix provided has incorrect dimensions") when vec is shorter than the rows (or
/// columns) of Mat, or Sub's shape is not the selection's.
void SubMat(const DoubleMat& Mat, std::span<const int> vec, Direction rowcol, DoubleMat& Sub);

/// Copies vec into the first entries of vec_copy, which must be at least as long.
void IntVecCopy(std::span<const int> vec, std::span<int> vec_copy);
void DoubleVecCopy(std::span<const double> vec, std::span<double> vec_copy);
void CharVecCopy(std::span<const char> vec, std::span<char> vec_copy);
/// Copies the leading nrow × ncol block of Y into Y_copy; both must hold it.
void DoubleMatCopy(const DoubleMat& Y, int nrow, int ncol, DoubleMat& Y_copy);
void IntMatCopy(const IntMat& Y, int nrow, int ncol, IntMat& Y_copy);

/// log Σ exp(log_vec[j]) with the largest entry factored out; ties for the largest count once
/// each, so that exp(log_vec[j] − logsum) sums to 1. −∞ when every entry is −∞.
double logsum(std::span<const double> log_vec);

}  // namespace velmora
