// Time to solution of the solver program's model problems with PETSc: the peer of
// `dorvak_solve --pc mg|bjacobi --residual-rtol 1e-8`.
//
//   mpiexec -n P bench_peer_petsc_solve [--nz L] [--ny N] [--nx M] [--pc bjacobi|gamg|hypre|mg|
//                                       pfmg|smg] [--mg-levels L] [--reps R] [--header] [PETSc options]
//
// Problem: as bench_peer_petsc (peer_model.h): the 2-D model on an N x M grid, or with
// --nz L the 3-D model on L x N x M (seven-point operator, the coefficients of
// Driver/Model3D.cpp); F = 0, the program's initial guess U0, AIJ matrix on a DMDA whose
// process grid is given with -da_processors_x/y(/z).
//
// Solver: KSPCG stopping at ||F - A U|| <= 1e-8 ||F - A U0||, the norm of CG's residual
// recurrence (as the program's --residual-rtol), set as options unless the command line
// gives them:
//   -ksp_type cg -ksp_norm_type unpreconditioned -ksp_rtol 1e-8 -ksp_max_it 20000
//   -ksp_initial_guess_nonzero -ksp_converged_use_initial_residual_norm
// (without the last one PETSc measures against ||F||, which is 0 here). Preconditioners:
//   bjacobi  -pc_type bjacobi -sub_ksp_type preonly -sub_pc_type ilu -sub_pc_factor_levels 0
//            -sub_pc_factor_mat_ordering_type natural (one block per process, as ours)
//   gamg     -pc_type gamg (PETSc's defaults: smoothed aggregation, Chebyshev/Jacobi)
//   hypre    -pc_type hypre -pc_hypre_type boomeramg (PETSc's defaults for BoomerAMG)
//   pfmg     -pc_type pfmg: hypre's PFMG on the same matrix held as hypre's structured one
//            (MATHYPRESTRUCT; a 2-D grid as one plane of a 3-D DMDA, peer_model.h)
//   smg      -pc_type smg: hypre's SMG, the same way
//   mg       -pc_type mg -pc_mg_galerkin both -pc_mg_levels L on the DMDA: the DMDA gives
//            the grids and the transfers, the coarse operators are Galerkin products of
//            A. The model's grids have an even number of points (N + 1 not a power of
//            two), which the DMDA's linear (Q1) transfers cannot coarsen; its piecewise
//            constant (Q0) transfers halve even sizes, so L counts the halvings that keep
//            every size even, at least 8 points per process and dimension on the coarsest
//            level (--mg-levels L overrides). Smoothers and coarse solve are PETSc's
//            defaults (Chebyshev/SOR, LU).
//
// Timed, per repetition, from a fresh KSP (so the preconditioner's whole set-up counts)
// and the initial guess: KSPSetUp (set-up) and KSPSolve (solve; block Jacobi factorises
// here, in the solve's set-up), each the maximum over ranks after a barrier. The matrix
// assembly is not timed (ours: the program's timed region starts after InitMatrix).
// Output on rank 0, CSV:
//   ny,nx,np,pc,row,iterations,setup,solve,total,rel_residual,true_rel_residual,reason
// (ny reads "LxN" with --nz, as bench_peer_petsc writes it) one row per repetition
// ("repK") and a "median" row (median of each time column):
// rel_residual = ||r|| / ||r0|| of the recurrence at the end, true_rel_residual
// = ||F - A U|| / ||F - A U0|| recomputed after the clock stopped, reason the
// KSPConvergedReason (2 = KSP_CONVERGED_RTOL; negative: diverged).
#include <petscdmda.h>
#include <petscksp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "peer_model.h"
#include "petsc_common.h"

namespace {

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;
using DvBench::StrArg;
using DvPeer::MaxOverRanks;
using DvPeer::Q0Levels;

PetscErrorCode Run(int argc, char** argv) {
  DvPeer::Grid g;
  g.ny = IntArg(argc, argv, "--ny", 100);
  g.nx = IntArg(argc, argv, "--nx", 200);
  g.nz = Flag(argc, argv, "--nz") ? IntArg(argc, argv, "--nz", 1) : 0;
  const std::string ny = g.nz > 0 ? std::to_string(g.nz) + "x" + std::to_string(g.ny)
                                  : std::to_string(g.ny);
  const int reps = IntArg(argc, argv, "--reps", 1);
  const std::string pc = StrArg(argc, argv, "--pc", "bjacobi");
  PetscMPIInt size, rank;
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));
  PetscCallMPI(MPI_Comm_rank(PETSC_COMM_WORLD, &rank));

  const char* const common[][2] = {{"-ksp_type", "cg"},
                                   {"-ksp_norm_type", "unpreconditioned"},
                                   {"-ksp_rtol", "1e-8"},
                                   {"-ksp_max_it", "20000"},
                                   {"-ksp_initial_guess_nonzero", "true"},
                                   {"-ksp_converged_use_initial_residual_norm", "true"}};
  PetscCall(DvPeer::SetDefaultOptions(common));
  if (pc == "bjacobi") {
    const char* const o[][2] = {{"-pc_type", "bjacobi"},
                                {"-sub_ksp_type", "preonly"},
                                {"-sub_pc_type", "ilu"},
                                {"-sub_pc_factor_levels", "0"},
                                {"-sub_pc_factor_mat_ordering_type", "natural"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "gamg") {
    const char* const o[][2] = {{"-pc_type", "gamg"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "hypre") {
    const char* const o[][2] = {{"-pc_type", "hypre"}, {"-pc_hypre_type", "boomeramg"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "mg") {
    const char* const o[][2] = {{"-pc_type", "mg"}, {"-pc_mg_galerkin", "both"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "pfmg" || pc == "smg") {
    const char* const o[][2] = {{"-pc_type", pc.c_str()}};
    PetscCall(DvPeer::SetDefaultOptions(o));
    g.structured = true;
  } else {
    SETERRQ(PETSC_COMM_WORLD, PETSC_ERR_ARG_WRONG,
            "--pc %s: not bjacobi, gamg, hypre, mg, pfmg or smg", pc.c_str());
  }

  DvPeer::Problem pb;
  PetscCall(DvPeer::CreateProblem(g, &pb));
  DM da = pb.da;
  Mat A = pb.A;
  Vec x0 = pb.x0, x = pb.x, b = pb.b, r;
  PetscCall(VecDuplicate(x0, &r));
  if (pc == "mg") {
    PetscCall(DMDASetInterpolationType(da, DMDA_Q0));
    const int levels = Flag(argc, argv, "--mg-levels") ? IntArg(argc, argv, "--mg-levels", 1)
                                                       : Q0Levels(da);
    PetscBool given;
    PetscCall(PetscOptionsHasName(nullptr, nullptr, "-pc_mg_levels", &given));
    if (!given) PetscCall(PetscOptionsSetValue(nullptr, "-pc_mg_levels",
                                               std::to_string(levels).c_str()));
  }

  // ||F - A U0||, for the true relative residual at the end.
  PetscReal r0;
  PetscCall(MatMult(A, x0, r));
  PetscCall(VecAYPX(r, -1.0, b));
  PetscCall(VecNorm(r, NORM_2, &r0));

  if (Flag(argc, argv, "--header"))
    PetscCall(PetscPrintf(PETSC_COMM_WORLD,
                          "ny,nx,np,pc,row,iterations,setup,solve,total,rel_residual,"
                          "true_rel_residual,reason\n"));
  std::vector<double> setups, solves, totals;
  for (int rep = 0; rep < reps; ++rep) {
    KSP ksp;
    PetscCall(VecCopy(x0, x));
    PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
    PetscCall(KSPSetOperators(ksp, A, A));
    if (pc == "mg") {  // the DMDA gives the levels and transfers, A the operator
      PetscCall(KSPSetDM(ksp, da));
      PetscCall(KSPSetDMActive(ksp, PETSC_FALSE));
    }
    PetscCall(KSPSetFromOptions(ksp));

    PetscCallMPI(MPI_Barrier(PETSC_COMM_WORLD));
    const double t0 = MPI_Wtime();
    PetscCall(KSPSetUp(ksp));
    const double t1 = MPI_Wtime();
    PetscCall(KSPSolve(ksp, b, x));
    const double t2 = MPI_Wtime();
    const double setup = MaxOverRanks(t1 - t0), solve = MaxOverRanks(t2 - t1),
                 total = MaxOverRanks(t2 - t0);

    PetscInt its;
    PetscReal rnorm, rtrue;
    KSPConvergedReason reason;
    PetscCall(KSPGetIterationNumber(ksp, &its));
    PetscCall(KSPGetResidualNorm(ksp, &rnorm));
    PetscCall(KSPGetConvergedReason(ksp, &reason));
    PetscCall(MatMult(A, x, r));
    PetscCall(VecAYPX(r, -1.0, b));
    PetscCall(VecNorm(r, NORM_2, &rtrue));
    PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%s,%d,%d,%s,rep%d,%d,%.6e,%.6e,%.6e,%.3e,%.3e,%d\n",
                          ny.c_str(), g.nx, size, pc.c_str(), rep, static_cast<int>(its), setup,
                          solve, total, static_cast<double>(rnorm / r0),
                          static_cast<double>(rtrue / r0), static_cast<int>(reason)));
    setups.push_back(setup);
    solves.push_back(solve);
    totals.push_back(total);
    PetscCall(KSPDestroy(&ksp));
  }
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%s,%d,%d,%s,median,,%.6e,%.6e,%.6e,,,\n",
                        ny.c_str(), g.nx, size, pc.c_str(), Median(setups), Median(solves),
                        Median(totals)));

  PetscCall(VecDestroy(&r));
  PetscCall(DvPeer::DestroyProblem(&pb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return DvPeer::Main(argc, argv, Run); }
