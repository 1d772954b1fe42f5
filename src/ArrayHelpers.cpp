/*
 * Small helpers on vectors, matrices and arrays: labels and counts from an allocation, flattening
 * and rebuilding, reductions, selection by 0/1 indicators, printing and copying. They keep no
 * shared state; results go into storage the caller supplies or into a returned vector or matrix. A
 * row/column code other than 1 or 2 prints a message on standard output and the work goes on as
 * for 2, by columns. The larger helpers build on the smaller: SubVec and SubMat size their results
 * with sumBin, and logsum scales by max.
 */
#include "ArrayHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace velmora {

// Turns each row's indicator into a column label from 0: the row {0, 1, 0} gives 1. A row without
// a 1 leaves its entry of ind as it was, and with several the last one wins.
void map(const IntMat& Alloc, std::span<double> ind) {
  for (int i = 0; i < Alloc.rows(); ++i) {
    for (int g = 0; g < Alloc.cols(); ++g) {
      if (Alloc[i][g] == 1) ind[static_cast<std::size_t>(i)] = g;
    }
  }
}

// Labels are matched by exact equality with 0 ... tab.size() − 1, so a fractional, out-of-range or
// NaN label is counted nowhere and the counts then add up to less than ind.size().
void table(std::span<const double> ind, std::span<double> tab) {
  std::fill(tab.begin(), tab.end(), 0.0);
  for (double label : ind) {
    for (std::size_t g = 0; g < tab.size(); ++g) {
      if (label == static_cast<double>(g)) tab[g] += 1.0;
    }
  }
}

DoubleMat Identity(int d) {
  DoubleMat I = TwodDoubleMemAlloc(d, d);
  for (int i = 0; i < d; ++i) I[i][i] = 1.0;
  return I;
}

RowColVec::RowColVec(RowColVec&& other) noexcept {
  // Ownership must be tested before the move, which empties other.copy_. An owning view is then
  // pointed at this object's copy; a view into a matrix is taken over as it stands.
  const bool owns = !other.copy_.empty() && other.view_.data() == other.copy_.data();
  copy_ = std::move(other.copy_);
  view_ = owns ? std::span<double>(copy_) : other.view_;
}

RowColVec RowCol(DoubleMat& A, int index, int rowcol) {
  // A row is a view, so writes through it reach A; a column is a separate copy, and writes to it
  // do not.
  if (rowcol == 1) return RowColVec(A.row(index));
  if (rowcol != 2) std::puts("Invalid row/column indicator passed!");
  DoubleVec column = OnedDoubleMemAlloc(A.rows());
  for (int i = 0; i < A.rows(); ++i) column[static_cast<std::size_t>(i)] = A[i][index];
  return RowColVec(std::move(column));
}

namespace {

bool CheckDecompCode(int ind) {
  if (ind == 1 || ind == 2) return true;
  std::puts("ind does not take the value 1 or 2!");
  return false;
}

}  // namespace

void MatDecomp(const DoubleMat& A, std::span<double> Res, int ind) {
  CheckDecompCode(ind);
  const int r = A.rows(), c = A.cols();
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      // For a 2 × 3 matrix, entry (1, 0) goes to 1·3 + 0 = 3 by rows and to 0·2 + 1 = 1 by
      // columns.
      const std::size_t k =
          ind == 1 ? static_cast<std::size_t>(i) * c + j : static_cast<std::size_t>(j) * r + i;
      Res[k] = A[i][j];
    }
  }
}

void ArrayDecomp(const DoubleArray3d& A, DoubleMat& Res, int ind) {
  // Settling a wrong code here prints the message once instead of again for each matrix.
  const int code = CheckDecompCode(ind) ? ind : 2;
  for (std::size_t s = 0; s < A.size(); ++s) {
    MatDecomp(A[s], Res.row(static_cast<int>(s)), code);
  }
}

// Undoes MatDecomp when given the same code and dimensions; a must hold at least rows × columns
// values.
void MatRecomp(std::span<const double> a, DoubleMat& Res, int ind) {
  CheckDecompCode(ind);
  const int r = Res.rows(), c = Res.cols();
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) {
      const std::size_t k =
          ind == 1 ? static_cast<std::size_t>(i) * c + j : static_cast<std::size_t>(j) * r + i;
      Res[i][j] = a[k];
    }
  }
}

double max(std::span<const double> vec) {
  // An empty vector gives minus infinity, and NaN entries are passed over because they never
  // compare greater.
  double m = -std::numeric_limits<double>::infinity();
  for (double v : vec) {
    if (v > m) m = v;
  }
  return m;
}

double min(std::span<const double> vec) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : vec) {
    if (v < m) m = v;
  }
  return m;
}

double sum(std::span<const double> vec) {
  double s = 0.0;
  for (double v : vec) s += v;
  return s;
}

double prod(std::span<const double> vec) {
  double p = 1.0;
  for (double v : vec) p *= v;
  return p;
}

void IntVec2Screen(std::span<const int> Vec) {
  for (std::size_t i = 0; i < Vec.size(); ++i)
    std::printf("[%d] \t %d \n", static_cast<int>(i), Vec[i]);
  std::printf("\n");
}

void DoubleVec2Screen(std::span<const double> Vec) {
  for (std::size_t i = 0; i < Vec.size(); ++i) {
    std::printf("[%d] \t %lf \n", static_cast<int>(i), Vec[i]);
  }
  std::printf("\n");
}

void IntMat2Screen(const IntMat& Mat) {
  for (int i = 0; i < Mat.rows(); ++i) {
    for (int j = 0; j < Mat.cols(); ++j) std::printf("%d \t", Mat[i][j]);
    std::printf("\n");
  }
}

void DoubleMat2Screen(const DoubleMat& Mat) {
  for (int i = 0; i < Mat.rows(); ++i) {
    for (int j = 0; j < Mat.cols(); ++j) std::printf("%lf \t", Mat[i][j]);
    std::printf("\n");
  }
}

DoubleVec apply(const DoubleMat& Mat, int rowcol, VecReduction foo) {
  if (rowcol == 1) {
    DoubleVec out = OnedDoubleMemAlloc(Mat.rows());
    for (int i = 0; i < Mat.rows(); ++i) out[static_cast<std::size_t>(i)] = foo(Mat.row(i));
    return out;
  }
  if (rowcol != 2) std::fputs("Incorrect 'rowcol' value specified", stdout);
  // Columns are not contiguous, so they are copied into rows that foo can take as spans.
  DoubleMat transposed = TwodDoubleMemAlloc(Mat.cols(), Mat.rows());
  for (int i = 0; i < Mat.rows(); ++i) {
    for (int j = 0; j < Mat.cols(); ++j) transposed[j][i] = Mat[i][j];
  }
  DoubleVec out = OnedDoubleMemAlloc(Mat.cols());
  for (int j = 0; j < Mat.cols(); ++j) out[static_cast<std::size_t>(j)] = foo(transposed.row(j));
  return out;
}

int sumBin(std::span<const int> vec) {
  int count = 0;
  for (int v : vec) {
    if (v == 1) ++count;
  }
  return count;
}

DoubleVec SubVec(std::span<const double> a, std::span<const int> vec) {
  // Entries beyond the shorter of the two inputs are ignored.
  const std::size_t la = std::min(a.size(), vec.size());
  DoubleVec out = OnedDoubleMemAlloc(sumBin(vec.first(la)));
  std::size_t c = 0;
  for (std::size_t i = 0; i < la; ++i) {
    if (vec[i] == 1) out[c++] = a[i];
  }
  return out;
}

void SubMat(const DoubleMat& Mat, std::span<const int> vec, int rowcol, DoubleMat& Sub) {
  if (rowcol == 1) {
    const int nrow = Mat.rows();
    // vec must have an entry for every row of Mat. A wrong size of Sub is only reported; the copy
    // is then clipped to what fits, and rows of Sub not reached keep their old values.
    if (Sub.rows() != sumBin(vec.first(static_cast<std::size_t>(nrow))) ||
        Sub.cols() != Mat.cols()) {
      std::fputs("Matrix provided has incorrect dimensions", stdout);
    }
    const int ncopy = std::min(Sub.cols(), Mat.cols());
    int r = 0;
    for (int i = 0; i < nrow && r < Sub.rows(); ++i) {
      if (vec[static_cast<std::size_t>(i)] != 1) continue;
      for (int j = 0; j < ncopy; ++j) Sub[r][j] = Mat[i][j];
      ++r;
    }
    return;
  }
  if (rowcol != 2) std::fputs("Incorrect 'rowcol' value specified", stdout);
  const int ncol = Mat.cols();
  if (Sub.rows() != Mat.rows() || Sub.cols() != sumBin(vec.first(static_cast<std::size_t>(ncol)))) {
    std::fputs("Matrix provided has incorrect dimensions", stdout);
  }
  const int nrow = std::min(Sub.rows(), Mat.rows());
  for (int i = 0; i < nrow; ++i) {
    const double* src = Mat[i];
    double* dst = Sub[i];
    int c = 0;
    for (int j = 0; j < ncol && c < Sub.cols(); ++j) {
      if (vec[static_cast<std::size_t>(j)] == 1) dst[c++] = src[j];
    }
  }
}

void IntVecCopy(std::span<const int> vec, std::span<int> vec_copy) {
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void DoubleVecCopy(std::span<const double> vec, std::span<double> vec_copy) {
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void CharVecCopy(std::span<const char> vec, std::span<char> vec_copy) {
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void DoubleMatCopy(const DoubleMat& Y, int nrow, int ncol, DoubleMat& Y_copy) {
  for (int i = 0; i < nrow; ++i) std::copy(Y[i], Y[i] + ncol, Y_copy[i]);
}

void IntMatCopy(const IntMat& Y, int nrow, int ncol, IntMat& Y_copy) {
  for (int i = 0; i < nrow; ++i) std::copy(Y[i], Y[i] + ncol, Y_copy[i]);
}

double logsum(std::span<const double> log_vec) {
  // Subtracting the maximum keeps exp from overflowing, and from underflowing for all terms at
  // once: {-1000, -1000} gives m = -1000, k = 2 and -1000 + log 2 ≈ -999.307.
  const double m = max(log_vec);
  double tempsum = 0.0;
  int k = 0;
  for (double v : log_vec) {
    if (v != m) {
      tempsum += std::exp(v - m);
    } else {
      // Counting entries equal to the maximum avoids inf − inf, a NaN, so a vector of only minus
      // infinities gives minus infinity, as an empty one does.
      ++k;
    }
  }
  return m + std::log(tempsum + k);
}

}  // namespace velmora
