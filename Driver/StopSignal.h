// Stopping a run with a checkpoint on a signal: what batch schedulers send a job before
// its time limit (SIGTERM, or SIGUSR1 where the job asks for it, e.g. Slurm's
// --signal=USR1@60).
//
// With --checkpoint the program installs handlers for SIGTERM and SIGUSR1 that only note
// the signal (a sig_atomic_t). After every iteration all processes combine their notes
// in one MPI_Allreduce of an int (the largest signal number; 0: none), so every process
// learns of a signal that reached any of them at the same iteration; the run then writes
// a checkpoint of that iteration, world rank 0 prints one line, and every process exits
// with kExitStopped. Without --checkpoint nothing is installed and nothing is reduced:
// the signals keep their default action (the job ends).
#ifndef DV_DRIVER_STOPSIGNAL_H
#define DV_DRIVER_STOPSIGNAL_H

namespace Driver {

// Installs the two handlers. Local; once per run, before the solve.
void InstallStopSignals();

// The signal any process has caught so far (the largest number), 0 for none.
// Collective over MPI_COMM_WORLD: one MPI_Allreduce of an int.
int StopSignalCollective();

// "SIGTERM", "SIGUSR1", else "signal N".
const char* StopSignalName(int signal);

}  // namespace Driver

#endif  // DV_DRIVER_STOPSIGNAL_H
