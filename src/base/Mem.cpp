/*
 * Creates zero-filled vectors, matrices and sequences of matrices from int counts, turning a
 * negative count or exhausted memory into the allocation stop. Vectors share one template;
 * matrices leave these checks to the Matrix constructor.
 */
#include "base/Mem.h"

namespace velmora {

namespace {

template <typename T>
std::vector<T> AllocateVector(int length) {
  // Must precede the cast, which would turn −1 into a huge unsigned length.
  if (length < 0) StopAllocation();
  try {
    return std::vector<T>(static_cast<std::size_t>(length), T{});
  } catch (const std::bad_alloc&) {
    StopAllocation();
  } catch (const std::length_error&) {
    StopAllocation();
  }
}

}  // namespace

IntVec OnedIntMemAlloc(int dimension1) {
  return AllocateVector<int>(dimension1);
}
DoubleVec OnedDoubleMemAlloc(int dimension1) {
  return AllocateVector<double>(dimension1);
}
CharVec OnedCharMemAlloc(int dimension1) {
  return AllocateVector<char>(dimension1);
}
IntMat TwodIntMemAlloc(int nrows, int ncols) {
  return IntMat(nrows, ncols);
}
DoubleMat TwodDoubleMemAlloc(int nrows, int ncols) {
  return DoubleMat(nrows, ncols);
}
CharMat TwodCharMemAlloc(int nrows, int ncols) {
  return CharMat(nrows, ncols);
}

DoubleArray3d ThreedDoubleMemAlloc(int nsheets, int nrows, int ncols) {
  if (nsheets < 0) StopAllocation();
  DoubleArray3d sheets;
  try {
    // Reserves room for the Matrix objects only; each sheet's elements are allocated, and a
    // failure reported, by its own constructor below.
    sheets.reserve(static_cast<std::size_t>(nsheets));
  } catch (const std::bad_alloc&) {
    StopAllocation();
  } catch (const std::length_error&) {
    StopAllocation();
  }
  for (int s = 0; s < nsheets; ++s) sheets.emplace_back(nrows, ncols);
  return sheets;
}

}  // namespace velmora
