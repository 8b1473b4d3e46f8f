// MPI start and end through the free functions: DV_MPI_Init builds declared topologies
// without counting an environment; DV_MPI_Finalize ends MPI once, after which the last
// environment's destruction and further DV_MPI_Finalize calls make no MPI call.
#include "DV_GeneralMPI.h"
#include "DV_Topology.h"
#include "lifecycle_probe.h"

using namespace Dorvak;
using probe::Check;

int main(int argc, char** argv) {
  int worldRank = -1;
  {
    Topology_2D grid(true);
    Check(DV_MPI_Init(argc, argv) == 0, "DV_MPI_Init returns MPI_Init's code");
    Check(probe::inits == 1, "MPI_Init called once");
    Check(MPI_Environment::EnvCount() == 0, "DV_MPI_Init does not count");
    Check(grid.IAmUsed(), "the declared topology is built");
    worldRank = grid.MPI_WorldRank();
    {
      MPI_Environment env;  // finds MPI running: counts only
      Check(probe::inits == 1 && env.InitResult() == 0, "no second MPI_Init");
      Check(env.MyRank() == worldRank, "rank known");
      DV_MPI_Finalize();
      Check(probe::finalizes == 1 && DV_MPI_Finalized(), "DV_MPI_Finalize ends MPI");
      Check(probe::commFrees == 1 && !grid.IAmUsed(), "the grid is released first");
    }
    Check(probe::finalizes == 1, "the last environment does not finalise again");
    DV_MPI_Finalize();
    Check(probe::finalizes == 1, "a second DV_MPI_Finalize makes no call");
  }
  Check(probe::callsAfterFinalize == 0, "no MPI call after MPI_Finalize");
  Check(DefaultTopology == nullptr, "the default topology is cleared");
  if (probe::failures == 0 && worldRank == 0) std::printf("lifecycle free functions: ok\n");
  return probe::failures ? 1 : 0;
}
