// The CG iteration with the topology's reproducible sums: the fused path accumulates its
// inner products exactly and so keeps the described path's bits in the mode too, and
// point-Jacobi CG gives the one-process bits (every rho, the iteration count, U) on every
// process grid of the run, 2-D (fused kernels unused: point Jacobi has none) and 3-D.
#include <gtest/gtest.h>
#include <mpi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Model3D.h"
#include "ModelCommon.h"
#include "Model2D.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

using dvtest::SameBits;

// What a solve leaves: rho after every iteration, and U's owned values as a global
// row-major array (the same on every process; zeros where nobody owns).
struct Trace {
  std::vector<double> rho;
  std::vector<double> U;
};

// Gathers the owned values of v into a global row-major array on every process of
// MPI_COMM_WORLD (processes outside v's topology pass null).
template <int D, class Vector>
std::vector<double> GlobalOwned(const Vector* v, const std::vector<int>& n) {
  long count = 1;
  for (int e : n) count *= e;
  std::vector<double> local(count, 0.0), global(count, 0.0);
  if (v) {
    const CmArray<double, D>& a = *v;
    Driver::ForEachModelPoint(Driver::ModelBounds<D>(*v), [&](const int* pos, const double*) {
      long k = 0;
      for (int d = 0; d < D; ++d) k = k * n[d] + pos[d];
      local[k] = a.Elem(pos);
    });
  }
  MPI_Allreduce(local.data(), global.data(), static_cast<int>(count), MPI_DOUBLE, MPI_SUM,
                MPI_COMM_WORLD);
  return global;
}

// Point-Jacobi CG with reproducible sums, a fixed number of iterations, over topo on the
// model that build(solve) sets up and hands to solve(U, F, A). Collective over
// MPI_COMM_WORLD (processes outside topo only join the gathering of U).
template <int D, class Build>
Trace JacobiTrace(CustomTopology& topo, const std::vector<int>& n, int iters,
                  const Build& build) {
  Trace t;
  if (!topo.IAmUsed()) {
    t.U = GlobalOwned<D, std::conditional_t<D == 2, GridVector, GridVector3D>>(nullptr, n);
    return t;
  }
  build([&](auto& U, auto& F, auto& A) {
    using Vector = std::decay_t<decltype(U)>;
    using Matrix = std::decay_t<decltype(A)>;
    topo.SetReproducibleSums(true);
    PointJacobi<Matrix, Vector> pc;
    pc.Setup(A, U);
    CGControl<Vector> control;
    control.rtol = 0.0;
    control.maxIterations = iters;
    control.afterIteration = [&](const CGState<Vector>& s) { t.rho.push_back(s.rho); };
    ConjGradSolve(A, U, F, pc, control);
    topo.SetReproducibleSums(false);
    t.U = GlobalOwned<D>(&U, n);
  });
  return t;
}

Trace Jacobi2D(CustomTopology& topo, const std::vector<int>& n, int iters) {
  return JacobiTrace<2>(topo, n, iters, [&](const auto& solve) {
    CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector U(stencil, n[0], false, n[1], false, topo), F(U);
    SystemMatrix A(U);
    InitVector(U);
    InitMatrix(A, F);
    solve(U, F, A);
  });
}

Trace Jacobi3D(CustomTopology& topo, const std::vector<int>& n, int iters) {
  return JacobiTrace<3>(topo, n, iters, [&](const auto& solve) {
    CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D U(stencil, n[0], false, n[1], false, n[2], false, topo), F(U);
    SystemMatrix3D A(U);
    InitVector3D(U);
    InitMatrix3D(A, F);
    solve(U, F, A);
  });
}

// The rho values of the one process that ran the solve (the others hold none), on
// every process. Collective over MPI_COMM_WORLD.
std::vector<double> FromTheOneProcess(const std::vector<double>& mine) {
  int count = static_cast<int>(mine.size()), most = 0;
  MPI_Allreduce(&count, &most, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
  std::vector<double> local(most, 0.0), all(most, 0.0);
  std::copy(mine.begin(), mine.end(), local.begin());
  MPI_Allreduce(local.data(), all.data(), most, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
  return all;
}

void ExpectSameTrace(const Trace& got, const Trace& want, const std::string& what) {
  ASSERT_EQ(got.rho.size(), want.rho.size()) << what;
  for (size_t k = 0; k < want.rho.size(); ++k)
    EXPECT_TRUE(SameBits(got.rho[k], want.rho[k]))
        << what << ": rho after iteration " << k << " " << got.rho[k] << " vs " << want.rho[k];
  ASSERT_EQ(got.U.size(), want.U.size()) << what;
  long first = -1;
  for (size_t k = 0; k < want.U.size() && first < 0; ++k)
    if (!SameBits(got.U[k], want.U[k])) first = static_cast<long>(k);
  EXPECT_EQ(first, -1) << what << ": U differs first at global point " << first;
}

}  // namespace

// Block Jacobi with its fused kernels against the described operations, both in the
// mode: every rho and U the same bits. A fused step that summed its local part in
// floating point and combined one value per process would differ already on one process
// (the local sum is rounded term by term, the exact sum once).
TEST(SolverReproducible, FusedPathKeepsTheDescribedBitsInTheMode) {
  const int rows = dvtest::GridDim(0), cols = dvtest::GridDim(1);
  const int grids[][2] = {{37, 53}, {rows * 5 + 3, cols * 3}, {100, 200}};
  for (const auto& g : grids) {
    dvtest::Problem pb(g[0], g[1]);
    pb.topo.SetReproducibleSums(true);
    auto solve = [&](bool fast) {
      GridVector U(pb.U);
      BlockJacobiILU0<SystemMatrix, GridVector> pc(fast);
      pc.Setup(pb.A, U);
      EXPECT_EQ(pc.FusedSteps() != nullptr, fast) << "the fused kernels are in use";
      Trace t;
      CGControl<GridVector> control;
      control.rtol = 0.0;
      control.maxIterations = 8;
      control.fastPath = fast;
      control.afterIteration = [&](const CGState<GridVector>& s) { t.rho.push_back(s.rho); };
      ConjGradSolve(pb.A, U, pb.F, pc, control);
      t.U = GlobalOwned<2>(&U, {g[0], g[1]});
      return t;
    };
    const Trace fused = solve(true), described = solve(false);
    ExpectSameTrace(fused, described, std::to_string(g[0]) + " x " + std::to_string(g[1]));
    pb.topo.SetReproducibleSums(false);
  }
}

// Point-Jacobi CG in the mode on the automatic, P x 1 and 1 x P process grids (2-D) and
// P x 1 x 1, 1 x 1 x P (3-D) against the same solve on one process: every rho and U the
// same bits, so the iteration count and the report follow. Odd sizes: uneven blocks.
TEST(SolverReproducible, PointJacobiCGIsTheSameAtEveryProcessGrid) {
  const int P = dvtest::WorldSize();
  const int iters = 25;
  {
    const std::vector<int> n = {23, 31};
    Trace single;
    {
      Topology_2D one(1, 1, true);
      single = Jacobi2D(one, n, iters);
    }
    single.rho = FromTheOneProcess(single.rho);
    ASSERT_EQ(single.rho.size(), static_cast<size_t>(iters + 1));
    const int grids[][2] = {{0, 0}, {P, 1}, {1, P}};
    for (const auto& g : grids) {
      Topology_2D topo(g[0], g[1], true);
      ExpectSameTrace(Jacobi2D(topo, n, iters), single,
                      "2-D process grid " + std::to_string(topo.DimSize(0)) + "x" +
                          std::to_string(topo.DimSize(1)));
    }
  }
  {
    const std::vector<int> n = {9, 7, 11};  // fits P x 1 x 1 up to 9 processes
    Trace single;
    {
      Topology_3D one(1, 1, 1, true);
      single = Jacobi3D(one, n, iters);
    }
    single.rho = FromTheOneProcess(single.rho);
    const int grids[][3] = {{P, 1, 1}, {1, 1, P}};
    for (const auto& g : grids) {
      Topology_3D topo(g[0], g[1], g[2], true);
      ExpectSameTrace(Jacobi3D(topo, n, iters), single,
                      "3-D process grid " + std::to_string(g[0]) + "x" +
                          std::to_string(g[1]) + "x" + std::to_string(g[2]));
    }
  }
}
