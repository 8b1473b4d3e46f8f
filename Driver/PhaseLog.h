// The program's --log table: the per-phase times of a solve (the maxima over the
// processes), their share of the solve, the bytes each phase moves per iteration as an
// assumed model states them, and the rates; with --pc mg also the multigrid phases.
#ifndef DV_DRIVER_PHASELOG_H
#define DV_DRIVER_PHASELOG_H

#include <vector>

#include "Dorvak.h"
#include "Options.h"

namespace Driver {

// The bytes per iteration of each phase (PhaseLog.cpp states the model) for the run's
// grid and process grid. Local.
void PhaseBytes(const RunPlan& plan, const std::vector<int>& procs,
                double bytes[Dorvak::kPhases]);

// The table after the report: collective over MPI_COMM_WORLD (the maxima); world rank 0
// prints. mgTimers: the multigrid preconditioner's phases (--pc mg), else null;
// iterationsRun: the iterations of this run (a restart's own), ioBytes: all bytes of the
// files read and written.
void PrintLog(const Dorvak::PhaseTimers& timers, const Dorvak::MultigridPhaseTimers* mgTimers,
              double solveSeconds, int iterationsRun, double ioBytes, const RunPlan& plan,
              const std::vector<int>& procs);

}  // namespace Driver

#endif  // DV_DRIVER_PHASELOG_H
