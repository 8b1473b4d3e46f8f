// The multigrid preconditioner (DV_Multigrid.h) on grids with cyclic (periodic)
// dimensions: a table of cases (which dimensions wrap, sizes, smoothers) with CG's
// iterations bounded and M^-1 r the same bits on every process grid, the cycle's symmetry
// on a periodic grid (a cyclic x split across processes among them, its periodic lines
// pipelined), the refusals of what it cannot take (an odd period, a grid periodic in every
// dimension whose operator is singular without the null space), and that singular system
// solved for its consistent part with the constants as the null space.
#include <gtest/gtest.h>
#include <mpi.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "Model2D.h"
#include "Model3D.h"
#include "dv_global_field.h"
#include "dv_test.h"

using namespace Dorvak;

// (A named namespace: the test sources are compiled together, and the other multigrid
// tests' helpers share these names.)
namespace mgcyclic {

constexpr double kPi = 3.14159265358979323846;

// -div(k grad u) + shift u with five- (seven-) point couplings: the coupling across the
// face between g and g + o is -k(face), k periodic in every dimension (so the coupling
// across a periodic edge is the one its position wraps to), stronger along x; the diagonal
// sums the couplings of every face, those to a Dirichlet edge included, plus shift.
template <int D>
double FaceCoefficient(const int* g, const int* o, const int* n) {
  double k = 1.0;
  for (int d = 0; d < D; ++d) {
    const double m = g[d] + 0.5 * o[d];
    k *= 1.0 + 0.5 * std::sin(2.0 * kPi * m / n[d] + d);
  }
  return o[D - 1] != 0 ? 4.0 * k : k;
}

// A on U's layout: every row's couplings to the columns in the matrix's column box (a
// cyclic dimension's wrap layers among them).
template <int D, class Vector, class Matrix>
void Assemble(const Vector& U, Matrix& A, double shift) {
  int n[D], pos[D], g[D];
  for (int d = 0; d < D; ++d) {
    const int wrap = U.ConstParArrayForParVector().Cyclic(d) ? 2 : 0;
    n[d] = U.FinishGlobal(d) - U.StartGlobal(d) + 1 - wrap;
    pos[d] = U.m_StartLocal[d];
  }
  while (true) {
    for (int d = 0; d < D; ++d)
      g[d] = pos[d] - U.StartGlobal(d) - (U.ConstParArrayForParVector().Cyclic(d) ? 1 : 0);
    double diag = shift;
    for (int d = 0; d < D; ++d)
      for (int s = -1; s <= 1; s += 2) {
        int o[D] = {}, col[D];
        o[d] = s;
        const double k = FaceCoefficient<D>(g, o, n);
        diag += k;
        bool inside = true;
        for (int e = 0; e < D; ++e) {
          col[e] = pos[e] + o[e];
          if (col[e] < A.X.m_Start[e] || col[e] > A.X.m_Finish[e]) inside = false;
        }
        if (inside) A.SetElem(pos, col, -k);
      }
    A.SetElem(pos, pos, diag);
    int d = D - 1;
    for (; d >= 0 && pos[d] == U.m_FinishLocal[d]; --d) pos[d] = U.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

using dvtest::FillGlobal;

// The owned values of v (null: none here) in global row-major order on every world
// process, zero where no process owns a position.
template <int D, class Vector>
std::vector<double> GatherGlobal(const Vector* v, long total) {
  return dvtest::GatherGlobal<D>(v, total, 0.0);
}

bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// The process grids at this world size (D = 2 or 3): one process, all along each
// dimension in turn, the default one and, where it fits, 2 x 2 (x 1) and in 3-D 1 x 2 x 2
// (y and x split).
std::vector<std::array<int, 3>> Grids(int D) {
  const int P = dvtest::WorldSize();
  int dims[3] = {0, 0, 0};
  MPI_Dims_create(P, D, dims);
  std::vector<std::array<int, 3>> g{{1, 1, 1}, {P, 1, 1}, {1, P, 1}};
  if (D == 3) g.push_back({1, 1, P});
  g.push_back({dims[0], dims[1], D == 3 ? dims[2] : 1});
  if (P >= 4) g.push_back({2, 2, 1});
  if (P >= 4 && D == 3) g.push_back({1, 2, 2});
  return g;
}

const char* SmootherName(MultigridSmoother s) {
  return s == MultigridSmoother::Point ? "point" : s == MultigridSmoother::Line ? "line" : "plane";
}

// One case's problem: U, F and A on a grid of the given sizes and cyclic flags (dimension
// 0 first), over topo.
struct Problem2D {
  static constexpr int D = 2;
  Problem2D(const int* n, const bool* cyc, const CustomTopology& topo, double shift)
      : stencil(1, 1, 1, 1), U(stencil, n[0], cyc[0], n[1], cyc[1], topo), F(U), A(U) {
    U = 0.0;
    FillGlobal<2>(F, 0.61);
    Assemble<2>(U, A, shift);
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};
struct Problem3D {
  static constexpr int D = 3;
  Problem3D(const int* n, const bool* cyc, const CustomTopology& topo, double shift)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, n[0], cyc[0], n[1], cyc[1], n[2], cyc[2], topo),
        F(U),
        A(U) {
    U = 0.0;
    FillGlobal<3>(F, 0.61);
    Assemble<3>(U, A, shift);
  }
  CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

template <class Vector>
long Total(const Vector& U, int D) {
  long t = 1;
  for (int d = 0; d < D; ++d) t *= U.FinishGlobal(d) - U.StartGlobal(d) + 1;
  return t;
}

struct CyclicCase {
  int D;
  int n[3];
  bool cyc[3];
  MultigridSmoother smoother;
  double shift;
  int maxIterations;  // CG to ||r|| <= 1e-8 ||r0||
};

// Whether the case's grid has at least one point per process along every dimension of g.
bool Fits(const CyclicCase& c, const std::array<int, 3>& g) {
  for (int d = 0; d < c.D; ++d)
    if (c.n[d] < g[d]) return false;
  return true;
}

// The process grid g as a topology of c.D dimensions (non-periodic: the vectors carry the
// cyclic flags).
std::unique_ptr<CustomTopology> MakeTopology(int D, const std::array<int, 3>& g) {
  if (D == 2) return std::unique_ptr<CustomTopology>(new Topology_2D(g[0], g[1], true));
  return std::unique_ptr<CustomTopology>(new Topology_3D(g[0], g[1], g[2], true));
}

// CG's iterations with the cycle on one process grid (-1: this process takes no part),
// and M^-1 F there, gathered.
template <class P, class MG>
int SolveAndApply(const CyclicCase& c, const std::array<int, 3>& g, std::vector<double>& z) {
  const std::unique_ptr<CustomTopology> topo = MakeTopology(c.D, g);
  int iterations = -1;
  std::unique_ptr<P> p;
  std::unique_ptr<decltype(P::U)> mz;
  long total = 0;
  if (!Fits(c, g)) return -2;
  if (topo->IAmUsed()) {
    p.reset(new P(c.n, c.cyc, *topo, c.shift));
    total = Total(p->U, c.D);
    MultigridOptions o;
    o.smoother = c.smoother;
    MG mg(o);
    mg.Setup(p->A, p->U);
    mz.reset(new decltype(P::U)(p->U));
    *mz = 0.0;
    mg.Apply(*mz, p->F);
    CGControl<decltype(P::U)> control;
    control.rtol = 0.0;
    control.residualRtol = 1e-8;
    const CGResult res = ConjGradSolve(p->A, p->U, p->F, mg, control);
    iterations = res.converged ? res.iterations : 100000;
  }
  long all = 0;
  MPI_Allreduce(&total, &all, 1, MPI_LONG, MPI_MAX, MPI_COMM_WORLD);
  z = GatherGlobal<P::D>(mz.get(), all);
  return iterations;
}

std::string Describe(const CyclicCase& c) {
  std::string s;
  const char* names = c.D == 2 ? "yx" : "zyx";
  for (int d = 0; d < c.D; ++d) {
    if (d > 0) s += " x ";
    s += std::to_string(c.n[d]);
    if (c.cyc[d]) s += std::string(" (cyclic ") + names[d] + ")";
  }
  return s + ", smoother " + SmootherName(c.smoother);
}

// A table of periodic grids: CG with the cycle converges in a bounded number of
// iterations (about the Dirichlet model's), and M^-1 F has the same bits on every
// process grid as on one process. Periods that halve to one line, periods whose halving
// ends at an odd size (the coarsest solve then takes the wrap), a cyclic y split across
// processes, a cyclic x with point smoothing, 3-D periodic in z (the coarsened one) and
// in y (the planes' coarsened one), and a grid periodic in every dimension made regular
// by a shift.
TEST(Multigrid, CyclicDimensionsConvergeWithTheSameBitsOnEveryGrid) {
  const MultigridSmoother Line = MultigridSmoother::Line, Point = MultigridSmoother::Point,
                          Plane = MultigridSmoother::Plane;
  const CyclicCase cases[] = {
      {2, {64, 64, 1}, {true, false, false}, Line, 0.0, 10},
      {2, {96, 40, 1}, {true, false, false}, Line, 0.0, 10},
      {2, {20, 30, 1}, {true, false, false}, Line, 0.0, 10},
      {2, {32, 48, 1}, {true, false, false}, Point, 0.0, 12},
      {2, {30, 32, 1}, {false, true, false}, Point, 0.0, 12},
      {2, {32, 32, 1}, {true, true, false}, Point, 0.1, 12},
      {2, {40, 64, 1}, {false, true, false}, Line, 0.0, 10},
      {2, {24, 30, 1}, {false, true, false}, Line, 0.0, 10},
      {2, {128, 2, 1}, {false, true, false}, Line, 0.0, 10},
      {2, {48, 32, 1}, {true, true, false}, Line, 0.1, 10},
      {3, {12, 14, 16}, {false, false, true}, Plane, 0.0, 10},
      {3, {16, 12, 16}, {true, true, true}, Plane, 0.1, 10},
      {3, {16, 12, 14}, {true, false, false}, Plane, 0.0, 10},
      {3, {12, 16, 14}, {false, true, false}, Plane, 0.0, 10},
  };
  for (const CyclicCase& c : cases) {
    std::vector<double> reference;
    for (const auto& g : Grids(c.D)) {
      std::vector<double> z;
      const int it = c.D == 2
                         ? SolveAndApply<Problem2D, Multigrid<SystemMatrix, GridVector>>(c, g, z)
                         : SolveAndApply<Problem3D, Multigrid<SystemMatrix3D, GridVector3D>>(
                               c, g, z);
      if (it == -2) continue;  // the grid does not fit the process grid
      int worst = it;
      MPI_Allreduce(&it, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      EXPECT_LE(worst, c.maxIterations)
          << Describe(c) << " on " << g[0] << " x " << g[1] << " x " << g[2];
      if (reference.empty())
        reference = z;
      else
        EXPECT_TRUE(SameBits(reference, z))
            << Describe(c) << " on " << g[0] << " x " << g[1] << " x " << g[2];
      if (dvtest::WorldRank() == 0 && std::getenv("DV_MG_CYCLIC_REPORT") != nullptr)
        std::printf("%s on %d x %d x %d: %d iterations\n", Describe(c).c_str(), g[0], g[1],
                    g[2], worst);
    }
  }
}

// (y, M^-1 x) = (x, M^-1 y) to rounding on a periodic grid: the wrapped transfers are
// each other's transposes and the wrapped smoothing sweeps each other's adjoints.
TEST(Multigrid, CycleIsSymmetricOnAPeriodicGrid) {
  Topology_2D topo(true);
  for (MultigridSmoother s : {MultigridSmoother::Line, MultigridSmoother::Point}) {
    const int n[2] = {48, 36};
    const bool cyc[2] = {true, true};
    Problem2D p(n, cyc, topo, 0.05);
    MultigridOptions o;
    o.smoother = s;
    Multigrid<SystemMatrix, GridVector> mg(o);
    mg.Setup(p.A, p.U);
    GridVector x(p.U), y(p.U), mx(p.U), my(p.U);
    FillGlobal<2>(x, 0.37);
    FillGlobal<2>(y, 1.91);
    mg.Apply(mx, x);
    mg.Apply(my, y);
    const double a = y.InnerProduct(mx), b = x.InnerProduct(my);
    EXPECT_NEAR(a, b, 1e-12 * std::fabs(a)) << "smoother " << SmootherName(s);
  }
}

// What the cycle refuses on a periodic grid, on every process, with its cause: an odd
// period, a grid periodic in every dimension whose rows sum to zero (singular: the message
// names what to change), and a period that stops halving while large (its coarsest
// level's band would not fit); the same grid with a shift is taken, and so is a cyclic x
// split across processes with the line smoother (its periodic lines pipelined).
TEST(Multigrid, RefusesPeriodicGridsItCannotTakeWithTheirCause) {
  struct Case {
    int n[2];
    bool cyc[2];
    MultigridSmoother smoother;
    double shift;
    const char* message;  // the start of the message; "" accepted
  };
  const Case cases[] = {
      {{20, 30}, {false, true}, MultigridSmoother::Line, 0.0, ""},
      {{21, 30}, {true, false}, MultigridSmoother::Line, 0.0,
       "Multigrid: a cyclic (periodic) dimension needs an even number of points"},
      {{20, 30}, {true, true}, MultigridSmoother::Point, 0.0,
       "Multigrid: every dimension is cyclic (periodic) and every row sums to zero, so the "
       "operator is singular (the constants are its null space): pass "
       "MultigridOptions::nullSpaceConstant = true"},
      {{20, 30}, {true, true}, MultigridSmoother::Point, 1e-3, ""},
      {{510, 200}, {true, false}, MultigridSmoother::Line, 0.0,
       "Multigrid: the coarsest level of this periodic grid (51000 points, band 50801) is too "
       "large for its direct solve"},
  };
  // All processes along x.
  const int P = dvtest::WorldSize();
  Topology_2D topo(1, P, true);
  for (const Case& c : cases) {
    Problem2D p(c.n, c.cyc, topo, c.shift);
    MultigridOptions o;
    o.smoother = c.smoother;
    Multigrid<SystemMatrix, GridVector> mg(o);
    std::string got;
    try {
      mg.Setup(p.A, p.U);
    } catch (const DV_Exception& e) {
      got = e.Message();
    }
    EXPECT_EQ(got.compare(0, std::string(c.message).size(), c.message), 0)
        << c.n[0] << " x " << c.n[1] << ": " << got;
    if (c.message[0] == '\0') {
      EXPECT_EQ(got, "");
    }
  }
}

// A grid periodic in every dimension whose rows sum to zero, with the constants passed
// as the null space (MultigridOptions::nullSpaceConstant) and a right-hand side of zero
// sum: CG with the cycle converges in a bounded number of iterations (2-D with lines and
// with points, 3-D with planes) on every process grid, M^-1 x the same bits as on one
// process (x a field of the global position), and the cycle stays symmetric.
TEST(Multigrid, SingularPeriodicGridWithTheConstantsAsNullSpace) {
  const MultigridSmoother Line = MultigridSmoother::Line, Point = MultigridSmoother::Point,
                          Plane = MultigridSmoother::Plane;
  const CyclicCase cases[] = {
      {2, {64, 48, 1}, {true, true, false}, Line, 0.0, 12},
      {2, {32, 40, 1}, {true, true, false}, Point, 0.0, 12},
      {3, {16, 12, 16}, {true, true, true}, Plane, 0.0, 12},
  };
  for (const CyclicCase& c : cases) {
    std::vector<double> reference;
    for (const auto& g : Grids(c.D)) {
      if (!Fits(c, g)) continue;
      const std::unique_ptr<CustomTopology> topo = MakeTopology(c.D, g);
      int it = -1;
      std::vector<double> z;
      MultigridOptions o;
      o.smoother = c.smoother;
      o.nullSpaceConstant = true;
      auto run = [&](auto* problem) {
        using P = std::remove_pointer_t<decltype(problem)>;
        using V = decltype(P::U);
        std::unique_ptr<P> p;
        std::unique_ptr<V> mx;
        long total = 0;
        if (topo->IAmUsed()) {
          p.reset(new P(c.n, c.cyc, *topo, 0.0));
          total = Total(p->U, c.D);
          // F less its mean: the consistent part.
          V one(p->U);
          one = 1.0;
          const double mean = p->F.InnerProduct(one) / one.InnerProduct(one);
          p->F -= mean;
          Multigrid<decltype(p->A), V> mg(o);
          mg.Setup(p->A, p->U);
          V x(p->U), y(p->U), my(p->U);
          mx.reset(new V(p->U));
          FillGlobal<P::D>(x, 0.37);
          FillGlobal<P::D>(y, 1.91);
          mg.Apply(*mx, x);
          mg.Apply(my, y);
          const double a = y.InnerProduct(*mx), b = x.InnerProduct(my);
          EXPECT_NEAR(a, b, 1e-11 * std::fabs(a)) << Describe(c) << ": not symmetric";
          CGControl<V> control;
          control.rtol = 0.0;
          control.residualRtol = 1e-8;
          const CGResult res = ConjGradSolve(p->A, p->U, p->F, mg, control);
          it = res.converged ? res.iterations : 100000;
        }
        long all = 0;
        MPI_Allreduce(&total, &all, 1, MPI_LONG, MPI_MAX, MPI_COMM_WORLD);
        z = GatherGlobal<P::D>(mx.get(), all);
      };
      if (c.D == 2)
        run(static_cast<Problem2D*>(nullptr));
      else
        run(static_cast<Problem3D*>(nullptr));
      int worst = it;
      MPI_Allreduce(&it, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      EXPECT_LE(worst, c.maxIterations)
          << Describe(c) << " on " << g[0] << " x " << g[1] << " x " << g[2];
      if (dvtest::WorldRank() == 0 && std::getenv("DV_MG_CYCLIC_REPORT") != nullptr)
        std::printf("singular %s on %d x %d x %d: %d iterations\n", Describe(c).c_str(), g[0],
                    g[1], g[2], worst);
      if (reference.empty())
        reference = z;
      else
        EXPECT_TRUE(SameBits(reference, z))
            << Describe(c) << " on " << g[0] << " x " << g[1] << " x " << g[2];
    }
  }
}

// The singular periodic system solved for its consistent part: the constants declared
// as the null space (through the multigrid's option, which CG reads from the
// preconditioner, or CGControl::nullSpaceConstant with point Jacobi), a right-hand side of
// non-zero mean (left out and reported in rhsMean). CG converges, the solution has zero
// mean and solves A U = F - mean(F), and, with the reproducible sums, U has the same bits
// on every process grid. Without the declaration the multigrid's set-up refuses, on every
// process, naming the option.
TEST(Multigrid, SingularPeriodicSolveTakesTheConsistentPart) {
  const MultigridSmoother Line = MultigridSmoother::Line, Point = MultigridSmoother::Point,
                          Plane = MultigridSmoother::Plane;
  struct Case {
    CyclicCase c;
    bool multigrid;  // false: point Jacobi with CGControl::nullSpaceConstant
  };
  const Case cases[] = {
      {{2, {32, 24, 1}, {true, true, false}, Line, 0.0, 12}, true},
      {{2, {24, 32, 1}, {true, true, false}, Point, 0.0, 14}, true},
      {{2, {16, 12, 1}, {true, true, false}, Point, 0.0, 80}, false},
      {{3, {8, 12, 16}, {true, true, true}, Plane, 0.0, 12}, true},
  };
  for (const Case& k : cases) {
    const CyclicCase& c = k.c;
    std::vector<double> reference;
    for (const auto& g : Grids(c.D)) {
      if (!Fits(c, g)) continue;
      const std::unique_ptr<CustomTopology> topo = MakeTopology(c.D, g);
      const std::string where = std::string(k.multigrid ? "mg " : "jacobi ") + Describe(c) +
                                " on " + std::to_string(g[0]) + " x " + std::to_string(g[1]) +
                                " x " + std::to_string(g[2]);
      int it = -1;
      std::vector<double> u;
      auto run = [&](auto* problem) {
        using P = std::remove_pointer_t<decltype(problem)>;
        using V = decltype(P::U);
        using M = decltype(P::A);
        std::unique_ptr<P> p;
        long total = 0;
        if (topo->IAmUsed()) {
          p.reset(new P(c.n, c.cyc, *topo, 0.0));
          topo->SetReproducibleSums(true);
          total = Total(p->U, c.D);
          V one(p->U);
          one = 1.0;
          const double points = one.Sum();
          MultigridOptions o;
          o.smoother = c.smoother;
          if (k.multigrid) {  // without the null space: refused, naming the option
            std::string got;
            try {
              Multigrid<M, V> plain(o);
              plain.Setup(p->A, p->U);
            } catch (const DV_Exception& e) {
              got = e.Message();
            }
            EXPECT_NE(got.find("pass MultigridOptions::nullSpaceConstant = true"),
                      std::string::npos)
                << where << ": " << got;
          }
          o.nullSpaceConstant = true;
          std::unique_ptr<Preconditioner<M, V>> pc;
          if (k.multigrid)
            pc.reset(new Multigrid<M, V>(o));
          else
            pc.reset(new PointJacobi<M, V>);
          pc->Setup(p->A, p->U);
          EXPECT_EQ(pc->NullSpaceConstant(), k.multigrid) << where;
          p->U = 0.25;  // a start of non-zero mean
          CGControl<V> control;
          control.rtol = 0.0;
          control.residualRtol = 1e-10;
          control.nullSpaceConstant = !k.multigrid;
          const CGResult res = ConjGradSolve(p->A, p->U, p->F, *pc, control);
          it = res.converged ? res.iterations : 100000;
          const double fMean = p->F.Sum() / points;
          EXPECT_EQ(res.rhsMean, fMean) << where;
          EXPECT_GT(std::fabs(fMean), 1e-4) << where;  // the case takes a real projection
          const double scale = p->U.NormLmax();
          EXPECT_LE(std::fabs(p->U.Sum() / points), 1e-13 * scale) << where << ": mean";
          V r(p->U), f(p->F);
          f -= fMean;
          p->A.Multiply(r, p->U);
          r -= f;
          EXPECT_LE(r.NormL2(), 1e-9 * f.NormL2()) << where << ": residual";
          topo->SetReproducibleSums(false);
        }
        long all = 0;
        MPI_Allreduce(&total, &all, 1, MPI_LONG, MPI_MAX, MPI_COMM_WORLD);
        u = GatherGlobal<P::D>(p ? &p->U : nullptr, all);
      };
      if (c.D == 2)
        run(static_cast<Problem2D*>(nullptr));
      else
        run(static_cast<Problem3D*>(nullptr));
      int worst = it;
      MPI_Allreduce(&it, &worst, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
      EXPECT_LE(worst, c.maxIterations) << where;
      if (dvtest::WorldRank() == 0 && std::getenv("DV_MG_CYCLIC_REPORT") != nullptr)
        std::printf("consistent part, %s: %d iterations\n", where.c_str(), worst);
      if (reference.empty())
        reference = u;
      else
        EXPECT_TRUE(SameBits(reference, u)) << where;
    }
  }
}

}  // namespace mgcyclic
