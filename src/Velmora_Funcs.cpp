// The Gibbs sweep and its full-conditional updates.
//
// Every update draws from the one random stream in the order its loops give, and every sum of
// products starts from 0.0 and adds its terms in ascending order of the summation index: both
// orders are part of the chain. The precisions Ψ⁻¹ are diagonal (the run driver refuses a starting
// state whose InvPsi.txt is not), so they are held as the vector `inv_psi` of the diagonal, and
// every product with Ψ⁻¹ multiplies by it: for finite values the same numbers as the products
// with the whole matrix.
#include "Velmora_Funcs.h"
#include "Resources.h"

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <numbers>
#include <system_error>
#include <thread>
#include <utility>

#include "ArrayHelpers.h"
#include "Checks.h"
#include "LinAlg.h"
#include "Missing.h"
#include "ParallelFor.h"
#include "RandVarSim.h"
#include "ThresholdMove.h"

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

/// Mu[g][i][d] for one observation and group: Σ_{q=0..Q} t[q] · lambda_g[d][q] from 0.0, q
/// ascending. P = Q + 1 fixed at compile time for the common sizes.
template <int P>
void MeansRow(const double* t, const DoubleMat& lambda_g, int D, double* mu) {
  for (int d = 0; d < D; ++d) {
    const double* lam = lambda_g[d];
    double s = 0.0;
    for (int q = 0; q < P; ++q) s += t[q] * lam[q];
    mu[d] = s;
  }
}

void MeansRow(int P, const double* t, const DoubleMat& lambda_g, int D, double* mu) {
  switch (P) {
    case 2:
      return MeansRow<2>(t, lambda_g, D, mu);
    case 3:
      return MeansRow<3>(t, lambda_g, D, mu);
    case 4:
      return MeansRow<4>(t, lambda_g, D, mu);
    default:
      for (int d = 0; d < D; ++d) {
        const double* lam = lambda_g[d];
        double s = 0.0;
        for (int q = 0; q < P; ++q) s += t[q] * lam[q];
        mu[d] = s;
      }
  }
}

}  // namespace

void GroupMeans(const Layout& layout, params& pars, int threads) {
  const int G = layout.G, D = layout.D, Q = layout.Q, N = layout.N;
  // Each mean is one sum over q; lambda[g][d] holds its terms side by side.
  ParallelFor(threads, 0, N, [&](int first, int last) {
    for (int i = first; i < last; ++i) {
      const double* t = pars.theta_til[i];
      for (int g = 0; g < G; ++g) MeansRow(Q + 1, t, pars.lambda[g], D, pars.Mu[g][i]);
    }
  });
}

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

namespace {

/// out[q] = Σ_d ATiPs[q][d] · (z[d] − lambda0[d]), each sum from 0.0 in increasing d; the Q sums
/// are accumulated side by side.
template <int Q>
void ScoreProducts(int D, const DoubleMat& ATiPs, const double* z, const double* lambda0,
                   double* out) {
  double s[Q] = {};
  const double* a[Q];
  for (int q = 0; q < Q; ++q) a[q] = ATiPs[q];
  for (int d = 0; d < D; ++d) {
    const double ZlessMu = z[d] - lambda0[d];
    for (int q = 0; q < Q; ++q) s[q] += a[q][d] * ZlessMu;
  }
  for (int q = 0; q < Q; ++q) out[q] = s[q];
}

void ScoreProducts(int Q, int D, const DoubleMat& ATiPs, const double* z, const double* lambda0,
                   double* out) {
  switch (Q) {
    case 1:
      return ScoreProducts<1>(D, ATiPs, z, lambda0, out);
    case 2:
      return ScoreProducts<2>(D, ATiPs, z, lambda0, out);
    case 3:
      return ScoreProducts<3>(D, ATiPs, z, lambda0, out);
    case 4:
      return ScoreProducts<4>(D, ATiPs, z, lambda0, out);
    default:
      for (int q = 0; q < Q; ++q) {
        const double* a = ATiPs[q];
        double s = 0.0;
        for (int d = 0; d < D; ++d) s += a[d] * (z[d] - lambda0[d]);
        out[q] = s;
      }
  }
}

}  // namespace

void ScorePrecision(const DoubleMat& A_g, std::span<const double> inv_psi, const DoubleMat& Iq,
                    DoubleMat& ATiPs, DoubleMat& ATiPsAIq) {
  const int Q = ATiPs.rows(), D = ATiPs.cols();
  for (int q = 0; q < Q; ++q) {
    for (int d = 0; d < D; ++d) ATiPs[q][d] = 0.0 + A_g[d][q] * inv_psi[d];
  }
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      double s = 0.0;
      for (int d = 0; d < D; ++d) s += ATiPs[q][d] * A_g[d][r];
      ATiPsAIq[q][r] = s + Iq[q][r];
    }
  }
}

// Factor scores: for observation i in group g, θ_i is normal with covariance
// V_g = (A_gᵀ Ψ⁻¹ A_g + Iq)⁻¹ and mean V_g A_gᵀ Ψ⁻¹ (z_i − λ_g0). One factorisation and one batch
// of draws serve all observations of a group; an empty group still takes its draw.
void ThetaFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream) {
  const int Q = layout.Q, D = layout.D, N = layout.N, G = layout.G;
  DoubleMat ATiPs = TwodDoubleMemAlloc(Q, D);
  DoubleMat ATiPsAIq = TwodDoubleMemAlloc(Q, Q);
  DoubleMat thet_var = TwodDoubleMemAlloc(Q, Q);
  IntVec indx = OnedIntMemAlloc(Q);
  DoubleVec ATiPsMu = OnedDoubleMemAlloc(Q);
  DoubleVec lambda0 = OnedDoubleMemAlloc(D);
  for (int g = 0; g < G; ++g) {
    const DoubleMat& lambda_g = pars.lambda[g];
    ScorePrecision(pars.A[g], pars.inv_psi, Iq, ATiPs, ATiPsAIq);
    migs(ATiPsAIq, thet_var, indx);

    const int n_g = Label(pars.ng[g]);
    DoubleMat RMVN = TwodDoubleMemAlloc(n_g, Q);
    rmvnorm(thet_var, RMVN, stream);

    for (int d = 0; d < D; ++d) lambda0[d] = lambda_g[d][0];
    int c = 0;
    for (int i = 0; i < N; ++i) {
      if (Label(pars.ind[i]) != g) continue;
      ScoreProducts(Q, D, ATiPs, pars.Z[i], lambda0.data(), ATiPsMu.data());
      for (int q = 0; q < Q; ++q) {
        double mean = 0.0;
        for (int r = 0; r < Q; ++r) mean += thet_var[q][r] * ATiPsMu[r];
        pars.theta[i][q] = RMVN[c][q] + mean;
      }
      ++c;
    }
  }
}

// Loadings: every row lambda[g][d] (intercept and Q loadings) has the normal full conditional of
// a linear regression of the group's latent column d on (1, θ_i): covariance
// V = (ψ_d⁻¹ Θ_gᵀ Θ_g + Σ⁻¹)⁻¹ and mean V (ψ_d⁻¹ Θ_gᵀ z_gd + Σ⁻¹ μ). An empty group draws from the
// prior.
//
// The only draws are the G · D seeds of the multivariate normal draws, one per row, groups in the
// outer and columns in the inner order. They are taken from the stream first, in that order; the
// conditional moments before them and the draws made from them take nothing else from the stream
// and may run in parallel.
//
// The covariance depends on the column only through its precision ψ_d⁻¹, and every ordinal and
// nominal column has precision 1: so each group computes V once per distinct precision (the
// same operations on the same numbers give the same V) and its columns share it. The products
// Θ_gᵀ z_gd are accumulated for a slice of columns at once, member by member (each sum still from
// 0.0 in increasing member order), which reads Z by rows.
namespace {

/// The members of group g in increasing order (in_g) and ThT_g, the transpose of their rows of
/// theta_til (Q + 1 × ng[g]).
void GroupRows(const params& pars, int g, int N, IntVec& in_g, DoubleMat& ThT_g) {
  const int P = pars.theta_til.cols();
  const int n_g = Label(pars.ng[g]);
  in_g = OnedIntMemAlloc(n_g);
  ThT_g = TwodDoubleMemAlloc(P, n_g);
  int c = 0;
  for (int i = 0; i < N && c < n_g; ++i) {
    if (Label(pars.ind[i]) != g) continue;
    for (int r = 0; r < P; ++r) ThT_g[r][c] = pars.theta_til[i][r];
    in_g[c] = i;
    ++c;
  }
}

/// V = (ψ_d⁻¹ Θ_gᵀ Θ_g + Σ⁻¹)⁻¹ for the members' rows ThT_g and the precision ipsi_d, each entry
/// of the product summed from 0.0 over the members in increasing order; iPsThT (the size of
/// ThT_g), iPsThTThplus (P × P) and indx (P) are the caller's work arrays.
DoubleMat LoadingCovariance(const DoubleMat& ThT_g, double ipsi_d, const DoubleMat& invSig_lam,
                            DoubleMat& iPsThT, DoubleMat& iPsThTThplus, IntVec& indx) {
  const int P = ThT_g.rows(), n_g = ThT_g.cols();
  for (int r = 0; r < P; ++r) {
    for (int k = 0; k < n_g; ++k) iPsThT[r][k] = ThT_g[r][k] * ipsi_d;
  }
  for (int r = 0; r < P; ++r) {
    const double* a = iPsThT[r];
    for (int col = 0; col < P; ++col) {
      const double* b = ThT_g[col];  // theta_til_g[k][col]
      double sum = 0.0;
      for (int k = 0; k < n_g; ++k) sum += a[k] * b[k];
      iPsThTThplus[r][col] = sum + invSig_lam[r][col];
    }
  }
  DoubleMat V = TwodDoubleMemAlloc(P, P);
  migs(iPsThTThplus, V, indx);
  return V;
}

}  // namespace

LoadingMoments LambdaMoments(const Layout& layout, const priors& prior, const params& pars,
                             int threads) {
  const int D = layout.D, Q = layout.Q, N = layout.N, G = layout.G;
  const int P = Q + 1;
  const DoubleVec tempVec2 = DoubleMatVecMul(prior.invSig_lam, prior.mu_lam, VectorSide::kAfter);
  const DoubleVec& ipsi = pars.inv_psi;

  // Per group: its members in increasing order and ThT, the transpose of their rows of
  // theta_til.
  std::vector<IntVec> members(static_cast<std::size_t>(G));
  std::vector<DoubleMat> ThT(static_cast<std::size_t>(G));
  // The distinct covariances, and for group g and column d the index of its own at g · D + d.
  LoadingMoments moments;
  std::vector<DoubleMat>& lambda_var = moments.var;
  std::vector<std::size_t>& var_of = moments.var_of;
  var_of.resize(static_cast<std::size_t>(G) * D);
  {
    DoubleMat iPsThT, iPsThTThplus = TwodDoubleMemAlloc(P, P);
    IntVec indx = OnedIntMemAlloc(P);
    std::vector<std::pair<std::uint64_t, std::size_t>> known;  // precision bits, covariance
    for (int g = 0; g < G; ++g) {
      GroupRows(pars, g, N, members[g], ThT[g]);
      iPsThT = TwodDoubleMemAlloc(P, ThT[g].cols());
      known.clear();
      std::size_t last = 0;
      for (int d = 0; d < D; ++d) {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(ipsi[d]);
        if (known.empty() || known[last].first != key) {
          last = 0;
          while (last < known.size() && known[last].first != key) ++last;
          if (last == known.size()) {
            DoubleMat V =
                LoadingCovariance(ThT[g], ipsi[d], prior.invSig_lam, iPsThT, iPsThTThplus, indx);
            known.emplace_back(key, lambda_var.size());
            lambda_var.push_back(std::move(V));
          }
        }
        var_of[static_cast<std::size_t>(g) * D + d] = known[last].second;
      }
    }
  }

  // The means V (ψ_d⁻¹ Θ_gᵀ z_gd + Σ⁻¹ μ), for a slice of columns per thread.
  moments.mean = TwodDoubleMemAlloc(G * D, P);
  DoubleMat& lambda_mean = moments.mean;
  ParallelFor(threads, 0, D, [&](int first_d, int last_d) {
    const int width = last_d - first_d;
    DoubleMat products = TwodDoubleMemAlloc(P, width);  // row r: Σ_k ψ_d⁻¹ θ̃_kr z_kd
    DoubleVec tempAdd = OnedDoubleMemAlloc(P);
    const double* ips = ipsi.data() + first_d;
    for (int g = 0; g < G; ++g) {
      std::fill(products.elements().begin(), products.elements().end(), 0.0);
      const DoubleMat& ThT_g = ThT[g];
      const IntVec& in_g = members[g];
      for (std::size_t k = 0; k < in_g.size(); ++k) {
        const double* z = pars.Z[in_g[k]] + first_d;
        for (int r = 0; r < P; ++r) {
          const double t = ThT_g[r][static_cast<int>(k)];
          double* sum = products[r];
          for (int d = 0; d < width; ++d) sum[d] += (t * ips[d]) * z[d];
        }
      }
      for (int d = first_d; d < last_d; ++d) {
        for (int r = 0; r < P; ++r) tempAdd[r] = products[r][d - first_d] + tempVec2[r];
        const DoubleMat& V = lambda_var[var_of[static_cast<std::size_t>(g) * D + d]];
        double* mean = lambda_mean[g * D + d];
        for (int r = 0; r < P; ++r) {
          double m = 0.0;
          for (int col = 0; col < P; ++col) m += V[r][col] * tempAdd[col];
          mean[r] = m;
        }
      }
    }
  });

  return moments;
}

void LambdaFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream,
                int threads) {
  const int D = layout.D, G = layout.G, P = layout.Q + 1;
  const LoadingMoments moments = LambdaMoments(layout, prior, pars, threads);
  const std::vector<DoubleMat>& lambda_var = moments.var;
  const std::vector<std::size_t>& var_of = moments.var_of;
  const DoubleMat& lambda_mean = moments.mean;
  std::vector<unsigned long> seeds(static_cast<std::size_t>(G) * D);
  for (auto& seed : seeds) seed = DrawMvnSeed(stream);

  ParallelFor(threads, 0, G * D, [&](int first, int last) {
    MvnGenerator generator(stream);
    DoubleVec mvn_dev = OnedDoubleMemAlloc(P);
    for (int k = first; k < last; ++k) {
      rmvnorm_1d_seeded(seeds[k], lambda_var[var_of[k]], mvn_dev, generator);
      double* row = pars.lambda[k / D][k % D];
      const double* mean = lambda_mean[k];
      for (int r = 0; r < P; ++r) row[r] = mvn_dev[r] + mean[r];
    }
  });
}

// Precision of each continuous column: gamma with shape beta1 + N/2 and rate beta2 + S_j/2, S_j
// the sum of squared differences between the values and their own group's means. The sums take
// no draw: all of them are accumulated first, row by row (each from 0.0 in increasing i), then
// the draws are taken in increasing j.
void PsiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream) {
  const int CnsIndx = layout.CnsIndx, N = layout.N;
  DoubleVec ZMu2(static_cast<std::size_t>(CnsIndx), 0.0);
  for (int i = 0; i < N; ++i) {
    const double* z = pars.Z[i];
    const double* mu = pars.Mu[Label(pars.ind[i])][i];
    for (int j = 0; j < CnsIndx; ++j) {
      const double ZMu = z[j] - mu[j];
      ZMu2[j] += ZMu * ZMu;
    }
  }
  for (int j = 0; j < CnsIndx; ++j) {
    pars.inv_psi[j] = rgamma(prior.beta1 + static_cast<double>(N) / 2.0,
                             1.0 / (prior.beta2 + 0.5 * ZMu2[j]), stream);
  }
}

// Allocations: observation i joins group g with probability proportional to
// π_g · N(z_i; Mu[g][i], Ψ). The normal log-density is computed directly, so that a latent value
// far from a group's mean gives a large negative number rather than the log of an underflowed 0.
NormalLogDensity::NormalLogDensity(double precision) {
  CheckPositiveFinite("NormalLogDensity", "precision", precision);
  const double sigma = std::sqrt(1.0 / precision);
  log_norm_ = -std::log(sigma) - 0.5 * std::log(2.0 * std::numbers::pi);
  half_prec_ = 1.0 / (2.0 * sigma * sigma);
}

//
// The probabilities of every observation are computed first (possibly in parallel), then the N
// multinomial draws are taken in increasing i. The log-density sums of up to four groups are
// accumulated side by side, each still from 0.0 and in increasing d.
DoubleMat AllocProb(const Layout& layout, const params& pars, int threads) {
  const int D = layout.D, N = layout.N, G = layout.G;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);

  std::vector<NormalLogDensity> log_density;
  log_density.reserve(D);
  for (int d = 0; d < D; ++d) log_density.emplace_back(pars.inv_psi[d]);

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      const double* z = pars.Z[i];
      for (int g0 = 0; g0 < G; g0 += 4) {
        const int width = std::min(4, G - g0);
        const double* mu[4];
        for (int k = 0; k < 4; ++k) mu[k] = pars.Mu[g0 + std::min(k, width - 1)][i];
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        for (int d = 0; d < D; ++d) {
          const NormalLogDensity& density = log_density[d];
          const double zd = z[d];
          for (int k = 0; k < 4; ++k) s[k] += density(zd - mu[k][d]);
        }
        for (int k = 0; k < width; ++k) Hold[g0 + k] = s[k] + log_pi[g0 + k];
      }
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocFunc(const Layout& layout, params& pars, Stream& stream, int threads) {
  const DoubleMat Prob = AllocProb(layout, pars, threads);
  for (int i = 0; i < layout.N; ++i) rmultinom(1, Prob.row(i), pars.Alloc.row(i), stream);
}

// Allocations with the factor scores integrated out. Given its group g, observation i's latent
// row is z_i = m_g + Λ_g θ_i + ε_i with θ_i ~ N(0, Iq⁻¹) and ε_i ~ N(0, Ψ), so that with the
// scores integrated out z_i ~ N(m_g, C_g), C_g = Λ_g Iq⁻¹ Λ_gᵀ + Ψ. The density is evaluated
// through the Woodbury identity and the matrix determinant lemma (see IntegratedLogDensity), so
// the D × D matrix C_g is never formed.

namespace {

/// Σ_d ψ_d⁻¹ r_d² and b_q = Σ_d W[d][q + 1] · r_d with r_d = z[d] − W[d][0], each from 0.0 in
/// increasing d; then b's part of the quadratic form, bᵀ M⁻¹ b = |U⁻ᵀ b|², by forward
/// substitution. Returns rᵀ C⁻¹ r = Σ_d ψ_d⁻¹ r_d² − bᵀ M⁻¹ b.
template <int kFixedQ>
double WoodburyQuadraticWith(int Q, int D, const DoubleMat& W, const double* inv_psi,
                             const DoubleMat& U, const double* z, double* b) {
  const int factors = kFixedQ > 0 ? kFixedQ : Q;
  double s = 0.0;
  const double* w = W.data();
  for (int d = 0; d < D; ++d, w += factors + 1) {
    const double r = z[d] - w[0];
    s += inv_psi[d] * r * r;
    for (int q = 0; q < factors; ++q) b[q] += w[q + 1] * r;
  }
  double correction = 0.0;
  for (int q = 0; q < factors; ++q) {
    double x = b[q];
    for (int k = 0; k < q; ++k) x -= U[k][q] * b[k];
    b[q] = x / U[q][q];
    correction += b[q] * b[q];
  }
  return s - correction;
}

/// The sums with Q known at compile time for the usual numbers of factors.
template <int Q>
double WoodburyQuadraticFixed(int D, const DoubleMat& W, const double* inv_psi, const DoubleMat& U,
                              const double* z) {
  double b[Q] = {};
  return WoodburyQuadraticWith<Q>(Q, D, W, inv_psi, U, z, b);
}

double WoodburyQuadratic(int Q, int D, const DoubleMat& W, const double* inv_psi,
                         const DoubleMat& U, const double* z) {
  switch (Q) {
    case 1:
      return WoodburyQuadraticFixed<1>(D, W, inv_psi, U, z);
    case 2:
      return WoodburyQuadraticFixed<2>(D, W, inv_psi, U, z);
    case 3:
      return WoodburyQuadraticFixed<3>(D, W, inv_psi, U, z);
    case 4:
      return WoodburyQuadraticFixed<4>(D, W, inv_psi, U, z);
    default: {
      DoubleVec b = OnedDoubleMemAlloc(Q);
      return WoodburyQuadraticWith<0>(Q, D, W, inv_psi, U, z, b.data());
    }
  }
}

/// log |S| of a symmetric positive definite S from its upper Cholesky factor.
double LogDetFromCholesky(const DoubleMat& U) {
  double sum = 0.0;
  for (int q = 0; q < U.rows(); ++q) sum += std::log(U[q][q]);
  return 2.0 * sum;
}

}  // namespace

IntegratedLogDensity::IntegratedLogDensity(const DoubleMat& lambda_g, const DoubleMat& A_g,
                                           std::span<const double> inv_psi, const DoubleMat& Iq)
    : D_(A_g.rows()),
      Q_(A_g.cols()),
      W_(A_g.rows(), A_g.cols() + 1),
      inv_psi_(inv_psi.begin(), inv_psi.end()),
      U_(A_g.cols(), A_g.cols()) {
  const int D = D_, Q = Q_;
  CheckShape("IntegratedLogDensity", "lambda_g", lambda_g, D, Q + 1);
  CheckSize("IntegratedLogDensity", "inv_psi", inv_psi.size(), static_cast<std::size_t>(D));
  CheckShape("IntegratedLogDensity", "Iq", Iq, Q, Q);
  double log_det_psi = 0.0;  // log |Ψ| = −Σ_d log ψ_d⁻¹
  for (int d = 0; d < D; ++d) {
    W_[d][0] = lambda_g[d][0];
    for (int q = 0; q < Q; ++q) W_[d][q + 1] = inv_psi_[d] * A_g[d][q];
    log_det_psi -= std::log(inv_psi_[d]);
  }
  // M = Iq + Λᵀ Ψ⁻¹ Λ, each entry's sum from 0.0 in increasing d.
  DoubleMat M = TwodDoubleMemAlloc(Q, Q);
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      double sum = 0.0;
      for (int d = 0; d < D; ++d) sum += W_[d][q + 1] * A_g[d][r];
      M[q][r] = sum + Iq[q][r];
    }
  }
  Cholesky(M, U_);
  DoubleMat U_prior = TwodDoubleMemAlloc(Q, Q);
  Cholesky(Iq, U_prior);
  constant_ = -0.5 * D * std::log(2.0 * std::numbers::pi) - 0.5 * log_det_psi -
              0.5 * LogDetFromCholesky(U_) + 0.5 * LogDetFromCholesky(U_prior);
}

double IntegratedLogDensity::operator()(const double* z) const {
  return constant_ - 0.5 * WoodburyQuadratic(Q_, D_, W_, inv_psi_.data(), U_, z);
}

// The probabilities of every observation are computed first (possibly in parallel), then the N
// multinomial draws are taken in increasing i, as in AllocFunc.
DoubleMat AllocMarginalProb(const Layout& layout, const DoubleMat& Iq, const params& pars,
                            int threads) {
  const int N = layout.N, G = layout.G;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);
  std::vector<IntegratedLogDensity> log_density;
  log_density.reserve(G);
  for (int g = 0; g < G; ++g) {
    log_density.emplace_back(pars.lambda[g], pars.A[g], pars.inv_psi, Iq);
  }

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      for (int g = 0; g < G; ++g) Hold[g] = log_density[g](pars.Z[i]) + log_pi[g];
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocMarginalFunc(const Layout& layout, const DoubleMat& Iq, params& pars, Stream& stream,
                       int threads) {
  const DoubleMat Prob = AllocMarginalProb(layout, Iq, pars, threads);
  for (int i = 0; i < layout.N; ++i) rmultinom(1, Prob.row(i), pars.Alloc.row(i), stream);
}

// Allocations with the latent values of the ordinal and nominal columns integrated out. Given its
// group g and its factor scores, observation i's latent values are independent normals around
// Mu[g][i] with unit variance (ordinal, nominal) or precision inv_psi (continuous, observed).
// Integrating out the latent value of an ordinal column leaves the probability of its category's
// interval; integrating out the L latent values of a nominal column leaves the probability of the
// region of its category, a one-dimensional integral over the value of the observed element.

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;  // ½ log 2π

}  // namespace

// From erfc down to x = −30, then the asymptotic series log φ(x) − log(−x) + log(1 − 1/x² +
// 3/x⁴ − 15/x⁶ + 105/x⁸) (relative error below 10⁻¹²).
double LogPhi(double x) {
  if (x == kInf) return 0.0;
  if (x == -kInf) return -kInf;
  if (x > 0.0) return std::log1p(-0.5 * std::erfc(x * std::numbers::sqrt2 / 2.0));
  if (x > -30.0) return std::log(0.5 * std::erfc(-x * std::numbers::sqrt2 / 2.0));
  const double r = 1.0 / (x * x);
  return -0.5 * x * x - kLogSqrt2Pi - std::log(-x) +
         std::log(1.0 - r * (1.0 - r * (3.0 - r * (15.0 - r * 105.0))));
}

double Mills(double x) {
  return std::exp(-0.5 * x * x - kLogSqrt2Pi - LogPhi(x));
}

namespace {

/// The log-density, up to −½ log 2π, of the observed element t of a nominal observation in
/// category p + 2 given that it is positive and the largest: ℓ(t) = −(t − μ_p)²/2 +
/// Σ_{k≠p} log Φ(t − μ_k) on t > 0. Both parts are concave, and ℓ'' < −1.
struct NominalTop {
  std::span<const double> mu;
  int p;
  double Log(double t) const {
    double s = -0.5 * (t - mu[p]) * (t - mu[p]);
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) != p) s += LogPhi(t - mu[k]);
    }
    return s;
  }
  double Slope(double t) const {
    double s = -(t - mu[p]);
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) != p) s += Mills(t - mu[k]);
    }
    return s;
  }
  double Curvature(double t) const {
    double s = -1.0;
    for (std::size_t k = 0; k < mu.size(); ++k) {
      if (static_cast<int>(k) == p) continue;
      const double x = t - mu[k], m = Mills(x);
      s -= m * (x + m);
    }
    return s;
  }
  /// The mode on [0, ∞): 0 when ℓ'(0) ≤ 0, else the root of the decreasing ℓ' by Newton steps
  /// kept inside a bracket that bisection narrows.
  double Mode() const {
    if (!(Slope(0.0) > 0.0)) return 0.0;
    double lo = 0.0, hi = 1.0;
    for (double m : mu) hi = std::max(hi, m + 1.0);
    while (Slope(hi) > 0.0) hi = 2.0 * hi + 1.0;
    double t = 0.5 * (lo + hi);
    for (int iter = 0; iter < 200; ++iter) {
      const double slope = Slope(t);
      if (slope > 0.0) {
        lo = t;
      } else {
        hi = t;
      }
      double next = t - slope / Curvature(t);
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      if (std::fabs(next - t) <= 1e-13 * (1.0 + std::fabs(t)) || hi - lo <= 1e-13 * (1.0 + hi)) {
        return next;
      }
      t = next;
    }
    return t;
  }
};

/// Gauss–Legendre nodes and weights on [−1, 1].
struct GaussLegendre {
  static constexpr int kNodes = 24;
  double x[kNodes], w[kNodes];
  GaussLegendre() {
    const GslOwner<gsl_integration_glfixed_table, gsl_integration_glfixed_table_free> table(
        gsl_integration_glfixed_table_alloc(kNodes));
    if (!table) StopAllocation();
    for (int k = 0; k < kNodes; ++k)
      gsl_integration_glfixed_point(-1.0, 1.0, k, &x[k], &w[k], table.get());
  }
};

const GaussLegendre& Nodes() {
  static const GaussLegendre nodes;
  return nodes;
}

/// ∫_a^b exp(ℓ(t) − top) dt by Gauss–Legendre.
double IntegrateTop(const NominalTop& f, double a, double b, double top) {
  const GaussLegendre& gl = Nodes();
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  double s = 0.0;
  for (int k = 0; k < GaussLegendre::kNodes; ++k) {
    s += gl.w[k] * std::exp(f.Log(mid + half * gl.x[k]) - top);
  }
  return half * s;
}

/// How far from the mode, on one side, the integrand falls below e^−36 of its largest value:
/// from 8 Laplace deviations on, widened until it does, and never beyond 8.5 (ℓ'' < −1 makes
/// the fall there at least 36). `limit` caps the distance (the mode's distance from 0).
double Reach(const NominalTop& f, double mode, double top, double sigma, double direction,
             double limit) {
  constexpr double kFall = 36.0, kMax = 8.5;
  double d = std::min(8.0 * sigma, kMax);
  while (d < kMax && d < limit && f.Log(mode + direction * d) > top - kFall) {
    d = std::min(1.5 * d, kMax);
  }
  return std::min(d, limit);
}

}  // namespace

double OrdinalLogProbability(double lo, double hi, double mu) {
  CheckNotNaN("OrdinalLogProbability", "lo", lo);
  CheckNotNaN("OrdinalLogProbability", "hi", hi);
  CheckFinite("OrdinalLogProbability", "mu", mu);
  const double a = lo - mu, b = hi - mu;
  if (a > 0.0) {
    // Both bounds in the upper tail: Φ(−a) − Φ(−b).
    const double la = LogPhi(-a), lb = LogPhi(-b);
    return la + std::log1p(-std::exp(lb - la));
  }
  const double la = LogPhi(a), lb = LogPhi(b);
  return lb + std::log1p(-std::exp(la - lb));
}

double NominalLogProbability(std::span<const double> mu, int y) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLogProbability", "the size of mu", L, 1);
  CheckIndex("NominalLogProbability", "y - 1", y - 1, L + 1);
  if (y == 1) {
    double s = 0.0;
    for (double m : mu) s += LogPhi(-m);
    return s;
  }
  const int p = y - 2;
  if (L == 1) return LogPhi(mu[0]);
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  const double top = f.Log(mode);
  const double sigma = 1.0 / std::sqrt(-f.Curvature(mode));
  const double right = Reach(f, mode, top, sigma, 1.0, kInf);
  double integral = IntegrateTop(f, mode, mode + right, top);
  if (mode > 0.0) {
    const double left = Reach(f, mode, top, sigma, -1.0, mode);
    integral += IntegrateTop(f, mode - left, mode, top);
  }
  return top - kLogSqrt2Pi + std::log(integral);
}

namespace {

/// By the nodes of IntegrateTop, the integral of exp(ℓ(t) − top) over [a, b] and the integrals
/// of its first and second derivatives in mu, added into `sum` (1 + L + L² values: the integral,
/// the gradient, the Hessian by rows). With f the integrand, m_k = Mills(t − μ_k) and x_k = t −
/// μ_k: ∂f/∂μ_p = x_p f, ∂f/∂μ_k = −m_k f, ∂²f/∂μ_p² = (x_p² − 1) f, ∂²f/∂μ_p∂μ_k = −x_p m_k f,
/// ∂²f/∂μ_k² = −m_k x_k f and ∂²f/∂μ_k∂μ_l = m_k m_l f (k, l ≠ p).
void IntegrateTopDerivatives(const NominalTop& f, double a, double b, double top,
                             std::span<double> sum, std::span<double> factor) {
  const GaussLegendre& gl = Nodes();
  const int L = static_cast<int>(f.mu.size()), p = f.p;
  const double half = 0.5 * (b - a), mid = 0.5 * (a + b);
  for (int node = 0; node < GaussLegendre::kNodes; ++node) {
    const double t = mid + half * gl.x[node];
    const double w = half * gl.w[node] * std::exp(f.Log(t) - top);
    // factor[k]: ∂ log f / ∂μ_k
    for (int k = 0; k < L; ++k) factor[k] = k == p ? t - f.mu[k] : -Mills(t - f.mu[k]);
    sum[0] += w;
    for (int k = 0; k < L; ++k) sum[1 + k] += w * factor[k];
    double* hess = sum.data() + 1 + L;
    for (int k = 0; k < L; ++k) {
      for (int l = 0; l < L; ++l) {
        double second = factor[k] * factor[l];
        if (k == l) second += k == p ? -1.0 : factor[k] * (t - f.mu[k]) - factor[k] * factor[k];
        hess[k * L + l] += w * second;
      }
    }
  }
}

}  // namespace

double NominalLogProbabilityDerivatives(std::span<const double> mu, int y, std::span<double> grad,
                                        std::span<double> hess) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLogProbabilityDerivatives", "the size of mu", L, 1);
  CheckIndex("NominalLogProbabilityDerivatives", "y - 1", y - 1, L + 1);
  CheckSize("NominalLogProbabilityDerivatives", "grad", grad.size(), mu.size());
  CheckSize("NominalLogProbabilityDerivatives", "hess", hess.size(), mu.size() * mu.size());
  std::fill(grad.begin(), grad.end(), 0.0);
  std::fill(hess.begin(), hess.end(), 0.0);
  // d/dx log Φ(x) = m(x) and d²/dx² log Φ(x) = −m(x) (x + m(x)), m the inverse Mills ratio.
  if (y == 1) {
    double s = 0.0;
    for (int k = 0; k < L; ++k) {
      const double x = -mu[k], m = Mills(x);
      s += LogPhi(x);
      grad[k] = -m;
      hess[k * L + k] = -m * (x + m);
    }
    return s;
  }
  const int p = y - 2;
  if (L == 1) {
    const double x = mu[0], m = Mills(x);
    grad[0] = m;
    hess[0] = -m * (x + m);
    return LogPhi(x);
  }
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  const double top = f.Log(mode);
  const double sigma = 1.0 / std::sqrt(-f.Curvature(mode));
  const double right = Reach(f, mode, top, sigma, 1.0, kInf);
  DoubleVec sum = OnedDoubleMemAlloc(1 + L + L * L), factor = OnedDoubleMemAlloc(L);
  IntegrateTopDerivatives(f, mode, mode + right, top, sum, factor);
  if (mode > 0.0) {
    const double left = Reach(f, mode, top, sigma, -1.0, mode);
    IntegrateTopDerivatives(f, mode - left, mode, top, sum, factor);
  }
  const double integral = sum[0];
  for (int k = 0; k < L; ++k) grad[k] = sum[1 + k] / integral;
  for (int k = 0; k < L; ++k) {
    for (int l = 0; l < L; ++l) {
      hess[k * L + l] = sum[1 + L + k * L + l] / integral - grad[k] * grad[l];
    }
  }
  return top - kLogSqrt2Pi + std::log(integral);
}

namespace {

/// The draws of NominalLatentDraw from the design's stream.
struct StreamSource {
  Stream& stream;
  double TruncatedNormal(double mn, double sdev, double lowlim, double uplim) {
    return rtruncn(mn, sdev, lowlim, uplim, stream);
  }
  double Uniform() { return runif(0.0, 1.0, stream); }
};

template <typename Source>
void NominalLatentDrawFrom(std::span<const double> mu, int y, std::span<double> w, Source& source) {
  const int L = static_cast<int>(mu.size());
  CheckAtLeast("NominalLatentDraw", "the size of mu", L, 1);
  CheckIndex("NominalLatentDraw", "y - 1", y - 1, L + 1);
  CheckSize("NominalLatentDraw", "w", w.size(), mu.size());
  if (y == 1) {
    for (int k = 0; k < L; ++k) w[k] = source.TruncatedNormal(mu[k], 1.0, -kInf, 0.0);
    return;
  }
  const int p = y - 2;
  if (L == 1) {
    w[0] = source.TruncatedNormal(mu[0], 1.0, 0.0, kInf);
    return;
  }
  // Rejection from N(t*, 1) on (0, ∞): the log ratio of the target to it is, up to a constant,
  // r(t) = t (μ_p − t*) + Σ_{k≠p} log Φ(t − μ_k), concave with r'(t*) = ℓ'(t*), so its largest
  // value on [0, ∞) is at the mode t* (at 0 when ℓ'(0) ≤ 0). The bound allows for the mode's
  // last Newton step.
  const NominalTop f{mu, p};
  const double mode = f.Mode();
  auto log_ratio = [&](double t) {
    double s = t * (mu[p] - mode);
    for (int k = 0; k < L; ++k) {
      if (k != p) s += LogPhi(t - mu[k]);
    }
    return s;
  };
  const double bound = log_ratio(mode) + (mode > 0.0 ? 10.0 * std::fabs(f.Slope(mode)) : 0.0);
  double t = 0.0;
  for (;;) {
    t = source.TruncatedNormal(mode, 1.0, 0.0, kInf);
    const double u = source.Uniform();
    if (std::log(u) < log_ratio(t) - bound) break;
  }
  for (int k = 0; k < L; ++k) {
    if (k != p) w[k] = source.TruncatedNormal(mu[k], 1.0, -kInf, t);
  }
  w[p] = t;
}

}  // namespace

void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w, Stream& stream) {
  StreamSource source{stream};
  NominalLatentDrawFrom(mu, y, w, source);
}

void NominalLatentDraw(std::span<const double> mu, int y, std::span<double> w,
                       CounterDraws& draws) {
  NominalLatentDrawFrom(mu, y, w, draws);
}

DoubleMat AllocCollapsedProb(const Layout& layout, const DoubleMat& GamMat, const params& pars,
                             int threads) {
  const int N = layout.N, G = layout.G, CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D, nom_J = layout.nom_J;
  DoubleVec log_pi = OnedDoubleMemAlloc(G);
  for (int g = 0; g < G; ++g) log_pi[g] = std::log(pars.pi_vec[g]);
  std::vector<NormalLogDensity> log_density;
  log_density.reserve(CnsIndx);
  for (int c = 0; c < CnsIndx; ++c) log_density.emplace_back(pars.inv_psi[c]);
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;

  DoubleMat Prob = TwodDoubleMemAlloc(N, G);
  ParallelFor(threads, 0, N, [&](int first, int last) {
    DoubleVec Hold = OnedDoubleMemAlloc(G);
    for (int i = first; i < last; ++i) {
      const double* z = pars.Z[i];
      const double* y = pars.Y[i];
      for (int g = 0; g < G; ++g) {
        const double* mu = pars.Mu[g][i];
        double s = 0.0;
        for (int c = 0; c < CnsIndx; ++c) s += log_density[c](z[c] - mu[c]);
        // A missing entry's latent values integrate to 1: it adds nothing.
        for (int d = CnsIndx; d < OrdIndx; ++d) {
          if (IsMissing(y[d])) continue;
          const int cat = Label(y[d]);
          s += OrdinalLogProbability(GamMat[d][cat - 1], GamMat[d][cat], mu[d]);
        }
        for (int n = 0; n < n_nominal; ++n) {
          if (IsMissing(y[nom_J[n]])) continue;
          const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
          s += NominalLogProbability({mu + nom_D[n], L}, Label(y[nom_J[n]]));
        }
        Hold[g] = s + log_pi[g];
      }
      const double log_sum = logsum(Hold);
      for (int g = 0; g < G; ++g) Prob[i][g] = std::exp(Hold[g] - log_sum);
    }
  });
  return Prob;
}

void AllocCollapsedFunc(const Layout& layout, const DoubleMat& GamMat, params& pars, Stream& stream,
                        int threads) {
  const int CnsIndx = layout.CnsIndx, OrdIndx = layout.OrdIndx;
  const std::span<const double> Knom = layout.Knom;
  const std::span<const int> nom_D = layout.nom_D, nom_J = layout.nom_J;
  const DoubleMat Prob = AllocCollapsedProb(layout, GamMat, pars, threads);
  const int n_nominal = OrdIndx != layout.D ? layout.nNom : 0;
  for (int i = 0; i < layout.N; ++i) {
    std::span<int> alloc = pars.Alloc.row(i);
    rmultinom(1, Prob.row(i), alloc, stream);
    const int g = static_cast<int>(std::find(alloc.begin(), alloc.end(), 1) - alloc.begin());
    const double* mu = pars.Mu[g][i];
    const double* y = pars.Y[i];
    double* z = pars.Z[i];
    // A missing entry's latent values from their normals untruncated.
    for (int d = CnsIndx; d < OrdIndx; ++d) {
      if (IsMissing(y[d])) {
        z[d] = mu[d] + rnorm(stream);
        continue;
      }
      const int cat = Label(y[d]);
      z[d] = rtruncn(mu[d], 1.0, GamMat[d][cat - 1], GamMat[d][cat], stream);
    }
    for (int n = 0; n < n_nominal; ++n) {
      const std::size_t L = static_cast<std::size_t>(Label(Knom[n]) - 1);
      if (IsMissing(y[nom_J[n]])) {
        for (std::size_t k = 0; k < L; ++k) z[nom_D[n] + k] = mu[nom_D[n] + k] + rnorm(stream);
        continue;
      }
      NominalLatentDraw({mu + nom_D[n], L}, Label(y[nom_J[n]]), {z + nom_D[n], L}, stream);
    }
  }
}

// Weights: Dirichlet with parameters ng + alpha.
void PiFunc(const Layout& layout, const priors& prior, params& pars, Stream& stream) {
  (void)layout;  // the weights' length is G: the sizes carry it
  const DoubleVec delta = DoubleVecAdd(pars.ng, prior.alpha);
  rdirichlet(delta, pars.pi_vec, stream);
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
