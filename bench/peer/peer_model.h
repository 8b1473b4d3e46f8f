// The model problems of the solver program (Driver/Model2D.cpp in 2-D, Driver/Model3D.cpp
// in 3-D) written as a PETSc user would: a DMDA, its AIJ matrix and a global vector for
// the initial guess, filled point by point with the same expressions evaluated in the same
// order. Shared by the peer programs (petsc_cg.cpp, petsc_solve.cpp).
//
// Index map: the program's dimension 0 is the slowest; PETSc's first stencil index i is x
// (the fastest), j is y, k is z. So a DMDA whose process grid splits the same dimensions
// at the same places holds on each process the same block in the same natural order.
//
//   program (2-D)   row i (y), column j (x)           PETSc  MatStencil{k = 0, j = i, i = j}
//   program (3-D)   plane k (z), row i (y), col j (x)  PETSc  MatStencil{k = k, j = i, i = j}
//
// Per dimension of n points: h = 1/((n - 1) + 1), coordinate h*(index + 1). Dirichlet zero
// outside the grid: a neighbour outside has no entry and its coupling stays in the
// diagonal. F = 0.
#ifndef DV_BENCH_PEER_MODEL_H
#define DV_BENCH_PEER_MODEL_H

#include <petscdmda.h>
#include <petscksp.h>

#include <cstdio>

namespace DvPeer {

// The grid: nz = 0 for the 2-D model (ny x nx), else nz x ny x nx. structured: the matrix
// is hypre's structured one (MATHYPRESTRUCT, for hypre's PFMG and SMG), which PETSc builds
// only on a 3-D DMDA: a 2-D grid is then held as one plane of a 3-D DMDA (the same
// matrix, the same blocks: one process across z).
struct Grid {
  int nz = 0, ny = 100, nx = 200;
  bool structured = false;
};

// A DMDA over the grid (star stencil, width 1, no periodicity); the process grid comes from
// -da_processors_x/y/z (DMSetFromOptions). Collective.
inline PetscErrorCode CreateGrid(const Grid& g, DM* da) {
  if (g.nz == 0 && g.structured) {
    PetscCall(DMDACreate3d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                           DM_BOUNDARY_NONE, DMDA_STENCIL_STAR, g.nx, g.ny, 1, PETSC_DECIDE,
                           PETSC_DECIDE, 1, 1, 1, nullptr, nullptr, nullptr, da));
  } else if (g.nz > 0) {
    PetscCall(DMDACreate3d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                           DM_BOUNDARY_NONE, DMDA_STENCIL_STAR, g.nx, g.ny, g.nz, PETSC_DECIDE,
                           PETSC_DECIDE, PETSC_DECIDE, 1, 1, nullptr, nullptr, nullptr, da));
  } else {
    PetscCall(DMDACreate2d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                           DMDA_STENCIL_STAR, g.nx, g.ny, PETSC_DECIDE, PETSC_DECIDE, 1, 1,
                           nullptr, nullptr, da));
  }
  PetscCall(DMSetFromOptions(*da));
  PetscCall(DMSetUp(*da));
  if (g.structured) PetscCall(DMSetMatType(*da, MATHYPRESTRUCT));
  return 0;
}

// The couplings of point (x, y) in the (y, x) plane, as the program computes them.
struct PlaneCouplings {
  double aS, aN, aW, aE;
};
inline PlaneCouplings Plane(double x, double y, double hx, double hy) {
  PlaneCouplings c;
  // A copy of Driver/ModelCommon.h's couplings, kept here on purpose: the peer builds
  // against PETSc alone, written as a PETSc user would. The copy is guarded: before it
  // times anything, scripts/bench-peer compares rho after the set-up and the first
  // iterations with the program's ("rho check") and stops when they differ, so this copy
  // and the program's formulas cannot part unnoticed.
  c.aS = ((y - 0.5 * hy) * x / hy) / hy + 2;
  c.aN = ((0.5 * hy + y) * x / hy) / hy + 2;
  c.aW = ((x + 1 + y) - 0.5 * hx) / hx / hx;
  c.aE = ((1 + x + y) + 0.5 * hx) / hx / hx;
  return c;
}

// Fills A (from DMCreateMatrix) with the model's operator and x0 with its initial guess on
// the owned points, then assembles A. Collective (the assembly).
inline PetscErrorCode Assemble(DM da, const Grid& g, Mat A, Vec x0) {
  const bool three = g.nz > 0;
  PetscInt xs, ys, zs, xm, ym, zm;
  PetscCall(DMDAGetCorners(da, &xs, &ys, &zs, &xm, &ym, &zm));
  if (!three) {
    zs = 0;
    zm = 1;
  }
  const double hx = 1.0 / ((g.nx - 1) + 1);
  const double hy = 1.0 / ((g.ny - 1) + 1);
  const double hz = three ? 1.0 / ((g.nz - 1) + 1) : 0.0;
  PetscScalar* u;
  PetscCall(VecGetArray(x0, &u));
  PetscInt at = 0;  // the owned block in natural order: x fastest, then y, then z
  for (PetscInt k = zs; k < zs + zm; ++k) {
    const double z = hz * (k + 1);
    for (PetscInt i = ys; i < ys + ym; ++i) {
      const double y = hy * (i + 1);
      for (PetscInt j = xs; j < xs + xm; ++j, ++at) {
        const double x = hx * (j + 1);
        const PlaneCouplings a = Plane(x, y, hx, hy);
        MatStencil row{};
        row.k = k;
        row.j = i;
        row.i = j;
        MatStencil col[7]{};
        PetscScalar val[7];
        int n = 0;
        auto couple = [&](PetscInt kk, PetscInt ii, PetscInt jj, double v) {
          col[n].k = kk;
          col[n].j = ii;
          col[n].i = jj;
          val[n++] = -v;
        };
        double diag;
        if (three) {
          u[at] = (((x + y) + z) + (x * y) * z) * 0.5 + 1;
          const double aD = ((z - 0.5 * hz) * (x + y) / hz) / hz + 1;
          const double aU = ((0.5 * hz + z) * (x + y) / hz) / hz + 1;
          if (k > 0) couple(k - 1, i, j, aD);
          if (k < g.nz - 1) couple(k + 1, i, j, aU);
          diag = (((((a.aS + a.aN) + a.aW) + a.aE) + aD) + aU);
        } else {
          u[at] = ((x + y) + x * y) * 0.5 + 1;
          diag = ((a.aS + a.aN) + a.aW) + a.aE;
        }
        if (i > 0) couple(k, i - 1, j, a.aS);
        if (i < g.ny - 1) couple(k, i + 1, j, a.aN);
        if (j > 0) couple(k, i, j - 1, a.aW);
        if (j < g.nx - 1) couple(k, i, j + 1, a.aE);
        col[n] = row;
        val[n++] = diag;
        PetscCall(MatSetValuesStencil(A, 1, &row, n, col, val, INSERT_VALUES));
      }
    }
  }
  PetscCall(VecRestoreArray(x0, &u));
  PetscCall(MatAssemblyBegin(A, MAT_FINAL_ASSEMBLY));
  PetscCall(MatAssemblyEnd(A, MAT_FINAL_ASSEMBLY));
  return 0;
}

// One model problem as the peers hold it: the grid, A, the initial guess x0, a work vector
// x and the right-hand side b = 0.
struct Problem {
  DM da = nullptr;
  Mat A = nullptr;
  Vec x0 = nullptr, x = nullptr, b = nullptr;
};

// Creates and assembles the problem on the grid g. Collective.
inline PetscErrorCode CreateProblem(const Grid& g, Problem* p) {
  PetscCall(CreateGrid(g, &p->da));
  PetscCall(DMCreateMatrix(p->da, &p->A));
  PetscCall(DMCreateGlobalVector(p->da, &p->x0));
  PetscCall(VecDuplicate(p->x0, &p->x));
  PetscCall(VecDuplicate(p->x0, &p->b));
  PetscCall(VecSet(p->b, 0.0));
  PetscCall(Assemble(p->da, g, p->A, p->x0));
  return 0;
}

// Frees what CreateProblem made. Collective.
inline PetscErrorCode DestroyProblem(Problem* p) {
  PetscCall(VecDestroy(&p->b));
  PetscCall(VecDestroy(&p->x));
  PetscCall(VecDestroy(&p->x0));
  PetscCall(MatDestroy(&p->A));
  PetscCall(DMDestroy(&p->da));
  return 0;
}

// A peer's main: PETSc takes its options from the command line, and run(argc, argv) reads
// the program's own arguments (--ny ...) from the same argv.
inline int Main(int argc, char** argv, PetscErrorCode (*run)(int, char**)) {
  PetscCall(PetscInitialize(&argc, &argv, nullptr, nullptr));
  PetscCall(run(argc, argv));
  PetscCall(PetscFinalize());
  return 0;
}

// Sets each option {name, value} unless the command line gives it, so that the run's
// options all show in -log_view and -help. Local.
template <size_t N>
PetscErrorCode SetDefaultOptions(const char* const (&defaults)[N][2]) {
  for (const auto& d : defaults) {
    PetscBool given;
    PetscCall(PetscOptionsHasName(nullptr, nullptr, d[0], &given));
    if (!given) PetscCall(PetscOptionsSetValue(nullptr, d[0], d[1]));
  }
  return 0;
}

// The grid's label in the CSV rows, as bench_solver writes it: "ny" in 2-D, "nzxny" in
// 3-D (the nx column follows).
inline void GridLabel(const Grid& g, char* buf, size_t size) {
  if (g.nz > 0)
    std::snprintf(buf, size, "%dx%d", g.nz, g.ny);
  else
    std::snprintf(buf, size, "%d", g.ny);
}

}  // namespace DvPeer

#endif  // DV_BENCH_PEER_MODEL_H
