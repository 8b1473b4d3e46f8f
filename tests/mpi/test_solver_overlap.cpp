// The fused path with p's ghost exchange overlapped with the p update
// (CGControl::overlapExchange) against the same path without it: after every iteration U,
// r, q, z, rho and ||r|| (whole buffers, ghost layers included) must be the same bits, and
// p the same bits as the reference's p once its ghosts are exchanged (the overlapped
// iteration completes that exchange before the hook instead of at the next iteration's
// start). 2-D and 3-D, with the topology's reproducible sums off and on, with the
// residual test off and on, on grids whose safe boxes are empty, thin and wide.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "Model2D.h"
#include "Model3D.h"
#include "dv_cg_compare.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Tunes the controls: overlap on or off, the residual test on (a bound no iteration meets)
// or off.
template <class Vector>
std::function<void(CGControl<Vector>&)> Tune(bool overlap, bool residual) {
  return [=](CGControl<Vector>& c) {
    c.overlapExchange = overlap;
    c.residualRtol = residual ? 1e-300 : 0.0;
  };
}

template <class Vector>
const CGResume<Vector>* const kNoResume = nullptr;

template <class LocalMatrix, class Matrix, class Vector>
void ExpectOverlapSameBits(Matrix& A, const Vector& U, Vector& F, int iters,
                           const std::string& what) {
  for (const bool residual : {false, true}) {
    const std::string at = what + (residual ? ", residual test" : "");
    const auto ref = dvtest::SolveSnapshots<LocalMatrix>(A, U, F, iters, true, kNoResume<Vector>,
                                                         Tune<Vector>(false, residual), true);
    const auto ovl = dvtest::SolveSnapshots<LocalMatrix>(A, U, F, iters, true, kNoResume<Vector>,
                                                         Tune<Vector>(true, residual), false);
    dvtest::ExpectSameRuns(ovl, ref, at);
  }
}

}  // namespace

// 2-D over the automatic process grid: odd blocks, one row or column per process (an
// empty safe box), blocks of several rows and columns, the program's grid.
TEST(SolverOverlap, SameBitsAsTheFusedPath2D) {
  const int rows = dvtest::GridDim(0), cols = dvtest::GridDim(1);
  const struct {
    int ny, nx;
  } grids[] = {
      {37, 53},
      {rows, 41},
      {29, cols},
      {rows * 5 + 3, cols * 3},
      {100, 200},
  };
  for (const bool repro : {false, true}) {
    for (const auto& g : grids) {
      dvtest::Problem pb(g.ny, g.nx);
      pb.topo.SetReproducibleSums(repro);
      const std::string what = std::to_string(g.ny) + " x " + std::to_string(g.nx) +
                               (repro ? ", reproducible sums" : "");
      ExpectOverlapSameBits<LocalBlockMatrix>(pb.A, pb.U, pb.F, 5, what);
      pb.topo.SetReproducibleSums(false);
    }
  }
}

// 3-D over MPI's process grid and, where the world allows, 1 x 2 x 3 (ghost planes, rows
// and columns at once).
TEST(SolverOverlap, SameBitsAsTheFusedPath3D) {
  const int n = dvtest::WorldSize();
  struct ProcGrid {
    int p0, p1, p2;
  };
  std::vector<ProcGrid> procGrids = {{0, 0, 0}};
  if (n >= 6) procGrids.push_back({1, 2, 3});
  for (const ProcGrid& pg : procGrids) {
    Topology_3D topo(pg.p0, pg.p1, pg.p2, true);
    if (!topo.IAmUsed()) continue;
    int dims[3];
    for (int d = 0; d < 3; ++d) dims[d] = topo.DimSize(d);
    const struct {
      int nz, ny, nx;
    } grids[] = {
        {9, 11, 13},
        {dims[0], 7, dims[2]},
        {dims[0] + 1, 9 * dims[1], 4 * dims[2] + 1},
    };
    for (const bool repro : {false, true}) {
      topo.SetReproducibleSums(repro);
      for (const auto& g : grids) {
        dvtest::Problem3D pb(topo, g.nz, g.ny, g.nx);
        const std::string what = std::to_string(pg.p0) + "x" + std::to_string(pg.p1) + "x" +
                                 std::to_string(pg.p2) + " processes, " + std::to_string(g.nz) +
                                 " x " + std::to_string(g.ny) + " x " + std::to_string(g.nx) +
                                 (repro ? ", reproducible sums" : "");
        ExpectOverlapSameBits<LocalBlockMatrix3D>(pb.A, pb.U, pb.F, 4, what);
      }
    }
    topo.SetReproducibleSums(false);
  }
}

// The safe box splits p's buffer into two parts that together are the whole buffer, each
// element computed once: inside + outside equals one whole-buffer update for boxes that
// are empty, clipped to the buffer, and strictly inside it.
TEST(SolverOverlap, BoxSplitCoversTheBufferOnce) {
  dvtest::Problem pb(13, 17);
  BlockJacobiILU0<SystemMatrix, GridVector> pc;
  pc.Setup(pb.A, pb.U);
  const CGFusedSteps<GridVector>* steps = pc.FusedSteps();
  ASSERT_TRUE(steps != nullptr);
  const GridVector& U = pb.U;
  const int* s = U.m_StartLocal;
  const int* f = U.m_FinishLocal;
  const struct {
    int lo0, lo1, hi0, hi1;
  } boxes[] = {
      {s[0] + 1, s[1] + 1, f[0] - 1, f[1] - 1},  // strictly inside (may be empty)
      {s[0], s[1], f[0], f[1]},                  // the owned box
      {-1000, -1000, 1000, 1000},                // clipped to the buffer
      {5, 5, 4, 4},                              // empty
  };
  GridVector z(U), whole(U), split(U);
  const long count = static_cast<long>(U.RealCount());
  for (long k = 0; k < count; ++k) {
    z.m_Data[k] = 0.25 * static_cast<double>(k % 7) - 1.0 / 3.0;
    whole.m_Data[k] = 1.0 + static_cast<double>(k) / 9.0;
  }
  const double beta = 0.7071;
  std::vector<double> p0(whole.m_Data, whole.m_Data + count);
  steps->ScaleAdd(whole, beta, z);
  for (const auto& b : boxes) {
    std::copy(p0.begin(), p0.end(), split.m_Data);
    const int lo[2] = {b.lo0, b.lo1}, hi[2] = {b.hi0, b.hi1};
    ASSERT_TRUE(steps->ScaleAddBox(split, beta, z, lo, hi, false));
    ASSERT_TRUE(steps->ScaleAddBox(split, beta, z, lo, hi, true));
    EXPECT_EQ(dvtest::FirstDifference(dvtest::Buffer(split), dvtest::Buffer(whole)), -1)
        << "box " << lo[0] << ".." << hi[0] << " x " << lo[1] << ".." << hi[1];
  }
}
