/*
 * Checks that the allocators give each record the requested dimensions with zeroed contents, and
 * that copying a params record leaves source and copy independent. The ExpectZeros overloads do
 * the shape and zero checks for the allocation test, one for stacks of matrices and one for a
 * single matrix. The copy test fills a record with nonzero data, copies it, overwrites the copy
 * and compares the source with a snapshot.
 */
#include "model/Velmora_structs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace velmora {
namespace {

struct Shape {
  std::size_t sheets;
  int rows, cols;
};

// A wrong sheet count ends this helper through ASSERT_EQ, but the calling test carries on with its
// next check. An empty matrix passes the zero test, since all_of is true on an empty range, so
// there only the dimensions count.
void ExpectZeros(const DoubleArray3d& a, Shape s, const char* name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(a.size(), s.sheets);
  for (const DoubleMat& m : a) {
    EXPECT_EQ(m.rows(), s.rows);
    EXPECT_EQ(m.cols(), s.cols);
    EXPECT_TRUE(std::all_of(m.data(), m.data() + m.size(), [](double v) { return v == 0.0; }));
  }
}

template <typename T>
void ExpectZeros(const Matrix<T>& m, int rows, int cols, const char* name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(m.rows(), rows);
  EXPECT_EQ(m.cols(), cols);
  EXPECT_TRUE(std::all_of(m.data(), m.data() + m.size(), [](T v) { return v == T{}; }));
}

TEST(Velmora_structs, AllocateParamsCreatesEveryArrayZeroFilled) {
  struct Case {
    int G, D, Q, N, J;
  };
  // The second and third cases cover zero sizes: with D 0 and Q 0, lambda must still have 3
  // sheets, each 0 by 1, because its column count is Q + 1.
  for (const Case& c : std::vector<Case>{{2, 3, 1, 4, 5}, {3, 0, 0, 2, 0}, {1, 2, 2, 0, 1}}) {
    SCOPED_TRACE(::testing::Message()
                 << "G " << c.G << " D " << c.D << " Q " << c.Q << " N " << c.N << " J " << c.J);
    params p;
    allocate_params(p, 5, 5, 5, 5, 5);
    // Puts a nonzero value in the old 5 by 5 Y, so a second allocation that kept old contents
    // would fail the zero check.
    p.Y[0][0] = 1.0;
    allocate_params(p, c.G, c.D, c.Q, c.N, c.J);  // replaces what the record held
    const std::size_t G = static_cast<std::size_t>(c.G);
    ExpectZeros(p.lambda, {G, c.D, c.Q + 1}, "lambda");
    ExpectZeros(p.A, {G, c.D, c.Q}, "A");
    ExpectZeros(p.Mu, {G, c.N, c.D}, "Mu");
    ExpectZeros(p.Y, c.N, c.J, "Y");
    ExpectZeros(p.Z, c.N, c.D, "Z");
    ExpectZeros(p.theta, c.N, c.Q, "theta");
    ExpectZeros(p.theta_til, c.N, c.Q + 1, "theta_til");
    ExpectZeros(p.Alloc, c.N, c.G, "Alloc");
    EXPECT_EQ(p.inv_psi, DoubleVec(static_cast<std::size_t>(c.D), 0.0));
    EXPECT_EQ(p.pi_vec, DoubleVec(G, 0.0));
    EXPECT_EQ(p.ind, DoubleVec(static_cast<std::size_t>(c.N), 0.0));
    EXPECT_EQ(p.ng, DoubleVec(G, 0.0));
  }
}

TEST(Velmora_structs, CopyParamsSharesNoStorage) {
  params original;
  allocate_params(original, 2, 3, 1, 4, 5);
  // The counter runs on across all fills, so no two filled elements are equal and swapped sheets
  // or fields would show up in a comparison.
  double v = 1.0;
  auto fill = [&v](DoubleMat& m) {
    for (double& x : m.elements()) x = v++;
  };
  for (DoubleMat& m : original.lambda) fill(m);
  for (DoubleMat& m : original.A) fill(m);
  for (DoubleMat& m : original.Mu) fill(m);
  fill(original.Y);
  fill(original.Z);
  fill(original.theta);
  fill(original.theta_til);
  original.inv_psi = {2.0, 3.0, 4.0};
  original.Alloc[3][1] = 1;
  original.pi_vec = {0.25, 0.75};
  original.ind = {0, 1, 1, 0};
  original.ng = {2, 2};

  params copy;
  allocate_params(copy, 2, 3, 1, 4, 5);
  copy_params(original, copy);
  EXPECT_EQ(copy.lambda, original.lambda);
  EXPECT_EQ(copy.Mu, original.Mu);
  EXPECT_EQ(copy.Z, original.Z);
  EXPECT_EQ(copy.Alloc, original.Alloc);
  EXPECT_EQ(copy.ng, original.ng);

  // The snapshot must be taken before the writes below, as it is the reference for the source's
  // state.
  const params before = original;
  // Writing to sheet 1 rather than sheet 0 tests that storage inside the stacks is separate too.
  // The fill values start at 1.0, so -100.0 always differs from what was there.
  for (DoubleMat* m :
       {&copy.lambda[1], &copy.A[1], &copy.Mu[1], &copy.Y, &copy.Z, &copy.theta, &copy.theta_til}) {
    (*m)[0][0] = -100.0;
  }
  copy.Alloc[3][1] = 0;
  copy.pi_vec[0] = copy.ind[0] = copy.ng[0] = copy.inv_psi[0] = -100.0;
  EXPECT_EQ(original.lambda, before.lambda);
  EXPECT_EQ(original.A, before.A);
  EXPECT_EQ(original.Mu, before.Mu);
  EXPECT_EQ(original.Y, before.Y);
  EXPECT_EQ(original.Z, before.Z);
  EXPECT_EQ(original.theta, before.theta);
  EXPECT_EQ(original.theta_til, before.theta_til);
  EXPECT_EQ(original.inv_psi, before.inv_psi);
  EXPECT_EQ(original.Alloc, before.Alloc);
  EXPECT_EQ(original.pi_vec, before.pi_vec);
  EXPECT_EQ(original.ind, before.ind);
  EXPECT_EQ(original.ng, before.ng);
}

TEST(Velmora_structs, PriorsAndSelectionRecords) {
  priors pr;
  allocate_priors(pr, 3, 2);
  EXPECT_EQ(pr.alpha, DoubleVec(3, 0.0));
  EXPECT_EQ(pr.mu_lam, DoubleVec(3, 0.0));
  EXPECT_EQ(pr.invSig_lam.size(), 0u);  // attached by the caller

  variableSelect vs;
  allocate_variableSelect(vs, 4, 6);
  EXPECT_EQ(vs.VarProp_J, DoubleVec(4, 0.0));
  EXPECT_EQ(vs.VarProp_D, DoubleVec(6, 0.0));
  EXPECT_EQ(vs.keep_J, IntVec(4, 0));
  EXPECT_EQ(vs.keep_D, IntVec(6, 0));
  // Reusing the filled record with zero sizes must leave its vectors empty, not at their earlier
  // lengths of 4 and 6.
  allocate_variableSelect(vs, 0, 0);
  EXPECT_TRUE(vs.VarProp_J.empty() && vs.keep_D.empty());
}

}  // namespace
}  // namespace velmora
