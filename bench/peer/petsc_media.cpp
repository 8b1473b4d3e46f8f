// The heterogeneous-media suite, the PETSc / hypre side: the peer of bench_media --field.
//
//   mpiexec -n P bench_peer_petsc_media --field FILE [--pc hypre|pfmg|smg|mg|gamg]
//                                       [--label L] [--reps R] [--header] [PETSc options]
//
// Reads the field file with the suite's own reader (support/media.h: every process reads
// the file and keeps its block), assembles A with the same DvMedia::AssembleRow as
// bench_media, on a DMDA (star stencil, width 1, no periodicity; the process grid from
// -da_processors_x/y/z), and solves A u = 1 from u = 0 with KSPCG to ||r|| <= 1e-8 ||r0||
// (unpreconditioned norm, cap 20000). Preconditioners, each with PETSc's defaults:
//   hypre  -pc_type hypre -pc_hypre_type boomeramg (AIJ matrix)
//   pfmg   -pc_type pfmg, hypre's PFMG on a MATHYPRESTRUCT matrix
//   smg    -pc_type smg, hypre's SMG on a MATHYPRESTRUCT matrix
//   mg     -pc_type mg -pc_mg_galerkin both on the DMDA: piecewise-constant (Q0)
//          transfers, levels while every size stays even with at least 8 points per
//          process and dimension (as bench_peer_petsc_solve), Galerkin coarse operators
//   gamg   -pc_type gamg (smoothed aggregation)
// PETSc's MATHYPRESTRUCT exists only on 3-D DMDAs, so pfmg and smg hold a 2-D field as a
// 3-D grid of one plane (no couplings across it: the same matrix).
//
// Output on rank 0, the columns of bench_media:
//   medium,grid,np,solver,row,iterations,setup,solve,total,rel_residual,norm_ax,converged
// setup = KSPSetUp, solve = KSPSolve, each from a fresh KSP, the maximum over ranks after
// a barrier; rel_residual = ||1 - A u|| / ||1|| after the clock stopped; norm_ax = ||A x||
// for x = DvMedia::CheckVector; converged = the KSPConvergedReason is positive.
#include <petscdmda.h>
#include <petscksp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "media.h"
#include "peer_model.h"
#include "petsc_common.h"

namespace {

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;
using DvBench::StrArg;
using DvPeer::MaxOverRanks;
using DvPeer::Q0Levels;

// Fills A from the field (rows of the owned cells) and x with DvMedia::CheckVector.
// structDims: the DMDA's dimension count (3 for a 2-D field on a one-plane grid). Collective
// (the assembly).
PetscErrorCode Assemble(DM da, const DvMedia::Field& f, Mat A, Vec x) {
  PetscInt xs, ys, zs, xm, ym, zm;
  PetscCall(DMDAGetCorners(da, &xs, &ys, &zs, &xm, &ym, &zm));
  const int D = f.dims;
  if (D == 2) {
    zs = 0;
    zm = 1;
  }
  PetscScalar* xv;
  PetscCall(VecGetArray(x, &xv));
  PetscInt at = 0;
  for (PetscInt k = zs; k < zs + zm; ++k)
    for (PetscInt j = ys; j < ys + ym; ++j)
      for (PetscInt i = xs; i < xs + xm; ++i, ++at) {
        // The suite's position: dimension 0 slowest (z, y in 2-D), the last x.
        int pos[3] = {0, 0, 0};
        if (D == 3) {
          pos[0] = static_cast<int>(k);
          pos[1] = static_cast<int>(j);
          pos[2] = static_cast<int>(i);
        } else {
          pos[0] = static_cast<int>(j);
          pos[1] = static_cast<int>(i);
        }
        auto flat = [&](const int* p) {
          long long v = 0;
          for (int d = 0; d < D; ++d) v = v * f.size[d] + p[d];
          return static_cast<size_t>(v);
        };
        auto kf = [&](int d, const int* p) { return f.k[d][flat(p)]; };
        MatStencil row{}, col[7]{};
        PetscScalar val[7];
        int n = 0;
        row.k = k;
        row.j = j;
        row.i = i;
        auto off = [&](const int* q, double v) {
          col[n].k = D == 3 ? q[0] : k;
          col[n].j = q[D - 2];
          col[n].i = q[D - 1];
          val[n++] = v;
        };
        double diag;
        if (D == 3) {
          diag = DvMedia::AssembleRow<3>(pos, f.size, kf, off);
          xv[at] = DvMedia::CheckVector<3>(pos);
        } else {
          diag = DvMedia::AssembleRow<2>(pos, f.size, kf, off);
          xv[at] = DvMedia::CheckVector<2>(pos);
        }
        col[n] = row;
        val[n++] = diag;
        PetscCall(MatSetValuesStencil(A, 1, &row, n, col, val, INSERT_VALUES));
      }
  PetscCall(VecRestoreArray(x, &xv));
  PetscCall(MatAssemblyBegin(A, MAT_FINAL_ASSEMBLY));
  PetscCall(MatAssemblyEnd(A, MAT_FINAL_ASSEMBLY));
  return 0;
}

PetscErrorCode Run(int argc, char** argv) {
  const std::string file = StrArg(argc, argv, "--field", "");
  const std::string pc = StrArg(argc, argv, "--pc", "hypre");
  const std::string label = StrArg(argc, argv, "--label", "field");
  const int reps = IntArg(argc, argv, "--reps", 1);
  PetscMPIInt size;
  PetscCallMPI(MPI_Comm_size(PETSC_COMM_WORLD, &size));

  DvMedia::Field f;
  const std::string err = DvMedia::ReadField(file, &f);
  if (!err.empty()) SETERRQ(PETSC_COMM_WORLD, PETSC_ERR_FILE_READ, "%s", err.c_str());

  const char* const common[][2] = {{"-ksp_type", "cg"},
                                   {"-ksp_norm_type", "unpreconditioned"},
                                   {"-ksp_rtol", "1e-8"},
                                   {"-ksp_max_it", "20000"}};
  PetscCall(DvPeer::SetDefaultOptions(common));
  const bool structured = pc == "pfmg" || pc == "smg";
  if (pc == "hypre") {
    const char* const o[][2] = {{"-pc_type", "hypre"}, {"-pc_hypre_type", "boomeramg"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (structured) {
    const char* const o[][2] = {{"-pc_type", pc.c_str()}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "gamg") {
    const char* const o[][2] = {{"-pc_type", "gamg"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else if (pc == "mg") {
    const char* const o[][2] = {{"-pc_type", "mg"}, {"-pc_mg_galerkin", "both"}};
    PetscCall(DvPeer::SetDefaultOptions(o));
  } else {
    SETERRQ(PETSC_COMM_WORLD, PETSC_ERR_ARG_WRONG, "--pc %s: not hypre, pfmg, smg, mg or gamg",
            pc.c_str());
  }

  // PETSc's sizes: M (x), N (y), P (z).
  const PetscInt M = f.size[f.dims - 1], N = f.size[f.dims - 2], P = f.dims == 3 ? f.size[0] : 1;
  DM da;
  if (f.dims == 3 || structured) {
    PetscCall(DMDACreate3d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                           DM_BOUNDARY_NONE, DMDA_STENCIL_STAR, M, N, P, PETSC_DECIDE,
                           PETSC_DECIDE, f.dims == 3 ? PETSC_DECIDE : 1, 1, 1, nullptr,
                           nullptr, nullptr, &da));
  } else {
    PetscCall(DMDACreate2d(PETSC_COMM_WORLD, DM_BOUNDARY_NONE, DM_BOUNDARY_NONE,
                           DMDA_STENCIL_STAR, M, N, PETSC_DECIDE, PETSC_DECIDE, 1, 1, nullptr,
                           nullptr, &da));
  }
  PetscCall(DMSetFromOptions(da));
  PetscCall(DMSetUp(da));
  if (structured) PetscCall(DMSetMatType(da, MATHYPRESTRUCT));
  Mat A;
  Vec x, u, b, r;
  PetscCall(DMCreateMatrix(da, &A));
  PetscCall(DMCreateGlobalVector(da, &x));
  PetscCall(VecDuplicate(x, &u));
  PetscCall(VecDuplicate(x, &b));
  PetscCall(VecDuplicate(x, &r));
  PetscCall(VecSet(b, 1.0));
  PetscCall(Assemble(da, f, A, x));
  PetscReal normAx, normB;
  PetscCall(MatMult(A, x, r));
  PetscCall(VecNorm(r, NORM_2, &normAx));
  PetscCall(VecNorm(b, NORM_2, &normB));
  if (pc == "mg") {
    PetscCall(DMDASetInterpolationType(da, DMDA_Q0));
    PetscBool given;
    PetscCall(PetscOptionsHasName(nullptr, nullptr, "-pc_mg_levels", &given));
    if (!given)
      PetscCall(PetscOptionsSetValue(nullptr, "-pc_mg_levels", std::to_string(Q0Levels(da)).c_str()));
  }

  std::string grid;
  for (int d = 0; d < f.dims; ++d) grid += (d ? "x" : "") + std::to_string(f.size[d]);
  const std::string solver = pc == "hypre" ? "boomeramg" : pc == "mg" ? "petsc-mg" : pc;
  if (Flag(argc, argv, "--header"))
    PetscCall(PetscPrintf(PETSC_COMM_WORLD, "medium,grid,np,solver,row,iterations,setup,solve,"
                                            "total,rel_residual,norm_ax,converged\n"));
  std::vector<double> setups, solves, totals;
  for (int rep = 0; rep < reps; ++rep) {
    KSP ksp;
    PetscCall(VecSet(u, 0.0));
    PetscCall(KSPCreate(PETSC_COMM_WORLD, &ksp));
    PetscCall(KSPSetOperators(ksp, A, A));
    if (pc == "mg") {
      PetscCall(KSPSetDM(ksp, da));
      PetscCall(KSPSetDMActive(ksp, PETSC_FALSE));
    }
    PetscCall(KSPSetFromOptions(ksp));
    PetscCallMPI(MPI_Barrier(PETSC_COMM_WORLD));
    const double t0 = MPI_Wtime();
    PetscCall(KSPSetUp(ksp));
    const double t1 = MPI_Wtime();
    PetscCall(KSPSolve(ksp, b, u));
    const double t2 = MPI_Wtime();
    const double setup = MaxOverRanks(t1 - t0), solve = MaxOverRanks(t2 - t1),
                 total = MaxOverRanks(t2 - t0);
    PetscInt its;
    KSPConvergedReason reason;
    PetscReal rtrue;
    PetscCall(KSPGetIterationNumber(ksp, &its));
    PetscCall(KSPGetConvergedReason(ksp, &reason));
    PetscCall(MatMult(A, u, r));
    PetscCall(VecAYPX(r, -1.0, b));
    PetscCall(VecNorm(r, NORM_2, &rtrue));
    PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%s,%s,%d,%s,rep%d,%d,%.6e,%.6e,%.6e,%.3e,%.15e,%d\n",
                          label.c_str(), grid.c_str(), size, solver.c_str(), rep,
                          static_cast<int>(its), setup, solve, total,
                          static_cast<double>(rtrue / normB), static_cast<double>(normAx),
                          reason > 0 ? 1 : 0));
    setups.push_back(setup);
    solves.push_back(solve);
    totals.push_back(total);
    PetscCall(KSPDestroy(&ksp));
  }
  PetscCall(PetscPrintf(PETSC_COMM_WORLD, "%s,%s,%d,%s,median,,%.6e,%.6e,%.6e,,,\n",
                        label.c_str(), grid.c_str(), size, solver.c_str(), Median(setups),
                        Median(solves), Median(totals)));
  PetscCall(VecDestroy(&r));
  PetscCall(VecDestroy(&b));
  PetscCall(VecDestroy(&u));
  PetscCall(VecDestroy(&x));
  PetscCall(MatDestroy(&A));
  PetscCall(DMDestroy(&da));
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return DvPeer::Main(argc, argv, Run); }
