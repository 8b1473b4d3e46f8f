// The solver's iteration on a configurable grid, timed phase by phase through the
// program's own iteration (Dorvak::ConjGradSolve with control.timers set).
//
//   mpiexec -n P bench_solver [--ny N] [--nx M] [--iters K] [--reps R] [--header]
//                             [--described | --overlap]
//   mpiexec -n P bench_solver [--ny N] [--nx M] --print-rho K
//   mpiexec -n P bench_solver [--nz L] [--ny N] [--nx M] --passes [--iters K] [--reps R]
//   mpiexec -n P bench_solver --nz L [--ny N] [--nx M] ...   (the 3-D model, Model3D.h)
//
// Sets up the model problem as the program does (N x M grid, default 100 x 200), then runs
// R repetitions of ConjGradSolve from the initial guess with rtol = 0 and maxIterations = K,
// so every repetition does exactly K iterations of the program's iteration. The
// afterIteration hook at iteration 0 (after the set-up: factorisation, first residual,
// first preconditioner solve) starts the clock and resets the phase timers, the hook at
// iteration K stops it, so only the iterations are timed (not the solve's clean-up). Each phase is the maximum over ranks, in seconds per iteration,
// as CSV on rank 0: one row per repetition and a final "median" row. The phases are those
// of Dorvak::PhaseTimers (DV_PhaseTimers.h says which phase each fused step is charged to).
//
// --described forces the described operations (control.fastPath = false): the reference
// path, for before/after ratios measured by one binary. The CSV's "path" column says
// which path ran (fused, overlap or described).
//
// --overlap runs the fused path with control.overlapExchange set: p's ghost exchange
// started inside the p update and completed after it (the same bits); its CSV path is
// "overlap", to be compared with "fused" (the same binary without the flag).
//
// --print-rho K runs K iterations the same way and prints on rank 0 one line
// "rho,<k>,<rho with %.17e>" for k = 0 (after the set-up) .. K, then exits without timing.
//
// --nz L runs the 3-D model problem on L x N x M over a Topology_3D instead (the fused
// seven-point plan unless --described); the CSV's ny column then reads "L x N".
//
// --passes times the stencil plan's four kernels one by one, without the iteration
// around them (no exchange, no reductions): K rounds of product, forward sweep, backward
// sweep and p update on the model's matrix and factors with fixed alpha and beta, each
// kernel timed alone. One CSV row per repetition and kernel ("pass,<name>,rep<r>,<seconds
// per call, maximum over ranks>") and a "median" row per kernel.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "Model3D.h"
#include "Model2D.h"
#include "bench_util.h"

namespace {

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;

// The --passes mode: each kernel of the plan of A (and of its local block's factors)
// timed alone, on vectors of U0's layout.
template <class LocalMatrix, class Matrix, class Vector>
void Passes(int iters, int reps, bool root, const Vector& U0, const Matrix& A) {
  using Plan = typename Dorvak::StencilPlanFor<Matrix, LocalMatrix>::type;
  LocalMatrix M(A);
  M.PerformLU();
  Plan plan;
  if (!plan.Build(A, M, U0)) {
    if (root) std::printf("passes: the matrix has no stencil plan\n");
    return;
  }
  Vector U(U0), p(U0), q(U0), r(U0), z(U0);
  // r, U and z stay as they are (alpha = 0), p grows by z: no values drift towards
  // subnormals or overflow however many rounds run.
  const double alpha = 0.0, beta = 1.0;
  const char* const names[4] = {"product", "forward", "backward", "update"};
  std::vector<std::vector<double>> perPass(4);
  // One untimed round first: it touches every page of the vectors.
  plan.MultiplyDot(q.m_Data, p.m_Data);
  plan.ForwardUpdate(alpha, U.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
  plan.BackwardDot(z.m_Data, r.m_Data);
  plan.ScaleAdd(p.m_Data, beta, z.m_Data);
  for (int rep = 0; rep < reps; ++rep) {
    double t[4] = {0, 0, 0, 0}, sink = 0;
    MPI_Barrier(MPI_COMM_WORLD);
    for (int k = 0; k < iters; ++k) {
      double t0 = MPI_Wtime();
      sink += plan.MultiplyDot(q.m_Data, p.m_Data);
      double t1 = MPI_Wtime();
      t[0] += t1 - t0;
      plan.ForwardUpdate(alpha, U.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
      t0 = MPI_Wtime();
      t[1] += t0 - t1;
      sink += plan.BackwardDot(z.m_Data, r.m_Data);
      t1 = MPI_Wtime();
      t[2] += t1 - t0;
      plan.ScaleAdd(p.m_Data, beta, z.m_Data);
      t[3] += MPI_Wtime() - t1;
    }
    double tmax[4];
    MPI_Reduce(t, tmax, 4, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (root) {
      for (int k = 0; k < 4; ++k) {
        std::printf("pass,%s,rep%d,%.6e\n", names[k], rep, tmax[k] / iters);
        perPass[k].push_back(tmax[k] / iters);
      }
      if (sink != sink) std::printf("pass,nan\n");  // keeps the sums alive
    }
  }
  if (root) {
    for (int k = 0; k < 4; ++k)
      std::printf("pass,%s,median,%.6e\n", names[k], Median(perPass[k]));
    std::fflush(stdout);
  }
}

// Times the iteration for one model: U0, F and A set up by the caller.
template <class LocalMatrix, class Matrix, class Vector>
void Run(int argc, char** argv, const Dorvak::MPI_Environment& env, const std::string& gridY,
         int nx, Vector& U0, Vector& F, Matrix& A) {
  const int iters = IntArg(argc, argv, "--iters", 50);
  const int reps = IntArg(argc, argv, "--reps", 5);
  const int printRho = Flag(argc, argv, "--print-rho") ? IntArg(argc, argv, "--print-rho", 1) : 0;
  const bool root = env.MyRank() == 0;
  const bool described = Flag(argc, argv, "--described");
  const bool overlap = !described && Flag(argc, argv, "--overlap");

  if (Flag(argc, argv, "--passes")) {
    Passes<LocalMatrix>(iters, reps, root, U0, A);
    return;
  }
  if (printRho > 0) {
    Vector U(U0);
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.maxIterations = printRho;
    control.afterIteration = [&](const Dorvak::CGState<Vector>& s) {
      if (root) std::printf("rho,%d,%.17e\n", s.iter, s.rho);
    };
    Dorvak::ConjGradSolve<LocalMatrix>(A, U, F, control);
    if (root) std::fflush(stdout);
    return;
  }

  if (root && Flag(argc, argv, "--header")) {
    std::printf("ny,nx,np,iters,path,row,total");
    for (int k = 0; k < Dorvak::kIO; ++k) std::printf(",%s", Dorvak::PhaseName(k));
    std::printf("\n");
  }

  // Both models' matrices are of stencil shape: the fused plans take them.
  const bool fused = !described;
  const char* const pathName = overlap ? "overlap" : fused ? "fused" : "described";
  const int nPhases = Dorvak::kIO;  // the iteration charges no I/O
  std::vector<std::vector<double>> perPhase(nPhases + 1);
  for (int rep = 0; rep < reps; ++rep) {
    Vector U(U0);
    Dorvak::PhaseTimers timers;
    double start = 0.0, end = 0.0;
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.maxIterations = iters;
    control.timers = &timers;
    control.fastPath = !described;
    control.overlapExchange = overlap;
    control.afterIteration = [&](const Dorvak::CGState<Vector>& s) {
      if (s.iter == iters) end = MPI_Wtime();  // before the solve's clean-up
      if (s.iter != 0) return;
      MPI_Barrier(MPI_COMM_WORLD);
      timers.Reset();
      start = MPI_Wtime();
    };
    const Dorvak::CGResult res = Dorvak::ConjGradSolve<LocalMatrix>(A, U, F, control);
    const double total = (res.iterations == iters ? end : MPI_Wtime()) - start;
    const int done = std::max(1, res.iterations);

    std::vector<double> local(timers.seconds, timers.seconds + nPhases);
    local.push_back(total);
    std::vector<double> maxT(nPhases + 1);
    MPI_Reduce(local.data(), maxT.data(), nPhases + 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (root) {
      std::printf("%s,%d,%d,%d,%s,rep%d,%.6e", gridY.c_str(), nx, env.Size(), done, pathName,
                  rep, maxT[nPhases] / done);
      for (int k = 0; k < nPhases; ++k) std::printf(",%.6e", maxT[k] / done);
      std::printf("\n");
      for (int k = 0; k <= nPhases; ++k) perPhase[k].push_back(maxT[k] / done);
    }
  }
  if (root) {
    std::printf("%s,%d,%d,%d,%s,median,%.6e", gridY.c_str(), nx, env.Size(), iters, pathName,
                Median(perPhase[nPhases]));
    for (int k = 0; k < nPhases; ++k) std::printf(",%.6e", Median(perPhase[k]));
    std::printf("\n");
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int nz = Flag(argc, argv, "--nz") ? IntArg(argc, argv, "--nz", 1) : 0;

  if (nz > 0) {
    Dorvak::Topology_3D topology3(true);  // built now: MPI is running
    Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D U0(stencil, nz, false, ny, false, nx, false, topology3);
    GridVector3D F(U0);
    SystemMatrix3D A(U0);
    InitVector3D(U0);
    InitMatrix3D(A, F);
    Run<LocalBlockMatrix3D>(argc, argv, env, std::to_string(nz) + "x" + std::to_string(ny), nx,
                            U0, F, A);
  } else {
    Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector U0(stencil, ny, false, nx, false, topology);
    GridVector F(U0);
    SystemMatrix A(U0);
    InitVector(U0);
    InitMatrix(A, F);
    Run<LocalBlockMatrix>(argc, argv, env, std::to_string(ny), nx, U0, F, A);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
