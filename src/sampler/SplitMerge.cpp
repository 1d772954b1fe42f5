// The split–merge move over pairs of groups, after Jain and Neal (2004), "A split-merge Markov
// chain Monte Carlo procedure for the Dirichlet process mixture model", J. Comput. Graph. Stat.
// 13, 158–182, adapted to a fixed number of labelled groups.
//
// Given the loadings Λ_g, the precisions Ψ⁻¹ and the latent data Z, and with the factor scores,
// the intercepts and the weights integrated out, the groups have the distribution
//   p(c) ∝ Π_g Γ(n_g + α_g) · p(z of the members of g | Λ_g, Ψ)
// (GroupEvidence for the second factor), a conjugate model in which every conditional of one
// allocation is known exactly. One move picks two groups a and b and re-divides their members S:
//   1. a random launch state, each member of S to a or b with probability ½;
//   2. kSplitMergeLaunchScans restricted Gibbs scans of S from it (each member given the others,
//      between a and b only);
//   3. the proposal: one more restricted scan, whose probability q(c' | launch) is the product of
//      the probabilities of its choices;
//   4. acceptance with probability min(1, p(c') q(c | launch) / (p(c) q(c' | launch))), where
//      q(c | launch) is the probability that the scan of step 3 would have produced the current
//      groups.
// The launch state depends on S and on the values the move holds fixed, never on how the current
// groups divide S, and S is the same before and after the move; so the launch state is an
// auxiliary variable drawn afresh each time and the move satisfies detailed balance for p(c). With
// a fixed number of groups there is no separate split and merge: both directions are divisions of
// S between the two labels, and a division that leaves one of them empty is a merge. Unlike one
// observation at a time, a whole cluster can change group in one move, with the group's intercepts
// following it.
//
// Once the moves are done, the integrated-out values are drawn from their distributions given the
// new groups: the intercepts with the scores integrated out, then the scores, then the weights, so
// that the pair of steps is a blocked draw of (groups, intercepts, scores, weights).
#include "sampler/SplitMerge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "base/ArrayHelpers.h"
#include "base/Checks.h"
#include "base/RunError.h"
#include "random/RandVarSim.h"
#include "sampler/Velmora_Funcs.h"

namespace velmora {

namespace {

constexpr double kLog2Pi = 1.8378770664093454836;  // log 2π

/// Lower Cholesky factor of the n × n matrix `a` (row by row) in place; returns log |a|.
double CholeskyLowerInPlace(std::span<double> a, int n) {
  double log_det = 0.0;
  for (int j = 0; j < n; ++j) {
    double diag = a[static_cast<std::size_t>(j) * n + j];
    for (int k = 0; k < j; ++k) {
      const double l = a[static_cast<std::size_t>(j) * n + k];
      diag -= l * l;
    }
    if (!(diag > 0.0))
      StopRun("Error: a matrix of the split-merge move is not positive definite!\n");
    const double root = std::sqrt(diag);
    a[static_cast<std::size_t>(j) * n + j] = root;
    log_det += 2.0 * std::log(root);
    for (int i = j + 1; i < n; ++i) {
      double x = a[static_cast<std::size_t>(i) * n + j];
      for (int k = 0; k < j; ++k) {
        x -= a[static_cast<std::size_t>(i) * n + k] * a[static_cast<std::size_t>(j) * n + k];
      }
      a[static_cast<std::size_t>(i) * n + j] = x / root;
    }
    for (int i = 0; i < j; ++i) a[static_cast<std::size_t>(i) * n + j] = 0.0;
  }
  return log_det;
}

/// x ← L⁻¹ x for the lower factor L (n × n, row by row).
void ForwardSolve(std::span<const double> L, int n, std::span<double> x) {
  for (int i = 0; i < n; ++i) {
    double v = x[i];
    for (int k = 0; k < i; ++k) v -= L[static_cast<std::size_t>(i) * n + k] * x[k];
    x[i] = v / L[static_cast<std::size_t>(i) * n + i];
  }
}

/// x ← L⁻ᵀ x for the lower factor L.
void BackSolveTransposed(std::span<const double> L, int n, std::span<double> x) {
  for (int i = n - 1; i >= 0; --i) {
    double v = x[i];
    for (int k = i + 1; k < n; ++k) v -= L[static_cast<std::size_t>(k) * n + i] * x[k];
    x[i] = v / L[static_cast<std::size_t>(i) * n + i];
  }
}

/// log(1 + e^x) without overflow.
double Softplus(double x) {
  return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x));
}

void CheckInterceptPrior(const priors& prior, int Q) {
  for (int q = 1; q <= Q; ++q) {
    if (prior.invSig_lam[0][q] != 0.0 || prior.invSig_lam[q][0] != 0.0) {
      StopRun(
          "Error: the split-merge move needs intercepts whose prior is independent of the "
          "loadings!\n");
    }
  }
}

}  // namespace

// -----------------------------------------------------------------------------------------------
// GroupEvidence

GroupEvidence::GroupEvidence(const DoubleMat& A_g, std::span<const double> inv_psi,
                             const DoubleMat& Iq, double mu0, double tau)
    : D_(A_g.rows()),
      Q_(A_g.cols()),
      mu0_(mu0),
      tau_(tau),
      A_(A_g),
      V_(A_g.rows(), A_g.cols()),
      inv_psi_(inv_psi.begin(), inv_psi.end()) {
  const int D = D_, Q = Q_;
  CheckSize("GroupEvidence", "inv_psi", inv_psi.size(), static_cast<std::size_t>(D));
  CheckShape("GroupEvidence", "Iq", Iq, Q, Q);
  const auto QQ = static_cast<std::size_t>(Q) * Q;
  M_.assign(QQ, 0.0);
  P_.assign(QQ, 0.0);
  double log_det_psi = 0.0;
  for (int d = 0; d < D; ++d) {
    for (int q = 0; q < Q; ++q) V_[d][q] = inv_psi_[d] * A_[d][q];
    log_det_psi -= std::log(inv_psi_[d]);
  }
  for (int q = 0; q < Q; ++q) {
    for (int r = 0; r < Q; ++r) {
      double sum = 0.0;
      for (int d = 0; d < D; ++d) sum += A_[d][q] * V_[d][r];
      M_[static_cast<std::size_t>(q) * Q + r] = sum + Iq[q][r];
      P_[static_cast<std::size_t>(q) * Q + r] = Iq[q][r];
    }
  }
  LP_ = P_;
  log_det_P_ = CholeskyLowerInPlace(LP_, Q);
  log_det_C_ = log_det_psi + CholeskyLowerInPlace(M_, Q) - log_det_P_;
  // The columns by precision: Δ, and so E, takes one value per distinct precision, and K sums
  // the Gram matrices of Λ's rows of each class.
  class_of_.assign(static_cast<std::size_t>(D), 0);
  for (int d = 0; d < D; ++d) {
    std::size_t k = 0;
    while (k < class_precision_.size() && class_precision_[k] != inv_psi_[d]) ++k;
    if (k == class_precision_.size()) {
      class_precision_.push_back(inv_psi_[d]);
      class_size_.push_back(0);
      class_gram_.resize(class_gram_.size() + QQ, 0.0);
    }
    class_of_[d] = static_cast<int>(k);
    class_size_[k] += 1;
    double* gram = class_gram_.data() + k * QQ;
    for (int q = 0; q < Q; ++q) {
      for (int r = 0; r < Q; ++r) gram[q * Q + r] += A_[d][q] * A_[d][r];
    }
  }
  y_.assign(static_cast<std::size_t>(D), 0.0);
  b_.assign(static_cast<std::size_t>(Q), 0.0);
}

double GroupEvidence::RowQuadratic(const double* z) const {
  double quad = 0.0;
  for (int q = 0; q < Q_; ++q) b_[q] = 0.0;
  for (int d = 0; d < D_; ++d) {
    const double y = z[d] - mu0_;
    quad += inv_psi_[d] * y * y;
    for (int q = 0; q < Q_; ++q) b_[q] += V_[d][q] * y;
  }
  ForwardSolve(M_, Q_, b_);
  for (int q = 0; q < Q_; ++q) quad -= b_[q] * b_[q];
  return quad;
}

const GroupEvidence::SizeTerms& GroupEvidence::TermsFor(int n) const {
  if (cache_.size() <= static_cast<std::size_t>(n)) cache_.resize(static_cast<std::size_t>(n) + 1);
  SizeTerms& t = cache_[static_cast<std::size_t>(n)];
  if (t.ready) return t;
  const int D = D_, Q = Q_;
  const auto QQ = static_cast<std::size_t>(Q) * Q;
  t.K.assign(QQ, 0.0);
  t.inv_e.assign(class_precision_.size(), 0.0);
  for (std::size_t k = 0; k < QQ; ++k) t.K[k] = n * P_[k];
  double log_det_delta = 0.0;
  for (std::size_t c = 0; c < class_precision_.size(); ++c) {
    const double e = 1.0 / (n * class_precision_[c]) + 1.0 / tau_;
    t.inv_e[c] = 1.0 / e;
    log_det_delta += class_size_[c] * std::log(e);
    const double* gram = class_gram_.data() + c * QQ;
    for (std::size_t k = 0; k < QQ; ++k) t.K[k] += gram[k] / e;
  }
  const double log_n = std::log(static_cast<double>(n));
  const double log_det_E = log_det_delta + CholeskyLowerInPlace(t.K, Q) - Q * log_n - log_det_P_;
  t.constant =
      -0.5 * n * D * kLog2Pi - 0.5 * (n - 1) * log_det_C_ - 0.5 * D * log_n - 0.5 * log_det_E;
  t.ready = true;
  return t;
}

double GroupEvidence::ApplyMeanPrecision(const SizeTerms& t, std::span<const double> x,
                                         std::span<double> out) const {
  const int D = D_, Q = Q_;
  double quad = 0.0;
  for (int q = 0; q < Q; ++q) b_[q] = 0.0;
  for (int d = 0; d < D; ++d) {
    const double xe = x[d] * t.inv_e[class_of_[d]];
    quad += x[d] * xe;
    for (int q = 0; q < Q; ++q) b_[q] += A_[d][q] * xe;
  }
  ForwardSolve(t.K, Q, b_);
  for (int q = 0; q < Q; ++q) quad -= b_[q] * b_[q];
  if (!out.empty()) {
    BackSolveTransposed(t.K, Q, b_);
    for (int d = 0; d < D; ++d) {
      double lb = 0.0;
      for (int q = 0; q < Q; ++q) lb += A_[d][q] * b_[q];
      out[d] = (x[d] - lb) * t.inv_e[class_of_[d]];
    }
  }
  return quad;
}

double GroupEvidence::operator()(int n, std::span<const double> sum_z, double quad) const {
  if (n == 0) return 0.0;
  const int D = D_, Q = Q_;
  // sᵀ C⁻¹ s for s = Σ y_i, by Woodbury: sᵀ Ψ⁻¹ s − |L_M⁻¹ Vᵀ s|².
  double sCs = 0.0;
  for (int q = 0; q < Q; ++q) b_[q] = 0.0;
  for (int d = 0; d < D; ++d) {
    const double s = sum_z[d] - n * mu0_;
    y_[d] = s / n;  // ȳ
    sCs += inv_psi_[d] * s * s;
    for (int q = 0; q < Q; ++q) b_[q] += V_[d][q] * s;
  }
  ForwardSolve(M_, Q, b_);
  for (int q = 0; q < Q; ++q) sCs -= b_[q] * b_[q];
  const double W = quad - sCs / n;
  const SizeTerms& t = TermsFor(n);
  return t.constant - 0.5 * W - 0.5 * ApplyMeanPrecision(t, y_, {});
}

void GroupEvidence::DrawIntercepts(int n, std::span<const double> sum_z, std::span<double> m,
                                   Stream& stream) const {
  const int D = D_, Q = Q_;
  const double prior_sd = 1.0 / std::sqrt(tau_);
  if (n == 0) {
    for (int d = 0; d < D; ++d) m[d] = mu0_ + prior_sd * rnorm(stream);
    return;
  }
  DoubleVec m0(static_cast<std::size_t>(D)), u(static_cast<std::size_t>(Q));
  for (int d = 0; d < D; ++d) m0[d] = prior_sd * rnorm(stream);
  for (int q = 0; q < Q; ++q) u[q] = rnorm(stream);
  BackSolveTransposed(LP_, Q, u);  // N(0, P⁻¹)
  const double root_n = std::sqrt(static_cast<double>(n));
  DoubleVec r(static_cast<std::size_t>(D));
  for (int d = 0; d < D; ++d) {
    double eps = rnorm(stream) / std::sqrt(inv_psi_[d]);
    for (int q = 0; q < Q; ++q) eps += A_[d][q] * u[q];
    r[d] = (sum_z[d] - n * mu0_) / n - m0[d] - eps / root_n;
  }
  DoubleVec shift(static_cast<std::size_t>(D));
  ApplyMeanPrecision(TermsFor(n), r, shift);
  for (int d = 0; d < D; ++d) m[d] = mu0_ + m0[d] + shift[d] / tau_;
}

// -----------------------------------------------------------------------------------------------
// The pair move

namespace {

/// The sufficient statistics of the members of one side of the pair, and their log-density.
struct Side {
  int n = 0;
  DoubleVec sum;
  double quad = 0.0;
  double log_evidence = 0.0;
};

/// The restricted scans over the members S of groups a and b (sides 0 and 1).
class PairScan {
 public:
  PairScan(const Layout& layout, const DoubleMat& Iq, const priors& prior, const params& pars,
           std::vector<int> members, int a, int b)
      : D_(layout.D),
        Z_(pars.Z),
        members_(std::move(members)),
        evidence_{GroupEvidence(pars.A[a], GroupInvPsi(pars, a), Iq, prior.mu_lam[0],
                                prior.invSig_lam[0][0]),
                  GroupEvidence(pars.A[b], GroupInvPsi(pars, b), Iq, prior.mu_lam[0],
                                prior.invSig_lam[0][0])},
        alpha_{prior.alpha[a], prior.alpha[b]},
        minus_(static_cast<std::size_t>(D_)),
        plus_(static_cast<std::size_t>(D_)) {
    for (int k = 0; k < 2; ++k) {
      quad_[k].resize(members_.size());
      for (std::size_t s = 0; s < members_.size(); ++s) {
        quad_[k][s] = evidence_[k].RowQuadratic(Z_[members_[s]]);
      }
    }
  }

  std::size_t size() const { return members_.size(); }

  /// The statistics of the sides given by `side` (0 or 1 per member).
  std::array<Side, 2> Sides(const std::vector<int>& side) const {
    std::array<Side, 2> sides;
    for (Side& s : sides) s.sum.assign(static_cast<std::size_t>(D_), 0.0);
    for (std::size_t s = 0; s < members_.size(); ++s) {
      Side& to = sides[side[s]];
      const double* z = Z_[members_[s]];
      ++to.n;
      for (int d = 0; d < D_; ++d) to.sum[d] += z[d];
      to.quad += quad_[side[s]][s];
    }
    for (int k = 0; k < 2; ++k) {
      sides[k].log_evidence = evidence_[k](sides[k].n, sides[k].sum, sides[k].quad);
    }
    return sides;
  }

  /// log Γ(n_a + α_a) + log Γ(n_b + α_b) + both log-densities.
  double LogTarget(const std::array<Side, 2>& sides) const {
    return std::lgamma(sides[0].n + alpha_[0]) + std::lgamma(sides[1].n + alpha_[1]) +
           sides[0].log_evidence + sides[1].log_evidence;
  }

  /// One restricted Gibbs scan of S in increasing order from (side, sides). With `target` each
  /// member goes to its side there and no draw is taken; otherwise one uniform per member.
  /// Returns the log-probability of the choices made.
  double Scan(std::vector<int>& side, std::array<Side, 2>& sides, Stream* stream,
              const std::vector<int>* target) {
    double log_q = 0.0;
    for (std::size_t s = 0; s < members_.size(); ++s) {
      const int from = side[s], to = 1 - from;
      const double* z = Z_[members_[s]];
      Side& f = sides[from];
      Side& t = sides[to];
      for (int d = 0; d < D_; ++d) {
        minus_[d] = f.sum[d] - z[d];
        plus_[d] = t.sum[d] + z[d];
      }
      const double quad_minus = f.quad - quad_[from][s];
      const double quad_plus = t.quad + quad_[to][s];
      const double ev_minus = evidence_[from](f.n - 1, minus_, quad_minus);
      const double ev_plus = evidence_[to](t.n + 1, plus_, quad_plus);
      double log_w[2];
      log_w[from] = std::log(f.n - 1 + alpha_[from]) + f.log_evidence - ev_minus;
      log_w[to] = std::log(t.n + alpha_[to]) + ev_plus - t.log_evidence;
      const double log_p0 = -Softplus(log_w[1] - log_w[0]);
      const double log_p1 = -Softplus(log_w[0] - log_w[1]);
      int chosen = 0;
      if (target != nullptr) {
        chosen = (*target)[s];
      } else {
        chosen = stream->UnitUniform() < std::exp(log_p0) ? 0 : 1;
      }
      log_q += chosen == 0 ? log_p0 : log_p1;
      if (chosen != from) {
        f.n -= 1;
        f.sum.swap(minus_);
        f.quad = quad_minus;
        f.log_evidence = ev_minus;
        t.n += 1;
        t.sum.swap(plus_);
        t.quad = quad_plus;
        t.log_evidence = ev_plus;
        side[s] = chosen;
      }
    }
    return log_q;
  }

 private:
  int D_;
  const DoubleMat& Z_;
  std::vector<int> members_;
  GroupEvidence evidence_[2];
  double alpha_[2];
  std::vector<double> quad_[2];  // RowQuadratic of each member under each side's group
  DoubleVec minus_, plus_;
};

}  // namespace

bool SplitMergeAttempt(const Layout& layout, const DoubleMat& Iq, const priors& prior,
                       const params& pars, std::vector<int>& labels, Stream& stream,
                       bool& attempted) {
  attempted = false;
  const int G = layout.G, N = layout.N;
  if (G < 2) return false;
  const int a = std::min(G - 1, static_cast<int>(stream.UnitUniform() * G));
  int b = std::min(G - 2, static_cast<int>(stream.UnitUniform() * (G - 1)));
  if (b >= a) ++b;
  std::vector<int> members, current;
  for (int i = 0; i < N; ++i) {
    if (labels[i] == a || labels[i] == b) {
      members.push_back(i);
      current.push_back(labels[i] == a ? 0 : 1);
    }
  }
  if (members.empty()) return false;
  attempted = true;
  PairScan scan(layout, Iq, prior, pars, members, a, b);

  // 1. The launch state; 2. its restricted scans.
  std::vector<int> launch(members.size());
  for (int& side : launch) side = stream.UnitUniform() < 0.5 ? 0 : 1;
  std::array<Side, 2> launch_sides = scan.Sides(launch);
  for (int k = 0; k < kSplitMergeLaunchScans; ++k)
    scan.Scan(launch, launch_sides, &stream, nullptr);

  // 3. The proposal, and the probability of the current groups by the same scan.
  std::vector<int> proposal = launch;
  std::array<Side, 2> proposal_sides = launch_sides;
  const double log_q_forward = scan.Scan(proposal, proposal_sides, &stream, nullptr);
  std::vector<int> reverse = launch;
  std::array<Side, 2> reverse_sides = launch_sides;
  const double log_q_reverse = scan.Scan(reverse, reverse_sides, nullptr, &current);

  // 4. Acceptance.
  const double log_ratio = scan.LogTarget(proposal_sides) - scan.LogTarget(scan.Sides(current)) +
                           log_q_reverse - log_q_forward;
  const double u = stream.UnitUniform();
  if (!(std::log(u) < log_ratio) || proposal == current) return false;
  for (std::size_t s = 0; s < members.size(); ++s) labels[members[s]] = proposal[s] == 0 ? a : b;
  return true;
}

double SplitMergeLogTarget(const Layout& layout, const DoubleMat& Iq, const priors& prior,
                           const params& pars, const std::vector<int>& labels) {
  CheckInterceptPrior(prior, layout.Q);
  double total = 0.0;
  for (int g = 0; g < layout.G; ++g) {
    const GroupEvidence evidence(pars.A[g], GroupInvPsi(pars, g), Iq, prior.mu_lam[0],
                                 prior.invSig_lam[0][0]);
    int n = 0;
    double quad = 0.0;
    DoubleVec sum(static_cast<std::size_t>(layout.D), 0.0);
    for (int i = 0; i < layout.N; ++i) {
      if (labels[i] != g) continue;
      ++n;
      for (int d = 0; d < layout.D; ++d) sum[d] += pars.Z[i][d];
      quad += evidence.RowQuadratic(pars.Z[i]);
    }
    total += std::lgamma(n + prior.alpha[g]) + evidence(n, sum, quad);
  }
  return total;
}

void SplitMergeMoves(const Layout& layout, const DoubleMat& Iq, const priors& prior, params& pars,
                     Stream& stream, int attempts, SplitMergeTally* tally) {
  const int N = layout.N, G = layout.G, D = layout.D;
  CheckInterceptPrior(prior, layout.Q);
  std::vector<int> labels(static_cast<std::size_t>(N)), before;
  for (int i = 0; i < N; ++i) labels[i] = static_cast<int>(pars.ind[i]);
  std::vector<bool> changed(static_cast<std::size_t>(G), false);
  bool any = false;
  for (int k = 0; k < attempts; ++k) {
    before = labels;
    bool attempted = false;
    const bool moved = SplitMergeAttempt(layout, Iq, prior, pars, labels, stream, attempted);
    if (tally != nullptr) {
      tally->attempted += attempted ? 1 : 0;
      tally->accepted += moved ? 1 : 0;
    }
    if (!moved) continue;
    any = true;
    for (int i = 0; i < N; ++i) {
      if (labels[i] != before[i]) changed[before[i]] = changed[labels[i]] = true;
    }
  }
  if (!any) return;

  for (int i = 0; i < N; ++i) {
    int* row = pars.Alloc[i];
    for (int g = 0; g < G; ++g) row[g] = g == labels[i] ? 1 : 0;
  }
  map(pars.Alloc, pars.ind);
  table(pars.ind, pars.ng);
  DoubleVec sum(static_cast<std::size_t>(D)), m(static_cast<std::size_t>(D));
  for (int g = 0; g < G; ++g) {
    if (!changed[g]) continue;
    const GroupEvidence evidence(pars.A[g], GroupInvPsi(pars, g), Iq, prior.mu_lam[0],
                                 prior.invSig_lam[0][0]);
    std::fill(sum.begin(), sum.end(), 0.0);
    int n = 0;
    for (int i = 0; i < N; ++i) {
      if (labels[i] != g) continue;
      ++n;
      for (int d = 0; d < D; ++d) sum[d] += pars.Z[i][d];
    }
    evidence.DrawIntercepts(n, sum, m, stream);
    for (int d = 0; d < D; ++d) pars.lambda[g][d][0] = m[d];
  }
  ThetaFunc(layout, Iq, pars, stream);
  RebuildThetaTil(pars);
  PiFunc(layout, prior, pars, stream);
}

}  // namespace velmora
