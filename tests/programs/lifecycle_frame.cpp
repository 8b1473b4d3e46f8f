// The frame of a run: topologies declared before MPI are built by the environment, MPI is
// started and finalised once, communicators and cached datatypes are released before
// MPI_Finalize, and the topologies destroyed afterwards make no MPI call and clear the
// default topology.
#include "DV_GeneralMPI.h"
#include "DV_Topology.h"
#include "lifecycle_probe.h"

using namespace Dorvak;
using probe::Check;

namespace {
// Its 12 bytes match the literal 12 passed to MPI_DatatypeOfSize below, so both requests should
// reach the same cache entry; change one and the other must follow.
struct Twelve {
  char bytes[12];
};
}  // namespace

int main(int argc, char** argv) {
  // Kept outside the block because the final message needs the rank after the environment is gone.
  int worldRank = -1;
  {
    // Scope order alone makes both topologies outlive MPI. grid must stay first, since the default
    // is expected to be the first one declared.
    Topology_2D grid(true);
    Topology_1D line(0, true, true);
    Check(DefaultTopology == &grid, "the first topology is the default");
    Check(!grid.IAmUsed() && grid.MPI_WorldRank() == -1, "declared only before MPI");
    Check(!DV_MPI_Initialized(), "MPI not started yet");
    {
      MPI_Environment env(argc, argv);
      worldRank = env.MyRank();
      int rank = -1, size = 0;
      MPI_Comm_rank(MPI_COMM_WORLD, &rank);
      MPI_Comm_size(MPI_COMM_WORLD, &size);
      Check(probe::inits == 1, "MPI_Init called once");
      Check(env.InitResult() == 0, "InitResult is 0");
      Check(env.MyRank() == rank && env.Size() == size, "rank and size known");
      Check(MPI_Environment::EnvCount() == 1, "one environment counted");
      Check(grid.IAmUsed() && line.IAmUsed(), "both topologies built by the environment");
      // Tests the product, not a fixed shape: with 6 processes, 2 by 3 and 6 by 1 both pass.
      Check(grid.DimSize(0) * grid.DimSize(1) == size, "the grid holds every process");
      Check(line.DimSize(0) == size, "the line holds every process");
      Check(TopologyManager_.Argv() != nullptr, "the registry keeps the command line");
      {
        // MPI is already running, so this raises the count from 1 to 2, and its destruction must
        // leave finalising to the outer environment.
        MPI_Environment inner;
        Check(MPI_Environment::EnvCount() == 2, "nested environment counted");
        Check(inner.MyRank() == rank, "nested environment knows the rank");
      }
      Check(probe::finalizes == 0, "destroying the inner environment keeps MPI running");
      const MPI_Datatype t = DataTypeToMPI<Twelve>();
      Check(t == Internal::MPI_DatatypeOfSize(12), "one cached type per size");
      Check(Internal::CustomMPIDatatypes.size() == 1, "one cache entry");
      MPI_Barrier(MPI_COMM_WORLD);
    }
    Check(probe::finalizes == 1, "MPI_Finalize called once");
    Check(DV_MPI_Finalized(), "the library records the end");
    Check(MPI_Environment::EnvCount() == 0, "no environment left");
    Check(Internal::CustomMPIDatatypes.empty(), "the cache is emptied");
    Check(probe::typeFrees == 1, "the cached type is freed");
    // One communicator for grid and one for line, so another topology above would change this
    // number.
    Check(probe::commFrees == 2, "both communicators are freed");
    // The probe raises this counter once its MPI_Finalize wrapper has run, so zero here shows that
    // the frees counted above came earlier.
    Check(probe::callsAfterFinalize == 0, "everything released before MPI_Finalize");
    Check(!grid.IAmUsed() && !line.IAmUsed(), "topologies are released");
    Check(grid.MPI_WorldRank() == worldRank, "released topologies keep their values");
  }  // the topologies are destroyed after MPI_Finalize
  // Read again because the destructors of line and grid have run since the previous check.
  Check(probe::callsAfterFinalize == 0, "destroying released topologies makes no MPI call");
  Check(DefaultTopology == nullptr, "the default topology is cleared");
  Check(TopologyManager_.empty(), "the registry is empty");
  if (probe::failures == 0 && worldRank == 0) std::printf("lifecycle frame: ok\n");
  return probe::failures ? 1 : 0;
}
