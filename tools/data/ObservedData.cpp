/*
 * Reads a plain file of numbers into a matrix and derives the mixed-type layout from that matrix.
 * In reading, the number of entries is compared with N · J first, then CheckDataLines compares the
 * shape, and only then are the values tested. The layout step takes the matrix and the two block
 * boundaries, refuses constant columns and unusable codes, and sums the categories into the latent
 * dimension D. A failed check stops the run, so a returned matrix or layout has passed them.
 */
#include "data/ObservedData.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>

#include "common/ToolsCommon.h"
#include "data/LineLayout.h"
#include "files/FileOps.h"

namespace velmora::tools {

namespace fs = std::filesystem;

namespace {

/// Largest category code taken as meant: a larger one is far more likely a slip than a variable
/// with that many categories (the latent dimension grows with it).
constexpr int kMaxCategories = 1000;

// Both boundaries are column indexes counted from the first column, not block sizes: with CnsIndx
// 2 and OrdIndx 5, columns 0 and 1 are continuous, 2 to 4 ordinal, and 5 onwards nominal.
const char* BlockName(int j, int CnsIndx, int OrdIndx) {
  if (j < CnsIndx) return "continuous";
  return j < OrdIndx ? "ordinal" : "nominal";
}

}  // namespace

// The code less one is used directly as an index, so a NaN or a code outside 1 … K must not reach
// this loop. Codes 1, 3, 3 with K = 3 give the counts 1, 0, 2.
IntVec CategoryCounts(const DoubleMat& Y, int j, int K) {
  IntVec counts(static_cast<std::size_t>(K));
  for (int i = 0; i < Y.rows(); ++i) ++counts[static_cast<int>(Y[i][j]) - 1];
  return counts;
}

DoubleMat ReadObservedData(const std::string& fn, int N, int J, bool keep_missing) {
  std::error_code ec;
  if (!fs::is_regular_file(fn, ec)) {
    StopRunF("The data file %s is missing or not a file.\n", fn.c_str());
  }
  if (keep_missing) {
    DoubleMat Y(N, J);
    const ReadResult read = ReadDataMatWithMissing(fn, Y);
    if (read.stopped_by_word) {
      StopRunF("%s, row %zu, column %zu: \"%s\" is not a number (NA marks a missing value).\n",
               fn.c_str(), read.total / J + 1, read.total % J + 1, read.word.c_str());
    }
    // The total comes before the line check, because CheckDataLines expects a file that already
    // holds the right number of entries.
    if (read.total != Y.elements().size()) {
      StopRunF(
          "%s holds %zu entries, but --N %d rows of --J %d columns are %zu: the layout does "
          "not fit the file.\n",
          fn.c_str(), read.total, N, J, Y.elements().size());
    }
    CheckDataLines(fn, N, J);
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < J; ++j) {
        // Only infinities are refused here: a NaN is how a missing entry is held.
        if (std::isinf(Y[i][j])) {
          StopRunF("%s, row %d, column %d: %g is not a finite number.\n", fn.c_str(), i + 1, j + 1,
                   Y[i][j]);
        }
      }
    }
    return Y;
  }
  const std::size_t needed = static_cast<std::size_t>(N) * static_cast<std::size_t>(J);
  // Room for every number of the file, so that a surplus can be counted.
  const auto bytes = fs::file_size(fn, ec);
  if (ec) StopRunF("Cannot read the data file %s: %s.\n", fn.c_str(), ec.message().c_str());
  // Numbers set apart by whitespace take at least two bytes each, but for the last, so a file of
  // 12 bytes needs room for at most 7. The other bound, needed + 1, leaves one place beyond the
  // expected count, so a surplus shows.
  const std::size_t room = std::max<std::size_t>(needed + 1, bytes / 2 + 1);
  DoubleVec numbers(room);
  const ReadResult read = ReadDataVec(fn, numbers);
  // A word met too early is named with its place, found from the numbers read before it: after 7
  // numbers with J = 3 it stands in row 3, column 2. A word after the last expected number is left
  // to the test below the count check.
  if (read.stopped_by_word && read.count < needed) {
    StopRunF("%s, row %zu, column %zu: \"%s\" is not a number%s.\n", fn.c_str(), read.count / J + 1,
             read.count % J + 1, read.word.c_str(),
             read.word == "NA" ? " (with --missing keep, NA marks a missing value)" : "");
  }
  if (read.count != needed) {
    StopRunF(
        "%s holds %zu numbers, but --N %d rows of --J %d columns are %zu: the layout does "
        "not fit the file.\n",
        fn.c_str(), read.count, N, J, needed);
  }
  if (read.stopped_by_word) {
    StopRunF("%s: \"%s\" after the %zu numbers of --N %d rows of --J %d is not a number.\n",
             fn.c_str(), read.word.c_str(), needed, N, J);
  }
  CheckDataLines(fn, N, J);
  DoubleMat Y(N, J);
  std::copy(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(needed),
            Y.elements().begin());
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < J; ++j) {
      if (!std::isfinite(Y[i][j])) {
        StopRunF("%s, row %d, column %d: %g is not a finite number.\n", fn.c_str(), i + 1, j + 1,
                 Y[i][j]);
      }
    }
  }
  return Y;
}

DataLayout CheckObservedData(const DoubleMat& Y, int CnsIndx, int OrdIndx, const std::string& fn) {
  DataLayout layout;
  layout.N = Y.rows();
  layout.J = Y.cols();
  layout.CnsIndx = CnsIndx;
  layout.OrdIndx = OrdIndx;
  const int N = layout.N;
  for (int j = 0; j < layout.J; ++j) {
    const char* block = BlockName(j, CnsIndx, OrdIndx);
    // A missing entry (NaN, with --missing keep) is left out of every check.
    int first = 0;
    while (first < N && std::isnan(Y[first][j])) ++first;
    if (first == N) {
      StopRunF("%s, column %d (%s): every value is missing.\n", fn.c_str(), j + 1, block);
    }
    bool constant = true;
    // Compared with the first observed value, so a column with a single observed entry counts as
    // constant too.
    for (int i = first + 1; i < N; ++i) {
      constant = constant && (std::isnan(Y[i][j]) || Y[i][j] == Y[first][j]);
    }
    if (j < CnsIndx) {
      if (constant) {
        StopRunF("%s, column %d (continuous): the column is constant (every value is %g).\n",
                 fn.c_str(), j + 1, Y[first][j]);
      }
      continue;
    }
    int K = 0;
    for (int i = 0; i < N; ++i) {
      const double y = Y[i][j];
      if (std::isnan(y)) continue;
      if (!IsWholeNumber(y) || y < 1.0) {
        StopRunF(
            "%s, row %d, column %d (%s): the category code %g is not a whole number of at "
            "least 1.\n",
            fn.c_str(), i + 1, j + 1, block, y);
      }
      if (y > kMaxCategories) {
        StopRunF(
            "%s, row %d, column %d (%s): the category code %g is above %d; codes are "
            "1 ... K.\n",
            fn.c_str(), i + 1, j + 1, block, y, kMaxCategories);
      }
      // K is the largest code, not the number of distinct ones: the codes 1, 2, 5 give K = 5.
      K = std::max(K, static_cast<int>(y));
    }
    if (constant) {
      StopRunF("%s, column %d (%s): fewer than two categories (every code is %g).\n", fn.c_str(),
               j + 1, block, Y[first][j]);
    }
    if (j < OrdIndx) {
      layout.Kord.push_back(K);
      layout.maxKord = std::max(layout.maxKord, K);
    } else {
      layout.Knom.push_back(K);
    }
  }
  layout.D = OrdIndx;
  for (int K : layout.Knom) {
    // Each nominal variable takes K − 1 latent columns after those of the continuous and ordinal
    // ones. With OrdIndx 3 and Knom 3, 4, nom_D becomes 3, 5 and D ends at 8.
    layout.nom_D.push_back(layout.D);
    layout.D += K - 1;
  }
  return layout;
}

}  // namespace velmora::tools
