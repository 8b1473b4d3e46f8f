// Time to solution of the model problem with the multigrid preconditioner against block
// Jacobi ILU(0): set-up (the preconditioner's Setup) plus the CG solve to a relative true
// residual, both inside one timed region, maximum over ranks.
//
//   mpiexec -n P bench_multigrid [--ny N] [--nx M] [--nz L] [--pc mg|bjacobi]
//                                [--rtol-exp E] [--sweeps S] [--theta-pct T]
//                                [--coarsest C] [--planes 0|1] [--lines 0|1] [--half-planes 0|1]
//                                [--reps R] [--solve 0|1] [--header]
//
// Runs R repetitions (default 3) from the model's initial guess with rtol = 0 (the rho
// test never ends the iteration) and residualRtol = 10^-E (default E = 8), the criterion
// the peers use; the iteration cap is 20000. --nz L runs the 3-D model on L x N x M;
// --planes 0 runs it with x-line relaxation instead of plane relaxation (the default),
// --lines 0 with point smoothing;
// --half-planes 0 with the full plane cycles instead of the halved ones (the default);
// --interp-operator 1 with the operator-dependent interpolation (--repeat-coarse 0: with
// MultigridOptions::repeatCoarseCycles cleared); --solve 0 without the solve (the set-up's
// cost alone: iterations 0, solve 0).
// Output on rank 0, CSV: ny,nx,nz,np,pc,sweeps,theta,levels,row,iterations,setup,solve,total,
// setup_cpu,solve_cpu,setup_faults,solve_faults (seconds; setup_cpu and solve_cpu: the
// process's CPU time, user and system, maximum over ranks, which a machine shared with
// other jobs inflates far less than the wall time; the faults: the process's minor page
// faults in each part, maximum over ranks), one row per repetition and a "median" row
// (medians of setup, solve, total).
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "Model3D.h"
#include "Model2D.h"

using DvBench::Flag;
using DvBench::StrArg;

namespace {

int IntArg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}
// CPU time of this process (all its threads, user and system), seconds.
double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Minor page faults of this process so far.
double MinorFaults() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_minflt);
}

template <class Matrix, class Vector>
void Run(int argc, char** argv, const Dorvak::MPI_Environment& env, int nz, int ny, int nx,
         Vector& U0, Vector& F, Matrix& A) {
  const int reps = std::max(1, IntArg(argc, argv, "--reps", 3));
  const std::string pcName = StrArg(argc, argv, "--pc", "mg");
  Dorvak::MultigridOptions options;
  options.sweeps = IntArg(argc, argv, "--sweeps", 1);
  options.coarsenThreshold = IntArg(argc, argv, "--theta-pct", 100) / 100.0;
  options.coarsestPoints = IntArg(argc, argv, "--coarsest", options.coarsestPoints);
  // --planes 0: x-lines (Line); --lines 0: point smoothing.
  if (IntArg(argc, argv, "--planes", 1) == 0) options.smoother = Dorvak::MultigridSmoother::Line;
  if (IntArg(argc, argv, "--lines", 1) == 0) options.smoother = Dorvak::MultigridSmoother::Point;
  options.halfPlaneCycles = IntArg(argc, argv, "--half-planes", options.halfPlaneCycles) != 0;
  if (IntArg(argc, argv, "--interp-operator", 0) != 0)
    options.interpolation = Dorvak::MultigridInterpolation::Operator;
  options.repeatCoarseCycles = IntArg(argc, argv, "--repeat-coarse", 1) != 0;
  const bool root = env.MyRank() == 0;
  if (root && Flag(argc, argv, "--header"))
    std::printf("ny,nx,nz,np,pc,sweeps,theta,levels,row,iterations,setup,solve,total,setup_cpu,"
                "solve_cpu,setup_faults,solve_faults\n");

  std::vector<double> setups, solves, totals;
  int levels = 0, iterations = 0;
  for (int rep = 0; rep < reps; ++rep) {
    Vector U(U0);
    std::unique_ptr<Dorvak::Preconditioner<Matrix, Vector>> pc;
    if (pcName == "mg") {
      pc.reset(new Dorvak::Multigrid<Matrix, Vector>(options));
    } else {
      pc.reset(new Dorvak::BlockJacobiILU0<Matrix, Vector>);
    }
    MPI_Barrier(MPI_COMM_WORLD);
    const double t0 = MPI_Wtime(), c0 = CpuSeconds(), f0 = MinorFaults();
    pc->Setup(A, U);
    const double t1 = MPI_Wtime(), c1 = CpuSeconds(), f1 = MinorFaults();
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.residualRtol = std::pow(10.0, -IntArg(argc, argv, "--rtol-exp", 8));
    control.maxIterations = 20000;
    const Dorvak::CGResult res = IntArg(argc, argv, "--solve", 1) != 0
                                     ? Dorvak::ConjGradSolve(A, U, F, *pc, control)
                                     : Dorvak::CGResult();
    const double t2 = MPI_Wtime(), c2 = CpuSeconds(), f2 = MinorFaults();
    double local[7] = {t1 - t0, t2 - t1, t2 - t0, c1 - c0, c2 - c1, f1 - f0, f2 - f1}, maxT[7];
    MPI_Reduce(local, maxT, 7, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (auto* mg = dynamic_cast<Dorvak::Multigrid<Matrix, Vector>*>(pc.get()))
      levels = mg->Hierarchy().LevelCount();
    iterations = res.iterations;
    if (root) {
      std::printf("%d,%d,%d,%d,%s,%d,%.2f,%d,rep%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.0f,%.0f\n", ny,
                  nx, nz, env.Size(), pcName.c_str(), options.sweeps, options.coarsenThreshold,
                  levels, rep, res.iterations, maxT[0], maxT[1], maxT[2], maxT[3], maxT[4],
                  maxT[5], maxT[6]);
      setups.push_back(maxT[0]);
      solves.push_back(maxT[1]);
      totals.push_back(maxT[2]);
    }
  }
  if (root) {
    std::printf("%d,%d,%d,%d,%s,%d,%.2f,%d,median,%d,%.4f,%.4f,%.4f,,,,\n", ny, nx, nz,
                env.Size(), pcName.c_str(), options.sweeps, options.coarsenThreshold, levels,
                iterations, DvBench::Median(setups), DvBench::Median(solves),
                DvBench::Median(totals));
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int nz = IntArg(argc, argv, "--nz", 0);

  if (nz > 0) {
    Dorvak::Topology_3D topology3(true);
    Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D U0(stencil, nz, false, ny, false, nx, false, topology3);
    GridVector3D F(U0);
    SystemMatrix3D A(U0);
    InitVector3D(U0);
    InitMatrix3D(A, F);
    Run(argc, argv, env, nz, ny, nx, U0, F, A);
  } else {
    Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector U0(stencil, ny, false, nx, false, topology);
    GridVector F(U0);
    SystemMatrix A(U0);
    InitVector(U0);
    InitMatrix(A, F);
    Run(argc, argv, env, 0, ny, nx, U0, F, A);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
