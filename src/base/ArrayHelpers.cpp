/*
 * Moves numbers between the shapes the numerical base works with (matrices, single rows or
 * columns, flat vectors, selected subsets) and reduces vectors to single values. Results go into
 * storage the caller has sized, or into a newly allocated vector or matrix that is returned.
 * Flattening and rebuilding share one index formula, so they agree on the layout. Selection counts
 * its ones first with the same test that later picks the entries, and the log-sum starts from the
 * maximum found by the plain reduction. No state is kept between calls.
 */
#include "base/ArrayHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/Checks.h"

namespace velmora {

void map(const IntMat& Alloc, std::span<double> ind) {
  CheckSize("map", "ind", ind.size(), static_cast<std::size_t>(Alloc.rows()));
  for (int i = 0; i < Alloc.rows(); ++i) {
    for (int g = 0; g < Alloc.cols(); ++g) {
      // The scan goes on after a match, so a later 1 overwrites an earlier one: the row {0, 1, 1}
      // gives 2. Rows without a 1 are not written, so the caller must fill ind beforehand if such
      // rows can occur.
      if (Alloc[i][g] == 1) ind[static_cast<std::size_t>(i)] = g;
    }
  }
}

void table(std::span<const double> ind, std::span<double> tab) {
  std::fill(tab.begin(), tab.end(), 0.0);
  for (double label : ind) {
    for (std::size_t g = 0; g < tab.size(); ++g) {
      // A label that is fractional, negative, NaN or at least tab.size() matches no g and is
      // dropped, so the counts can add up to less than ind.size(). For instance {0, 2, 2, 5} with
      // three cells gives {1, 0, 2}.
      if (label == static_cast<double>(g)) tab[g] += 1.0;
    }
  }
}

DoubleMat Identity(int d) {
  DoubleMat I = TwodDoubleMemAlloc(d, d);
  // Only the diagonal is written; the zeros elsewhere come from the allocation.
  for (int i = 0; i < d; ++i) I[i][i] = 1.0;
  return I;
}

RowColVec::RowColVec(RowColVec&& other) noexcept {
  // Ownership has to be settled before copy_ is moved, because the test compares pointers into the
  // source's buffer.
  const bool owns = !other.copy_.empty() && other.view_.data() == other.copy_.data();
  copy_ = std::move(other.copy_);
  // An owned column is viewed again through this object's copy_, while a row view keeps pointing
  // into the matrix.
  view_ = owns ? std::span<double>(copy_) : other.view_;
}

RowColVec RowCol(DoubleMat& A, int index, Direction rowcol) {
  CheckIndex("RowCol", "index", index, rowcol == Direction::kRows ? A.rows() : A.cols());
  // The row view does not keep A alive, so it must not outlive A's storage.
  if (rowcol == Direction::kRows) return RowColVec(A.row(index));
  DoubleVec column = OnedDoubleMemAlloc(A.rows());
  for (int i = 0; i < A.rows(); ++i) column[static_cast<std::size_t>(i)] = A[i][index];
  return RowColVec(std::move(column));
}

namespace {

/// The position of element [i][j] of an r × c matrix in its flattened form.
std::size_t FlatIndex(Direction ind, int i, int j, int r, int c) {
  // In a 2 × 3 matrix, element [1][0] goes to 1·3 + 0 = 3 row-wise and to 0·2 + 1 = 1 column-wise.
  // The cast comes before the product so that it is formed in std::size_t rather than int.
  return ind == Direction::kRows ? static_cast<std::size_t>(i) * c + j
                                 : static_cast<std::size_t>(j) * r + i;
}

}  // namespace

void MatDecomp(const DoubleMat& A, std::span<double> Res, Direction ind) {
  CheckSize("MatDecomp", "Res", Res.size(), A.size());
  const int r = A.rows(), c = A.cols();
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) Res[FlatIndex(ind, i, j, r, c)] = A[i][j];
  }
}

void ArrayDecomp(const DoubleArray3d& A, DoubleMat& Res, Direction ind) {
  // Only the number of sheets is checked here. The length of each row is checked by MatDecomp when
  // its sheet is reached, so earlier rows may already be filled when the run stops.
  CheckSize("ArrayDecomp", "the rows of Res", static_cast<std::size_t>(Res.rows()), A.size());
  for (std::size_t s = 0; s < A.size(); ++s) {
    MatDecomp(A[s], Res.row(static_cast<int>(s)), ind);
  }
}

void MatRecomp(std::span<const double> a, DoubleMat& Res, Direction ind) {
  // Only the number of entries is compared: 12 values fit a 3 × 4 and a 4 × 3 Res alike, and the
  // caller must supply the right shape and direction.
  CheckSize("MatRecomp", "a", a.size(), Res.size());
  const int r = Res.rows(), c = Res.cols();
  for (int i = 0; i < r; ++i) {
    for (int j = 0; j < c; ++j) Res[i][j] = a[FlatIndex(ind, i, j, r, c)];
  }
}

double max(std::span<const double> vec) {
  double m = -std::numeric_limits<double>::infinity();
  for (double v : vec) {
    // Comparisons with NaN are false, which is why NaN entries are passed over. logsum relies on
    // the result being an exact copy of an entry.
    if (v > m) m = v;
  }
  return m;
}

double min(std::span<const double> vec) {
  double m = std::numeric_limits<double>::infinity();
  for (double v : vec) {
    // NaN entries are skipped here too, so a vector of nothing but NaN gives +∞, as an empty one
    // does.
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

DoubleVec apply(const DoubleMat& Mat, Direction rowcol, VecReduction foo) {
  if (rowcol == Direction::kRows) {
    DoubleVec out = OnedDoubleMemAlloc(Mat.rows());
    for (int i = 0; i < Mat.rows(); ++i) out[static_cast<std::size_t>(i)] = foo(Mat.row(i));
    return out;
  }
  // foo takes a contiguous span and the elements of a column are not adjacent in Mat, so each
  // column is first laid out as a row.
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
    // Values such as 2 or -1 count as not selected. SubVec and SubMat test for 1 in the same way,
    // so this count equals the number of entries they copy.
    if (v == 1) ++count;
  }
  return count;
}

DoubleVec SubVec(std::span<const double> a, std::span<const int> vec) {
  CheckSize("SubVec", "vec", vec.size(), a.size());
  // Sizing by the count keeps c inside out. With a = {5, 6, 7} and vec = {1, 0, 1} the result is
  // {5, 7}.
  DoubleVec out = OnedDoubleMemAlloc(sumBin(vec));
  std::size_t c = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (vec[i] == 1) out[c++] = a[i];
  }
  return out;
}

void SubMat(const DoubleMat& Mat, std::span<const int> vec, Direction rowcol, DoubleMat& Sub) {
  const bool rows = rowcol == Direction::kRows;
  const int n = rows ? Mat.rows() : Mat.cols();
  if (vec.size() < static_cast<std::size_t>(n)) {
    StopRun("Matrix provided has incorrect dimensions\n");
  }
  // vec may be longer than n; the surplus is cut off here so that it cannot inflate the count.
  const int selected = sumBin(vec.first(static_cast<std::size_t>(n)));
  if (rows ? (Sub.rows() != selected || Sub.cols() != Mat.cols())
           : (Sub.rows() != Mat.rows() || Sub.cols() != selected)) {
    StopRun("Matrix provided has incorrect dimensions\n");
  }
  if (rows) {
    int r = 0;
    for (int i = 0; i < n; ++i) {
      if (vec[static_cast<std::size_t>(i)] != 1) continue;
      std::copy(Mat[i], Mat[i] + Mat.cols(), Sub[r++]);
    }
    return;
  }
  for (int i = 0; i < Mat.rows(); ++i) {
    const double* src = Mat[i];
    double* dst = Sub[i];
    // The target column restarts for each row, which packs the selected columns to the left in
    // their original order.
    int c = 0;
    for (int j = 0; j < n; ++j) {
      if (vec[static_cast<std::size_t>(j)] == 1) dst[c++] = src[j];
    }
  }
}

namespace {

template <typename T>
void CheckCopy(const char* function, std::span<const T> vec, std::span<T> vec_copy) {
  // CheckSize demands equality, so it is called only when the target is too short; a longer target
  // passes and its tail stays untouched.
  if (vec_copy.size() < vec.size()) {
    CheckSize(function, "vec_copy", vec_copy.size(), vec.size());
  }
}

void CheckBlock(const char* function, int nrow, int ncol, int rows, int cols) {
  // CheckIndex excludes its upper bound, so adding 1 admits the full extent: with 4 rows, nrow may
  // be 0 to 4.
  CheckIndex(function, "nrow", nrow, rows + 1);
  CheckIndex(function, "ncol", ncol, cols + 1);
}

}  // namespace

void IntVecCopy(std::span<const int> vec, std::span<int> vec_copy) {
  CheckCopy("IntVecCopy", vec, vec_copy);
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void DoubleVecCopy(std::span<const double> vec, std::span<double> vec_copy) {
  CheckCopy("DoubleVecCopy", vec, vec_copy);
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void CharVecCopy(std::span<const char> vec, std::span<char> vec_copy) {
  CheckCopy("CharVecCopy", vec, vec_copy);
  std::copy(vec.begin(), vec.end(), vec_copy.begin());
}

void DoubleMatCopy(const DoubleMat& Y, int nrow, int ncol, DoubleMat& Y_copy) {
  // Taking the smaller extent of the two matrices makes one check cover both reading Y and writing
  // Y_copy.
  CheckBlock("DoubleMatCopy", nrow, ncol, std::min(Y.rows(), Y_copy.rows()),
             std::min(Y.cols(), Y_copy.cols()));
  for (int i = 0; i < nrow; ++i) std::copy(Y[i], Y[i] + ncol, Y_copy[i]);
}

void IntMatCopy(const IntMat& Y, int nrow, int ncol, IntMat& Y_copy) {
  CheckBlock("IntMatCopy", nrow, ncol, std::min(Y.rows(), Y_copy.rows()),
             std::min(Y.cols(), Y_copy.cols()));
  for (int i = 0; i < nrow; ++i) std::copy(Y[i], Y[i] + ncol, Y_copy[i]);
}

double logsum(std::span<const double> log_vec) {
  const double m = max(log_vec);
  double tempsum = 0.0;
  int k = 0;
  for (double v : log_vec) {
    // Entries equal to m are counted instead of exponentiated. This also avoids −∞ − (−∞), which
    // would be NaN, when all entries are −∞.
    if (v != m) {
      tempsum += std::exp(v - m);
    } else {
      ++k;
    }
  }
  // For {1000, 1000} this is 1000 + log(2), although exp(1000) itself would overflow. An empty
  // vector gives −∞, since m is −∞ and log(0) is −∞.
  return m + std::log(tempsum + k);
}

}  // namespace velmora
