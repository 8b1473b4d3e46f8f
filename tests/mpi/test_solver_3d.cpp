// The three-dimensional model problem: its matrix rows, an end-to-end solve that
// converges at every process count with moderate growth of the block-Jacobi iteration
// count, the reported value fetched from its owner, and results pinned at 1 and 2
// processes.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Model3D.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::Problem3D;
using dvtest::SameBits;

namespace {


const int kZ = 9, kY = 10, kX = 12;

}  // namespace

// Every row: six couplings inside the grid (fewer on the boundary), each the negative
// of the model's coefficient, and the diagonal their sum plus the dropped boundary
// couplings; the product of A with a constant vector is therefore positive only on the
// boundary.
TEST(Solver3D, RowsHoldTheSevenPointCouplings) {
  Topology_3D topo(0, 0, 0, true);
  if (!topo.IAmUsed()) return;
  Problem3D p(topo, kZ, kY, kX);
  GridVector3D one(p.U), y(p.U);
  one = 1.0;
  y = 0.0;
  p.A.Multiply(y, one);
  int wrong = 0;
  for (int k = y.m_StartLocal[0]; k <= y.m_FinishLocal[0]; ++k)
    for (int i = y.m_StartLocal[1]; i <= y.m_FinishLocal[1]; ++i)
      for (int j = y.m_StartLocal[2]; j <= y.m_FinishLocal[2]; ++j) {
        const bool boundary = k == 0 || k == kZ - 1 || i == 0 || i == kY - 1 || j == 0 ||
                              j == kX - 1;
        const double v = y.At(k, i, j);
        // Interior rows sum to rounding noise relative to the diagonal (~1e3).
        if (boundary ? !(v > 1.0) : !(std::fabs(v) < 1e-9)) ++wrong;
      }
  EXPECT_EQ(wrong, 0) << "rank " << dvtest::WorldRank();
}

// The solve converges on every process grid; block Jacobi needs more iterations as the
// blocks shrink, but moderately so (at most twice the one-process count here). The
// solution of A U = 0 is 0: what is left of U is small.
TEST(Solver3D, ConvergesWithModeratelyGrowingIterationCount) {
  // The one-process solve: only world rank 0 is in this grid.
  int single = 0;
  {
    Topology_3D one(1, 1, 1, true);
    if (one.IAmUsed()) {
      Problem3D p(one, kZ, kY, kX);
      const Dorvak::CGResult r = conjGrad3D(p.A, p.U, p.F);
      EXPECT_TRUE(r.converged);
      single = r.iterations;
    }
    MPI_Bcast(&single, 1, MPI_INT, 0, MPI_COMM_WORLD);
  }
  Topology_3D topo(0, 0, 0, true);
  if (!topo.IAmUsed()) return;
  Problem3D p(topo, kZ, kY, kX);
  const double before = p.U.NormLmax();
  const Dorvak::CGResult r = conjGrad3D(p.A, p.U, p.F);
  EXPECT_TRUE(r.converged) << r.iterations << " iterations, rho " << r.rho;
  EXPECT_GE(r.iterations, single);
  EXPECT_LE(r.iterations, 2 * single) << "one process: " << single;
  EXPECT_LT(p.U.NormLmax(), 1e-4 * before);
}

// The report's value at (0, 2, 3) reaches world rank 0 from its owner, bit for bit;
// outside the grid it is NaN on every process without communication.
TEST(Solver3D, ReportedValueComesFromItsOwner) {
  Topology_3D topo(0, 0, 0, true);
  // Every world process takes part in ReportedValue3D; a process outside the grid has
  // no block (its value is not consulted).
  Problem3D p(topo, kZ, kY, kX);
  double mine = 0.0;
  if (topo.IAmUsed() && 0 >= p.U.m_StartLocal[0] && 0 <= p.U.m_FinishLocal[0] &&
      2 >= p.U.m_StartLocal[1] && 2 <= p.U.m_FinishLocal[1] && 3 >= p.U.m_StartLocal[2] &&
      3 <= p.U.m_FinishLocal[2])
    mine = p.U.At(0, 2, 3);
  double owner = 0.0;
  MPI_Allreduce(&mine, &owner, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);  // one owner
  const double got = ReportedValue3D(p.U, 0, 2, 3);
  if (dvtest::WorldRank() == 0) {
    EXPECT_TRUE(SameBits(got, owner)) << got << " vs " << owner;
  }
  EXPECT_TRUE(std::isnan(ReportedValue3D(p.U, kZ, 0, 0)));
  EXPECT_TRUE(std::isnan(ReportedValue3D(p.U, 0, -1, 0)));
}

// The report's numbers (iterations, U at (0, 2, 3), the squared norm) are fixed bit for
// bit at 1 and 2 processes: the same on every MPI implementation, as the program's 2-D
// report is. Other counts only print theirs.
TEST(Solver3D, ReportIsPinnedAtOneAndTwoProcesses) {
  Topology_3D topo(0, 0, 0, true);
  Problem3D p(topo, kZ, kY, kX);
  const Dorvak::CGResult r = conjGrad3D(p.A, p.U, p.F);
  const double un = ReportedValue3D(p.U, 0, 2, 3);
  const double rr = p.U.InnerProduct(p.U);
  if (dvtest::WorldRank() != 0) return;
  std::printf("  3-D report at %d processes: %d iterations, UN %a, rr %a\n",
              dvtest::WorldSize(), r.iterations, un, rr);
  struct Pin {
    int np, iterations;
    double un, rr;
  };
  const Pin pins[] = {{1, 14, -0x1.46daf539b29f2p-20, 0x1.c9fa79ecf3ca4p-30},
                      {2, 15, -0x1.4528a0f479bc3p-22, 0x1.43eed03363d1ep-30}};
  for (const Pin& pin : pins) {
    if (pin.np != dvtest::WorldSize()) continue;
    EXPECT_EQ(r.iterations, pin.iterations);
    EXPECT_TRUE(SameBits(un, pin.un)) << un;
    EXPECT_TRUE(SameBits(rr, pin.rr)) << rr;
  }
}
