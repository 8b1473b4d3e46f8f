// The solver's fused stencil path against the described operations: after every one of
// several iterations U, r, p, q, z (whole buffers, ghost layers included) and rho must
// be the same bits, on odd grids, thin blocks and 2-D process grids with ghost columns;
// patterns the plan does not cover must be refused (and then solved the described way).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Model2D.h"
#include "dv_cg_compare.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::ForOwned;
using dvtest::GridDim;
using dvtest::Problem;

namespace {

using dvtest::ExpectSameRuns;
using dvtest::Snapshot;

std::vector<Snapshot> Solve(Problem& pb, int iters, bool fast,
                            const Dorvak::CGResume<GridVector>* resume = nullptr) {
  return dvtest::SolveSnapshots<LocalBlockMatrix>(pb.A, pb.U, pb.F, iters, fast, resume);
}

// Whether the fused stencil plan accepts matrix A (with its block-Jacobi ILU(0)) on U's
// layout.
bool PlanBuilds(const SystemMatrix& A, const GridVector& U) {
  LocalBlockMatrix M(A);
  M.PerformLU();
  StencilPlan_2D<double> plan;
  return plan.Build(A, M, U);
}

}  // namespace

// Grids: odd sizes, blocks of one row or one column, blocks narrower than the sweeps'
// four-row groups, and grids large enough for the grouped steady state. At 4 and 6
// processes the process grid is 2-D, so blocks have ghost columns as well as ghost rows.
TEST(SolverFastPath, SameBitsAsTheDescribedOperationsOverGrids) {
  const int rows = GridDim(0), cols = GridDim(1);
  const struct {
    int ny, nx;
  } grids[] = {
      {37, 53},                  // odd, uneven blocks
      {rows, 41},                // one grid row per process row
      {29, cols},                // one grid column per process column
      {rows * 5 + 3, cols * 3},  // blocks of 5-6 rows: groups of four plus a remainder
      {9 + rows, 6 + cols},      // small blocks, sweeps shorter than their skew
      {100, 200},                // the program's grid
  };
  for (const auto& g : grids) {
    Problem pb(g.ny, g.nx);
    const std::string what = std::to_string(g.ny) + " x " + std::to_string(g.nx);
    ASSERT_TRUE(PlanBuilds(pb.A, pb.U)) << what;
    ExpectSameRuns(Solve(pb, 7, true), Solve(pb, 7, false), what);
  }
}

// A resumed solve takes the same path on both sides: start from iteration 3's state.
TEST(SolverFastPath, ResumeGivesTheSameBits) {
  Problem pb(31, 47);
  const std::vector<Snapshot> ref = Solve(pb, 6, false);
  GridVector U(pb.U), r(pb.U), p(pb.U);
  const Snapshot& s = ref[3];
  std::memcpy(U.m_Data, s.U.data(), s.U.size() * sizeof(double));
  std::memcpy(r.m_Data, s.r.data(), s.r.size() * sizeof(double));
  std::memcpy(p.m_Data, s.p.data(), s.p.size() * sizeof(double));
  Dorvak::CGResume<GridVector> resume;
  resume.iter = s.iter;
  resume.rho = s.rho;
  resume.rho0 = ref[0].rho;
  resume.eps = 0.0;
  resume.r = &r;
  resume.p = &p;

  auto runFrom = [&](bool fast) {
    GridVector u(U);
    std::vector<double> rhos;
    Dorvak::CGControl<GridVector> control;
    control.rtol = 0.0;
    control.maxIterations = 6;
    control.fastPath = fast;
    control.resume = &resume;
    control.afterIteration = [&](const Dorvak::CGState<GridVector>& st) { rhos.push_back(st.rho); };
    Dorvak::ConjGradSolve<LocalBlockMatrix>(pb.A, u, pb.F, control);
    rhos.push_back(u.InnerProduct(u));
    return rhos;
  };
  const std::vector<double> fast = runFrom(true), described = runFrom(false);
  ASSERT_EQ(fast.size(), 5u);  // iterations 3..6, then (U, U)
  EXPECT_EQ(std::memcmp(fast.data(), described.data(), fast.size() * sizeof(double)), 0);
  // And the described resume continues the uninterrupted run exactly.
  EXPECT_EQ(std::memcmp(&described[2], &ref[5].rho, sizeof(double)), 0);
}

// The plan covers the five-point pattern only; anything else keeps the general path.
TEST(SolverFastPath, PatternsOutsideTheFivePointsAreRefused) {
  // A diagonal neighbour (i-1, j-1) in one row: a column outside the five points.
  {
    Problem pb(20, 30);
    SystemMatrix B(pb.U);
    const int ys = pb.U.m_StartLocal[0], ye = pb.U.m_FinishLocal[0];
    const int xs = pb.U.m_StartLocal[1], xe = pb.U.m_FinishLocal[1];
    ForOwned(pb.U, [&](int i, int j) {
      const int row[2] = {i, j};
      B.SetElem(row, row, 4.0);
    });
    const int row[2] = {ye, xe}, col[2] = {ye - 1, xe - 1};
    const bool inside = ye > ys && xe > xs;
    if (inside) B.SetElem(row, col, -1.0);
    EXPECT_EQ(PlanBuilds(B, pb.U), !inside);
  }
  // A missing interior coupling: a row without its W entry away from the row's start.
  {
    Problem pb(20, 30);
    SystemMatrix B(pb.U);
    const int ys = pb.U.m_StartLocal[0];
    const int xs = pb.U.m_StartLocal[1], xe = pb.U.m_FinishLocal[1];
    ForOwned(pb.U, [&](int i, int j) {
      const int row[2] = {i, j};
      B.SetElem(row, row, 4.0);
      if (j > xs && !(i == ys && j == xe)) {
        const int col[2] = {i, j - 1};
        B.SetElem(row, col, -1.0);
      }
    });
    EXPECT_EQ(PlanBuilds(B, pb.U), xe - xs < 1);
  }
}
