// The solver program: solves the model problem over all processes of the job and lets
// world rank 0 print the five-line report. Without options it solves the described
// 100 x 200 problem and prints the report and nothing else; the options (--help) choose
// the grid, the process grid, the stopping rule, a monitor, a timing log, an output file,
// checkpoints and a restart (Program.h). The exit status is the same on every process.
#include <mpi.h>

#include "Program.h"

int main(int argc, char** argv) {
  // Declared before MPI starts: becomes the default topology and is built by the
  // environment's constructor. Destroyed last, after MPI has ended.
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);

  // The run builds the stencil, U, F and A, solves, reports and meets at the final
  // barrier before its objects are destroyed; env then finalises MPI, topology goes last.
  return Driver::RunProgram(env, argc, argv);
}
