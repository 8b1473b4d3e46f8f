// The solver family's preconditioners behind the CG interface: point Jacobi's M^-1 r is
// the same bits at every process count and process grid (2-D and 3-D), point-Jacobi CG
// converges on the model problem and stops on the relative-residual test, block Jacobi
// through the interface is the program's default solve bit for bit, and the fresh
// set-up resume continues the count.
#include <gtest/gtest.h>
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Model3D.h"
#include "ModelCommon.h"
#include "Model2D.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

using dvtest::SameBits;

// The model problems over a given topology, set up as the program does it.
struct PcModel2D {
  using Vector = GridVector;
  using Matrix = SystemMatrix;
  PcModel2D(const CustomTopology& topo, const std::vector<int>& n)
      : stencil(1, 1, 1, 1), U(stencil, n[0], false, n[1], false, topo), F(U), A(U) {
    InitVector(U);
    InitMatrix(A, F);
  }
  CrossStencil_2D stencil;
  Vector U, F;
  Matrix A;
};

struct Model3D {
  using Vector = GridVector3D;
  using Matrix = SystemMatrix3D;
  Model3D(const CustomTopology& topo, const std::vector<int>& n)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, n[0], false, n[1], false, n[2], false, topo),
        F(U),
        A(U) {
    InitVector3D(U);
    InitMatrix3D(A, F);
  }
  CrossStencil_3D stencil;
  Vector U, F;
  Matrix A;
};

// The row-major number of a global position.
template <int D>
long GlobalIndex(const int* pos, const std::vector<int>& n) {
  long k = 0;
  for (int d = 0; d < D; ++d) k = k * n[d] + pos[d];
  return k;
}

// A residual that is the same function of the global position on every layout, with
// both signs and several magnitudes.
template <int D>
double GlobalResidual(const int* pos) {
  double s = 0.0;
  for (int d = 0; d < D; ++d) s = s * 7.0 + pos[d];
  return std::sin(s * 0.37) * std::pow(10.0, static_cast<double>(pos[0] % 5) - 2.0);
}

// z = M^-1 r by point Jacobi for the residual above on `topo`, as a global row-major
// array: owned values from each process, exactly (one owner per point, zeros elsewhere).
// Collective over MPI_COMM_WORLD; processes outside `topo` contribute nothing.
template <class Model, int D>
std::vector<double> JacobiOfGlobalResidual(const CustomTopology& topo, const std::vector<int>& n) {
  long count = 1;
  for (int e : n) count *= e;
  std::vector<double> local(count, 0.0), global(count, 0.0);
  if (topo.IAmUsed()) {
    Model m(topo, n);
    typename Model::Vector r(m.U), z(m.U);
    r = 0.0;
    Driver::ModelBounds<D> b(r);
    CmArray<double, D>& rArr = r;
    const CmArray<double, D>& zArr = z;
    Driver::ForEachModelPoint(b, [&](const int* pos, const double*) {
      rArr.Elem(pos) = GlobalResidual<D>(pos);
    });
    PointJacobi<typename Model::Matrix, typename Model::Vector> pc;
    EXPECT_TRUE(pc.SameAtEveryProcessCount());
    pc.Setup(m.A, m.U);
    pc.Apply(z, r);
    Driver::ForEachModelPoint(b, [&](const int* pos, const double*) {
      local[GlobalIndex<D>(pos, n)] = zArr.Elem(pos);
    });
  }
  MPI_Allreduce(local.data(), global.data(), static_cast<int>(count), MPI_DOUBLE, MPI_SUM,
                MPI_COMM_WORLD);
  return global;
}

// The owned values in row-major order (ghost layers of the model's U are never
// initialised, so only owned values compare between two problems).
template <int D, class Vector>
std::vector<double> Owned(const Vector& v) {
  std::vector<double> out;
  const CmArray<double, D>& a = v;
  Driver::ForEachModelPoint(Driver::ModelBounds<D>(v),
                            [&](const int* pos, const double*) { out.push_back(a.Elem(pos)); });
  return out;
}

long FirstDifference(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return 0;
  for (size_t k = 0; k < a.size(); ++k)
    if (!SameBits(a[k], b[k])) return static_cast<long>(k);
  return -1;
}

// ||F - A U||_2, computed from scratch.
template <class Model>
double TrueResidualNorm(Model& m) {
  typename Model::Vector t(m.U);
  t = 0.0;
  m.A.Multiply(t, m.U);
  t -= m.F;
  return t.NormL2();
}

}  // namespace

// Point Jacobi applied to the same global residual gives the bits of the one-process
// application on every process grid of this run (automatic, one-dimensional in each
// direction), 2-D and 3-D, on odd sizes: the preconditioner's part of a P-independent
// solve. The values are r_i / a_ii: a wrong diagonal slot or ghost offset shows here.
TEST(Preconditioners, PointJacobiIsTheSameAtEveryProcessGrid) {
  const int P = dvtest::WorldSize();
  {
    const std::vector<int> n = {13, 17};
    std::vector<double> single;
    {
      Topology_2D one(1, 1, true);
      single = JacobiOfGlobalResidual<PcModel2D, 2>(one, n);
    }
    // The one-process values are those of the formula's diagonal.
    const double hy = 1.0 / n[0], hx = 1.0 / n[1];
    const int pos[2] = {5, 11};
    const double diag = Driver::ModelPlaneCouplings(hx * 12, hy * 6, hx, hy).Sum();
    EXPECT_TRUE(SameBits(single[GlobalIndex<2>(pos, n)], GlobalResidual<2>(pos) / diag));

    const int grids[][2] = {{0, 0}, {P, 1}, {1, P}};
    for (const auto& g : grids) {
      Topology_2D topo(g[0], g[1], true);
      const std::vector<double> z = JacobiOfGlobalResidual<PcModel2D, 2>(topo, n);
      EXPECT_EQ(FirstDifference(z, single), -1) << "2-D process grid " << g[0] << "x" << g[1];
    }
  }
  {
    const std::vector<int> n = {9, 7, 11};  // fits P x 1 x 1 up to 9 processes
    std::vector<double> single;
    {
      Topology_3D one(1, 1, 1, true);
      single = JacobiOfGlobalResidual<Model3D, 3>(one, n);
    }
    const int grids[][3] = {{0, 0, 0}, {P, 1, 1}, {1, 1, P}};
    for (const auto& g : grids) {
      Topology_3D topo(g[0], g[1], g[2], true);
      const std::vector<double> z = JacobiOfGlobalResidual<Model3D, 3>(topo, n);
      EXPECT_EQ(FirstDifference(z, single), -1)
          << "3-D process grid " << g[0] << "x" << g[1] << "x" << g[2];
    }
  }
}

// Point-Jacobi CG converges on the model problem; with the rho test out of reach it
// stops on the residual test, at the first iteration where ||r|| <= R ||r0|| (the hook
// sees the one before above the bound), and the residual computed from scratch agrees.
// Block Jacobi needs fewer iterations for the same test.
TEST(Preconditioners, PointJacobiCGStopsOnTheRelativeResidual) {
  Topology_2D topo(true);
  const double R = 1e-6;
  int jacobiIterations = 0;
  for (PreconditionerKind kind :
       {PreconditionerKind::kPointJacobi, PreconditionerKind::kBlockJacobiILU0}) {
    PcModel2D m(topo, {30, 40});
    const double r0 = TrueResidualNorm(m);
    auto pc = MakePreconditioner<SystemMatrix, GridVector>(kind);
    pc->Setup(m.A, m.U);
    CGControl<GridVector> control;
    control.rtol = 1e-300;
    control.residualRtol = R;
    std::vector<double> rnorms;
    control.afterIteration = [&](const CGState<GridVector>& s) { rnorms.push_back(s.rnorm); };
    const CGResult res = ConjGradSolve(m.A, m.U, m.F, *pc, control);
    const std::string what = pc->Name();

    EXPECT_TRUE(res.converged) << what;
    EXPECT_GT(res.iterations, 10) << what;
    EXPECT_LT(res.iterations, 1000) << what;
    EXPECT_TRUE(SameBits(res.rnorm0, r0)) << what << ": ||r0|| is that of F - A U0";
    ASSERT_EQ(rnorms.size(), static_cast<size_t>(res.iterations) + 1) << what;
    EXPECT_LE(rnorms.back(), R * res.rnorm0) << what;
    EXPECT_GT(rnorms[rnorms.size() - 2], R * res.rnorm0) << what;
    // The recurrence's r stays close to the true residual at this tolerance.
    EXPECT_LE(TrueResidualNorm(m), 1.5 * R * r0) << what;
    if (kind == PreconditionerKind::kPointJacobi)
      jacobiIterations = res.iterations;
    else
      EXPECT_LT(res.iterations, jacobiIterations);
  }
}

// With the residual test run before the preconditioner's application, a solve that the
// residual test ends skips exactly that last application: U's bits, the iteration count
// and ||r|| are those of the full iteration, rho that of the iteration before, and every
// iteration before the last is reported alike. Point Jacobi and multigrid (the described
// operations' path; fused kernels keep the application inside them).
TEST(Preconditioners, ResidualStopBeforeApplySkipsOnlyTheLastApplication) {
  Topology_2D topo(true);
  struct Counting : Preconditioner<SystemMatrix, GridVector> {
    explicit Counting(PreconditionerKind kind)
        : inner(kind == PreconditionerKind::kMultigrid
                    ? std::make_unique<Multigrid<SystemMatrix, GridVector>>()
                    : MakePreconditioner<SystemMatrix, GridVector>(kind)) {}
    void Setup(const SystemMatrix& A, const GridVector& layout) override {
      inner->Setup(A, layout);
    }
    void Apply(GridVector& z, const GridVector& r) override {
      ++applies;
      inner->Apply(z, r);
    }
    bool SameAtEveryProcessCount() const override { return inner->SameAtEveryProcessCount(); }
    const char* Name() const override { return inner->Name(); }
    std::unique_ptr<Preconditioner<SystemMatrix, GridVector>> inner;
    int applies = 0;
  };
  for (PreconditionerKind kind :
       {PreconditionerKind::kPointJacobi, PreconditionerKind::kMultigrid}) {
    CGResult res[2];
    std::vector<double> rhos[2], rnorms[2];
    int applies[2];
    std::vector<double> U[2];
    for (int early = 0; early < 2; ++early) {
      PcModel2D m(topo, {30, 40});
      Counting pc(kind);
      pc.Setup(m.A, m.U);
      CGControl<GridVector> control;
      control.rtol = 1e-300;
      control.residualRtol = 1e-6;
      control.residualStopBeforeApply = early == 1;
      control.afterIteration = [&](const CGState<GridVector>& s) {
        rhos[early].push_back(s.rho);
        rnorms[early].push_back(s.rnorm);
      };
      res[early] = ConjGradSolve(m.A, m.U, m.F, pc, control);
      applies[early] = pc.applies;
      U[early] = Owned<2>(m.U);
    }
    const std::string what = PreconditionerName(kind);
    EXPECT_TRUE(res[1].converged) << what;
    EXPECT_EQ(res[1].iterations, res[0].iterations) << what;
    EXPECT_EQ(applies[0], res[0].iterations + 1) << what;
    EXPECT_EQ(applies[1], applies[0] - 1) << what;
    EXPECT_EQ(FirstDifference(U[1], U[0]), -1) << what;
    EXPECT_TRUE(SameBits(res[1].rnorm, res[0].rnorm)) << what;
    ASSERT_EQ(rhos[1].size(), rhos[0].size()) << what;
    const size_t last = rhos[0].size() - 1;
    for (size_t i = 0; i < last; ++i)
      EXPECT_TRUE(SameBits(rhos[1][i], rhos[0][i]) && SameBits(rnorms[1][i], rnorms[0][i]))
          << what << ", iteration " << i;
    EXPECT_TRUE(SameBits(rhos[1][last], rhos[0][last - 1])) << what;
    EXPECT_TRUE(SameBits(res[1].rho, rhos[0][last - 1])) << what;
  }
}

// Block Jacobi set up once through the interface is the program's default solve bit for
// bit (2-D: the fused kernels; 3-D: the described operations), and a second solve with
// the same set-up gives the same bits again. Point Jacobi has no fused kernels.
TEST(Preconditioners, BlockJacobiThroughTheInterfaceIsTheDefaultSolve) {
  {
    Topology_2D topo(true);
    PcModel2D ref(topo, {23, 31}), m(topo, {23, 31});
    const int refIterations = conjGrad(ref.A, ref.U, ref.F);
    BlockJacobiILU0<SystemMatrix, GridVector> pc;
    EXPECT_FALSE(pc.SameAtEveryProcessCount());
    pc.Setup(m.A, m.U);
    EXPECT_NE(pc.FusedSteps(), nullptr) << "the 2-D model takes the fused kernels";
    GridVector U0(m.U);
    for (int round = 0; round < 2; ++round) {
      m.U = U0;
      const CGResult res = ConjGradSolve(m.A, m.U, m.F, pc, CGControl<GridVector>());
      EXPECT_EQ(res.iterations, refIterations) << "round " << round;
      EXPECT_EQ(FirstDifference(Owned<2>(m.U), Owned<2>(ref.U)), -1)
          << "round " << round;
    }
    PointJacobi<SystemMatrix, GridVector> jacobi;
    jacobi.Setup(m.A, m.U);
    EXPECT_EQ(jacobi.FusedSteps(), nullptr);
  }
  {
    Topology_3D topo(0, 0, 0, true);
    Model3D ref(topo, {7, 8, 10}), m(topo, {7, 8, 10});
    const CGResult refResult = conjGrad3D(ref.A, ref.U, ref.F);
    BlockJacobiILU0<SystemMatrix3D, GridVector3D> pc;
    pc.Setup(m.A, m.U);
    EXPECT_NE(pc.FusedSteps(), nullptr) << "the 3-D model takes the seven-point fused kernels";
    const CGResult res = ConjGradSolve(m.A, m.U, m.F, pc, CGControl<GridVector3D>());
    EXPECT_EQ(res.iterations, refResult.iterations);
    EXPECT_TRUE(SameBits(res.rho, refResult.rho));
    EXPECT_EQ(FirstDifference(Owned<3>(m.U), Owned<3>(ref.U)), -1);

    // Point Jacobi on the 3-D vector converges through the same interface.
    Model3D mj(topo, {7, 8, 10});
    PointJacobi<SystemMatrix3D, GridVector3D> jacobi;
    jacobi.Setup(mj.A, mj.U);
    const CGResult rj = ConjGradSolve(mj.A, mj.U, mj.F, jacobi, CGControl<GridVector3D>());
    EXPECT_TRUE(rj.converged);
    EXPECT_GE(rj.iterations, res.iterations);
  }
}

// A resume without r and p runs the set-up from U and keeps the count and the bound:
// from U0 with count 0 and the set-up's own rho0 and eps it is the plain solve, bit for
// bit; with count 40 it reports 40 more iterations.
TEST(Preconditioners, ResumeWithoutStateRunsTheSetUpFromU) {
  Topology_2D topo(true);
  PcModel2D a(topo, {20, 24}), b(topo, {20, 24}), c(topo, {20, 24});
  const CGResult plain = ConjGradSolve<LocalBlockMatrix>(a.A, a.U, a.F, CGControl<GridVector>());
  CGResume<GridVector> resume;
  resume.rho0 = plain.rho0;
  resume.eps = plain.eps;
  CGControl<GridVector> control;
  control.resume = &resume;
  const CGResult again = ConjGradSolve<LocalBlockMatrix>(b.A, b.U, b.F, control);
  EXPECT_EQ(again.iterations, plain.iterations);
  EXPECT_TRUE(SameBits(again.rho, plain.rho));
  EXPECT_EQ(FirstDifference(Owned<2>(a.U), Owned<2>(b.U)), -1);
  resume.iter = 40;
  const CGResult later = ConjGradSolve<LocalBlockMatrix>(c.A, c.U, c.F, control);
  EXPECT_EQ(later.iterations, plain.iterations + 40);
}

// A row without a usable diagonal entry on one process fails point Jacobi's set-up on
// every process (nobody goes on into the solve alone).
TEST(Preconditioners, PointJacobiRefusesAZeroDiagonalEverywhere) {
  Topology_2D topo(true);
  PcModel2D m(topo, {9, 11});
  if (dvtest::WorldRank() == dvtest::WorldSize() - 1) {
    const int row[2] = {m.U.m_FinishLocal[0], m.U.m_FinishLocal[1]};
    m.A.SetElem(row, row, 0.0);
  }
  PointJacobi<SystemMatrix, GridVector> pc;
  bool thrown = false;
  const std::string out = dvtest::CaptureCout([&] {
    try {
      pc.Setup(m.A, m.U);
    } catch (const DV_Exception& e) {
      thrown = std::string(e.Message()).find("PointJacobi: a row without") != std::string::npos;
    }
  });
  EXPECT_TRUE(thrown) << out;
}
