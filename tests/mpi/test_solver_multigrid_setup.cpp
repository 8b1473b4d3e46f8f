// The multigrid set-up's specialised kernels (MultigridOptions::setupKernels) against the
// general ones: every level's coefficients, line factors and operator weights, the plane
// hierarchies' and the coarsest factor, and two cycles' results, bit for bit, over a table
// of cases (2-D and 3-D, both interpolations, every smoother, media and the model, a
// periodic dimension, odd sizes) on one process and on the process grids of this world
// size.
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

// (A named namespace: the test sources are compiled together.)
namespace mgsetup {

// One case: the medium ("model": the program's model problem; "periodic": a smooth
// periodic coefficient, y cyclic), the grid (nz 0: 2-D), the smoother, the interpolation,
// the coarsening threshold.
struct Case {
  const char* medium;
  int nz, ny, nx;
  MultigridSmoother smoother;
  MultigridInterpolation interp;
  double theta;
};

// -div(k grad u) + u on a grid cyclic in y: the coupling across the face between g and
// g + o is -k(face), k periodic (so the coupling across the edge is the one its position
// wraps to) and four times stronger along x.
template <int D, class Vector, class Matrix>
void AssemblePeriodic(const Vector& U, Matrix& A) {
  int n[D], pos[D], g[D];
  for (int d = 0; d < D; ++d) {
    const int wrap = U.ConstParArrayForParVector().Cyclic(d) ? 2 : 0;
    n[d] = U.FinishGlobal(d) - U.StartGlobal(d) + 1 - wrap;
    pos[d] = U.m_StartLocal[d];
  }
  for (int d = 0; d < D; ++d)
    if (U.m_FinishLocal[d] < U.m_StartLocal[d]) return;
  while (true) {
    for (int d = 0; d < D; ++d)
      g[d] = pos[d] - U.StartGlobal(d) - (U.ConstParArrayForParVector().Cyclic(d) ? 1 : 0);
    double diag = 1.0;
    for (int d = 0; d < D; ++d)
      for (int s = -1; s <= 1; s += 2) {
        int col[D];
        double k = d == D - 1 ? 4.0 : 1.0;
        for (int e = 0; e < D; ++e) {
          const double m = g[e] + (e == d ? 0.5 * s : 0.0);
          k *= 1.0 + 0.5 * std::sin(6.283185307179586 * m / n[e] + e);
        }
        diag += k;
        bool inside = true;
        for (int e = 0; e < D; ++e) {
          col[e] = pos[e] + (e == d ? s : 0);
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

// The case's problem on a process grid: A, and U's layout.
template <int D>
struct SetupProblem;
template <>
struct SetupProblem<2> {
  SetupProblem(const Case& c, const CustomTopology& topo)
      : stencil(1, 1, 1, 1),
        U(stencil, c.ny, std::strcmp(c.medium, "periodic") == 0, c.nx, false, topo),
        F(U),
        A(U) {
    U = 0.0;
    F = 0.0;
    const int n[2] = {c.ny, c.nx};
    if (std::strcmp(c.medium, "model") == 0) {
      InitVector(U);
      InitMatrix(A, F);
    } else if (std::strcmp(c.medium, "periodic") == 0) {
      AssemblePeriodic<2>(U, A);
    } else {
      DvMedia::Field f;
      EXPECT_TRUE(DvMedia::Generate(c.medium, 2, n, 1, &f)) << c.medium;
      DvMedia::AssembleOwned<2>(f, U, A, F);
    }
  }
  CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};
template <>
struct SetupProblem<3> {
  SetupProblem(const Case& c, const CustomTopology& topo)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, c.nz, false, c.ny, std::strcmp(c.medium, "periodic") == 0, c.nx, false,
          topo),
        F(U),
        A(U) {
    U = 0.0;
    F = 0.0;
    const int n[3] = {c.nz, c.ny, c.nx};
    if (std::strcmp(c.medium, "model") == 0) {
      InitVector3D(U);
      InitMatrix3D(A, F);
    } else if (std::strcmp(c.medium, "periodic") == 0) {
      AssemblePeriodic<3>(U, A);
    } else {
      DvMedia::Field f;
      EXPECT_TRUE(DvMedia::Generate(c.medium, 3, n, 1, &f)) << c.medium;
      DvMedia::AssembleOwned<3>(f, U, A, F);
    }
  }
  CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

// Every level's arrays (this process's) and z = M^-1 r, zz = M^-1 z on the owned points,
// with the set-up's kernels on or off.
template <int D, class P>
std::vector<double> SetupResults(const Case& c, P& p, bool kernels) {
  using Vector = std::remove_reference_t<decltype(p.U)>;
  MultigridOptions o;
  o.smoother = c.smoother;
  o.interpolation = c.interp;
  o.coarsenThreshold = c.theta;
  o.setupKernels = kernels;
  Multigrid<std::remove_reference_t<decltype(p.A)>, Vector> mg(o);
  mg.Setup(p.A, p.U);
  std::vector<double> out;
  for (int l = 0; l < mg.Hierarchy().LevelCount(); ++l) mg.Hierarchy().LevelArrays(l, out);
  Vector r(p.U), z(p.U), zz(p.U);
  dvtest::FillGlobal<D>(r, 0.53);
  z = 0.0;
  zz = 0.0;
  mg.Apply(z, r);
  mg.Apply(zz, z);
  for (const Vector* v : {&z, &zz})
    Internal::ForOwnedRowMajor<D>(*v, [&](int, int idx) { out.push_back(v->m_Data[idx]); });
  return out;
}

std::string Describe(const Case& c, const std::array<int, 3>& g) {
  std::string s = std::string(c.medium) + " " + (c.nz ? std::to_string(c.nz) + " x " : "") +
                  std::to_string(c.ny) + " x " + std::to_string(c.nx) + ", smoother " +
                  std::to_string(static_cast<int>(c.smoother)) + ", " +
                  (c.interp == MultigridInterpolation::Operator ? "operator" : "fixed") +
                  ", theta " + std::to_string(c.theta) + ", on " + std::to_string(g[0]) +
                  " x " + std::to_string(g[1]);
  if (c.nz) s += " x " + std::to_string(g[2]);
  return s;
}

}  // namespace mgsetup

using namespace mgsetup;

// The specialised set-up gives the general set-up's bits: coefficients, factors and
// weights of every level on every process, and two cycles' results. The cases cover the
// one-dimension Galerkin kernel in both interpolations along y (2-D lines, 3-D planes'
// levels), z (3-D plane levels) and x (point smoothing coarsening x), its edges (odd
// sizes, thin levels), a periodic coarsened dimension (fixed weights, wrapped parents), and
// levels coarsened in several dimensions (theta 0: the general path either way).
TEST(MultigridSetup, SpecialisedKernelsGiveTheGeneralKernelsBits) {
  using S = MultigridSmoother;
  const auto F = MultigridInterpolation::Fixed, O = MultigridInterpolation::Operator;
  const Case cases[] = {
      {"model", 0, 45, 83, S::Line, F, 1.0},
      {"model", 0, 45, 83, S::Line, O, 1.0},
      {"checker-1e4", 0, 41, 33, S::Line, O, 1.0},
      {"checker-1e4", 0, 41, 33, S::Point, O, 1.0},
      {"lognormal-4", 0, 37, 29, S::Point, F, 0.0},
      {"aniso-y", 0, 19, 40, S::Point, O, 1.0},
      {"model", 0, 30, 41, S::Point, O, 1.0},
      {"model", 0, 30, 41, S::Point, F, 1.0},
      {"periodic", 0, 24, 21, S::Line, F, 1.0},
      {"model", 12, 14, 17, S::Plane, F, 1.0},
      {"model", 12, 14, 17, S::Plane, O, 1.0},
      {"inclusions", 14, 11, 13, S::Plane, O, 1.0},
      {"inclusions", 14, 11, 13, S::Line, O, 1.0},
      {"checker-1e2", 11, 9, 10, S::Point, O, 1.0},
      {"periodic", 9, 12, 10, S::Plane, F, 1.0},
      {"periodic", 9, 12, 10, S::Plane, O, 1.0},
  };
  const int P = dvtest::WorldSize();
  for (const Case& c : cases) {
    const int D = c.nz ? 3 : 2;
    int dims[3] = {0, 0, 0};
    MPI_Dims_create(P, D, dims);
    std::vector<std::array<int, 3>> grids{{1, 1, 1}};
    if (P > 1) grids.push_back({dims[0], dims[1], D == 3 ? dims[2] : 1});
    for (const auto& g : grids) {
      SCOPED_TRACE(Describe(c, g));
      std::vector<double> bits[2];
      if (D == 2) {
        Topology_2D topo(g[0], g[1], true);
        if (!topo.IAmUsed()) continue;
        SetupProblem<2> p(c, topo);
        for (int k = 0; k < 2; ++k) bits[k] = SetupResults<2>(c, p, k == 1);
      } else {
        Topology_3D topo(g[0], g[1], g[2], true);
        if (!topo.IAmUsed()) continue;
        SetupProblem<3> p(c, topo);
        for (int k = 0; k < 2; ++k) bits[k] = SetupResults<3>(c, p, k == 1);
      }
      EXPECT_GT(bits[0].size(), 0u);
      EXPECT_TRUE(bits[0].size() == bits[1].size() &&
                  std::memcmp(bits[0].data(), bits[1].data(), bits[0].size() * sizeof(double)) ==
                      0)
          << Describe(c, g);
    }
  }
}
