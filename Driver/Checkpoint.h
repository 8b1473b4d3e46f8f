// The program's checkpoints: what is saved, what a restart accepts.
//
// Checkpoints are .vti files (DV_ImageIO.h) that ParaView also opens: point arrays U, r,
// p (the iteration's state between two iterations, owned values) and field data
//   checkpoint_version (Int64, kCheckpointVersion), iteration (Int64, completed
//   iterations), rho, rho0, eps, rtol (Float64), dims (Int64), grid0.. and procs0..
//   (Int64, the grid sizes and the process-grid extents, dimension 0 first), pc (Int64,
//   the preconditioner: its PreconditionerKind value in the registry, DV_Preconditioners.h:
//   0 bjacobi, 1 jacobi, 2 mg; a file without it counts as bjacobi), reproducible (Int64,
//   1 with --reproducible, else 0; a file without it counts as 0), with --pc mg its
//   options mg_sweeps, mg_smoother (MultigridSmoother's value), mg_coarsest (Int64) and
//   mg_coarsen_threshold (Float64) (absent: the defaults; other values than this run's
//   make the restart a fresh set-up, as another --pc does), and with --residual-rtol
//   rnorm0 (Float64, ||F - A U0||_2 of the first start).
// A restart on the same process grid with the same --pc continues the iteration exactly:
// the final report equals the uninterrupted run's bit for bit. So does one on another
// process grid with --reproducible and a preconditioner that is the same at every process
// count (--pc jacobi): the saved r and p are resumed, and the run's sums and
// preconditioner give the bits of any process grid. Otherwise the preconditioner differs
// (block Jacobi's blocks follow the process grid), so the restart
// rebuilds the set-up from the saved U (r = A U - F, z = M^-1 r, p = z, rho = (z, r))
// and keeps the saved iteration count and stopping bound eps = (rho0 + 0.1) * rtol with
// the saved rho0 (and the saved rnorm0): it converges to the same tolerance, not to the
// same bits or iteration count. So does a restart under the other sum mode (--reproducible
// on in one run and off in the other): its sums give other bits, and rank 0 says in one
// line on stderr that the solve sets up afresh. A restart with --residual-rtol needs a
// checkpoint written with it.
#ifndef DV_DRIVER_CHECKPOINT_H
#define DV_DRIVER_CHECKPOINT_H

#include <string>
#include <vector>

#include "Dorvak.h"
#include "Options.h"

namespace Driver {

constexpr int kCheckpointVersion = 1;

// What a restart takes from a checkpoint's field data.
struct SavedState {
  int iteration = 0;
  double rho = 0.0, rho0 = 0.0;
  std::vector<int> procs;  // the writer's process-grid extents, dimension 0 first
  Dorvak::PreconditionerKind pc = Dorvak::PreconditionerKind::kBlockJacobiILU0;
  double rnorm0 = 0.0;     // read only for a run with --residual-rtol
  bool reproducible = false;  // the writer's --reproducible (a file without it: off)
  // The writer's preconditioner settings (with mg: --mg-*) equal this run's; false: the
  // saved r and p belong to another preconditioner (a fresh set-up from the saved U).
  bool samePcSettings = true;
};

// The field data of a checkpoint written after `iteration` iterations on the process
// grid `procs`; rnorm0 (||r0||) is stored with --residual-rtol only. Local.
Dorvak::VTIFieldData CheckpointFields(const RunPlan& plan, const std::vector<int>& procs,
                                      int iteration, double rho, double rho0, double eps,
                                      double rnorm0 = 0.0);

// Empty when fd is the field data of a usable checkpoint for this run (this version, the
// same model and grid, sane values), and then *out is filled; else the reason in one
// line. Local: every process holds the same field data after ReadVTI, so every process
// reaches the same verdict.
std::string CheckCheckpointFields(const Dorvak::VTIFieldData& fd, const RunPlan& plan,
                                  SavedState* out);

}  // namespace Driver

#endif  // DV_DRIVER_CHECKPOINT_H
