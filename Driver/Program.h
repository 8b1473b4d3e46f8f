// The solver program's run: options, process grid, the model problem in 2-D or 3-D, the
// solve with its monitor, timing log and checkpoints, the five-line report, the output
// file and the exit status.
//
// Without options the run is the described one: the default topology (declared by main
// before MPI starts), a CrossStencil_2D(1, 1, 1, 1), U over the 100 x 200 grid, F a copy
// of U, A over U, InitVector, InitMatrix, the timed solve with the default controls
// (conjGrad's arithmetic bit for bit), the report; nothing else is printed and no hook or
// timer is installed.
//
// Exit status (the same on every process): 0 converged; 1 the solve failed (non-finite
// rho, or --maxit reached without convergence; the report is printed first and rank 0
// says why on stderr) or an output or checkpoint file could not be written; 2 bad
// options, a grid too small for the process grid, file options that would destroy each
// other's files or a restart that is not a regular file (FileChecks.h), or an unusable
// restart file (one message from world rank 0 on stderr, nothing left half-done); 3 the
// run was stopped by SIGTERM or SIGUSR1 with --checkpoint and its state saved.
//
// Checkpoints are .vti files (DV_ImageIO.h) that ParaView also opens: point arrays U, r,
// p (the iteration's state between two iterations, owned values) and field data
//   checkpoint_version (Int64, kCheckpointVersion), iteration (Int64, completed
//   iterations), rho, rho0, eps, rtol (Float64), dims (Int64), grid0.. and procs0..
//   (Int64, the grid sizes and the process-grid extents, dimension 0 first), pc (Int64,
//   the preconditioner: 0 bjacobi, 1 jacobi, 2 mg; a file without it counts as bjacobi),
//   reproducible (Int64, 1 with --reproducible, else 0; a file without it counts as 0),
//   and with --residual-rtol rnorm0 (Float64, ||F - A U0||_2 of the first start).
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
//
// With --checkpoint, SIGTERM or SIGUSR1 (StopSignal.h) ends the run after the current
// iteration with a checkpoint of it and one line on stderr, status 3 (kExitStopped); the
// restart from it continues exactly as from any checkpoint. A checkpoint that cannot be
// written (a full disk, say) leaves the previous one untouched and ends the run with
// status 1; when it is the last one, the report is printed and --output written first.
#ifndef DV_DRIVER_PROGRAM_H
#define DV_DRIVER_PROGRAM_H

#include <string>
#include <vector>

#include "Dorvak.h"
#include "Options.h"

namespace Driver {

constexpr int kCheckpointVersion = 1;

// Exit statuses of the program.
constexpr int kExitOK = 0;
constexpr int kExitSolveFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopped = 3;  // SIGTERM or SIGUSR1 with --checkpoint: state saved

// The whole run after MPI has started, up to and including the final barrier; returns
// the exit status. Collective over MPI_COMM_WORLD.
int RunProgram(const Dorvak::MPI_Environment& env, int argc, char** argv);

// How a finished solve is judged: empty when it converged, else the stderr line saying
// why it failed (non-finite rho, or the cap reached). Local.
std::string SolveFailure(bool converged, int iterations, double rho, double eps, int maxit);

// What a restart takes from a checkpoint's field data.
struct SavedState {
  int iteration = 0;
  double rho = 0.0, rho0 = 0.0;
  std::vector<int> procs;  // the writer's process-grid extents, dimension 0 first
  Dorvak::PreconditionerKind pc = Dorvak::PreconditionerKind::kBlockJacobiILU0;
  double rnorm0 = 0.0;     // read only for a run with --residual-rtol
  bool reproducible = false;  // the writer's --reproducible (a file without it: off)
};

// The field data of a checkpoint written after `iteration` iterations on the process
// grid `procs`; rnorm0 (||r0||) is stored with --residual-rtol only. Local.
Dorvak::VTIFieldData CheckpointFields(const Options& options, const std::vector<int>& procs,
                                      int iteration, double rho, double rho0, double eps,
                                      double rnorm0 = 0.0);

// Empty when fd is the field data of a usable checkpoint for a run with these options
// (this version, the same model and grid, sane values), and then *out is filled; else the
// reason in one line. Local: every process holds the same field data after ReadVTI, so
// every process reaches the same verdict.
std::string CheckCheckpointFields(const Dorvak::VTIFieldData& fd, const Options& options,
                                  SavedState* out);

}  // namespace Driver

#endif  // DV_DRIVER_PROGRAM_H
