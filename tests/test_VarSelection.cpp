// The selection test (within-group proportions and marks) and the removal of the variables it
// does not keep.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/ArrayHelpers.h"
#include "model/Velmora_structs.h"
#include "sampler/VarSelection.h"

namespace velmora {
namespace {

// -----------------------------------------------------------------------------------------------
// VarSel

/// A state with one or more latent columns given column by column, and group labels.
struct SelectionCase {
  std::vector<std::vector<double>> columns;  // latent columns of Z, N values each
  std::vector<double> ind;                   // group of each observation
  int G = 2;
  // Variables are ordered by type: those below CnsIndx are continuous, those from CnsIndx up to
  // OrdIndx are ordinal, and the rest up to J are nominal.
  int CnsIndx = 0;
  int OrdIndx = 0;
  int J = 0;
  // Number of categories K of each nominal variable; such a variable takes K − 1 latent columns,
  // and nom_D holds the first of them.
  std::vector<double> Knom;
  std::vector<int> nom_D;
  // PropTol_cns applies to continuous variables, PropTol_cat to ordinal and nominal ones.
  double PropTol_cns = 0.95;
  double PropTol_cat = 0.99;
};

// N and D are taken from the sizes of `ind` and `columns`, so a case cannot contradict itself
// there. J, the type bounds and the nominal layout are passed on as given and must match the
// columns.
variableSelect RunVarSel(const SelectionCase& c) {
  const int N = static_cast<int>(c.ind.size());
  const int D = static_cast<int>(c.columns.size());
  params pars;
  allocate_params(pars, c.G, D, 1, N, c.J);
  for (int d = 0; d < D; ++d) {
    for (int i = 0; i < N; ++i) pars.Z[i][d] = c.columns[d][i];
  }
  pars.ind = c.ind;
  // The group counts are derived from the labels, so this has to come after `ind` is set.
  table(pars.ind, pars.ng);
  Layout layout;
  layout.N = N;
  layout.J = c.J;
  layout.D = D;
  layout.Q = 1;
  layout.G = c.G;
  layout.CnsIndx = c.CnsIndx;
  layout.OrdIndx = c.OrdIndx;
  layout.nOrd = c.OrdIndx - c.CnsIndx;
  layout.nNom = c.J - c.OrdIndx;
  layout.Knom = c.Knom;
  layout.nom_D = c.nom_D;
  variableSelect result;
  allocate_variableSelect(result, c.J, D);
  VarSel(layout, c.PropTol_cns, c.PropTol_cat, pars, result);
  return result;
}

// One variable with one latent column, and four observations in two groups of two. With CnsIndx
// equal to OrdIndx there is no ordinal variable; with CnsIndx 0 and OrdIndx 1 the same variable is
// ordinal.
SelectionCase Single(std::vector<double> values, bool continuous) {
  SelectionCase c;
  c.columns = {std::move(values)};
  c.ind = {0, 0, 1, 1};
  c.J = 1;
  c.CnsIndx = continuous ? 1 : 0;
  c.OrdIndx = 1;
  return c;
}

TEST(VarSelect, ProportionOfSeparatedGroupsIsSmallAndKept) {
  const variableSelect r = RunVarSel(Single({0, 2, 10, 12}, true));
  // The group means are 1 and 11, so the squares within groups sum to 1 + 1 + 1 + 1 = 4. Around
  // the overall mean 6 they sum to 36 + 16 + 16 + 36 = 104.
  EXPECT_NEAR(r.VarProp_D[0], 4.0 / 104.0, 1e-14);
  EXPECT_EQ(r.VarProp_J[0], r.VarProp_D[0]);
  EXPECT_EQ(r.keep_J[0], 1);
  EXPECT_EQ(r.keep_D[0], 1);
}

TEST(VarSelect, EmptyGroupsAddNothingAndOneOccupiedGroupKeepsEverything) {
  // Groups 1 and 3 of four empty: the proportion is that of the two occupied groups.
  SelectionCase c = Single({0, 2, 10, 12}, true);
  c.G = 4;
  c.ind = {0, 0, 2, 2};
  const variableSelect two = RunVarSel(c);
  EXPECT_NEAR(two.VarProp_D[0], 4.0 / 104.0, 1e-14);
  EXPECT_EQ(two.keep_J[0], 1);
  // One occupied group: nothing can separate groups, so nothing is judged and all is kept,
  // even a column that the test would drop.
  c.columns = {{0, 0, 0, 0}};
  c.ind = {3, 3, 3, 3};
  const variableSelect one = RunVarSel(c);
  // The NaN here means that no proportion was computed, and the variable is still kept. With two
  // occupied groups a NaN proportion drops the variable, as ConstantColumnIsNotANumberAndDrops
  // shows.
  EXPECT_TRUE(std::isnan(one.VarProp_J[0]));
  EXPECT_EQ(one.keep_J[0], 1);
  EXPECT_EQ(one.keep_D[0], 1);
}

TEST(VarSelect, ToleranceDependsOnTheVariableType) {
  // The group means are 5 and 7, so the squares within groups sum to 100 of 104, about 0.962. That
  // lies between the two default tolerances: the continuous variable fails 0.95 and the ordinal
  // one passes 0.99.
  const variableSelect continuous = RunVarSel(Single({0, 10, 2, 12}, true));
  EXPECT_NEAR(continuous.VarProp_D[0], 100.0 / 104.0, 1e-14);
  EXPECT_EQ(continuous.keep_J[0], 0);
  EXPECT_EQ(continuous.keep_D[0], 0);

  const variableSelect ordinal = RunVarSel(Single({0, 10, 2, 12}, false));
  EXPECT_EQ(ordinal.keep_J[0], 1);
  EXPECT_EQ(ordinal.keep_D[0], 1);
}

// Nine observations, eight in group 0 and one in group 1: every step of the proportion is exact
// in binary (1/8, divisor N − 1 = 8), so W / T is the correctly rounded ratio of two integers.
// With the lone value 9 and group 0 summing to 0, T = W + 72.
std::vector<double> NineWithSquares(std::vector<double> group0) {
  group0.push_back(9.0);
  return group0;
}
const std::vector<double> kNineInd = {0, 0, 0, 0, 0, 0, 0, 0, 1};
// W is 2·42² = 3528, and T is 3528 + 72 = 3600.
const std::vector<double> kProp098 = NineWithSquares({42, -42, 0, 0, 0, 0, 0, 0});     // 3528/3600
const std::vector<double> kProp099 = NineWithSquares({59, -59, 9, -9, 1, -1, 1, -1});  // 7128/7200
const std::vector<double> kProp0999 =
    NineWithSquares({189, -189, 15, -15, 3, -3, 3, -3});  // 71928/72000

TEST(VarSelect, ProportionEqualToTheToleranceDrops) {
  SelectionCase c;
  c.columns = {kProp098};
  c.ind = kNineInd;
  c.J = 1;
  c.CnsIndx = 1;
  c.OrdIndx = 1;
  c.PropTol_cns = 0.98;
  const variableSelect at = RunVarSel(c);
  // Exact equality is intended: the test is about the boundary, so the proportion must be the same
  // double as the tolerance. A variable is kept only when its proportion is strictly below it.
  EXPECT_EQ(at.VarProp_D[0], 0.98);
  EXPECT_EQ(at.keep_J[0], 0);

  // The next double above 0.98 is the smallest change that puts the proportion below the
  // tolerance.
  c.PropTol_cns = std::nextafter(0.98, 1.0);
  EXPECT_EQ(RunVarSel(c).keep_J[0], 1);
}

TEST(VarSelect, NominalVariableIsJudgedByItsSmallestProportion) {
  struct Case {
    std::vector<double> first;
    int keep;
  };
  // The second column, at 0.999, is above the default tolerance 0.99 in both cases, so the first
  // one decides: 0.98 is below it and keeps the variable, while 0.99 equals it and drops the
  // variable.
  for (const Case& k : {Case{kProp098, 1}, Case{kProp099, 0}}) {
    SelectionCase c;
    c.columns = {k.first, kProp0999};
    c.ind = kNineInd;
    c.J = 1;
    c.Knom = {3};
    c.nom_D = {0};
    const variableSelect r = RunVarSel(c);
    EXPECT_EQ(r.VarProp_D[1], 0.999);
    EXPECT_EQ(r.VarProp_J[0], r.VarProp_D[0]);
    EXPECT_EQ(r.keep_J[0], k.keep);
    EXPECT_EQ(r.keep_D[0], k.keep);
    // A column follows the mark of its variable, not its own proportion, so column 1 is kept at
    // 0.999 when column 0 passes.
    EXPECT_EQ(r.keep_D[1], k.keep);
  }
}

TEST(VarSelect, ConstantColumnIsNotANumberAndDrops) {
  const variableSelect r = RunVarSel(Single({5, 5, 5, 5}, false));
  // Both sums of squares are 0, and 0 / 0 is NaN. A NaN compares as below no tolerance, so the
  // variable is not kept.
  EXPECT_TRUE(std::isnan(r.VarProp_D[0]));
  EXPECT_EQ(r.keep_J[0], 0);
  EXPECT_EQ(r.keep_D[0], 0);
}

TEST(VarSelect, MarksCoverEveryLatentColumnOfItsVariable) {
  // One continuous, one ordinal and two nominal variables (K = 3 and 2): D = 2 + 2 + 1.
  SelectionCase c;
  c.columns = {
      {0, 2, 10, 12},  // continuous, kept
      {0, 10, 2, 12},  // ordinal, kept
      {5, 5, 5, 5},    // nominal 0: NaN ...
      {0, 1, 10, 11},  // ... but this one is small: kept
      {3, 3, 3, 3},    // nominal 1: dropped
  };
  c.ind = {0, 0, 1, 1};
  c.J = 4;
  c.CnsIndx = 1;
  c.OrdIndx = 2;
  c.Knom = {3, 2};
  // Nominal 0 has K = 3 and takes columns 2 and 3; nominal 1 has K = 2 and takes column 4 alone.
  c.nom_D = {2, 4};
  const variableSelect r = RunVarSel(c);
  EXPECT_EQ(r.keep_J, (IntVec{1, 1, 1, 0}));
  EXPECT_EQ(r.keep_D, (IntVec{1, 1, 1, 1, 0}));
  // The minimum passes over the NaN of column 2, although it comes first, and takes column 3: 1 /
  // 101.
  EXPECT_EQ(r.VarProp_J[2], r.VarProp_D[3]);
}

// -----------------------------------------------------------------------------------------------
// VarClean

/// Everything VarClean shrinks, with entries that encode where they came from.
struct Model : Layout {
  // One-based numbers of the variables in the full model; after a removal they still tell which
  // variables are left.
  IntVec VarNums;
  // One row for each continuous and ordinal variable, with columns 0 to maxKord.
  DoubleMat GamMat;
  params pars;

  // Derives the whole layout from the number of continuous variables and the category counts. For
  // (2, {4, 3}, {3}) this gives OrdIndx = 4, J = 5, D = 4 + 2 = 6 and nom_D = nom_J = {4}.
  Model(int cns, std::vector<double> kord, std::vector<double> knom) {
    G = 2;
    Q = 1;
    N = 3;
    Kord = std::move(kord);
    Knom = std::move(knom);
    CnsIndx = cns;
    nOrd = static_cast<int>(Kord.size());
    nNom = static_cast<int>(Knom.size());
    OrdIndx = CnsIndx + nOrd;
    J = OrdIndx + nNom;
    // Continuous and ordinal variables have one latent column each, so the nominal ones start at
    // OrdIndx.
    D = OrdIndx;
    for (double K : Knom) {
      // Recorded before D grows, so that it is the first column of this variable.
      nom_D.push_back(D);
      nom_J.push_back(static_cast<int>(nom_J.size()) + OrdIndx);
      D += static_cast<int>(K) - 1;
    }
    maxKord = nOrd > 0 ? static_cast<int>(max(Kord)) : 0;
    for (int j = 0; j < J; ++j) VarNums.push_back(j + 1);
    GamMat = TwodDoubleMemAlloc(OrdIndx, maxKord + 1);
    for (int j = 0; j < OrdIndx; ++j) {
      for (int k = 0; k <= maxKord; ++k) GamMat[j][k] = 10.0 * j + k;
    }
    allocate_params(pars, G, D, Q, N, J);
    for (int g = 0; g < G; ++g) {
      for (int d = 0; d < D; ++d) {
        for (int c = 0; c <= Q; ++c) pars.lambda[g][d][c] = 100.0 * g + 10.0 * d + c;
        // A repeats lambda without its column 0, so VarClean has to remove the same rows from
        // both. For example, lambda[1][3][1] and A[1][3][0] are both 131.
        for (int q = 0; q < Q; ++q) pars.A[g][d][q] = pars.lambda[g][d][q + 1];
        // Latent columns are the columns of Mu but the rows of lambda and A, so a removal acts on
        // different dimensions.
        for (int i = 0; i < N; ++i) pars.Mu[g][i][d] = 1000.0 * g + 100.0 * i + d;
      }
    }
    for (int i = 0; i < N; ++i) {
      for (int j = 0; j < J; ++j) pars.Y[i][j] = 100.0 * i + j;
      // The added 0.5 keeps Z apart from Y at equal indices: Y[1][2] is 102 and Z[1][2] is 102.5.
      for (int d = 0; d < D; ++d) pars.Z[i][d] = 100.0 * i + d + 0.5;
      pars.theta[i][0] = i + 0.25;
      pars.theta_til[i][0] = 1.0;
      pars.theta_til[i][1] = i + 0.25;
      pars.Alloc[i][i % G] = 1;
      pars.ind[static_cast<std::size_t>(i)] = i % G;
    }
    for (int d = 0; d < D; ++d) pars.inv_psi[d] = 10.0 * d + 0.5;
    pars.pi_vec = {0.25, 0.75};
    // Must agree with the labels set above: i % 2 for three observations gives groups 0, 1, 0.
    pars.ng = {2, 1};
  }

  /// Marks of latent columns that agree with the marks of the variables.
  IntVec LatentMarks(const IntVec& keep_J) const {
    IntVec keep_D(keep_J.begin(), keep_J.begin() + OrdIndx);
    for (int n = 0; n < nNom; ++n) {
      for (int m = 0; m < static_cast<int>(Knom[n]) - 1; ++m) keep_D.push_back(keep_J[OrdIndx + n]);
    }
    return keep_D;
  }

  /// Runs VarClean and returns what it printed.
  std::string Clean(const IntVec& keep_J) {
    variableSelect marks;
    marks.keep_J = keep_J;
    marks.keep_D = LatentMarks(keep_J);
    marks.VarProp_J.assign(keep_J.size(), 0.0);
    marks.VarProp_D.assign(marks.keep_D.size(), 0.0);
    ::testing::internal::CaptureStdout();
    // GamMat, VarNums and pars are changed in place, while the smaller layout comes back as the
    // result. Only the Layout base is assigned afterwards, so the shrunken arrays stay as VarClean
    // left them.
    const Layout reduced = VarClean(*this, GamMat, VarNums, pars, marks);
    static_cast<Layout&>(*this) = reduced;
    return ::testing::internal::GetCapturedStdout();
  }
};

/// The kept rows and columns of `before`.
DoubleMat Pick(const DoubleMat& before, const std::vector<int>& rows,
               const std::vector<int>& cols) {
  DoubleMat out(static_cast<int>(rows.size()), static_cast<int>(cols.size()));
  for (int r = 0; r < out.rows(); ++r) {
    for (int c = 0; c < out.cols(); ++c) out[r][c] = before[rows[r]][cols[c]];
  }
  return out;
}

std::vector<int> Range(int n) {
  std::vector<int> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i;
  return out;
}

TEST(VarSelect, CleanRemovesVariablesFromEveryArray) {
  // Two continuous, two ordinal (K = 4, 3), one nominal with K = 3 (latent columns 4, 5).
  Model m(2, {4, 3}, {3});
  ASSERT_EQ(m.D, 6);
  // Clean changes the model in place, so the copy has to be taken first.
  const Model before = m;
  const std::string printed = m.Clean({1, 0, 0, 1, 1});

  EXPECT_EQ(printed, "OrdIndx_new \t 2 \n CnsIndx_new \t 1 \n");
  EXPECT_EQ(m.J, 3);
  EXPECT_EQ(m.D, 4);
  EXPECT_EQ(m.CnsIndx, 1);
  EXPECT_EQ(m.OrdIndx, 2);
  EXPECT_EQ(m.nOrd, 1);
  EXPECT_EQ(m.nNom, 1);
  EXPECT_EQ(m.G, 2);
  EXPECT_EQ(m.Q, 1);
  EXPECT_EQ(m.N, 3);
  EXPECT_EQ(m.VarNums, (IntVec{1, 4, 5}));
  EXPECT_EQ(m.Kord, (DoubleVec{3}));
  EXPECT_EQ(m.Knom, (DoubleVec{3}));
  // Only two latent columns now come before the nominal variable, so its start moves from 4 to 2.
  EXPECT_EQ(m.nom_D, (IntVec{2}));
  EXPECT_EQ(m.nom_J, (IntVec{2}));

  const std::vector<int> kept_J = {0, 3, 4};
  const std::vector<int> kept_D = {0, 3, 4, 5};
  const std::vector<int> all_N = Range(3);
  EXPECT_EQ(m.pars.Y, Pick(before.pars.Y, all_N, kept_J));
  EXPECT_EQ(m.pars.Z, Pick(before.pars.Z, all_N, kept_D));
  EXPECT_EQ(m.pars.inv_psi, (DoubleVec{0.5, 30.5, 40.5, 50.5}));
  ASSERT_EQ(m.pars.lambda.size(), 2u);
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(m.pars.lambda[g], Pick(before.pars.lambda[g], kept_D, Range(2)));
    EXPECT_EQ(m.pars.A[g], Pick(before.pars.A[g], kept_D, Range(1)));
    EXPECT_EQ(m.pars.Mu[g], Pick(before.pars.Mu[g], all_N, kept_D));
  }
  // Rows 0 and 3; the kept ordinal has K = 3, so columns 0 … 3.
  EXPECT_EQ(m.maxKord, 3);
  EXPECT_EQ(m.GamMat, Pick(before.GamMat, {0, 3}, Range(4)));

  // These arrays are indexed by observation, group or factor and by no variable, so removing
  // variables must leave them as they were.
  EXPECT_EQ(m.pars.theta, before.pars.theta);
  EXPECT_EQ(m.pars.theta_til, before.pars.theta_til);
  EXPECT_EQ(m.pars.Alloc, before.pars.Alloc);
  EXPECT_EQ(m.pars.pi_vec, before.pars.pi_vec);
  EXPECT_EQ(m.pars.ind, before.pars.ind);
  EXPECT_EQ(m.pars.ng, before.pars.ng);
}

TEST(VarSelect, CleanRebuildsTheNominalLayout) {
  // Three continuous, three ordinal (the second dropped), nominals with K = 2 (dropped), 3, 4.
  Model m(3, {3, 2, 4}, {2, 3, 4});
  ASSERT_EQ(m.D, 12);
  const Model before = m;
  m.Clean({1, 1, 1, 1, 0, 1, 0, 1, 1});
  // Five variables come before the nominals now. The one with K = 3 starts at 5 and takes two
  // columns, so the next starts at 7 and ends at D = 5 + 2 + 3 = 10.
  EXPECT_EQ(m.nom_D, (IntVec{5, 7}));
  EXPECT_EQ(m.nom_J, (IntVec{5, 6}));
  EXPECT_EQ(m.Knom, (DoubleVec{3, 4}));
  EXPECT_EQ(m.D, 10);
  EXPECT_EQ(m.pars.Z, Pick(before.pars.Z, Range(3), {0, 1, 2, 3, 5, 7, 8, 9, 10, 11}));
  EXPECT_EQ(m.VarNums, (IntVec{1, 2, 3, 4, 6, 8, 9}));
  EXPECT_EQ(m.maxKord, 4);
}

TEST(VarSelect, CleanLeavesPlaceholdersForATypeWithNothingLeft) {
  {
    SCOPED_TRACE("the last ordinal goes");
    Model m(2, {4, 3}, {3});
    m.Clean({1, 1, 0, 0, 1});
    EXPECT_EQ(m.nOrd, 0);
    // An emptied type leaves a vector with a single 0, not an empty one, so the number of
    // variables must be read from nOrd or nNom and not from the length.
    EXPECT_EQ(m.Kord, (DoubleVec{0}));
    EXPECT_EQ(m.maxKord, 0);
    // The two continuous variables keep their rows, and maxKord = 0 leaves the single column 0.
    EXPECT_EQ(m.GamMat, DoubleMat(2, 1));
    EXPECT_EQ(m.nom_D, (IntVec{2}));
  }
  {
    SCOPED_TRACE("no continuous variable either");
    Model m(2, {4, 3}, {3});
    m.Clean({0, 0, 0, 0, 1});
    EXPECT_EQ(m.CnsIndx, 0);
    EXPECT_EQ(m.OrdIndx, 0);
    // No row would be left, yet the matrix keeps a size of one by one.
    EXPECT_EQ(m.GamMat, DoubleMat(1, 1));
    EXPECT_EQ(m.D, 2);
  }
  {
    SCOPED_TRACE("every nominal goes");
    Model m(2, {4, 3}, {3, 2});
    const Model before = m;
    m.Clean({1, 1, 1, 1, 0, 0});
    EXPECT_EQ(m.nNom, 0);
    EXPECT_EQ(m.Knom, (DoubleVec{0}));
    EXPECT_EQ(m.nom_D, (IntVec{0}));
    EXPECT_EQ(m.nom_J, (IntVec{0}));
    EXPECT_EQ(m.D, 4);
    EXPECT_EQ(m.J, 4);
    EXPECT_EQ(m.pars.inv_psi,
              DoubleVec(before.pars.inv_psi.begin(), before.pars.inv_psi.begin() + 4));
    // All ordinals stay, so maxKord is still 4 and neither rows nor columns change.
    EXPECT_EQ(m.GamMat, before.GamMat);
  }
}

TEST(VarSelect, CleanKeepingEverythingChangesNothing) {
  Model m(2, {4, 3}, {3, 2});
  const Model before = m;
  // The two new bounds are printed even when nothing is removed.
  EXPECT_EQ(m.Clean({1, 1, 1, 1, 1, 1}), "OrdIndx_new \t 4 \n CnsIndx_new \t 2 \n");
  EXPECT_EQ(m.pars.Z, before.pars.Z);
  EXPECT_EQ(m.pars.inv_psi, before.pars.inv_psi);
  EXPECT_EQ(m.GamMat, before.GamMat);
  EXPECT_EQ(m.nom_D, before.nom_D);
  EXPECT_EQ(m.VarNums, before.VarNums);
  EXPECT_EQ(m.D, before.D);
}

}  // namespace
}  // namespace velmora
