// Arrays of the numerical base and the one way the program stops on a failure.
//
// A vector is a std::vector; a matrix is one contiguous block stored row by row that still
// indexes as A[i][j] and hands out a row as a pointer into itself; a three-dimensional array is
// a sequence of matrices indexed [sheet][row][column]. Every int and double array is zero-filled
// when created.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

/// A failure that ends the run. `what()` is the exact text to print on standard output (with
/// its own line end, or none, as the message is worded); the process then exits with status 1.
class RunError : public std::runtime_error {
 public:
  explicit RunError(const std::string& text) : std::runtime_error(text) {}
};

/// Stops the run with `text`, printed as it stands. Every failure of the program goes through
/// here (or `StopRunF`); `ReportRunError` at the top of each program prints it.
[[noreturn]] void StopRun(const std::string& text);

/// `StopRun` with a printf-style format, so that messages keep the C library's rendering of
/// numbers ("%lf", "%g", "%d").
[[noreturn]] void StopRunF(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Prints a stop's text on standard output, flushes it, and returns the exit status 1.
int ReportRunError(const RunError& error);

/// Stops with the allocation failure message.
[[noreturn]] void StopAllocation();

template <typename T>
class Matrix {
 public:
  Matrix() = default;
  /// `nrows` × `ncols` zeros.
  Matrix(int nrows, int ncols) : nrows_(nrows), ncols_(ncols) {
    if (nrows < 0 || ncols < 0) StopAllocation();
    try {
      data_.assign(static_cast<std::size_t>(nrows) * static_cast<std::size_t>(ncols), T{});
    } catch (const std::bad_alloc&) {
      StopAllocation();
    } catch (const std::length_error&) {
      StopAllocation();
    }
  }

  int rows() const { return nrows_; }
  int cols() const { return ncols_; }
  std::size_t size() const { return data_.size(); }

  T* operator[](int i) { return data_.data() + static_cast<std::size_t>(i) * ncols_; }
  const T* operator[](int i) const {
    return data_.data() + static_cast<std::size_t>(i) * ncols_;
  }
  std::span<T> row(int i) { return {(*this)[i], static_cast<std::size_t>(ncols_)}; }
  std::span<const T> row(int i) const {
    return {(*this)[i], static_cast<std::size_t>(ncols_)};
  }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::span<T> elements() { return data_; }
  std::span<const T> elements() const { return data_; }

  bool operator==(const Matrix&) const = default;

 private:
  int nrows_ = 0;
  int ncols_ = 0;
  std::vector<T> data_;
};

using DoubleVec = std::vector<double>;
using IntVec = std::vector<int>;
using CharVec = std::vector<char>;
using DoubleMat = Matrix<double>;
using IntMat = Matrix<int>;
using CharMat = Matrix<char>;
using DoubleArray3d = std::vector<DoubleMat>;

IntVec OnedIntMemAlloc(int dimension1);
DoubleVec OnedDoubleMemAlloc(int dimension1);
/// Char arrays are zero-filled too; nothing relies on their first contents.
CharVec OnedCharMemAlloc(int dimension1);
IntMat TwodIntMemAlloc(int nrows, int ncols);
DoubleMat TwodDoubleMemAlloc(int nrows, int ncols);
CharMat TwodCharMemAlloc(int nrows, int ncols);
DoubleArray3d ThreedDoubleMemAlloc(int nsheets, int nrows, int ncols);

}  // namespace velmora
