// Arrays of the numerical base.
//
// A vector is a std::vector; a matrix is one contiguous block stored row by row that still
// indexes as A[i][j] and hands out a row as a pointer into itself; a three-dimensional array is
// a sequence of matrices indexed [sheet][row][column]. Every int and double array is zero-filled
// when created.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/RunError.h"

namespace velmora {

template <typename T>
class Matrix {
 public:
  Matrix() = default;
  /// `nrows` × `ncols` zeros. A negative count, or more elements than the platform can address,
  /// is an allocation failure (StopAllocation); it is refused before anything is allocated.
  Matrix(int nrows, int ncols) : nrows_(nrows), ncols_(ncols) {
    if (nrows < 0 || ncols < 0) StopAllocation();
    const std::size_t r = static_cast<std::size_t>(nrows);
    const std::size_t c = static_cast<std::size_t>(ncols);
    if (c != 0 && r > data_.max_size() / c) StopAllocation();
    try {
      data_.assign(r * c, T{});
    } catch (const std::bad_alloc&) {
      StopAllocation();
    } catch (const std::length_error&) {
      StopAllocation();
    }
  }
  /// Copies own their storage; running out of memory on the way is an allocation failure.
  Matrix(const Matrix& other) : nrows_(other.nrows_), ncols_(other.ncols_) { CopyData(other); }
  Matrix& operator=(const Matrix& other) {
    if (this != &other) {
      CopyData(other);
      nrows_ = other.nrows_;
      ncols_ = other.ncols_;
    }
    return *this;
  }
  /// A moved-from matrix is 0 × 0, so that its shape never promises storage it no longer has.
  Matrix(Matrix&& other) noexcept
      : nrows_(std::exchange(other.nrows_, 0)),
        ncols_(std::exchange(other.ncols_, 0)),
        data_(std::move(other.data_)) {
    other.data_.clear();
  }
  Matrix& operator=(Matrix&& other) noexcept {
    if (this != &other) {
      nrows_ = std::exchange(other.nrows_, 0);
      ncols_ = std::exchange(other.ncols_, 0);
      data_ = std::move(other.data_);
      other.data_.clear();
    }
    return *this;
  }

  int rows() const { return nrows_; }
  int cols() const { return ncols_; }
  std::size_t size() const { return data_.size(); }

  T* operator[](int i) { return data_.data() + static_cast<std::size_t>(i) * ncols_; }
  const T* operator[](int i) const { return data_.data() + static_cast<std::size_t>(i) * ncols_; }
  std::span<T> row(int i) { return {(*this)[i], static_cast<std::size_t>(ncols_)}; }
  std::span<const T> row(int i) const { return {(*this)[i], static_cast<std::size_t>(ncols_)}; }

  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  std::span<T> elements() { return data_; }
  std::span<const T> elements() const { return data_; }

  bool operator==(const Matrix&) const = default;

 private:
  void CopyData(const Matrix& other) {
    try {
      data_ = other.data_;
    } catch (const std::bad_alloc&) {
      StopAllocation();
    }
  }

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
