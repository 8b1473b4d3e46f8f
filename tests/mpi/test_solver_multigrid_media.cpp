// The multigrid preconditioner's operator-dependent interpolation on heterogeneous media
// (bench/support/media.h, the benchmarks' media): contraction per cycle and CG iterations bounded on a
// checkerboard, inclusions and a random field in 2-D and 3-D, the cycle symmetric, and
// the same bits on every process grid.
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Model2D.h"
#include "Model3D.h"
#include "dv_global_field.h"
#include "dv_test.h"
#include "media.h"

using namespace Dorvak;

namespace mgmedia {

using MG2 = Multigrid<SystemMatrix, GridVector>;
using MG3 = Multigrid<SystemMatrix3D, GridVector3D>;

MultigridOptions OperatorOptions() {
  MultigridOptions o;
  o.interpolation = MultigridInterpolation::Operator;
  return o;
}

// The field of a medium of DvMedia::MediumNames (seed 1) on D dimensions of n cells.
DvMedia::Field FieldOf(const char* medium, int dims, const int* n) {
  DvMedia::Field f;
  EXPECT_TRUE(DvMedia::Generate(medium, dims, n, 1, &f)) << medium;
  return f;
}

// A problem of the medium on a grid over a topology: U = 0, F = 1, A the medium's
// operator.
template <int D>
struct MediaProblem;
template <>
struct MediaProblem<2> {
  MediaProblem(const char* medium, const int* n, const CustomTopology& topo)
      : stencil(1, 1, 1, 1), U(stencil, n[0], false, n[1], false, topo), F(U), A(U) {
    U = 0.0;
    F = 0.0;
    DvMedia::AssembleOwned<2>(FieldOf(medium, 2, n), U, A, F);
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};
template <>
struct MediaProblem<3> {
  MediaProblem(const char* medium, const int* n, const CustomTopology& topo)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, n[0], false, n[1], false, n[2], false, topo),
        F(U),
        A(U) {
    U = 0.0;
    F = 0.0;
    DvMedia::AssembleOwned<3>(FieldOf(medium, 3, n), U, A, F);
  }
  CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

using dvtest::FillGlobal;
using dvtest::GatherGlobal;

// The worst residual reduction of the stationary iteration U += M^-1 (F - A U) over
// cycles 2 .. 8, and (withCG) the CG iterations to ||r|| <= 1e-8 ||r0||.
template <int D, class MG, class P>
void Measure(P& p, const MultigridOptions& o, bool withCG, double& worst, int& iterations) {
  MG mg(o);
  mg.Setup(p.A, p.U);
  auto r(p.U), z(p.U), U(p.U);
  U = 0.0;
  double prev = 0.0;
  worst = 0.0;
  for (int k = 0; k <= 8; ++k) {
    r = 0.0;
    p.A.Multiply(r, U);
    r -= p.F;
    const double norm = r.NormL2();
    if (k > 1) worst = std::max(worst, norm / prev);
    prev = norm;
    mg.Apply(z, r);
    U -= z;
  }
  if (!withCG) return;
  auto U2(p.U);
  U2 = 0.0;
  CGControl<decltype(U2)> control;
  control.rtol = 0.0;
  control.residualRtol = 1e-8;
  control.maxIterations = 500;
  iterations = ConjGradSolve(p.A, U2, p.F, mg, control).iterations;
}

}  // namespace mgmedia

using namespace mgmedia;

// On small grids of checker-1e4, inclusions and lognormal-4, 2-D and 3-D: with the
// operator's interpolation the stationary iteration contracts by a bounded factor per cycle
// and CG needs few iterations (measured: factors 0.24-0.55, 8-11 iterations; with the raw
// line and plane responses as the weights 0.36-0.50, 9-12; the 2-D cases 7-9 since the
// cycle's order and repeated levels, see below); where the
// fixed weights' factor misses the bound (1.00-1.21, log-normal 2-D 0.87) that is checked
// too, so a silent fall-back to them fails. The 3-D checkerboard needs 28 x 26 x 24 cells:
// on the smaller grids its 8-cell blocks leave the fixed weights a factor of 0.24-0.32.
TEST(MultigridMedia, OperatorInterpolationContractsOnJumpsAndRandomFields) {
  struct Case {
    const char* name;
    const char* medium;
    int dims;
    int n[3];
    double maxFactor;
    int maxIterations;
    bool fixedMisses;  // the fixed weights' factor exceeds the bound
  };
  const Case cases[] = {
      {"checkerboard 2-D", "checker-1e4", 2, {48, 40, 0}, 0.6, 13, true},
      {"inclusions 2-D", "inclusions", 2, {48, 40, 0}, 0.6, 13, true},
      {"log-normal 2-D", "lognormal-4", 2, {48, 40, 0}, 0.6, 13, true},
      {"checkerboard 3-D", "checker-1e4", 3, {28, 26, 24}, 0.6, 13, true},
      {"inclusions 3-D", "inclusions", 3, {16, 14, 12}, 0.6, 13, true},
      {"log-normal 3-D", "lognormal-4", 3, {16, 14, 12}, 0.6, 13, false},
  };
  Topology_2D topo2(true);
  Topology_3D topo3(true);
  for (const Case& c : cases) {
    double worst[2] = {0.0, 0.0};
    int iterations[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      MultigridOptions o = k == 0 ? OperatorOptions() : MultigridOptions();
      if (c.dims == 2) {
        MediaProblem<2> p(c.medium, c.n, topo2);
        Measure<2, MG2>(p, o, k == 0, worst[k], iterations[k]);
      } else {
        MediaProblem<3> p(c.medium, c.n, topo3);
        Measure<3, MG3>(p, o, k == 0, worst[k], iterations[k]);
      }
    }
    EXPECT_LT(worst[0], c.maxFactor) << c.name;
    EXPECT_LE(iterations[0], c.maxIterations) << c.name;
    if (c.fixedMisses) {
      EXPECT_GE(worst[1], c.maxFactor) << c.name << ": fixed";
    }
  }
}

// On the model problem (smooth but degenerate couplings across the lines: y and z vanish
// at the edges x = 0 and y = 0, where the along-line couplings dominate) the operator's
// interpolation keeps the fixed weights' CG iterations, from the model's initial guess to
// ||r|| <= 1e-10 ||r0||. Weights that do not sum to 1 (a line's response to a coarse value
// 1 pulled towards 0 near the line's Dirichlet ends, negative on the Galerkin levels there)
// took 2 iterations more (measured: 100 x 200 and 24 x 28 x 34, fixed 9 and 9, raw line
// and plane responses 11 and 11, the weights of ConstantPreservingWeights 9 and 9).
struct ModelProblem2D {
  ModelProblem2D(int ny, int nx, const CustomTopology& topo)
      : stencil(1, 1, 1, 1), U(stencil, ny, false, nx, false, topo), F(U), A(U) {
    InitVector(U);
    InitMatrix(A, F);
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};
struct ModelProblem3D {
  ModelProblem3D(int nz, int ny, int nx, const CustomTopology& topo)
      : stencil(1, 1, 1, 1, 1, 1), U(stencil, nz, false, ny, false, nx, false, topo), F(U), A(U) {
    InitVector3D(U);
    InitMatrix3D(A, F);
  }
  CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

TEST(MultigridMedia, OperatorInterpolationKeepsTheModelProblemsIterations) {
  const auto iterationsOf = [](auto& m, const MultigridOptions& o, auto* mgTag) {
    using MG = std::remove_pointer_t<decltype(mgTag)>;
    MG mg(o);
    mg.Setup(m.A, m.U);
    auto U(m.U);
    CGControl<std::remove_reference_t<decltype(U)>> control;
    control.rtol = 0.0;
    control.residualRtol = 1e-10;
    return ConjGradSolve(m.A, U, m.F, mg, control).iterations;
  };
  Topology_2D topo2(true);
  Topology_3D topo3(true);
  ModelProblem2D m2(100, 200, topo2);
  ModelProblem3D m3(24, 28, 34, topo3);
  int it[2][2];
  for (int k = 0; k < 2; ++k) {
    const MultigridOptions o = k == 0 ? OperatorOptions() : MultigridOptions();
    it[0][k] = iterationsOf(m2, o, static_cast<MG2*>(nullptr));
    it[1][k] = iterationsOf(m3, o, static_cast<MG3*>(nullptr));
  }
  EXPECT_LE(it[0][0], it[0][1]) << "2-D model: operator " << it[0][0] << ", fixed " << it[0][1];
  EXPECT_LE(it[1][0], it[1][1]) << "3-D model: operator " << it[1][0] << ", fixed " << it[1][1];
}

// The 2-D cycle with the operator's interpolation smooths the coarse lines first before
// the coarse correction and the fine lines first after it, and cycles levels 2, 5, 8, ...
// twice per visit (repeatCoarseCycles, the default). CG iterations to ||r|| <= 1e-8 ||r0||
// per medium, bounded with the repeats and exceeding the bound without them (measured:
// checker-1e4 96 x 96 9 against 14, lognormal-9 128 x 128 14 against 19; before either
// change 14 and 20), and on the 2-D model to 1e-10 from its initial guess at most 7 (with
// the fine lines first 9, as the fixed weights).
TEST(MultigridMedia, OperatorCycleOrderAndRepeatedLevelsCutTheIterations) {
  struct Case {
    const char* medium;
    int n[2];
    int maxIterations;
  };
  const Case cases[] = {{"checker-1e4", {96, 96}, 10}, {"lognormal-9", {128, 128}, 15}};
  Topology_2D topo(true);
  for (const Case& c : cases) {
    MediaProblem<2> p(c.medium, c.n, topo);
    int iterations[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
      MultigridOptions o = OperatorOptions();
      o.repeatCoarseCycles = k == 0;
      double worst = 0.0;
      Measure<2, MG2>(p, o, true, worst, iterations[k]);
    }
    EXPECT_LE(iterations[0], c.maxIterations) << c.medium;
    EXPECT_GT(iterations[1], c.maxIterations) << c.medium << ": without the repeats";
  }
  ModelProblem2D m(100, 200, topo);
  MG2 mg(OperatorOptions());
  mg.Setup(m.A, m.U);
  auto U(m.U);
  CGControl<GridVector> control;
  control.rtol = 0.0;
  control.residualRtol = 1e-10;
  EXPECT_LE(ConjGradSolve(m.A, U, m.F, mg, control).iterations, 7) << "2-D model";
}

// With the operator's interpolation (y, M^-1 x) = (x, M^-1 y) to rounding, 2-D and 3-D,
// on grids whose levels do not halve evenly.
TEST(MultigridMedia, OperatorInterpolationCycleIsSymmetric) {
  Topology_2D topo2(true);
  Topology_3D topo3(true);
  const int n2[2] = {37, 29}, n3[3] = {13, 11, 9};
  for (int dims = 2; dims <= 3; ++dims) {
    double a = 0.0, b = 0.0;
    if (dims == 2) {
      MediaProblem<2> p("checker-1e4", n2, topo2);
      MG2 mg(OperatorOptions());
      mg.Setup(p.A, p.U);
      GridVector x(p.U), y(p.U), mx(p.U), my(p.U);
      FillGlobal<2>(x, 0.37);
      FillGlobal<2>(y, 1.91);
      mg.Apply(mx, x);
      mg.Apply(my, y);
      a = y.InnerProduct(mx);
      b = x.InnerProduct(my);
    } else {
      MediaProblem<3> p("lognormal-4", n3, topo3);
      MG3 mg(OperatorOptions());
      mg.Setup(p.A, p.U);
      GridVector3D x(p.U), y(p.U), mx(p.U), my(p.U);
      FillGlobal<3>(x, 0.37);
      FillGlobal<3>(y, 1.91);
      mg.Apply(mx, x);
      mg.Apply(my, y);
      a = y.InnerProduct(mx);
      b = x.InnerProduct(my);
    }
    EXPECT_NEAR(a, b, 1e-12 * std::fabs(a)) << dims << "-D";
  }
}

// M^-1 r with the operator's interpolation has the same bits on every process grid at
// this world size as on one process (2-D: 1 x 1, P x 1, 1 x P, the default; 3-D: 1 x 1 x
// 1, P along each dimension, the default), smoothers Line and Point in 2-D, Plane and
// Line in 3-D: every rule of the weights.
TEST(MultigridMedia, OperatorInterpolationSameBitsOnEveryProcessGrid) {
  const int P = dvtest::WorldSize();
  int d2[2] = {0, 0}, d3[3] = {0, 0, 0};
  MPI_Dims_create(P, 2, d2);
  MPI_Dims_create(P, 3, d3);
  // 2-D with lines (the line-solve weights) and points (the collapsed row: the y
  // couplings are the stronger on 41 x 33 cells, so y alone is coarsened).
  for (MultigridSmoother s : {MultigridSmoother::Line, MultigridSmoother::Point}) {
    const int n[2] = {41, 33};
    const long total = static_cast<long>(n[0]) * n[1];
    const std::array<int, 2> grids[] = {{1, 1}, {P, 1}, {1, P}, {d2[0], d2[1]}};
    std::vector<double> reference;
    for (const auto& g : grids) {
      Topology_2D topo(g[0], g[1], true);
      std::unique_ptr<MediaProblem<2>> p;
      std::unique_ptr<GridVector> z;
      if (topo.IAmUsed()) {
        p.reset(new MediaProblem<2>("checker-1e4", n, topo));
        MultigridOptions o = OperatorOptions();
        o.smoother = s;
        MG2 mg(o);
        mg.Setup(p->A, p->U);
        GridVector r(p->U);
        FillGlobal<2>(r, 0.73);
        z.reset(new GridVector(p->U));
        *z = 0.0;
        mg.Apply(*z, r);
      }
      const std::vector<double> global = GatherGlobal<2>(z.get(), total);
      if (reference.empty())
        reference = global;
      else
        EXPECT_EQ(std::memcmp(reference.data(), global.data(), total * sizeof(double)), 0)
            << "2-D on " << g[0] << " x " << g[1]
            << (s == MultigridSmoother::Line ? ", lines" : ", points");
    }
  }
  for (MultigridSmoother s : {MultigridSmoother::Plane, MultigridSmoother::Line}) {
    const int n[3] = {14, 11, 13};
    const long total = static_cast<long>(n[0]) * n[1] * n[2];
    const std::array<int, 3> grids[] = {
        {1, 1, 1}, {P, 1, 1}, {1, P, 1}, {1, 1, P}, {d3[0], d3[1], d3[2]}};
    std::vector<double> reference;
    for (const auto& g : grids) {
      Topology_3D topo(g[0], g[1], g[2], true);
      std::unique_ptr<MediaProblem<3>> p;
      std::unique_ptr<GridVector3D> z;
      if (topo.IAmUsed()) {
        p.reset(new MediaProblem<3>("inclusions", n, topo));
        MultigridOptions o = OperatorOptions();
        o.smoother = s;
        MG3 mg(o);
        mg.Setup(p->A, p->U);
        GridVector3D r(p->U);
        FillGlobal<3>(r, 0.41);
        z.reset(new GridVector3D(p->U));
        *z = 0.0;
        mg.Apply(*z, r);
      }
      const std::vector<double> global = GatherGlobal<3>(z.get(), total);
      if (reference.empty())
        reference = global;
      else
        EXPECT_EQ(std::memcmp(reference.data(), global.data(), total * sizeof(double)), 0)
            << "3-D on " << g[0] << " x " << g[1] << " x " << g[2]
            << (s == MultigridSmoother::Line ? ", lines" : ", planes");
    }
  }
}
