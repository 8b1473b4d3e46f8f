// hypre's SMG (or PFMG) straight through hypre's struct interface on a 2-D medium of the
// media suite, to count its CG iterations per V-cycle: PETSc's MATHYPRESTRUCT (the
// suite's smg and pfmg peers, petsc_media.cpp) holds a 2-D field as a 3-D grid of one
// plane, where SMG has a single level and each application is its pre- and
// post-relaxation, two plane solves by one 2-D SMG cycle each. Here --grid 2 builds a
// 2-D struct grid (one SMG V-cycle per application) and --grid 3 the one-plane grid.
//
//   bench_peer_hypre_smg_media [--medium NAME] [--n N] [--seed S] [--grid 2|3]
//                              [--pc smg|pfmg] [--pre P] [--post Q]
//
// One process. The field from DvMedia::Generate (NAME default checker-1e4, N x N cells,
// default 256, seed default 1), every row by DvMedia::AssembleRow, b = 1, x = 0; hypre's
// PCG with the two-norm test (||r|| <= 1e-8 ||b||), the preconditioner one iteration of
// SMG (PFMG) from a zero guess with P pre- and Q post-relaxation sweeps (at least 1;
// default 1 and 1, SMG's defaults). Output, CSV: medium,n,grid,pc,pre,post,iterations,rel_residual.
#include <HYPRE_struct_ls.h>
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.h"
#include "media.h"

using DvBench::IntArg;
using DvBench::StrArg;

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int size = 1;
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (size != 1) {
    std::fprintf(stderr, "bench_peer_hypre_smg_media: one process only\n");
    MPI_Finalize();
    return 2;
  }
  const std::string medium = StrArg(argc, argv, "--medium", "checker-1e4");
  const int n = IntArg(argc, argv, "--n", 256);
  const int seed = IntArg(argc, argv, "--seed", 1);
  const int dim = IntArg(argc, argv, "--grid", 2);
  const std::string pc = StrArg(argc, argv, "--pc", "smg");
  const int pre = IntArg(argc, argv, "--pre", 1), post = IntArg(argc, argv, "--post", 1);
  const int cells[2] = {n, n};
  DvMedia::Field f;
  if ((dim != 2 && dim != 3) || (pc != "smg" && pc != "pfmg") ||
      !DvMedia::Generate(medium, 2, cells, static_cast<std::uint64_t>(seed), &f)) {
    std::fprintf(stderr, "bench_peer_hypre_smg_media: bad --grid, --pc or --medium\n");
    MPI_Finalize();
    return 2;
  }
  HYPRE_StructGrid grid;
  HYPRE_StructGridCreate(MPI_COMM_WORLD, dim, &grid);
  int lower[3] = {0, 0, 0}, upper[3] = {n - 1, n - 1, 0};  // hypre's (x, y[, z])
  HYPRE_StructGridSetExtents(grid, lower, upper);
  HYPRE_StructGridAssemble(grid);
  // Entries: centre, x -1, x +1, y -1, y +1 (no z couplings on the one-plane grid).
  const int entries = 2 * dim + 1;
  int shape[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1},
                     {0, 0, 1}};
  HYPRE_StructStencil stencil;
  HYPRE_StructStencilCreate(dim, entries, &stencil);
  for (int e = 0; e < entries; ++e) HYPRE_StructStencilSetElement(stencil, e, shape[e]);
  HYPRE_StructMatrix A;
  HYPRE_StructMatrixCreate(MPI_COMM_WORLD, grid, stencil, &A);
  HYPRE_StructMatrixInitialize(A);
  auto k = [&](int d, const int* p) {
    return f.k[d][static_cast<size_t>(p[0]) * n + static_cast<size_t>(p[1])];
  };
  std::vector<double> values(static_cast<size_t>(n) * n * entries, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const int pos[2] = {y, x};  // the suite's order: y, then x
      double* v = &values[(static_cast<size_t>(y) * n + x) * entries];
      v[0] = DvMedia::AssembleRow<2>(pos, cells, k, [&](const int* q, double c) {
        const int dx = q[1] - x, dy = q[0] - y;
        v[dx == -1 ? 1 : dx == 1 ? 2 : dy == -1 ? 3 : 4] = c;
      });
    }
  std::vector<int> which(entries);
  for (int e = 0; e < entries; ++e) which[e] = e;
  HYPRE_StructMatrixSetBoxValues(A, lower, upper, entries, which.data(), values.data());
  HYPRE_StructMatrixAssemble(A);
  HYPRE_StructVector b, x;
  HYPRE_StructVectorCreate(MPI_COMM_WORLD, grid, &b);
  HYPRE_StructVectorCreate(MPI_COMM_WORLD, grid, &x);
  HYPRE_StructVectorInitialize(b);
  HYPRE_StructVectorInitialize(x);
  std::vector<double> ones(static_cast<size_t>(n) * n, 1.0), zeros(ones.size(), 0.0);
  HYPRE_StructVectorSetBoxValues(b, lower, upper, ones.data());
  HYPRE_StructVectorSetBoxValues(x, lower, upper, zeros.data());
  HYPRE_StructVectorAssemble(b);
  HYPRE_StructVectorAssemble(x);
  HYPRE_StructSolver solver, precond;
  HYPRE_StructPCGCreate(MPI_COMM_WORLD, &solver);
  HYPRE_StructPCGSetTol(solver, 1e-8);
  HYPRE_StructPCGSetTwoNorm(solver, 1);
  HYPRE_StructPCGSetMaxIter(solver, 1000);
  if (pc == "smg") {
    HYPRE_StructSMGCreate(MPI_COMM_WORLD, &precond);
    HYPRE_StructSMGSetMaxIter(precond, 1);
    HYPRE_StructSMGSetTol(precond, 0.0);
    HYPRE_StructSMGSetZeroGuess(precond);
    HYPRE_StructSMGSetNumPreRelax(precond, pre);
    HYPRE_StructSMGSetNumPostRelax(precond, post);
    HYPRE_StructPCGSetPrecond(solver, HYPRE_StructSMGSolve, HYPRE_StructSMGSetup, precond);
  } else {
    HYPRE_StructPFMGCreate(MPI_COMM_WORLD, &precond);
    HYPRE_StructPFMGSetMaxIter(precond, 1);
    HYPRE_StructPFMGSetTol(precond, 0.0);
    HYPRE_StructPFMGSetZeroGuess(precond);
    HYPRE_StructPFMGSetNumPreRelax(precond, pre);
    HYPRE_StructPFMGSetNumPostRelax(precond, post);
    HYPRE_StructPCGSetPrecond(solver, HYPRE_StructPFMGSolve, HYPRE_StructPFMGSetup, precond);
  }
  HYPRE_StructPCGSetup(solver, A, b, x);
  HYPRE_StructPCGSolve(solver, A, b, x);
  int iterations = 0;
  double rel = 0.0;
  HYPRE_StructPCGGetNumIterations(solver, &iterations);
  HYPRE_StructPCGGetFinalRelativeResidualNorm(solver, &rel);
  std::printf("%s,%d,%d,%s,%d,%d,%d,%.3e\n", medium.c_str(), n, dim, pc.c_str(), pre, post,
              iterations, rel);
  HYPRE_StructPCGDestroy(solver);
  if (pc == "smg")
    HYPRE_StructSMGDestroy(precond);
  else
    HYPRE_StructPFMGDestroy(precond);
  HYPRE_StructVectorDestroy(x);
  HYPRE_StructVectorDestroy(b);
  HYPRE_StructMatrixDestroy(A);
  HYPRE_StructStencilDestroy(stencil);
  HYPRE_StructGridDestroy(grid);
  MPI_Finalize();
  return 0;
}
