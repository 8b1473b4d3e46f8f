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
// Checkpoints: Checkpoint.h (their contents and what a restart accepts).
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

#include "Checkpoint.h"
#include "Dorvak.h"
#include "Options.h"
#include "PhaseLog.h"

namespace Driver {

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

}  // namespace Driver

#endif  // DV_DRIVER_PROGRAM_H
