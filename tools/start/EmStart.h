// A model-based first partition for a run: EM for a mixture of factor analysers on a feature
// matrix of the data, from many seeded starts, the fit with the highest log-likelihood kept.
//
// References: Z. Ghahramani and G. E. Hinton (1996), "The EM algorithm for mixtures of factor
// analyzers", Technical Report CRG-TR-96-1, University of Toronto (the E- and M-steps below);
// G. J. McLachlan and D. Peel (2000), "Finite Mixture Models", Wiley, chapter 8 (the model with
// a common diagonal covariance, and the use of many starts).
//
// The model. Row x_i (P features) of group g is normal with mean mu_g and covariance
// Sigma_g = Lambda_g Lambda_g' + Psi: Q loadings per group and a diagonal Psi common to all
// groups, the covariance of the sampler's own model. Group g has weight pi_g.
//
// E-step. With W_g = Psi^-1 Lambda_g and the Q × Q matrix M_g = I + Lambda_g' W_g, the Woodbury
// identity and the matrix determinant lemma give
//   (x - mu)' Sigma_g^-1 (x - mu) = (x - mu)' Psi^-1 (x - mu) - b' M_g^-1 b,  b = W_g' (x - mu),
//   log det Sigma_g = log det Psi + log det M_g,
// and the factors given x and g have mean M_g^-1 b and covariance M_g^-1. No P × P matrix is
// formed: the products of all rows with [Psi^-1 mu_g, W_g] for every group are one N × P by
// P × G(Q + 1) product, so that an iteration costs O(N G P Q + G Q^3).
// M-step (Ghahramani and Hinton, with the mean as a loading on a constant factor):
//   [mu_g, Lambda_g] = (sum_i r_ig x_i E[f~]') (sum_i r_ig E[f~ f~'])^-1,  f~ = (1, f),
//   psi_p = max(floor_p, (1/N) sum_g sum_i r_ig (x_ip - [mu_g, Lambda_g]_p E[f~]) x_ip),
//   pi_g = (1/N) sum_i r_ig,
// with r_ig the responsibilities. A floor on each free psi_p keeps every covariance away from
// singular; a held psi_p (a categorical feature's) keeps its value. The optimal [mu_g, Lambda_g]
// does not depend on Psi, so the constrained M-step is still an exact maximisation and the
// log-likelihood never decreases.
//
// Starts. Start r is a k-means run (k-means++ seeding, Lloyd's iterations) for even r and a
// random partition for odd r, each from its own stream derived from the seed and r; the first
// parameters follow from the partition (group means, pooled within-group variances, random
// loadings). Each start runs until the relative change of the log-likelihood falls below the
// tolerance, or up to the iteration cap. A start in which a group's expected size falls below
// half an observation is discarded. The starts run on several threads; each start's result
// depends only on the seed and r, so the chosen fit is the same for every number of threads.
//
// Subsample. The number of E-steps a start takes grows with N (about N^0.16 on simulated data,
// 513 E-steps over 10 starts at N 500, 806 at N 8000), so that with every start on all rows
// the start's time grows faster than the data. With a subsample, every start runs on the same
// random subsample of the rows; each start's parameters are then scored on all rows by one
// E-step, and the kEmRefined best run on over all rows from their parameters, which takes few
// E-steps since they start near an optimum. The starts' cost is then fixed and the rest linear
// in N.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Mem.h"
#include "common/ToolsCommon.h"
#include "data/ObservedData.h"
#include "start/KMeans.h"

namespace velmora::tools {

struct EmSettings {
  int restarts = 10;
  std::uint64_t seed = 1;
  int threads = 1;
  /// A start has converged when |l_t - l_(t-1)| <= tolerance · |l_t|.
  double tolerance = 1e-6;
  int max_iterations = 500;
  /// When 0 < rows < N, the starts run on a random subsample of this many rows and the
  /// kEmRefined best of them, scored on all rows, run on over all rows; 0: every start on all
  /// rows.
  int rows = 0;
};

/// The feature matrix of the EM start and the residual variance of each feature: a free psi_p
/// stays at or above floor[p]; a held one stays at floor[p].
struct EmFeatureSet {
  DoubleMat X;      ///< N × P
  DoubleVec floor;  ///< P positive variances
  IntVec held;      ///< P flags: 1 when psi_p is held at floor[p]
};

/// One EM run.
struct EmFit {
  IntVec labels;        ///< most probable group of each row; every group non-empty
  DoubleMat resp;       ///< N × G responsibilities of the last E-step
  DoubleVec trace;      ///< log-likelihood of each E-step, the first from the starting values
  double loglik = 0.0;  ///< the last entry of the trace
  /// The parameters of the last E-step: G weights; G · P rows of Q + 1 (row g · P + p holds
  /// mu_gp, then lambda_gp1 … lambda_gpQ); P residual variances.
  DoubleVec pi;
  DoubleMat coef;
  DoubleVec psi;
  bool converged = false;
  bool degenerate = false;  ///< a group's expected size fell below half an observation
};

/// EM for the mixture of factor analysers of G groups and rank Q (0 for a diagonal Gaussian
/// mixture) on the rows of features.X (N × P, N ≥ G), with the residual variances of
/// `features`, from the partition `labels` (0 … G − 1, every group non-empty); `rng` draws the
/// first loadings. Stops the run when the arguments do not fit together.
EmFit FitFactorMixture(const EmFeatureSet& features, std::span<const int> labels, int G, int Q,
                       const EmSettings& settings, ToolRng& rng);

/// The starts and the one kept.
struct EmStartResult {
  EmFit best;                  ///< the fit with the highest log-likelihood
  int best_start = -1;         ///< its start, 0 … restarts − 1
  DoubleVec logliks;           ///< the final log-likelihood of each start; NaN when discarded
  std::vector<IntVec> labels;  ///< the groups of each start; empty when discarded
  IntVec same_groups;          ///< 1 for a kept start whose groups agree with the best's (ARI)
  IntVec iterations;           ///< E-steps of each start
  int discarded = 0;           ///< starts in which a group emptied
  int not_converged = 0;       ///< kept starts that reached the iteration cap
  int P = 0, Q = 0;            ///< features and the rank used
  int rows = 0;                ///< rows the starts ran on (N without a subsample)
};

/// Runs settings.restarts starts (one when G = 1) and keeps the best. The rank is min(Q, P − 1).
/// Stops the run when every start is discarded.
EmStartResult EmStart(const EmFeatureSet& features, int G, int Q, const EmSettings& settings);

/// The features of the EM start (N rows): each continuous value standardised; each ordinal code
/// replaced by the normal score of its category, the standard normal quantile of the mid-point
/// of the category's interval of cumulative proportions, then standardised; each nominal
/// variable the centred indicator columns of its categories, scaled so that the variable has
/// total variance 1 (as the k-means features). Columns without variance (a category code that
/// no observation has) are left out.
/// A continuous feature's residual variance is free, at or above kContinuousFloor (a share of its
/// variance 1). A categorical feature's residual variance is held at the feature's total
/// variance, as the sampler holds the residual variance of every ordinal and nominal latent
/// column at 1: a Gaussian fit whose variances could shrink would reward any partition whose
/// groups are pure in a categorical variable.
EmFeatureSet EmFeatures(const DoubleMat& Y, const DataLayout& layout);

/// The floor of a continuous feature's residual variance (its total variance is 1).
inline constexpr double kContinuousFloor = 1e-3;

/// Starts on a subsample: how many of them, the best on all rows, run on over all rows.
inline constexpr int kEmRefined = 3;

/// Log-likelihoods within this share of |best| of the best count as reaching it.
inline constexpr double kEmNearBest = 1e-5;
/// Starts whose groups agree with the chosen ones to this adjusted Rand index count as finding
/// the same groups.
inline constexpr double kEmSameGroups = 0.99;

/// velmora-init's number of EM starts when --restarts is not given. Measured on simulated data
/// whose groups overlap, 10 starts often end in a local optimum that a chain then keeps (at
/// separation 0.5, 3 of 30 pairs of four seeds' starts agreed), 50 rarely (30 of 30; 27 of 30 at
/// 0.4); 50 starts take about 8 s on two threads on the default data set.
inline constexpr int kEmDefaultRestarts = 50;

/// velmora-init's number of starts for --start em or kmeans when --restarts is not given.
inline int DefaultRestarts(const std::string& start) {
  return start == "em" ? kEmDefaultRestarts : kKMeansDefaultRestarts;
}

/// The report line: the chosen start's log-likelihood and the spread over the starts.
std::string EmStartReport(const EmStartResult& result);

}  // namespace velmora::tools
