// The multigrid preconditioner (DV_Multigrid.h) on the model problems: contraction per
// cycle and CG iterations at several sizes, symmetry of the cycle, the same bits at every
// process count and grid, the bits themselves pinned, the phase timers, odd and thin
// grids, 3-D.
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "Model3D.h"
#include "Model2D.h"
#include "dv_global_field.h"
#include "dv_solver_fixture.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

using MG2 = Multigrid<SystemMatrix, GridVector>;
using MG3 = Multigrid<SystemMatrix3D, GridVector3D>;

// The model problem on a sizeY x sizeX grid over the given process grid, as the program
// sets it up.
struct Model2D {
  Model2D(int sizeY, int sizeX, const CustomTopology& topo)
      : stencil(1, 1, 1, 1), U(stencil, sizeY, false, sizeX, false, topo), F(U), A(U) {
    InitVector(U);
    InitMatrix(A, F);
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};

using dvtest::FillGlobal;
using dvtest::GatherGlobal;

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The process grids to compare at this world size: 1 x 1, P x 1, 1 x P, the default one
// and, where it fits, 2 x 2 and 3 x 2.
std::vector<std::pair<int, int>> Grids() {
  const int P = dvtest::WorldSize();
  int dims[2] = {0, 0};
  MPI_Dims_create(P, 2, dims);
  std::vector<std::pair<int, int>> g{{1, 1}, {P, 1}, {1, P}, {dims[0], dims[1]}};
  if (P >= 4) g.push_back({2, 2});
  if (P >= 6) g.push_back({3, 2});
  return g;
}

// Sets mg up from A for U's layout and returns M^-1 r for r = FillGlobal(seed) (a vector
// of U's layout).
template <int D, class MG, class Matrix, class Vector>
std::unique_ptr<Vector> SetupAndApply(MG& mg, const Matrix& A, const Vector& U, double seed) {
  mg.Setup(A, U);
  Vector r(U);
  FillGlobal<D>(r, seed);
  std::unique_ptr<Vector> z(new Vector(U));
  *z = 0.0;
  mg.Apply(*z, r);
  return z;
}

// Sets mg up from A for U's layout and runs two cycles on r = FillGlobal(seed):
// z = M^-1 r, zz = M^-1 z (z and zz: vectors of U's layout).
template <int D, class MG, class Matrix, class Vector>
void TwoCycles(MG& mg, const Matrix& A, const Vector& U, double seed, Vector& z, Vector& zz) {
  mg.Setup(A, U);
  Vector r(U);
  FillGlobal<D>(r, seed);
  mg.Apply(z, r);
  mg.Apply(zz, z);
}

const char* SmootherName(MultigridSmoother s) {
  return s == MultigridSmoother::Point ? "point" : s == MultigridSmoother::Line ? "line" : "plane";
}

MultigridOptions PointOptions() {
  MultigridOptions o;
  o.smoother = MultigridSmoother::Point;
  return o;
}

MultigridOptions PlaneOptions() {
  MultigridOptions o;
  o.smoother = MultigridSmoother::Plane;
  return o;
}

// The 3-D process grids to compare at this world size: 1 x 1 x 1, all P processes along
// each dimension in turn, the default one and, where it fits, 2 x 2 x 1 and 1 x 2 x 3.
std::vector<std::array<int, 3>> Grids3D() {
  const int P = dvtest::WorldSize();
  int dims[3] = {0, 0, 0};
  MPI_Dims_create(P, 3, dims);
  std::vector<std::array<int, 3>> g{
      {1, 1, 1}, {P, 1, 1}, {1, P, 1}, {1, 1, P}, {dims[0], dims[1], dims[2]}};
  if (P >= 4) g.push_back({2, 2, 1});
  if (P >= 6) g.push_back({1, 2, 3});
  return g;
}

}  // namespace

// The cycle as a stationary iteration U += M^-1 (F - A U) on the model: the residual
// falls by a bounded factor per cycle whatever the size, and CG with the cycle reaches a
// relative residual of 1e-8 in a bounded number of iterations.
TEST(Multigrid, ContractionPerCycleAndIterationsBoundedOverSizes) {
  Topology_2D topo(true);
  struct Case {
    int ny, nx;
  };
  for (const Case& c : {Case{20, 40}, Case{40, 80}, Case{80, 160}}) {
    Model2D m(c.ny, c.nx, topo);
    MG2 mg;
    mg.Setup(m.A, m.U);
    GridVector r(m.U), z(m.U), U(m.U);
    double prev = 0.0, worst = 0.0;
    for (int k = 0; k <= 6; ++k) {
      r = 0.0;
      m.A.Multiply(r, U);
      r -= m.F;  // A U - F
      const double norm = r.NormL2();
      if (k > 1) worst = std::max(worst, norm / prev);
      prev = norm;
      mg.Apply(z, r);
      U -= z;
    }
    EXPECT_LT(worst, 0.3) << c.ny << " x " << c.nx;

    GridVector U2(m.U);
    CGControl<GridVector> control;
    control.rtol = 0.0;
    control.residualRtol = 1e-8;
    const CGResult res = ConjGradSolve(m.A, U2, m.F, mg, control);
    EXPECT_TRUE(res.converged);
    EXPECT_LE(res.iterations, 10) << c.ny << " x " << c.nx;
  }
}

// (y, M^-1 x) = (x, M^-1 y) to rounding: the cycle is a symmetric operator, for both
// smoothers and on a grid whose levels do not halve evenly.
TEST(Multigrid, CycleIsSymmetric) {
  Topology_2D topo(true);
  for (const MultigridOptions& o : {MultigridOptions(), PointOptions()}) {
    Model2D m(37, 75, topo);
    MG2 mg(o);
    mg.Setup(m.A, m.U);
    GridVector x(m.U), y(m.U), mx(m.U), my(m.U);
    FillGlobal<2>(x, 0.37);
    FillGlobal<2>(y, 1.91);
    mg.Apply(mx, x);
    mg.Apply(my, y);
    const double a = y.InnerProduct(mx), b = x.InnerProduct(my);
    EXPECT_NEAR(a, b, 1e-12 * std::fabs(a)) << "smoother " << SmootherName(o.smoother);
  }
}

// M^-1 r for the same global r has the same bits on every process grid at this world
// size as on one process: odd and thin grids (levels that cannot halve evenly, levels
// that become too small for the process grid), both smoothers.
TEST(Multigrid, SameBitsOnEveryProcessGrid) {
  struct Case {
    int ny, nx;
  };
  for (const MultigridOptions& o : {MultigridOptions(), PointOptions()}) {
    for (const Case& c : {Case{29, 51}, Case{7, 120}, Case{64, 9}}) {
      const long total = static_cast<long>(c.ny) * c.nx;
      std::vector<double> reference;
      for (const auto& g : Grids()) {
        Topology_2D topo(g.first, g.second, true);
        std::unique_ptr<Model2D> m;
        std::unique_ptr<GridVector> z;
        const bool fits = topo.IAmUsed() && c.ny >= g.first && c.nx >= g.second;
        if (fits) {
          m.reset(new Model2D(c.ny, c.nx, topo));
          MG2 mg(o);
          z = SetupAndApply<2>(mg, m->A, m->U, 0.73);
        }
        const std::vector<double> global = GatherGlobal<2>(z.get(), total);
        if (g.first * g.second == 1) {
          reference = global;
        } else if (c.ny >= g.first && c.nx >= g.second) {
          EXPECT_TRUE(SameBits(reference, global))
              << c.ny << " x " << c.nx << " on " << g.first << " x " << g.second << ", smoother "
              << SmootherName(o.smoother);
        }
      }
    }
  }
  // 3-D with xy-plane relaxation and z-coarsening (ThreeDimensionalModel compares the
  // x-line cycle): plane hierarchies on distributed and on replicated levels, z levels
  // that become too few for the process grid, the planes' y levels likewise. (A second
  // cycle on the same hierarchy: CycleBitsArePinnedAndTimersChangeNone, every process
  // count.)
  struct Case3 {
    int nz, ny, nx;
  };
  for (const MultigridOptions& o : {PlaneOptions()}) {
    for (const Case3& c : {Case3{9, 11, 13}}) {
      const long total = static_cast<long>(c.nz) * c.ny * c.nx;
      std::vector<double> reference;
      for (const auto& g : Grids3D()) {
        Topology_3D topo(g[0], g[1], g[2], true);
        const bool fits = c.nz >= g[0] && c.ny >= g[1] && c.nx >= g[2];
        std::unique_ptr<dvtest::Problem3D> m;
        std::unique_ptr<GridVector3D> z;
        if (topo.IAmUsed() && fits) {
          m.reset(new dvtest::Problem3D(topo, c.nz, c.ny, c.nx));
          MG3 mg(o);
          z = SetupAndApply<3>(mg, m->A, m->U, 0.73);
        }
        const std::vector<double> global = GatherGlobal<3>(z.get(), total);
        if (g[0] * g[1] * g[2] == 1) {
          reference = global;
        } else if (fits) {
          EXPECT_TRUE(SameBits(reference, global))
              << c.nz << " x " << c.ny << " x " << c.nx << " on " << g[0] << " x " << g[1]
              << " x " << g[2] << ", smoother " << SmootherName(o.smoother);
        }
      }
    }
  }
}

// The offsets the fine level holds are agreed by all processes: a coupling only some
// processes' rows have (one diagonal pair at the grid's corner, in a matrix whose rows
// have room for the 3 x 3 box) gives the same bits on every process grid as on one
// process, both smoothers.
TEST(Multigrid, OffsetsOfSomeRowsOnlyGiveTheSameBitsOnEveryGrid) {
  const int ny = 13, nx = 17;
  struct CornerModel {
    CornerModel(const CustomTopology& topo)
        : box(1, 1, 1, 1), U(box, ny, false, nx, false, topo), F(U), A(U) {
      InitVector(U);
      InitMatrix(A, F);
      const int p00[2] = {0, 0}, p11[2] = {1, 1};
      auto owns = [&](const int* p) {
        return p[0] >= U.m_StartLocal[0] && p[0] <= U.m_FinishLocal[0] &&
               p[1] >= U.m_StartLocal[1] && p[1] <= U.m_FinishLocal[1];
      };
      if (owns(p00)) A.SetElem(p00, p11, -0.05);
      if (owns(p11)) A.SetElem(p11, p00, -0.05);
    }
    SimpleStencil_2D box;
    GridVector U, F;
    SystemMatrix A;
  };
  for (const MultigridOptions& o : {MultigridOptions(), PointOptions()}) {
    std::vector<double> reference;
    for (const auto& g : Grids()) {
      Topology_2D topo(g.first, g.second, true);
      std::unique_ptr<CornerModel> m;
      std::unique_ptr<GridVector> z;
      if (topo.IAmUsed()) {
        m.reset(new CornerModel(topo));
        MG2 mg(o);
        z = SetupAndApply<2>(mg, m->A, m->U, 0.73);
      }
      const std::vector<double> global = GatherGlobal<2>(z.get(), static_cast<long>(ny) * nx);
      if (g.first * g.second == 1)
        reference = global;
      else
        EXPECT_TRUE(SameBits(reference, global))
            << "on " << g.first << " x " << g.second << ", smoother " << SmootherName(o.smoother);
    }
  }
}

// Offsets the rows hold but that are zero on the whole grid (the 3 x 3 box's corners,
// stored as explicit zeros) are left out of the level's terms: the level then keeps a
// copy of its non-zero terms instead of reading the stencil's records in place, and
// M^-1 r has the bits of the five-point matrix without those entries, on every process
// grid, both smoothers.
TEST(Multigrid, HeldOffsetsZeroEverywhereChangeNoBit) {
  const int ny = 13, nx = 17;
  for (const MultigridOptions& o : {MultigridOptions(), PointOptions()})
    for (const auto& g : Grids()) {
      Topology_2D topo(g.first, g.second, true);
      SimpleStencil_2D box(1, 1, 1, 1);  // outlives every vector laid out on it
      std::unique_ptr<GridVector> U, F, zz, zp;
      std::unique_ptr<SystemMatrix> A;
      std::unique_ptr<Model2D> plain;
      if (topo.IAmUsed()) {
        U.reset(new GridVector(box, ny, false, nx, false, topo));
        F.reset(new GridVector(*U));
        A.reset(new SystemMatrix(*U));
        InitVector(*U);
        InitMatrix(*A, *F);
        int p[2], q[2];
        for (p[0] = U->m_StartLocal[0]; p[0] <= U->m_FinishLocal[0]; ++p[0])
          for (p[1] = U->m_StartLocal[1]; p[1] <= U->m_FinishLocal[1]; ++p[1])
            for (int corner = 0; corner < 4; ++corner) {
              q[0] = p[0] + (corner < 2 ? -1 : 1);
              q[1] = p[1] + (corner % 2 == 0 ? -1 : 1);
              if (q[0] >= 0 && q[0] < ny && q[1] >= 0 && q[1] < nx) A->SetElem(p, q, 0.0);
            }
        plain.reset(new Model2D(ny, nx, topo));
        MG2 mgZeros(o), mgPlain(o);
        zz = SetupAndApply<2>(mgZeros, *A, *U, 0.41);
        zp = SetupAndApply<2>(mgPlain, plain->A, plain->U, 0.41);
        EXPECT_EQ(mgZeros.Hierarchy().Level(0).stencilTerms, 5);
      }
      const long n = static_cast<long>(ny) * nx;
      EXPECT_TRUE(SameBits(GatherGlobal<2>(zp.get(), n), GatherGlobal<2>(zz.get(), n)))
          << "on " << g.first << " x " << g.second << ", smoother " << SmootherName(o.smoother);
    }
}

// The fixed-shape line kernels (the 2-D five- and nine-point levels) give the general
// kernels' bits in M^-1 r and M^-2 r: odd and thin grids (line groups with a remainder,
// levels whose Galerkin terms vanish), one and two sweeps, the lines split across the
// processes (pipelined eliminations) and whole (exchanges across lines).
TEST(Multigrid, FixedShapeKernelsGiveTheGeneralKernelsBits) {
  struct Case {
    int ny, nx, sweeps;
  };
  const int P = dvtest::WorldSize();
  const std::vector<std::pair<int, int>> grids =
      P == 1 ? std::vector<std::pair<int, int>>{{1, 1}}
             : std::vector<std::pair<int, int>>{{1, P}, {P, 1}};
  for (const Case& c : {Case{29, 51, 1}, Case{7, 120, 1}, Case{64, 9, 2}}) {
    for (const auto& g : grids) {
      Topology_2D topo(g.first, g.second, true);
      if (!topo.IAmUsed() || c.ny < g.first || c.nx < g.second) continue;
      Model2D m(c.ny, c.nx, topo);
      std::vector<double> bits[2];
      for (int fixed = 0; fixed < 2; ++fixed) {
        MultigridOptions o;
        o.sweeps = c.sweeps;
        o.fixedShapeKernels = fixed == 1;
        MG2 mg(o);
        GridVector z(m.U), zz(m.U);
        TwoCycles<2>(mg, m.A, m.U, 0.37, z, zz);
        for (const GridVector* v : {&z, &zz})
          Internal::ForOwnedRowMajor<2>(
              *v, [&](int, int idx) { bits[fixed].push_back(v->m_Data[idx]); });
      }
      EXPECT_TRUE(SameBits(bits[0], bits[1]))
          << c.ny << " x " << c.nx << ", " << c.sweeps << " sweeps, on " << g.first << " x "
          << g.second;
    }
  }
}

// The 3-D model through the same code, with x-lines and with xy-planes: bounded CG
// iterations (with planes the same bound at twice the size in every dimension, run at
// world size 1 only: the count does not depend on the process grid) and, with planes,
// whose smoother nests a cycle of its own, a symmetric cycle; on the small grid the same
// bits on the default process grid as on one process.
TEST(Multigrid, ThreeDimensionalModel) {
  struct Case {
    int nz, ny, nx;
    bool planes;
    int maxIterations;
  };
  for (const Case& c : {Case{12, 14, 17, false, 15}, Case{12, 14, 17, true, 7},
                        Case{24, 28, 34, true, 7}}) {
    const long total = static_cast<long>(c.nz) * c.ny * c.nx;
    const bool compareGrids = c.nz == 12;
    if (!compareGrids && dvtest::WorldSize() > 1) continue;
    MultigridOptions o;
    o.smoother = c.planes ? MultigridSmoother::Plane : MultigridSmoother::Line;
    std::vector<double> reference;
    const int passes = compareGrids ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      std::unique_ptr<Topology_3D> topo(pass == 0 ? new Topology_3D(1, 1, 1, true)
                                                  : new Topology_3D(true));
      std::unique_ptr<dvtest::Problem3D> m;
      std::unique_ptr<GridVector3D> z;
      if (topo->IAmUsed()) {
        m.reset(new dvtest::Problem3D(*topo, c.nz, c.ny, c.nx));
        MG3 mg(o);
        z = SetupAndApply<3>(mg, m->A, m->U, 0.41);
        if (pass == passes - 1) {
          GridVector3D U(m->U);
          CGControl<GridVector3D> control;
          control.rtol = 0.0;
          control.residualRtol = 1e-8;
          const CGResult res = ConjGradSolve(m->A, U, m->F, mg, control);
          EXPECT_TRUE(res.converged);
          EXPECT_LE(res.iterations, c.maxIterations)
              << c.nz << " x " << c.ny << " x " << c.nx << ", planes " << c.planes;
          if (c.planes) {
            GridVector3D r(m->U), y(m->U), my(m->U);
            FillGlobal<3>(r, 0.41);
            FillGlobal<3>(y, 1.91);
            mg.Apply(my, y);
            const double a = y.InnerProduct(*z), b = r.InnerProduct(my);
            EXPECT_NEAR(a, b, 1e-12 * std::fabs(a));
          }
        }
      }
      if (!compareGrids) continue;
      const std::vector<double> global = GatherGlobal<3>(z.get(), total);
      if (pass == 0)
        reference = global;
      else
        EXPECT_TRUE(SameBits(reference, global)) << "planes " << c.planes;
    }
  }
}

// 64-bit FNV-1a of the bits of a field.
std::uint64_t Digest(const std::vector<double>& v) {
  std::uint64_t h = 1469598103934665603ull;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t k = 0; k < v.size() * sizeof(double); ++k) h = (h ^ p[k]) * 1099511628211ull;
  return h;
}

// The bits of M^-1 r and M^-1 (M^-1 r) (a second cycle on the same hierarchy) are pinned,
// on every process count: a faster set-up or cycle must keep every sum and its order.
// One case runs again with the phase timers on: they change no bit and count each phase
// once per level and cycle.
TEST(Multigrid, CycleBitsArePinnedAndTimersChangeNone) {
  struct Case {
    int nz, ny, nx;
    bool lines;
    double theta;
    int coarsest;
    bool timed;
    std::uint64_t pinned;
    bool planes;             // 3-D only
    bool halfPlanes = true;  // 3-D with planes only
  };
  // The 3-D rows: the x-line cycle (the 3-D default until plane relaxation became it; its
  // bits kept), the plane-relaxation cycle, and the plane cycle that smooths its coarse
  // plane levels before and after (the default until halfPlaneCycles; its bits kept).
  const Case cases[] = {{0, 45, 83, true, 1.0, 64, false, 0x4b4664d2222e04a5ull, false},
                        {0, 45, 83, true, 1.0, 64, true, 0x4b4664d2222e04a5ull, false},
                        {0, 33, 40, false, 0.0, 8, false, 0xe9245f76d95ad0afull, false},
                        {9, 10, 12, true, 1.0, 64, false, 0x799f48073c870dd9ull, false},
                        {9, 10, 12, true, 1.0, 64, false, 0xaa547b9cbee53833ull, true},
                        {9, 10, 12, true, 1.0, 64, false, 0x427f685852fd1251ull, true, false}};
  for (const Case& c : cases) {
    MultigridOptions o;
    o.smoother = !c.lines   ? MultigridSmoother::Point
                 : c.planes ? MultigridSmoother::Plane
                            : MultigridSmoother::Line;
    o.coarsenThreshold = c.theta;
    o.coarsestPoints = c.coarsest;
    o.halfPlaneCycles = c.halfPlanes;
    MultigridPhaseTimers timers;
    std::vector<double> z1, z2;
    int levels = 0;
    if (c.nz == 0) {
      Topology_2D topo(true);
      Model2D m(c.ny, c.nx, topo);
      MG2 mg(o);
      if (c.timed) mg.SetTimers(&timers);
      GridVector z(m.U), zz(m.U);
      TwoCycles<2>(mg, m.A, m.U, 0.61, z, zz);
      levels = mg.Hierarchy().LevelCount();
      z1 = GatherGlobal<2>(&z, static_cast<long>(c.ny) * c.nx);
      z2 = GatherGlobal<2>(&zz, static_cast<long>(c.ny) * c.nx);
    } else {
      Topology_3D topo(true);
      dvtest::Problem3D m(topo, c.nz, c.ny, c.nx);
      MG3 mg(o);
      GridVector3D z(m.U), zz(m.U);
      TwoCycles<3>(mg, m.A, m.U, 0.61, z, zz);
      z1 = GatherGlobal<3>(&z, static_cast<long>(c.nz) * c.ny * c.nx);
      z2 = GatherGlobal<3>(&zz, static_cast<long>(c.nz) * c.ny * c.nx);
    }
    z1.insert(z1.end(), z2.begin(), z2.end());
    const std::uint64_t got = Digest(z1);
    EXPECT_EQ(got, c.pinned) << c.nz << " x " << c.ny << " x " << c.nx << ": digest 0x"
                             << std::hex << got;
    if (c.timed) {
      const long perCycle = 2L * (levels - 1);
      EXPECT_EQ(timers.counts[kMgSetup], 1);
      EXPECT_EQ(timers.counts[kMgSmooth], 2 * perCycle);
      EXPECT_EQ(timers.counts[kMgTransfer], 2 * perCycle);
      EXPECT_EQ(timers.counts[kMgCoarse], 2);
      for (int ph = 0; ph < kMgPhases; ++ph) EXPECT_GE(timers.seconds[ph], 0.0);
      EXPECT_GT(timers.seconds[kMgSetup], 0.0);
    }
  }
}

// A matrix row reaching beyond its neighbouring positions is refused on every process.
TEST(Multigrid, RefusesRowsBeyondTheBoxStencil) {
  Topology_2D topo(true);
  CrossStencil_2D wide(2, 2, 2, 2);
  GridVector U(wide, 20, false, 30, false, topo), F(U);
  SystemMatrix A(U);
  InitVector(U);
  InitMatrix(A, F);
  if (U.m_StartLocal[0] == 0 && U.m_StartLocal[1] == 0) {
    const int row[2] = {0, 0}, col[2] = {0, 2};
    A.SetElem(row, col, -1.0);
  }
  MG2 mg;
  EXPECT_THROW(mg.Setup(A, U), DV_Exception);
}

// Setting one preconditioner up again (another grid, then the first one again) gives the
// bits of a fresh one each time: the new set-up replaces every array of the old hierarchy,
// whose small blocks return with its arena.
TEST(Multigrid, SetupAgainGivesAFreshSetupsBits) {
  Topology_3D topo(true);
  struct Size {
    int nz, ny, nx;
  };
  const Size sizes[] = {{9, 10, 12}, {12, 14, 17}, {9, 10, 12}};
  MG3 again;
  for (const Size& s : sizes) {
    dvtest::Problem3D m(topo, s.nz, s.ny, s.nx);
    MG3 fresh;
    const long total = static_cast<long>(s.nz) * s.ny * s.nx;
    const auto z = SetupAndApply<3>(again, m.A, m.U, 0.37);
    const auto y = SetupAndApply<3>(fresh, m.A, m.U, 0.37);
    EXPECT_TRUE(SameBits(GatherGlobal<3>(z.get(), total), GatherGlobal<3>(y.get(), total)))
        << s.nz << " x " << s.ny << " x " << s.nx;
  }
}
