// Shared by the lifecycle programs: counts the MPI calls that start and end MPI and that
// release handles, through the MPI profiling interface (each definition here replaces the
// library entry point and forwards to its PMPI_ twin), and records any such call made
// after MPI_Finalize. Include in exactly one translation unit per program.
#ifndef DV_LIFECYCLE_PROBE_H
#define DV_LIFECYCLE_PROBE_H

#include <mpi.h>

#include <cstdio>

namespace probe {
int inits = 0;
int finalizes = 0;
int commFrees = 0;
int typeFrees = 0;
int callsAfterFinalize = 0;
bool ended = false;
int failures = 0;

void Check(bool ok, const char* what) {
  if (ok) return;
  ++failures;
  std::printf("FAILED: %s\n", what);
  std::fflush(stdout);
}
void Touch() {
  if (ended) ++callsAfterFinalize;
}
}  // namespace probe

int MPI_Init(int* argc, char*** argv) {
  probe::Touch();
  ++probe::inits;
  return PMPI_Init(argc, argv);
}
int MPI_Finalize() {
  probe::Touch();
  ++probe::finalizes;
  probe::ended = true;
  return PMPI_Finalize();
}
int MPI_Comm_free(MPI_Comm* comm) {
  probe::Touch();
  ++probe::commFrees;
  return PMPI_Comm_free(comm);
}
int MPI_Type_free(MPI_Datatype* type) {
  probe::Touch();
  ++probe::typeFrees;
  return PMPI_Type_free(type);
}

#endif  // DV_LIFECYCLE_PROBE_H
