// The solver program: solves the model problem on the 100 x 200 grid over all processes of
// the job and lets world rank 0 print the report. Takes no input; the command line goes to
// MPI start-up only.
#include <mpi.h>

#include "Solver.h"

int main(int argc, char** argv) {
  // Declared before MPI starts: becomes the default topology and is built by the
  // environment's constructor. Destroyed last, after MPI has ended.
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);

  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  GridVector U(stencil, 100, false, 200, false, *Dorvak::DefaultTopology);
  GridVector F(U);
  SystemMatrix A(U);

  InitVector(U);
  InitMatrix(A, F);

  const double t0 = MPI_Wtime();
  const int iterations = conjGrad(A, U, F);
  const double t1 = MPI_Wtime();

  Report(env, t1 - t0, iterations, U);

  MPI_Barrier(MPI_COMM_WORLD);
  return 0;  // A, F, U, stencil, env (finalises MPI), topology: reverse order
}
