// The solver's fused seven-point path against the described operations in 3-D: after
// every iteration U, r, p, q, z (whole buffers, ghost layers included) and rho must be
// the same bits, on odd grids, one-point-thick blocks and the process grids 2 x 2 x 2 and
// 1 x 2 x 3 (blocks with ghost planes, rows and columns); a pattern outside the seven
// points is refused.
#include <gtest/gtest.h>
#include <mpi.h>

#include <string>
#include <vector>

#include "Model3D.h"
#include "dv_cg_compare.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::Problem3D;

namespace {

bool PlanBuilds(const SystemMatrix3D& A, const GridVector3D& U) {
  LocalBlockMatrix3D M(A);
  M.PerformLU();
  StencilPlan_3D<double> plan;
  return plan.Build(A, M, U);
}

}  // namespace

// Process grids: MPI's choice for the whole world, and 2 x 2 x 2 and 1 x 2 x 3 where the
// world is large enough (the other ranks idle). Grids: odd sizes; one point per process
// along Z and along X (lines of one point); one row per process along Y; lines as short
// as a group of the backward sweep, nine rows per process (two groups and one row).
TEST(SolverFastPath3D, SameBitsAsTheDescribedOperations) {
  const int n = dvtest::WorldSize();
  struct ProcGrid {
    int p0, p1, p2;
  };
  std::vector<ProcGrid> procGrids = {{0, 0, 0}};
  if (n >= 8) procGrids.push_back({2, 2, 2});
  if (n >= 6) procGrids.push_back({1, 2, 3});
  for (const ProcGrid& pg : procGrids) {
    Topology_3D topo(pg.p0, pg.p1, pg.p2, true);
    if (!topo.IAmUsed()) continue;
    int dims[3];
    for (int d = 0; d < 3; ++d) dims[d] = topo.DimSize(d);
    const struct {
      int nz, ny, nx;
    } grids[] = {
        {9, 11, 13},                              // odd, uneven blocks
        {dims[0], 7, dims[2]},                    // one plane and one column per process
        {dims[0] + 2, dims[1], 2 * dims[2] + 1},  // one row per process, lines of 2-3
        {dims[0] + 1, 9 * dims[1], 4 * dims[2] + 1},  // lines of 4-5: the shortest grouped sweep
    };
    for (const auto& g : grids) {
      Problem3D pb(topo, g.nz, g.ny, g.nx);
      const std::string what = std::to_string(pg.p0) + "x" + std::to_string(pg.p1) + "x" +
                               std::to_string(pg.p2) + " processes, " + std::to_string(g.nz) +
                               " x " + std::to_string(g.ny) + " x " + std::to_string(g.nx);
      // The solve's preconditioner offers the fused kernels for these vectors.
      BlockJacobiILU0<SystemMatrix3D, GridVector3D> pc;
      pc.Setup(pb.A, pb.U);
      ASSERT_TRUE(pc.FusedSteps() != nullptr && pc.FusedSteps()->Fits(pb.U)) << what;
      using dvtest::SolveSnapshots;
      dvtest::ExpectSameRuns(SolveSnapshots<LocalBlockMatrix3D>(pb.A, pb.U, pb.F, 6, true),
                             SolveSnapshots<LocalBlockMatrix3D>(pb.A, pb.U, pb.F, 6, false), what);
    }
  }
}

// A coupling outside the seven points (the in-plane diagonal (k, i-1, j-1)) in one row
// keeps the general path; the seven points alone are accepted.
TEST(SolverFastPath3D, PatternsOutsideTheSevenPointsAreRefused) {
  Topology_3D topo(0, 0, 0, true);
  Problem3D pb(topo, 9, 7, 8);
  const GridVector3D& U = pb.U;
  for (const bool extra : {false, true}) {
    SystemMatrix3D B(pb.U);
    for (int k = U.m_StartLocal[0]; k <= U.m_FinishLocal[0]; ++k)
      for (int i = U.m_StartLocal[1]; i <= U.m_FinishLocal[1]; ++i)
        for (int j = U.m_StartLocal[2]; j <= U.m_FinishLocal[2]; ++j) {
          // Lines coupled along X inside the block only.
          const int row[3] = {k, i, j}, west[3] = {k, i, j - 1}, east[3] = {k, i, j + 1};
          B.SetElem(row, row, 6.0);
          if (j > U.m_StartLocal[2]) B.SetElem(row, west, -1.0);
          if (j < U.m_FinishLocal[2]) B.SetElem(row, east, -1.0);
        }
    const int* f = U.m_FinishLocal;
    const bool inside = f[1] > U.m_StartLocal[1] && f[2] > U.m_StartLocal[2];
    if (extra && inside) {
      const int row[3] = {f[0], f[1], f[2]}, col[3] = {f[0], f[1] - 1, f[2] - 1};
      B.SetElem(row, col, -1.0);
    }
    EXPECT_EQ(PlanBuilds(B, U), !(extra && inside)) << "extra coupling: " << extra;
  }
}
