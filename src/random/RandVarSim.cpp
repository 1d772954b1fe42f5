// Random variates from the sampler's stream (Stream.h).
//
//   rnorm     Marsaglia, G. and Bray, T. A. (1964). A convenient method for generating normal
//             variables. SIAM Review 6, 260-264. Polar method; both members of a pair are used.
//   rtruncn   Kinderman, A. J. and Monahan, J. F. (1977). Computer generation of random
//             variables using the ratio of uniform deviates. ACM TOMS 3, 257-260. Polar form
//             with a circular sector as envelope, so that truncation restricts the angle.
//   rgamma    Ahrens, J. H. and Dieter, U. (1974). Computer methods for sampling from gamma,
//             beta, Poisson and binomial distributions. Computing 12, 223-246 (algorithm GS,
//             shape < 1); Ahrens, J. H. and Dieter, U. (1982). Generating gamma variates by a
//             modified rejection technique. Comm. ACM 25, 47-54 (algorithm GD, shape >= 1).
//   rbinom    Kachitvichyanukul, V. and Schmeiser, B. W. (1988). Binomial random variate
//             generation. Comm. ACM 31, 216-222 (inversion for n*p < 30, BTPE otherwise).
//   rmvnorm   Z * U with Z standard normal from a GSL generator seeded from the stream and U
//             the upper Cholesky factor of Sigma.
//
// Every routine takes exactly the stream values its algorithm names, in that order: the chain
// of the sampler depends on it.
#include "random/RandVarSim.h"

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <cfloat>
#include <cmath>

#include "base/Checks.h"
#include "base/LinAlg.h"

namespace velmora {

namespace {

/// (upper − lower) · U + lower, unchecked and unrecorded: the uniforms inside other draws.
double Uniform(double lower, double upper, Stream& stream) {
  return (upper - lower) * stream.UnitUniform() + lower;
}

/// res = Zᵀ · U for the upper Cholesky factor U of Sigma: res[i] = Σ_k Z[k] · U[k][i], each term
/// added in ascending k.
void MultiplyByCholesky(const DoubleVec& Z, const DoubleMat& Sigma, std::span<double> res) {
  const int no_items = Sigma.rows();
  DoubleMat Chol = TwodDoubleMemAlloc(no_items, no_items);
  Cholesky(Sigma, Chol);
  for (int i = 0; i < no_items; ++i) res[static_cast<std::size_t>(i)] = 0.0;
  for (int k = 0; k < no_items; ++k) {
    const double zk = Z[static_cast<std::size_t>(k)];
    const double* u = Chol[k];
    for (int i = 0; i < no_items; ++i) res[static_cast<std::size_t>(i)] += zk * u[i];
  }
}

}  // namespace

MvnGenerator::MvnGenerator(const Stream& stream)
    : generator_(gsl_rng_alloc(MvnGeneratorType()), &gsl_rng_free), recorder_(stream.recorder()) {
  if (generator_ == nullptr) StopAllocation();
}

unsigned long DrawMvnSeed(Stream& stream) {
  return static_cast<unsigned long>(stream.NextRand());
}

double runif(double lower, double upper, Stream& stream) {
  CheckFinite("runif", "lower", lower);
  CheckFinite("runif", "upper", upper);
  if (DrawRecorder* recorder = stream.recorder()) recorder->Runif(lower, upper);
  return Uniform(lower, upper, stream);
}

double rnorm(Stream& stream) {
  PolarCache& polar = stream.polar();
  int& phase = polar.phase;
  double& V2 = polar.V2;
  double& fac = polar.fac;
  double Z;
  if (phase != 0) {
    // Step 1: the second member of the last accepted pair.
    Z = V2 * fac;
  } else {
    double V1, S;
    do {
      // Step 2: a point of the square [-1, 1]^2.
      const double U1 = stream.UnitUniform();
      const double U2 = stream.UnitUniform();
      V1 = 2.0 * U1 - 1.0;
      V2 = 2.0 * U2 - 1.0;
      // Step 3: keep it only strictly inside the unit circle.
      S = V1 * V1 + V2 * V2;
    } while (S >= 1.0);
    // Step 4.
    fac = std::sqrt(-2.0 * std::log(S) / S);
    Z = V1 * fac;
  }
  // Step 5.
  phase = 1 - phase;
  return Z;
}

double rexp(Stream& stream) {
  return -std::log(stream.UnitUniform());
}

double Max2(double x, double y) {
  return x > y ? x : y;
}

double fmin2(double x, double y) {
  return x < y ? x : y;
}

double rtruncn(double mn, double sdev, double lowlim, double uplim, Stream& stream) {
  // sqrt(2) * exp(-1/4): the largest distance from the origin to the boundary of the
  // ratio-of-uniforms region of exp(-x^2 / 2), reached at x = +-1.
  constexpr double kMaxRadius = 1.1013906298063676;
  CheckFinite("rtruncn", "mn", mn);
  CheckNonNegativeFinite("rtruncn", "sdev", sdev);
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rtruncn(mn, sdev, lowlim, uplim);

  // Step 1: the limits in standard units.
  const double a = (lowlim - mn) / sdev;
  const double b = (uplim - mn) / sdev;
  // A NaN limit reaches a or b, and so does sdev 0 with a limit at the mean (0/0); every
  // acceptance test would then fail and the loop below never end.
  if (std::isnan(a) || std::isnan(b)) {
    StopRunF(
        "Error! rtruncn cannot draw from these arguments: mn = %lf, sdev = %lf, lowlim = %lf, "
        "uplim = %lf.\n",
        mn, sdev, lowlim, uplim);
  }
  // Step 2: the angles of the limits.
  const double A = std::atan(a);
  const double B = std::atan(b);
  // Step 3: the distance to the acceptance boundary along each limiting ray (0 for an infinite
  // limit).
  const double maxA = std::exp(-std::pow(a, 2) / 4.0) / std::cos(A);
  const double maxB = std::exp(-std::pow(b, 2) / 4.0) / std::cos(B);
  // Step 4: the boundary distance is monotone on either side of x = +-1, so the larger end
  // value bounds an interval within one monotone stretch; step 5: otherwise the interval
  // reaches into (-1, 1) and the global maximum applies.
  double maxR = Max2(maxA, maxB);
  if (a < 1.0 && b > -1.0) maxR = kMaxRadius;

  // Steps 6-9: a uniform point of the sector of radius maxR between the angles A and B,
  // accepted when u < exp(-x^2 / 4) with x = v / u = tan(th).
  double x;
  for (;;) {
    const double r2 = Uniform(0.0, 1.0, stream);
    const double r = std::sqrt(r2) * maxR;
    const double th = Uniform(A, B, stream);
    const double u = r * std::cos(th);
    x = std::tan(th);
    if (std::pow(x, 2) < -4.0 * std::log(u)) break;
  }
  return sdev * x + mn;
}

void rmvnorm(const DoubleMat& Sigma, DoubleMat& res, Stream& stream) {
  const int no_obs = res.rows();
  const int no_items = Sigma.rows();
  CheckSquare("rmvnorm", "Sigma", Sigma);
  CheckShape("rmvnorm", "res", res, no_obs, no_items);
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rmvnorm(Sigma, no_obs);
  DoubleMat Chol = TwodDoubleMemAlloc(no_items, no_items);
  // One stream value, the seed, also when there is nothing to draw.
  gsl_rng* r = stream.SeededGenerator(DrawMvnSeed(stream));
  // The deviates go into res row by row; each row is then replaced by itself times U.
  for (int i = 0; i < no_obs; ++i) {
    double* row = res[i];
    for (int j = 0; j < no_items; ++j) row[j] = gsl_ran_gaussian(r, 1.0);
  }
  Cholesky(Sigma, Chol);
  DoubleVec Z = OnedDoubleMemAlloc(no_items);
  for (int i = 0; i < no_obs; ++i) {
    double* row = res[i];
    for (int k = 0; k < no_items; ++k) {
      Z[static_cast<std::size_t>(k)] = row[k];
      row[k] = 0.0;
    }
    // res[i][j] = sum over k = 0, 1, ... of Z[k] * U[k][j], each term added in ascending k.
    for (int k = 0; k < no_items; ++k) {
      const double zk = Z[static_cast<std::size_t>(k)];
      const double* u = Chol[k];
      for (int j = 0; j < no_items; ++j) row[j] += zk * u[j];
    }
  }
}

void rmvnorm_1d(const DoubleMat& Sigma, std::span<double> res, Stream& stream) {
  CheckSquare("rmvnorm_1d", "Sigma", Sigma);
  CheckSize("rmvnorm_1d", "res", res.size(), static_cast<std::size_t>(Sigma.rows()));
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rmvnorm1d(Sigma);
  gsl_rng* r = stream.SeededGenerator(DrawMvnSeed(stream));
  DoubleVec Z = OnedDoubleMemAlloc(Sigma.rows());
  for (double& z : Z) z = gsl_ran_gaussian(r, 1.0);
  MultiplyByCholesky(Z, Sigma, res);
}

void rmvnorm_1d_seeded(unsigned long seed, const DoubleMat& Sigma, std::span<double> res,
                       MvnGenerator& generator) {
  CheckSquare("rmvnorm_1d_seeded", "Sigma", Sigma);
  CheckSize("rmvnorm_1d_seeded", "res", res.size(), static_cast<std::size_t>(Sigma.rows()));
  if (DrawRecorder* recorder = generator.recorder()) recorder->Rmvnorm1d(Sigma);
  gsl_rng_set(generator.get(), seed);
  DoubleVec Z = OnedDoubleMemAlloc(Sigma.rows());
  for (double& z : Z) z = gsl_ran_gaussian(generator.get(), 1.0);
  MultiplyByCholesky(Z, Sigma, res);
}

namespace {

/// rgamma without reporting the draw: also the gamma draws of rdirichlet.
double GammaDraw(double a, double scale, Stream& stream) {
  GammaSetup& gd = stream.gamma_setup();
  double &aa = gd.aa, &aaa = gd.aaa, &s2 = gd.s2, &s = gd.s, &d = gd.d;
  double &q0 = gd.q0, &b = gd.b, &si = gd.si, &c = gd.c;
  constexpr double sqrt32 = 5.656854;
  constexpr double exp_m1 = 0.36787944117144233;  // exp(-1)
  // Coefficients of q0 and of the series for q (GD, 1982).
  constexpr double q1 = 0.04166669, q2 = 0.02083148, q3 = 0.00801191, q4 = 0.00144121,
                   q5 = -7.388e-05, q6 = 0.00024511, q7 = 0.0002424;
  constexpr double a1 = 0.3333333, a2 = -0.250003, a3 = 0.2000062, a4 = -0.1662921, a5 = 0.1423657,
                   a6 = -0.1367177, a7 = 0.1233795;
  // Step 0: both arguments finite (a NaN fails the comparison too), and positive.
  if (!(std::fabs(a) <= DBL_MAX) || !(std::fabs(scale) <= DBL_MAX)) {
    StopRunF("Error! Non-finite a and/or scale! \t a = %lf. \t scale = %lf.\n", a, scale);
  }
  CheckPositive("rgamma", "a", a);
  CheckPositive("rgamma", "scale", scale);

  double e, p, q, r, t, u, w, x, ret_val;

  if (a < 1.0) {
    // GS (1974), shape below 1.
    // Step 1.
    e = 1.0 + exp_m1 * a;
    for (;;) {
      // Step 2.
      p = e * stream.UnitUniform();
      if (p >= 1.0) {
        // Step 3.
        x = -std::log((e - p) / a);
        if (rexp(stream) >= (1.0 - a) * std::log(x)) break;
      } else {
        // Step 4.
        x = std::exp(std::log(p) / a);
        if (rexp(stream) >= x) break;
      }
    }
    return scale * x;
  }

  // GD (1982), shape 1 or more.
  // Step 1: recalculation of s2, s, d when the shape has changed.
  if (a != aa) {
    aa = a;
    s2 = a - 0.5;
    s = std::sqrt(s2);
    d = sqrt32 - 12.0 * s;
  }
  // Step 2: t = standard normal deviate, x = (s, 1/2)-normal deviate; immediate acceptance.
  t = rnorm(stream);
  x = s + 0.5 * t;
  ret_val = x * x;
  if (t >= 0.0) return scale * ret_val;

  // Step 3: u = uniform; squeeze acceptance.
  u = stream.UnitUniform();
  if (d * u <= t * t * t) return scale * ret_val;

  // Step 4: recalculation of q0, b, si, c when the shape has changed.
  if (a != aaa) {
    aaa = a;
    r = 1.0 / a;
    q0 = ((((((q7 * r + q6) * r + q5) * r + q4) * r + q3) * r + q2) * r + q1) * r;
    // Approximation of the optimal b, si, c of the double-exponential envelope by shape range.
    if (a <= 3.686) {
      b = 0.463 + s + 0.178 * s2;
      si = 1.235;
      c = 0.195 / s - 0.079 + 0.16 * s;
    } else if (a <= 13.022) {
      b = 1.654 + 0.0076 * s2;
      si = 1.68 / s + 0.275;
      c = 0.062 / s + 0.024;
    } else {
      b = 1.77;
      si = 0.75;
      c = 0.1515 / s;
    }
  }
  // Steps 6 and 10: v = t / (s + s) and q(t), by its series for |v| <= 1/4, else directly.
  auto q_of = [&](double tt) {
    const double vv = tt / (s + s);
    if (std::fabs(vv) <= 0.25) {
      return q0 + 0.5 * tt * tt *
                      ((((((a7 * vv + a6) * vv + a5) * vv + a4) * vv + a3) * vv + a2) * vv + a1) *
                      vv;
    }
    return q0 - s * tt + 0.25 * tt * tt + (s2 + s2) * std::log(1.0 + vv);
  };
  // Steps 5-7: quotient acceptance, when x > 0.
  if (x > 0.0) {
    q = q_of(t);
    if (std::log(1.0 - u) <= q) return scale * ret_val;
  }

  // Steps 8-11: double-exponential rejection.
  for (;;) {
    // Step 8: e = standard exponential deviate, u = uniform on [-1, 1], t = (b, si)-double
    // exponential deviate.
    e = rexp(stream);
    u = stream.UnitUniform();
    u = u + u - 1.0;
    if (u < 0.0) {
      t = b - si * e;
    } else {
      t = b + si * e;
    }
    // Step 9: rejection if t < tau(1) = -0.71874483771719.
    if (t < -0.71874483771719) continue;
    // Step 10: the quotient q.
    q = q_of(t);
    // Step 11: hat acceptance.
    if (q <= 0.0) continue;
    w = std::expm1(q);
    if (c * std::fabs(u) <= w * std::exp(e - 0.5 * t * t)) break;
  }
  // Step 12.
  x = s + 0.5 * t;
  return scale * x * x;
}

}  // namespace

double rgamma(double a, double scale, Stream& stream) {
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rgamma(a, scale);
  return GammaDraw(a, scale, stream);
}

void rdirichlet(std::span<const double> alpha, std::span<double> vec, Stream& stream) {
  CheckSize("rdirichlet", "vec", vec.size(), alpha.size());
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rdirichlet(alpha);
  double total = 0.0;
  for (std::size_t k = 0; k < alpha.size(); ++k) {
    vec[k] = GammaDraw(alpha[k], 1.0, stream);
    total += vec[k];
  }
  for (std::size_t k = 0; k < alpha.size(); ++k) vec[k] = vec[k] / total;
}

double rbinom(double nin, double pp, Stream& stream) {
  BinomialSetup& setup = stream.binomial_setup();
  double &psave = setup.psave, &qn = setup.qn, &fm = setup.fm, &npq = setup.npq;
  double &p1 = setup.p1, &p2 = setup.p2, &p3 = setup.p3, &p4 = setup.p4;
  double &xm = setup.xm, &xl = setup.xl, &xr = setup.xr, &c = setup.c, &xll = setup.xll,
         &xlr = setup.xlr;
  std::int32_t &nsave = setup.nsave, &m = setup.m;
  double f, f1, f2, u, v, w, w2, x, x1, x2, z, z2;
  double p, q, np, g, r, al, alv, amaxp, ffm, ynorm;
  int i, ix = 0, k, n;

  if (!std::isfinite(nin)) StopRun("Error 1! Non-finite nin!\n");
  const double rounded = std::floor(nin + 0.5);
  if (rounded != nin) StopRunF("Error 2! nin must be a whole number of trials, not %g!\n", nin);
  // A count beyond the range of int cannot be counted in int.
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) {
    StopRunF("Error 2! nin must be at most 2147483647 trials, not %g!\n", nin);
  }
  n = static_cast<int>(rounded);
  if (!std::isfinite(pp) || n < 0 || pp < 0.0 || pp > 1.0) {
    StopRun("Error! Invalid input parameters to rbinom function!\n");
  }
  if (n == 0 || pp == 0.0) return 0.0;
  if (pp == 1.0) return n;

  p = fmin2(pp, 1.0 - pp);
  q = 1.0 - p;
  np = n * p;
  r = p / q;
  g = r * (n + 1.0);

  // Set-up, kept while pp and n stay the same.
  if (pp != psave || n != nsave) {
    psave = pp;
    nsave = n;
    if (np < 30.0) {
      qn = std::pow(q, n);
      goto inversion;
    }
    ffm = np + p;
    m = static_cast<int>(ffm);
    fm = m;
    npq = np * q;
    p1 = static_cast<int>(2.195 * std::sqrt(npq) - 4.6 * q) + 0.5;
    xm = fm + 0.5;
    xl = xm - p1;
    xr = xm + p1;
    c = 0.134 + 20.5 / (15.3 + fm);
    al = (ffm - xl) / (ffm - xl * p);
    xll = al * (1.0 + 0.5 * al);
    al = (xr - ffm) / (xr * q);
    xlr = al * (1.0 + 0.5 * al);
    p2 = p1 * (1.0 + c + c);
    p3 = p2 + c / xll;
    p4 = p3 + c / xlr;
  } else if (np < 30.0) {
    goto inversion;
  }

  // BTPE, np >= 30.
  for (;;) {
    // Step 1: u selects the region, v the position within it.
    u = stream.UnitUniform() * p4;
    v = stream.UnitUniform();
    // Step 1 (cont.): triangular region, accepted at once.
    if (u <= p1) {
      ix = static_cast<int>(xm - p1 * v + u);
      goto finis;
    }
    if (u <= p2) {
      // Step 2: parallelogram region.
      x = xl + (u - p1) / c;
      v = v * c + 1.0 - std::fabs(xm - x) / p1;
      if (v > 1.0 || v <= 0.0) continue;
      ix = static_cast<int>(x);
    } else if (u > p3) {
      // Step 4: right exponential tail. The candidate is compared before its conversion to
      // int, so that v = 0 (an infinite candidate) is rejected like any candidate beyond n.
      const double xt = xr - std::log(v) / xlr;
      if (!(xt < n + 1.0)) continue;
      ix = static_cast<int>(xt);
      v = v * (u - p3) * xlr;
    } else {
      // Step 3: left exponential tail; as above, int(xt) < 0 exactly when xt <= -1.
      const double xt = xl + std::log(v) / xll;
      if (!(xt > -1.0)) continue;
      ix = static_cast<int>(xt);
      v = v * (u - p2) * xll;
    }
    // Step 5.0: evaluation of f(ix) / f(m), explicitly near the mode and far in the tails.
    k = std::abs(ix - m);
    if (k <= 20 || k >= npq / 2 - 1) {
      // Step 5.1.
      f = 1.0;
      if (m < ix) {
        for (i = m + 1; i <= ix; i++) f *= (g / i - r);
      } else if (m > ix) {
        for (i = ix + 1; i <= m; i++) f /= (g / i - r);
      }
      if (v <= f) goto finis;
    } else {
      // Step 5.2: squeeze using upper and lower bounds on ln f(ix).
      const double kd = k;
      amaxp = (kd / npq) * ((kd * (kd / 3.0 + 0.625) + 0.1666666666666) / npq + 0.5);
      ynorm = -kd * kd / (2.0 * npq);
      alv = std::log(v);
      if (alv < ynorm - amaxp) goto finis;
      if (alv <= ynorm + amaxp) {
        // Step 5.3: final acceptance/rejection test, Stirling's formula to machine accuracy.
        x1 = ix + 1.0;
        f1 = fm + 1.0;
        z = n + 1.0 - fm;
        w = n - ix + 1.0;
        z2 = z * z;
        x2 = x1 * x1;
        f2 = f1 * f1;
        w2 = w * w;
        auto stirling = [](double y, double y2) {
          return (13860. - (462. - (132. - (99. - 140. / y2) / y2) / y2) / y2) / y / 166320.;
        };
        if (alv <= xm * std::log(f1 / x1) + (n - m + 0.5) * std::log(z / w) +
                       (ix - m) * std::log(w * p / (x1 * q)) + stirling(f1, f2) + stirling(z, z2) +
                       stirling(x1, x2) + stirling(w, w2)) {
          goto finis;
        }
      }
    }
  }

inversion:
  // Inversion by sequential search from 0, np < 30; a search that runs past 110 starts again.
  for (;;) {
    ix = 0;
    f = qn;
    u = stream.UnitUniform();
    for (;;) {
      if (u < f) goto finis;
      if (ix > 110) break;
      u -= f;
      ix++;
      f *= (g / ix - r);
    }
  }

finis:
  // The draw was made with min(pp, 1 - pp): reflect it for pp > 0.5.
  if (psave > 0.5) ix = n - ix;
  return ix;
}

void rmultinom(int n, std::span<const double> prob, std::span<int> rN, Stream& stream) {
  const int K = static_cast<int>(prob.size());
  double p_tot = 0.0;
  if (DrawRecorder* recorder = stream.recorder()) recorder->Rmultinom(n, prob);
  if (K <= 0 || n < 0 || rN.size() < prob.size()) {
    StopRun("Error! Incorrect input parameters to function rmultinom!");
  }
  for (int k = 0; k < K; k++) {
    const double pp = prob[static_cast<std::size_t>(k)];
    if (!std::isfinite(pp) || pp < 0.0 || pp > 1.0) {
      StopRunF("Error! Probabilities are strange for group %d! \t pp =%lf.\n", k, pp);
    }
    p_tot += pp;
    rN[static_cast<std::size_t>(k)] = 0;
  }
  if (std::fabs(p_tot - 1.0) > 1e-7) {
    StopRunF("Probability sum should be 1, but is %g.\n", p_tot);
  }
  if (n == 0) return;

  // Each category in turn from a binomial conditional on the counts before it; p_tot is the
  // probability mass of the categories still to come.
  for (int k = 0; k < K - 1; k++) {
    const double pk = prob[static_cast<std::size_t>(k)];
    if (pk != 0.0) {
      const double pp = pk / p_tot;
      rN[static_cast<std::size_t>(k)] = (pp < 1.0) ? static_cast<int>(rbinom(n, pp, stream)) : n;
      n -= rN[static_cast<std::size_t>(k)];
    }
    if (n <= 0) return;
    p_tot -= pk;
  }
  rN[static_cast<std::size_t>(K - 1)] = n;
}

}  // namespace velmora
