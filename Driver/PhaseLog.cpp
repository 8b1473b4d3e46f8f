#include "PhaseLog.h"

#include <mpi.h>

#include <cstdio>
#include <string>

#include "Console.h"
#include "DV_WaitBound.h"

namespace Driver {

using Dorvak::PhaseName;
using Dorvak::PhaseTimers;
using Dorvak::kPhases;
using Dorvak::kExchange;
using Dorvak::kIO;
using Dorvak::kPrecond;
using Dorvak::kProduct;
using Dorvak::kReductions;
using Dorvak::kUpdates;

// Bytes one iteration moves per phase, summed over all processes, as the table assumes
// them (double elements, int column addresses, N grid points, s = 2*dims + 1 matrix
// slots per row): product and block Jacobi stream the matrix (s * (8 + 4) B per row)
// plus one vector read and one written (16 B); point Jacobi copies r to z and divides
// by the diagonal (16 + 24 = 40 B); reductions read two vectors twice (32 B), and r
// once more with --residual-rtol (8 B); updates: U -= a p, r -= a q, p *= b, p += z
// (24 + 24 + 16 + 24 = 88 B); exchange: the face ghost layers received, 8 B each,
// 2 (P_d - 1) cross-sections per dimension d.
void PhaseBytes(const RunPlan& plan, const std::vector<int>& procs, double bytes[kPhases]) {
  const std::vector<int> grid = plan.options.Grid();
  double points = 1.0;
  for (int n : grid) points *= n;
  const double slots = 2.0 * static_cast<double>(grid.size()) + 1.0;
  double ghosts = 0.0;
  for (std::size_t d = 0; d < grid.size(); ++d) {
    double section = 1.0;
    for (std::size_t e = 0; e < grid.size(); ++e)
      if (e != d) section *= grid[e];
    ghosts += 2.0 * (procs[d] - 1) * section;
  }
  bytes[kExchange] = 8.0 * ghosts;
  bytes[kProduct] = points * (slots * 12.0 + 16.0);
  bytes[kPrecond] = plan.pc.kind == Dorvak::PreconditionerKind::kPointJacobi
                        ? points * 40.0
                        : points * (slots * 12.0 + 16.0);
  bytes[kReductions] = points * (plan.residualTest ? 40.0 : 32.0);
  bytes[kUpdates] = points * 88.0;
  bytes[kIO] = 0.0;  // filled from the file sizes
}

// Collective over MPI_COMM_WORLD (the maxima); world rank 0 prints. mgTimers: the
// multigrid preconditioner's phases (--pc mg), else null.
void PrintLog(const PhaseTimers& timers, const Dorvak::MultigridPhaseTimers* mgTimers,
              double solveSeconds, int iterationsRun, double ioBytes, const RunPlan& plan,
              const std::vector<int>& procs) {
  double maxSeconds[kPhases];
  timers.MaxOverRanks(MPI_COMM_WORLD, maxSeconds);
  double mgSeconds[Dorvak::kMgPhases];
  long mgCounts[Dorvak::kMgPhases];
  if (mgTimers) mgTimers->MaxOverRanks(MPI_COMM_WORLD, mgSeconds, mgCounts);
  double solveMax = 0.0;
  Dorvak::Internal::ArrivalCall(
      MPI_COMM_WORLD, nullptr, "the --log table", "(MPI_Allreduce)", [&] {
        return MPI_Allreduce(&solveSeconds, &solveMax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
      });
  if (WorldRank() != 0) return;

  double bytes[kPhases];
  PhaseBytes(plan, procs, bytes);
  const std::vector<int> grid = plan.options.Grid();
  int processes = 1;
  for (int p : procs) processes *= p;
  std::string gridText;
  for (std::size_t d = 0; d < grid.size(); ++d)
    gridText += (d ? " x " : "") + std::to_string(grid[d]);

  std::printf("\n--- Phase log: %d processes (%s), grid %s, %d iterations in this run ---\n",
              processes, ProcsText(procs).c_str(), gridText.c_str(), iterationsRun);
  std::printf("%-12s %12s %8s %14s %10s\n", "phase", "max time [s]", "% solve", "bytes/iter",
              "GB/s");
  double sum = 0.0;
  for (int ph = 0; ph < kPhases; ++ph) {
    const double t = maxSeconds[ph];
    sum += t;
    const double share = solveMax > 0.0 ? 100.0 * t / solveMax : 0.0;
    char rate[32] = "-", per[32] = "-";
    if (ph == kIO) {
      if (ioBytes > 0.0 && t > 0.0) std::snprintf(rate, sizeof rate, "%.3f", ioBytes / t / 1e9);
      if (ioBytes > 0.0) std::snprintf(per, sizeof per, "%.0f", ioBytes);
    } else {
      std::snprintf(per, sizeof per, "%.4g", bytes[ph]);
      if (t > 0.0 && iterationsRun > 0)
        std::snprintf(rate, sizeof rate, "%.3f", bytes[ph] * iterationsRun / t / 1e9);
    }
    std::printf("%-12s %12.4e %7.1f%% %14s %10s\n", PhaseName(ph), t, share, per, rate);
  }
  std::printf("%-12s %12.4e %7.1f%%\n", "sum", sum, solveMax > 0.0 ? 100.0 * sum / solveMax : 0.0);
  std::printf("%-12s %12.4e %7.1f%%\n", "solve", solveMax, 100.0);
  if (mgTimers) {
    std::printf("%-12s %12s %8s %14s\n", "mg phase", "max time [s]", "% solve", "count");
    for (int ph = 0; ph < Dorvak::kMgPhases; ++ph)
      std::printf("%-12s %12.4e %7.1f%% %14ld\n", Dorvak::MultigridPhaseName(ph), mgSeconds[ph],
                  solveMax > 0.0 ? 100.0 * mgSeconds[ph] / solveMax : 0.0, mgCounts[ph]);
  }
  std::printf(
      "max time: the largest time of the phase over the processes; %% solve: of the solve's\n"
      "wall time (max over processes; io also counts the restart read and the output, which\n"
      "lie outside the solve). bytes/iter over all processes, assumed: product, precond\n"
      "s*(8+4)+16 B per point (s = %d matrix slots); reductions 32 B; updates 88 B per\n"
      "point; exchange 8 B per face ghost received; io: all bytes of the files read and\n"
      "written (in total, not per iteration).\n",
      2 * static_cast<int>(grid.size()) + 1);
  if (plan.pc.kind == Dorvak::PreconditionerKind::kPointJacobi)
    std::printf("precond with --pc jacobi: 40 B per point instead (z = r, z /= diagonal).\n");
  if (plan.multigrid)
    std::printf("precond with --pc mg: the V-cycle's memory traffic is not modelled here; its\n"
                "bytes and rate are those of the ILU(0) model above (the V-cycle's messages and\n"
                "bytes sent per process are counted and modelled in docs/SCALING.md). mg phases:\n"
                "setup is the preconditioner's set-up (inside the solve's time, in no phase\n"
                "above); smooth (the sweeps with their exchanges), transfer (residual,\n"
                "restriction, prolongation) and coarse (the coarsest solve) are parts of\n"
                "precond; count: times run, over all levels.\n");
  if (plan.residualTest)
    std::printf("reductions with --residual-rtol: 40 B per point instead (||r|| reads r).\n");
  std::fflush(stdout);
}

}  // namespace Driver
