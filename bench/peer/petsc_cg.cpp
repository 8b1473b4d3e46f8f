// The peer of bench_solver: the same model problem and the same iteration, solved by PETSc.
//
//   mpiexec -n P bench_peer_petsc [--nz L] [--ny N] [--nx M] [--iters K] [--reps R] [--header]
//                                 [--print-rho K] [PETSc options]
//
// Problem (peer_model.h): the solver program's five-point variable-coefficient diffusion
// operator on an N x M grid (N rows in y, M columns in x, x contiguous), or with --nz L its
// seven-point 3-D model on L x N x M (Driver/Model3D.h); Dirichlet zero outside the grid,
// right-hand side F = 0, the program's initial guess. The grid is a DMDA (x is PETSc's
// first dimension, so the natural ordering of a block is ours); the matrix is an AIJ matrix
// on it. The process grid is given with -da_processors_x/y/z to match ours.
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
// ranks, as CSV on rank 0: "ny,nx,np,iters,row,total" (ny reads "LxN" with --nz, as in
// bench_solver), one row per repetition and a final "median" row.
//
// --print-rho K instead runs K iterations once and prints rho = z'r after the set-up and
// after each iteration as "rho,<k>,<%.17e>" (k = 0..K), read from the natural norm
// (|z'r|^(1/2)) in a monitor, for comparison with bench_solver --print-rho.
#include <petscdmda.h>
#include <petscksp.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"
#include "peer_model.h"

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

PetscErrorCode Run(int argc, char** argv) {
  DvPeer::Grid g;
  g.nz = Flag(argc, argv, "--nz") ? IntArg(argc, argv, "--nz", 1) : 0;
  g.ny = IntArg(argc, argv, "--ny", 100);
  g.nx = IntArg(argc, argv, "--nx", 200);
  char gridY[32];
  DvPeer::GridLabel(g, gridY, sizeof gridY);
  const int iters = IntArg(argc, argv, "--iters", 50);
  const int reps = IntArg(argc, argv, "--reps", 5);
  const int printRho = Flag(argc, argv, "--print-rho") ? IntArg(argc, argv, "--print-rho", 10) : 0;
  PetscMPIInt size, rank;
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));
  PetscCallMPI(MPI_Comm_rank(PETSC_COMM_WORLD, &rank));

  // The solver's options, unless the command line gives them.
  const char* const defaults[][2] = {{"-ksp_type", "cg"},
                                     {"-ksp_norm_type", "natural"},
                                     {"-ksp_initial_guess_nonzero", "true"},
                                     {"-pc_type", "bjacobi"},
                                     {"-sub_ksp_type", "preonly"},
                                     {"-sub_pc_type", "ilu"},
                                     {"-sub_pc_factor_levels", "0"},
                                     {"-sub_pc_factor_mat_ordering_type", "natural"}};
  PetscCall(DvPeer::SetDefaultOptions(defaults));

  DvPeer::Problem pb;
  PetscCall(DvPeer::CreateProblem(g, &pb));

  KSP ksp;
  PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
  PetscCall(KSPSetOperators(ksp, pb.A, pb.A));
  PetscCall(KSPSetFromOptions(ksp));
  Clock clock;
  clock.iters = printRho ? printRho : iters;
  PetscCall(KSPSetTolerances(ksp, PETSC_DEFAULT, PETSC_DEFAULT, PETSC_DEFAULT, clock.iters));
  PetscCall(KSPSetConvergenceTest(ksp, SkipTimed, &clock, nullptr));
  PetscCall(KSPSetUp(ksp));

  if (printRho) {
    PetscCall(KSPMonitorSet(ksp, PrintRho, nullptr, nullptr));
    PetscCall(VecCopy(pb.x0, pb.x));
    PetscCall(KSPSolve(ksp, pb.b, pb.x));
  } else {
    if (Flag(argc, argv, "--header"))
      PetscCall(PetscPrintf(PETSC_COMM_WORLD, "ny,nx,np,iters,row,total\n"));
    std::vector<double> perIteration;
    for (int rep = 0; rep < reps; ++rep) {
      PetscCall(VecCopy(pb.x0, pb.x));
      PetscCallMPI(MPI_Barrier(PETSC_COMM_WORLD));
      PetscCall(KSPSolve(ksp, pb.b, pb.x));
      PetscInt done;
      PetscCall(KSPGetIterationNumber(ksp, &done));
      PetscCheck(done == iters, PETSC_COMM_WORLD, PETSC_ERR_PLIB, "ran %d iterations, not %d",
                 static_cast<int>(done), iters);
      double local = (clock.t1 - clock.t0) / iters, worst;
      PetscCallMPI(MPI_Reduce(&local, &worst, 1, MPI_DOUBLE, MPI_MAX, 0, PETSC_COMM_WORLD));
      PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%s,%d,%d,%d,rep%d,%.6e\n", gridY, g.nx, size,
                            iters, rep, worst));
      if (rank == 0) perIteration.push_back(worst);
    }
    if (rank == 0)
      PetscCall(PetscPrintf(PETSC_COMM_SELF, "%s,%d,%d,%d,median,%.6e\n", gridY, g.nx, size,
                            iters, Median(perIteration)));
  }

  PetscCall(KSPDestroy(&ksp));
  PetscCall(DvPeer::DestroyProblem(&pb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return DvPeer::Main(argc, argv, Run); }
