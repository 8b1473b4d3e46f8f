/*
 * Turns a signal caught by one process into a decision shared by all: the handler stores its
 * number, and StopSignalCollective, which every process must call at the same point, combines the
 * stored numbers.
 */
#include "StopSignal.h"

#include <mpi.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include <signal.h>

#include "DV_WaitBound.h"

namespace Driver {

namespace {

volatile std::sig_atomic_t g_Caught = 0;

// Does nothing but this store, since MPI calls and printing are not async-signal-safe.
extern "C" void NoteStopSignal(int signal) { g_Caught = signal; }

}  // namespace

void InstallStopSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = NoteStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;  // the MPI library's system calls continue
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
}

int StopSignalCollective() {
  int mine = g_Caught, any = 0;
  Dorvak::Internal::CommCollectiveCall(
      MPI_COMM_WORLD, nullptr, "the stop signals' agreement", "(MPI_Allreduce)",
      [&] { return MPI_Allreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD); },
      [&](MPI_Request* r) {
        return MPI_Iallreduce(&mine, &any, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD, r);
      });
  return any;
}

const char* StopSignalName(int signal) {
  // One buffer serves all calls: the next unnamed signal overwrites the text returned earlier.
  static char other[32];
  if (signal == SIGTERM) return "SIGTERM";
  if (signal == SIGUSR1) return "SIGUSR1";
  std::snprintf(other, sizeof other, "signal %d", signal);
  return other;
}

}  // namespace Driver
