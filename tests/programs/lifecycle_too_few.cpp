// A topology declared before MPI that needs more processes than the job has: the
// environment's constructor writes and throws "Not enough processes to build required
// topology" on every process and does not stay counted, so a later environment still
// finalises MPI.
#include <string>

#include "DV_GeneralMPI.h"
#include "DV_Topology.h"
#include "lifecycle_probe.h"

using namespace Dorvak;
using probe::Check;

int main(int argc, char** argv) {
  int worldRank = -1;
  {
    Topology_2D grid(2, 2, true);
    std::string message;
    try {
      MPI_Environment env(argc, argv);
      Check(false, "the environment throws");
    } catch (const DV_Exception& e) {
      message = e.Message();
    }
    Check(message == "Not enough processes to build required topology", "the message");
    Check(probe::inits == 1, "MPI was started");
    Check(MPI_Environment::EnvCount() == 0, "the failed environment is not counted");
    Check(!grid.IAmUsed(), "no communicator was created");
    MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
    {
      MPI_Environment env;
      Check(env.InitResult() == 0 && env.MyRank() == worldRank, "a later environment");
    }
    Check(probe::finalizes == 1, "the later environment finalises MPI");
  }
  Check(probe::callsAfterFinalize == 0, "no MPI call after MPI_Finalize");
  if (probe::failures == 0 && worldRank == 0) std::printf("lifecycle too few: ok\n");
  return probe::failures ? 1 : 0;
}
