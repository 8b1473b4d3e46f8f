// The peer of bench_solver: the same model problem and the same iteration, solved by PETSc.
//
//   mpiexec -n P bench_peer_petsc [--ny N] [--nx M] [--iters K] [--reps R] [--header]
//                                 [--print-rho K] [PETSc options]
//
// Problem: the solver program's five-point variable-coefficient diffusion operator on an
// N x M grid (N rows in y, M columns in x, x contiguous), Dirichlet zero outside the grid,
// right-hand side F = 0, initial guess U(i, j) = ((x + y) + x*y)*0.5 + 1, with
// x = (j + 1)/M and y = (i + 1)/N. The grid is a DMDA (x is PETSc's first dimension, so
// the natural ordering of a block is ours); the matrix is an AIJ matrix on it.
//
// Solver, set as options unless the command line gives them (so they show in -log_view):
//   -ksp_type cg -ksp_norm_type natural -ksp_initial_guess_nonzero
//   -pc_type bjacobi (one block per process) -sub_ksp_type preonly -sub_pc_type ilu
//   -sub_pc_factor_levels 0 -sub_pc_factor_mat_ordering_type natural
// With the natural norm PETSc's CG does per iteration what ours does: one product, one
// preconditioner application, two inner products (p'w and z'r, the second also being the
// norm) and three vector updates (x, r, p). The convergence test is a "skip" test (stop
// after K iterations, nothing computed) that also reads the clock: at iteration 0, after
// PETSc's set-up of the solve (residual, first preconditioner application and inner
// product), and at iteration K. So the time is that of K iterations only, as in ours;
// the preconditioner's factorisation happens before, in the first solve's set-up.
// Each repetition restarts from the initial guess. Times are per iteration, maximum over
// ranks, as CSV on rank 0: "ny,nx,np,iters,row,total", one row per repetition and a final
// "median" row.
//
// --print-rho K instead runs K iterations once and prints rho = z'r after the set-up and
// after each iteration as "rho,<k>,<%.17e>" (k = 0..K), read from the natural norm
// (|z'r|^(1/2)) in a monitor, for comparison with bench_solver --print-rho.
#include <petscdmda.h>
#include <petscksp.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bench_util.h"

namespace {

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;

// KSPConvergedSkip's decision (keep iterating until the cap) plus two clock readings.
struct Clock {
  PetscInt iters = 0;
  double t0 = 0.0, t1 = 0.0;
};
PetscErrorCode SkipTimed(KSP, PetscInt n, PetscReal, KSPConvergedReason* reason, void* ctx) {
  Clock* c = static_cast<Clock*>(ctx);
  *reason = KSP_CONVERGED_ITERATING;
  if (n == 0) c->t0 = MPI_Wtime();
  if (n >= c->iters) {
    c->t1 = MPI_Wtime();
    *reason = KSP_CONVERGED_ITS;
  }
  return 0;
}

// With the natural norm, rnorm = |z'r|^(1/2).
PetscErrorCode PrintRho(KSP, PetscInt n, PetscReal rnorm, void*) {
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "rho,%d,%.17e\n", static_cast<int>(n),
                        static_cast<double>(rnorm * rnorm)));
  return 0;
}

// The model problem, as Driver/Solver.cpp's InitVector and InitMatrix write it (row i is y,
// column j is x; PETSc's stencil index i is x, j is y).
PetscErrorCode Assemble(DM da, int ny, int nx, Mat A, Vec x0) {
  PetscInt xs, ys, xm, ym;
  PetscCall(DMDAGetCorners(da, &xs, &ys, nullptr, &xm, &ym, nullptr));
  const double hx = 1.0 / ((nx - 1) + 1);
  const double hy = 1.0 / ((ny - 1) + 1);
  PetscScalar** u;
  PetscCall(DMDAVecGetArray(da, x0, &u));
  for (PetscInt i = ys; i < ys + ym; ++i) {
    const double y = hy * (i + 1);
    for (PetscInt j = xs; j < xs + xm; ++j) {
      const double x = hx * (j + 1);
      u[i][j] = ((x + y) + x * y) * 0.5 + 1;

      const double aS = ((y - 0.5 * hy) * x / hy) / hy + 2;
      const double aN = ((0.5 * hy + y) * x / hy) / hy + 2;
      const double aW = ((x + 1 + y) - 0.5 * hx) / hx / hx;
      const double aE = ((1 + x + y) + 0.5 * hx) / hx / hx;

      MatStencil row{};
      row.i = j;
      row.j = i;
      MatStencil col[5]{};
      PetscScalar val[5];
      int n = 0;
      if (i > 0) { col[n].i = j; col[n].j = i - 1; val[n++] = -aS; }
      if (i < ny - 1) { col[n].i = j; col[n].j = i + 1; val[n++] = -aN; }
      if (j > 0) { col[n].i = j - 1; col[n].j = i; val[n++] = -aW; }
      if (j < nx - 1) { col[n].i = j + 1; col[n].j = i; val[n++] = -aE; }
      col[n] = row;
      val[n++] = ((aS + aN) + aW) + aE;
      PetscCall(MatSetValuesStencil(A, 1, &row, n, col, val, INSERT_VALUES));
    }
  }
  PetscCall(DMDAVecRestoreArray(da, x0, &u));
  PetscCall(MatAssemblyBegin(A, MAT_FINAL_ASSEMBLY));
  PetscCall(MatAssemblyEnd(A, MAT_FINAL_ASSEMBLY));
  return 0;
}

PetscErrorCode Run(int argc, char** argv) {
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int iters = IntArg(argc, argv, "--iters", 50);
  const int reps = IntArg(argc, argv, "--reps", 5);
  const int printRho = Flag(argc, argv, "--print-rho") ? IntArg(argc, argv, "--print-rho", 10) : 0;
  PetscMPIInt size, rank;
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));
  PetscCallMPI(MPI_Comm_rank(PETSC_COMM_WORLD, &rank));

  // The solver's options, unless the command line gives them.
  const char* defaults[][2] = {{"-ksp_type", "cg"},
                               {"-ksp_norm_type", "natural"},
                               {"-ksp_initial_guess_nonzero", "true"},
                               {"-pc_type", "bjacobi"},
                               {"-sub_ksp_type", "preonly"},
                               {"-sub_pc_type", "ilu"},
                               {"-sub_pc_factor_levels", "0"},
                               {"-sub_pc_factor_mat_ordering_type", "natural"}};
  for (const auto& d : defaults) {
    PetscBool given;
    PetscCall(PetscOptionsHasName(nullptr, nullptr, d[0], &given));
    if (!given) PetscCall(PetscOptionsSetValue(nullptr, d[0], d[1]));
  }

  DM da;
  PetscCall(DMDACreate2d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE, DMDA_STENCIL_STAR,
                         nx, ny, PETSC_DECIDE, PETSC_DECIDE, 1, 1, nullptr, nullptr, &da));
  PetscCall(DMSetFromOptions(da));
  PetscCall(DMSetUp(da));
  Mat A;
  Vec x0, x, b;
  PetscCall(DMCreateMatrix(da, &A));
  PetscCall(DMCreateGlobalVector(da, &x0));
  PetscCall(VecDuplicate(x0, &x));
  PetscCall(VecDuplicate(x0, &b));
  PetscCall(VecSet(b, 0.0));
  PetscCall(Assemble(da, ny, nx, A, x0));

  KSP ksp;
  PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
  PetscCall(KSPSetOperators(ksp, A, A));
  PetscCall(KSPSetFromOptions(ksp));
  Clock clock;
  clock.iters = printRho ? printRho : iters;
  PetscCall(KSPSetTolerances(ksp, PETSC_DEFAULT, PETSC_DEFAULT, PETSC_DEFAULT, clock.iters));
  PetscCall(KSPSetConvergenceTest(ksp, SkipTimed, &clock, nullptr));
  PetscCall(KSPSetUp(ksp));

  if (printRho) {
    PetscCall(KSPMonitorSet(ksp, PrintRho, nullptr, nullptr));
    PetscCall(VecCopy(x0, x));
    PetscCall(KSPSolve(ksp, b, x));
  } else {
    if (Flag(argc, argv, "--header"))
      PetscCall(PetscPrintf(PETSC_COMM_WORLD, "ny,nx,np,iters,row,total\n"));
    std::vector<double> perIteration;
    for (int rep = 0; rep < reps; ++rep) {
      PetscCall(VecCopy(x0, x));
      PetscCallMPI(MPI_Barrier(PETSC_COMM_WORLD));
      PetscCall(KSPSolve(ksp, b, x));
      PetscInt done;
      PetscCall(KSPGetIterationNumber(ksp, &done));
      PetscCheck(done == iters, PETSC_COMM_WORLD, PETSC_ERR_PLIB, "ran %d iterations, not %d",
                 static_cast<int>(done), iters);
      double local = (clock.t1 - clock.t0) / iters, worst;
      PetscCallMPI(MPI_Reduce(&local, &worst, 1, MPI_DOUBLE, MPI_MAX, 0, PETSC_COMM_WORLD));
      PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%d,%d,%d,%d,rep%d,%.6e\n", ny, nx, size, iters,
                            rep, worst));
      if (rank == 0) perIteration.push_back(worst);
    }
    if (rank == 0)
      PetscCall(PetscPrintf(PETSC_COMM_SELF, "%d,%d,%d,%d,median,%.6e\n", ny, nx, size, iters,
                            Median(perIteration)));
  }

  PetscCall(KSPDestroy(&ksp));
  PetscCall(VecDestroy(&b));
  PetscCall(VecDestroy(&x));
  PetscCall(VecDestroy(&x0));
  PetscCall(MatDestroy(&A));
  PetscCall(DMDestroy(&da));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Our own arguments (--ny ...) are read from argv directly; PETSc takes its options
  // from the same command line.
  PetscCall(PetscInitialize(&argc, &argv, nullptr, nullptr));
  PetscCall(Run(argc, argv));
  PetscCall(PetscFinalize());
  return 0;
}
