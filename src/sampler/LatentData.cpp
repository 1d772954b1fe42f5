// The latent data of the ordinal and nominal columns, and the threshold moves of the ordinal
// variables.
#include "sampler/Velmora_Funcs.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <thread>

#include "base/ArrayHelpers.h"
#include "base/ParallelFor.h"
#include "random/RandVarSim.h"
#include "sampler/Missing.h"
#include "sampler/ThresholdMove.h"

namespace velmora {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

/// Group labels are whole numbers held as double; as indices they are truncated toward zero.
int Label(double value) {
  return static_cast<int>(value);
}

/// ZNomSim into a caller's vector, so that the sweep allocates nothing per observation.
void ZNomSimInto(std::span<const double> vec, int y, std::span<const double> vecMean, double vecVar,
                 std::span<double> new_vec, Stream& stream) {
  const int L = static_cast<int>(vec.size());
  std::fill(new_vec.begin(), new_vec.end(), 0.0);
  if (y == 1) {
    for (int i = 0; i < L; ++i) new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, 0.0, stream);
    return;
  }
  const int p = y - 2;
  const double max_vec = max(vec);
  for (int i = 0; i < L; ++i) {
    if (i != p) new_vec[i] = rtruncn(vecMean[i], vecVar, -kInf, max_vec, stream);
  }
  const double max_new_vec = max(new_vec);  // the 0 at p keeps it at 0 or above
  new_vec[p] = rtruncn(vecMean[p], vecVar, max_new_vec, kInf, stream);
}

}  // namespace

// Latent data. Each latent value has unit variance around its group mean and is drawn from the
// normal truncated to the region that agrees with its observed category.
//
// The draws go variable by variable and, within a variable, observation by observation, which
// walks down the columns of row-major matrices. So the variables are taken in blocks of about
// kBlockColumns latent columns: the block's means, codes and current values are gathered row by
// row into arrays in draw order, the draws read and write those arrays, and the new values go
// back row by row. Each draw sees exactly the values it would see in place.

namespace {

constexpr int kBlockColumns = 32;

/// The code of a missing entry in the gathered codes.
constexpr int kMissingCode = kNoCategory;

/// The variables of the latent-data update in the blocks that are gathered together: variable v
/// is an ordinal variable for v < ordinal, a nominal one after.
struct LatentLayout {
  struct Block {
    int first = 0, last = 0;  // variables
    bool ordinal = true;
    std::size_t entries = 0;  // N · latent columns
  };
  int N = 0;
  int ordinal = 0;
  std::vector<int> column;          // first latent column of each variable
  std::vector<int> width;           // its latent columns
  std::vector<int> observed;        // its column of Y
  std::vector<std::size_t> offset;  // where its values start in its block's arrays
  std::vector<Block> blocks;
  bool disjoint = true;  // the nominal columns follow one another from OrdIndx on, no overlap
};

/// `n_ordinal` ordinal variables from column CnsIndx on, then `n_nominal` nominal ones.
LatentLayout MakeLatentLayout(const Layout& layout, int n_ordinal, int n_nominal) {
  const int N = layout.N, CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D, nom_J = layout.nom_J;
  LatentLayout latent;
  latent.N = N;
  latent.ordinal = n_ordinal;
  const std::size_t n = static_cast<std::size_t>(N);
  for (int j = 0; j < n_ordinal; ++j) {
    latent.column.push_back(CnsIndx + j);
    latent.width.push_back(1);
    latent.observed.push_back(CnsIndx + j);
  }
  int end = OrdIndx;
  for (int k = 0; k < n_nominal; ++k) {
    latent.column.push_back(nom_D[k]);
    latent.width.push_back(Label(Knom[k]) - 1);
    latent.observed.push_back(nom_J[k]);
    if (nom_D[k] < end) latent.disjoint = false;
    end = std::max(end, nom_D[k] + Label(Knom[k]) - 1);
  }
  latent.offset.resize(latent.column.size());
  for (int first = 0; first < n_ordinal; first += kBlockColumns) {
    const int last = std::min(n_ordinal, first + kBlockColumns);
    for (int v = first; v < last; ++v) latent.offset[v] = (v - first) * n;
    latent.blocks.push_back({first, last, true, n * static_cast<std::size_t>(last - first)});
  }
  const int total = n_ordinal + n_nominal;
  for (int first = n_ordinal; first < total;) {
    // Whole variables whose columns follow one another without overlap, so that no variable of
    // the block reads a value that another one of it writes.
    int last = first;
    std::size_t entries = 0;
    do {
      latent.offset[last] = entries;
      entries += n * static_cast<std::size_t>(latent.width[last]);
      ++last;
    } while (last < total && entries < n * kBlockColumns &&
             latent.column[last] >= latent.column[last - 1] + latent.width[last - 1]);
    latent.blocks.push_back({first, last, false, entries});
    first = last;
  }
  return latent;
}

/// One block's arrays in draw order: variable v's L values of observation i at
/// offset[v] + i · L, its code at (v − first) · N + i.
struct BlockArrays {
  DoubleVec means, values;
  IntVec codes;
  void Fit(const LatentLayout& latent, const LatentLayout::Block& block) {
    means.resize(block.entries);
    values.resize(block.entries);
    codes.resize(static_cast<std::size_t>(latent.N) * (block.last - block.first));
  }
};

/// Own-group means, codes and (for nominal variables) the current values of a block, row by row.
void GatherBlock(const LatentLayout& latent, const LatentLayout::Block& block, const params& pars,
                 BlockArrays& a) {
  const int N = latent.N;
  for (int i = 0; i < N; ++i) {
    const double* mu = pars.Mu[Label(pars.ind[i])][i];
    const double* z = pars.Z[i];
    const double* y = pars.Y[i];
    for (int v = block.first; v < block.last; ++v) {
      const int L = latent.width[v];
      const int c = latent.column[v];
      const std::size_t at = latent.offset[v] + static_cast<std::size_t>(i) * L;
      std::copy(mu + c, mu + c + L, a.means.data() + at);
      if (!block.ordinal) std::copy(z + c, z + c + L, a.values.data() + at);
      // A missing entry has code 0 (kMissingCode).
      const double code = y[latent.observed[v]];
      a.codes[static_cast<std::size_t>(v - block.first) * N + i] =
          IsMissing(code) ? kMissingCode : Label(code);
    }
  }
}

/// The draws of a block, variable by variable, observation by observation.
void DrawBlock(const LatentLayout& latent, const LatentLayout::Block& block,
               const DoubleMat& GamMat, BlockArrays& a, DoubleVec& ZHold, Stream& stream) {
  const std::size_t n = static_cast<std::size_t>(latent.N);
  for (int v = block.first; v < block.last; ++v) {
    const int* codes = a.codes.data() + (v - block.first) * n;
    double* values = a.values.data() + latent.offset[v];
    const double* means = a.means.data() + latent.offset[v];
    if (block.ordinal) {
      const double* gam = GamMat[latent.column[v]];
      for (std::size_t i = 0; i < n; ++i) {
        const int y = codes[i];
        // A missing entry: its latent value from the normal untruncated.
        values[i] = y == kMissingCode ? means[i] + rnorm(stream)
                                      : rtruncn(means[i], 1.0, gam[y - 1], gam[y], stream);
      }
    } else {
      const std::size_t L = static_cast<std::size_t>(latent.width[v]);
      ZHold.resize(L);
      for (std::size_t i = 0; i < n; ++i) {
        if (codes[i] == kMissingCode) {
          // A missing entry: its L latent values from their normals untruncated, in order.
          for (std::size_t k = 0; k < L; ++k) values[i * L + k] = means[i * L + k] + rnorm(stream);
          continue;
        }
        ZNomSimInto({values + i * L, L}, codes[i], {means + i * L, L}, 1.0, ZHold, stream);
        std::copy(ZHold.begin(), ZHold.end(), values + i * L);
      }
    }
  }
}

/// The new values of a block back into Z, row by row.
void ScatterBlock(const LatentLayout& latent, const LatentLayout::Block& block,
                  const BlockArrays& a, params& pars) {
  for (int i = 0; i < latent.N; ++i) {
    double* z = pars.Z[i];
    for (int v = block.first; v < block.last; ++v) {
      const int L = latent.width[v];
      const double* from = a.values.data() + latent.offset[v] + static_cast<std::size_t>(i) * L;
      std::copy(from, from + L, z + latent.column[v]);
    }
  }
}

}  // namespace

void ZFunc(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream) {
  const int n_ordinal = layout.CnsIndx != layout.OrdIndx ? layout.OrdIndx - layout.CnsIndx : 0;
  const int n_nominal = layout.OrdIndx != layout.D ? layout.nNom : 0;
  const LatentLayout latent = MakeLatentLayout(layout, n_ordinal, n_nominal);
  BlockArrays arrays;
  DoubleVec ZHold;
  for (const LatentLayout::Block& block : latent.blocks) {
    arrays.Fit(latent, block);
    GatherBlock(latent, block, pars, arrays);
    DrawBlock(latent, block, GamMat, arrays, ZHold, stream);
    ScatterBlock(latent, block, arrays, pars);
  }
}

// Category 1 shows when every latent value is negative; category y ≥ 2 when element y − 2 is
// positive and the largest. For y ≥ 2 the other elements are drawn below the largest incoming
// value, then the observed element above the largest new one and above 0, so the result agrees
// with y even when the incoming vector does not.
DoubleVec ZNomSim(std::span<const double> vec, int y, std::span<const double> vecMean,
                  double vecVar, Stream& stream) {
  DoubleVec new_vec = OnedDoubleMemAlloc(static_cast<int>(vec.size()));
  ZNomSimInto(vec, y, vecMean, vecVar, new_vec, stream);
  return new_vec;
}

// Threshold move of Cowles (1996): all free thresholds γ_2 … γ_{K−1} of a variable are proposed
// together from normals truncated between the new left neighbour and the current right one, and
// judged by the probability of the observed categories with the latent values integrated out.
//
// The proposals of one variable depend only on its own current thresholds, and its acceptance
// touches only its own row and counter: so every draw is taken first, in the fixed order
// (variable by variable, its K − 2 proposals in increasing k, then its uniform), and the
// likelihood ratios, which take no draw, are evaluated afterwards, possibly in parallel, on the
// blocks of the latent-data update.

namespace {

/// Every draw of the threshold move: variable j's proposal u_0 … u_K from first[j] of u, and its
/// uniform temp[j].
struct ThresholdProposals {
  std::vector<std::size_t> first;
  DoubleVec u;
  DoubleVec temp;
};

ThresholdProposals ProposeThresholds(int nOrd, int CnsIndx, std::span<const double> Kord,
                                     std::span<const double> sig_MH, const DoubleMat& GamMat,
                                     Stream& stream) {
  ThresholdProposals p;
  p.first.assign(static_cast<std::size_t>(nOrd) + 1, 0);
  for (int j = 0; j < nOrd; ++j) {
    p.first[j + 1] = p.first[j] + static_cast<std::size_t>(Label(Kord[j])) + 1;
  }
  p.u.assign(p.first[nOrd], 0.0);
  p.temp = OnedDoubleMemAlloc(nOrd);
  for (int j = 0; j < nOrd; ++j) {
    const int K = Label(Kord[j]);
    const double* gam = GamMat[CnsIndx + j];
    double* uj = p.u.data() + p.first[j];
    if (K != 2) {
      uj[0] = -kInf;
      uj[1] = 0.0;
      uj[K] = kInf;
      for (int k = 2; k <= K - 1; ++k) {
        uj[k] = rtruncn(gam[k], sig_MH[j], uj[k - 1], gam[k + 1], stream);
        if (uj[k - 1] > uj[k]) Warning(stderr, "Gamma proposal not increasing!\n");
      }
    }
    p.temp[j] = runif(0.0, 1.0, stream);
  }
  return p;
}

/// The likelihood ratios and acceptances of the ordinal variables of a gathered block.
void AcceptThresholds(const LatentLayout& latent, const LatentLayout::Block& block,
                      const BlockArrays& a, std::span<const double> Kord,
                      std::span<const double> sig_MH, std::span<int> MHcount, DoubleMat& GamMat,
                      const ThresholdProposals& p) {
  const int N = latent.N;
  for (int j = block.first; j < block.last; ++j) {
    const int K = Label(Kord[j]);
    const double sigma = sig_MH[j];
    double* gam = GamMat[latent.column[j]];
    const double* uj = p.u.data() + p.first[j];
    const double* m_j = a.means.data() + latent.offset[j];
    const int* y_j = a.codes.data() + static_cast<std::size_t>(j - block.first) * N;
    double log_ratio = 0.0;
    if (K != 2) {
      log_ratio = ThresholdLogRatio(
          N, K, gam, uj, sigma, [y_j](int i) { return y_j[i]; }, [m_j](int i) { return m_j[i]; });
    }
    if (std::log(p.temp[j]) < log_ratio) {
      for (int k = 2; k <= K - 1; ++k) gam[k] = uj[k];
      MHcount[j] += 1;
    }
  }
}

/// GammaFunc followed by ZFunc, with the same draws in the same order, on two threads: a helper
/// gathers each block and, for an ordinal block, decides its threshold moves, a few blocks ahead
/// of the draws, which need a block's thresholds only once they are decided.
void ThresholdsAndLatentOverlapped(const LatentLayout& latent, std::span<const double> Kord,
                                   std::span<const double> sig_MH, std::span<int> MHcount,
                                   DoubleMat& GamMat, params& pars, const ThresholdProposals& p,
                                   Stream& stream) {
  constexpr int kSlots = 3;
  constexpr int kStopped = std::numeric_limits<int>::min();
  const int blocks = static_cast<int>(latent.blocks.size());
  BlockArrays slots[kSlots];
  std::atomic<int> gathered{0};  // blocks ready to draw
  std::atomic<int> drawn{0};     // blocks drawn and written back
  std::exception_ptr helper_error;
  auto work = [&] {
    try {
      for (int b = 0; b < blocks; ++b) {
        int done = drawn.load(std::memory_order_acquire);
        while (done != kStopped && b - done >= kSlots) {
          drawn.wait(done, std::memory_order_acquire);
          done = drawn.load(std::memory_order_acquire);
        }
        if (done == kStopped) return;
        const LatentLayout::Block& block = latent.blocks[b];
        BlockArrays& a = slots[b % kSlots];
        a.Fit(latent, block);
        GatherBlock(latent, block, pars, a);
        if (block.ordinal) AcceptThresholds(latent, block, a, Kord, sig_MH, MHcount, GamMat, p);
        gathered.store(b + 1, std::memory_order_release);
        gathered.notify_one();
      }
    } catch (...) {
      helper_error = std::current_exception();
      gathered.store(kStopped, std::memory_order_release);
      gathered.notify_one();
    }
  };
  std::thread helper;
  try {
    helper = std::thread(work);
  } catch (const std::system_error&) {
    // No thread to be had: the same steps, one block after another.
    DoubleVec ZHold;
    BlockArrays& a = slots[0];
    for (const LatentLayout::Block& block : latent.blocks) {
      a.Fit(latent, block);
      GatherBlock(latent, block, pars, a);
      if (block.ordinal) AcceptThresholds(latent, block, a, Kord, sig_MH, MHcount, GamMat, p);
      DrawBlock(latent, block, GamMat, a, ZHold, stream);
      ScatterBlock(latent, block, a, pars);
    }
    return;
  }
  try {
    DoubleVec ZHold;
    for (int b = 0; b < blocks; ++b) {
      int ready = gathered.load(std::memory_order_acquire);
      while (ready != kStopped && ready <= b) {
        gathered.wait(ready, std::memory_order_acquire);
        ready = gathered.load(std::memory_order_acquire);
      }
      if (ready == kStopped) break;
      const LatentLayout::Block& block = latent.blocks[b];
      BlockArrays& a = slots[b % kSlots];
      DrawBlock(latent, block, GamMat, a, ZHold, stream);
      ScatterBlock(latent, block, a, pars);
      drawn.store(b + 1, std::memory_order_release);
      drawn.notify_one();
    }
  } catch (...) {
    drawn.store(kStopped, std::memory_order_release);
    drawn.notify_one();
    helper.join();
    throw;
  }
  helper.join();
  if (helper_error) std::rethrow_exception(helper_error);
}

}  // namespace

void GammaFunc(const Layout& layout, std::span<const double> sig_MH, std::span<int> MHcount,
               DoubleMat& GamMat, params& pars, Stream& stream, int threads) {
  const std::span<const double> Kord = layout.Kord;
  const ThresholdProposals p =
      ProposeThresholds(layout.nOrd, layout.CnsIndx, Kord, sig_MH, GamMat, stream);
  // The ordinal blocks alone; each thread gathers and decides a run of them.
  const LatentLayout latent = MakeLatentLayout(layout, layout.nOrd, 0);
  const int blocks = static_cast<int>(latent.blocks.size());
  ParallelFor(threads, 0, blocks, [&](int first, int last) {
    BlockArrays arrays;
    for (int b = first; b < last; ++b) {
      arrays.Fit(latent, latent.blocks[b]);
      GatherBlock(latent, latent.blocks[b], pars, arrays);
      AcceptThresholds(latent, latent.blocks[b], arrays, Kord, sig_MH, MHcount, GamMat, p);
    }
  });
}

// Steps 6 and 7 of the sweep. On two threads or more, the threshold likelihoods, which take no
// draw, run beside the latent-data draws, which need a block's thresholds only once they are
// decided.
void ThresholdsAndLatent(const Layout& layout, std::span<const double> sig_MH,
                         std::span<int> MHcount, DoubleMat& GamMat, params& pars, Stream& stream,
                         int threads) {
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx, nOrd = layout.nOrd;
  if (CnsIndx != OrdIndx && threads >= 2 && nOrd == OrdIndx - CnsIndx) {
    const LatentLayout latent =
        MakeLatentLayout(layout, nOrd, OrdIndx != layout.D ? layout.nNom : 0);
    if (latent.disjoint) {
      const ThresholdProposals p =
          ProposeThresholds(nOrd, CnsIndx, layout.Kord, sig_MH, GamMat, stream);
      ThresholdsAndLatentOverlapped(latent, layout.Kord, sig_MH, MHcount, GamMat, pars, p, stream);
      return;
    }
  }
  if (CnsIndx != OrdIndx) GammaFunc(layout, sig_MH, MHcount, GamMat, pars, stream, threads);
  if (CnsIndx != layout.D) ZFunc(layout, GamMat, pars, stream);
}

}  // namespace velmora
