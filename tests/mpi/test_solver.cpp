// The solver program's pieces: model-problem values and matrix entries, the conjugate
// gradient solver on problems with a known answer, its exits, and the report's U(2,3).
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <vector>

#include "Model2D.h"
#include "ModelCommon.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ForOwned;
using dvtest::GridDim;
using dvtest::Owns;
using dvtest::Problem;
using dvtest::SameBits;

namespace {

// The matrix entry of row (i, j), column (k, l) on the grid of v, from the model's
// couplings (the one copy of their formulas, ModelCommon.h): what a row must hold, with
// each coupling at its neighbour's column and the sign of the operator. 0 where no entry
// exists.
double ModelEntry(const GridVector& v, int i, int j, int k, int l) {
  const double hx = 1.0 / (v.FinishGlobal(1) + 1), hy = 1.0 / (v.FinishGlobal(0) + 1);
  const double x = hx * (j + 1), y = hy * (i + 1);
  const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(x, y, hx, hy);
  if (k == i && l == j) return ((a.aS + a.aN) + a.aW) + a.aE;
  if (k == i - 1 && l == j) return -a.aS;
  if (k == i + 1 && l == j) return -a.aN;
  if (k == i && l == j - 1) return -a.aW;
  if (k == i && l == j + 1) return -a.aE;
  return 0.0;
}

// Rows of the global grid where blocks meet (both sides of every block edge) plus the
// grid's first and last rows: the places where a misplaced ghost coupling shows.
std::vector<int> EdgeIndices(const GridVector& v, int d) {
  std::vector<int> out{v.StartGlobal(d), v.FinishGlobal(d)};
  const int total = v.FinishGlobal(d) - v.StartGlobal(d) + 1;
  const int parts = v.ConstParArrayForParVector().Topology().DimSize(d);
  for (int b = 1; b < parts; ++b) {
    const int s = v.StartGlobal(d) + StartOfPart(total, parts, b);
    out.push_back(s - 1);
    out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(ModelProblem, InitialGuessAtTheGridCornersAndZeroRightHandSide) {
  Problem p(100, 200);
  const double hx = 0.005, hy = 0.01;
  EXPECT_EQ(p.U.StartGlobal(0), 0);
  EXPECT_EQ(p.U.FinishGlobal(0), 99);
  EXPECT_EQ(p.U.StartGlobal(1), 0);
  EXPECT_EQ(p.U.FinishGlobal(1), 199);
  if (Owns(p.U, 0, 0)) {
    EXPECT_NEAR(p.U(0, 0), 1.007525, 1e-15);
  }
  if (Owns(p.U, 99, 199)) {
    EXPECT_DOUBLE_EQ(p.U(99, 199), 2.5);
  }
  ForOwned(p.U, [&](int i, int j) {
    const double x = hx * (j + 1), y = hy * (i + 1);
    ASSERT_TRUE(SameBits(p.U(i, j), ((x + y) + x * y) * 0.5 + 1)) << i << "," << j;
    ASSERT_EQ(p.F(i, j), 0.0);
  });
}

// Probing A with unit vectors reads its columns exactly (every other term is 0): each
// owned row must hold the model's entry for the probed position, also where the probe
// sits in another block and reaches the row through a ghost column.
TEST(ModelProblem, MatrixColumnsAtCornersAndBlockEdgesMatchTheFormulas) {
  Problem p(100, 200);
  GridVector e(p.U), y(p.U);
  const std::vector<int> rows = EdgeIndices(p.U, 0), cols = EdgeIndices(p.U, 1);
  for (int pi : rows)
    for (int pj : cols) {
      e = 0.0;
      if (Owns(e, pi, pj)) e(pi, pj) = 1.0;
      y = 0.0;
      p.A.Multiply(y, e);
      ForOwned(y, [&](int i, int j) {
        if (std::abs(i - pi) + std::abs(j - pj) > 1) {
          ASSERT_EQ(y(i, j), 0.0) << "row " << i << "," << j << " probe " << pi << "," << pj;
        } else {
          ASSERT_TRUE(SameBits(y(i, j), ModelEntry(p.U, i, j, pi, pj)))
              << "row " << i << "," << j << " probe " << pi << "," << pj << ": " << y(i, j)
              << " vs " << ModelEntry(p.U, i, j, pi, pj);
        }
      });
    }
}

TEST(ModelProblem, CornerRowHasThreeEntriesAndAFullDiagonal) {
  Problem p(100, 200);
  GridVector one(p.U), y(p.U);
  one = 1.0;
  y = 0.0;
  p.A.Multiply(y, one);  // row sums
  if (Owns(y, 0, 0)) {
    const double hx = 0.005, hy = 0.01;
    const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(hx, hy, hx, hy);
    const double aS = a.aS, aW = a.aW;
    // d - aN - aE leaves aS + aW: the missing neighbours stay in the diagonal.
    EXPECT_NEAR(y(0, 0), aS + aW, 1e-9 * (aS + aW));
  }
}

// F = A*u for a chosen u: the solver started from 0 must come back to u.
TEST(Solver, ConvergesToAChosenSolution) {
  Problem p(24, 37);
  GridVector u(p.U);
  u = 0.0;
  ForOwned(u, [&](int i, int j) { u(i, j) = std::sin(0.3 * i) + 0.01 * j * j; });
  p.F = 0.0;
  p.A.Multiply(p.F, u);
  p.U = 0.0;
  const int iters = conjGrad(p.A, p.U, p.F);
  EXPECT_GT(iters, 0);
  EXPECT_LT(iters, kMaxIterations);
  // The stopping test asks for a 1e-12 reduction of (z, r), about 1e-6 in the error.
  double worst = 0, largest = 0;
  ForOwned(u, [&](int i, int j) {
    worst = std::max(worst, std::abs(p.U(i, j) - u(i, j)));
    largest = std::max(largest, std::abs(u(i, j)));
  });
  EXPECT_LT(p.topo.GlobalMAX(worst), 1e-5 * p.topo.GlobalMAX(largest));
}

TEST(Solver, ModelProblemShrinksTheSolutionNormAndIsRepeatable) {
  Problem p(100, 200);
  GridVector start(p.U);
  const double rr0 = p.U.InnerProduct(p.U);
  const int iters = conjGrad(p.A, p.U, p.F);
  const double rr = p.U.InnerProduct(p.U);
  EXPECT_GT(iters, 0);
  EXPECT_LT(iters, kMaxIterations);
  EXPECT_LT(rr, 1e-6 * rr0);

  // A second solve from the same start takes the same path bit for bit.
  GridVector again(start);
  EXPECT_EQ(conjGrad(p.A, again, p.F), iters);
  ForOwned(again, [&](int i, int j) { ASSERT_TRUE(SameBits(again(i, j), p.U(i, j))); });
}

// With U already the exact solution of A*U = F the residual is 0, rho <= eps, and the
// solver returns before its first iteration with the owned values untouched.
TEST(Solver, ReturnsZeroWhenTheStartIsTheSolution) {
  Problem p(30, 20);
  p.F = 0.0;
  p.A.Multiply(p.F, p.U);
  GridVector before(p.U);
  EXPECT_EQ(conjGrad(p.A, p.U, p.F), 0);
  ForOwned(p.U, [&](int i, int j) { ASSERT_TRUE(SameBits(p.U(i, j), before(i, j))); });
}

TEST(Solver, NaNInTheStartEndsTheIteration) {
  Problem p(12, 10);
  if (Owns(p.U, 5, 5)) p.U(5, 5) = std::nan("");
  EXPECT_EQ(conjGrad(p.A, p.U, p.F), 0);
}

TEST(Solver, StopsAtTheIterationCap) {
  Problem p(100, 200);
  EXPECT_EQ(conjGradCapped(p.A, p.U, p.F, 3), 3);
  EXPECT_EQ(kMaxIterations, 2000);
}

// U(2, 3) is reported by world rank 0 whether or not its buffer holds the point.
TEST(Report, ValueAtTwoThreeComesFromItsOwner) {
  struct Case {
    int sizeY, sizeX;
  };
  // Small grids give blocks of one or two points, so rank 0's buffer (its block plus one
  // ghost layer) often stops short of (2, 3); e.g. 3 x 4 on a 2 x 2 grid.
  const int d0 = GridDim(0), d1 = GridDim(1);
  for (Case c : {Case{100, 200}, Case{std::max(3, d0), std::max(4, d1)},
                 Case{std::max(3, d0), std::max(4, 2 * d1)}, Case{std::max(5, d0), std::max(9, d1)}}) {
    Problem p(c.sizeY, c.sizeX);
    ForOwned(p.U, [&](int i, int j) { p.U(i, j) = 100.0 * i + j; });
    p.U.ExchangeData();  // rank 0 may read (2, 3) from its ghost layer, as the solver leaves it
    const double v = ReportedValue(p.U, 2, 3);
    if (dvtest::WorldRank() == 0) {
      EXPECT_EQ(v, 203.0) << c.sizeY << "x" << c.sizeX;
    }
  }
}

TEST(Report, RankZeroOutsideItsBufferOnFourProcesses) {
  DV_REQUIRE_NP(4);
  Problem p(4, 4);
  if (dvtest::WorldRank() == 0) {
    const bool held = 2 < p.U.m_StartReal[0] + p.U.m_SizeReal[0] &&
                      3 < p.U.m_StartReal[1] + p.U.m_SizeReal[1];
    EXPECT_FALSE(held);
  }
  ForOwned(p.U, [&](int i, int j) { p.U(i, j) = 100.0 * i + j; });
  const double v = ReportedValue(p.U, 2, 3);
  if (dvtest::WorldRank() == 0) {
    EXPECT_EQ(v, 203.0);
  }
}

TEST(Report, PositionOutsideTheGridGivesNaNWithoutWaiting) {
  Problem p(std::max(4, GridDim(0)), std::max(4, GridDim(1)));
  const double v = ReportedValue(p.U, 7, 3);
  if (dvtest::WorldRank() == 0) {
    EXPECT_TRUE(std::isnan(v));
  }
}
