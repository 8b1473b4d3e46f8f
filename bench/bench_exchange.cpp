// One ghost exchange (mode 0) of a 1000 x 2000 distributed array with the reach-1 cross
// stencil, against a hand-written exchange of the same ghost layers (pack the boundary
// rows/columns into contiguous buffers, MPI_Isend/MPI_Irecv, unpack), measured in the same
// run. Each sample: barrier, time one exchange, maximum over ranks. Output: CSV lines
// (variant,repetition,seconds), then median/min/max per variant and the ratio
// library/hand-written. Run: mpiexec -n 2 bench_exchange [repetitions]
// The hand-written exchange and the sampling are shared with bench_exchange_3d
// (bench/support/hand_exchange.h, bench/support/bench_util.h).
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DV_GeneralMPI.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "bench_util.h"
#include "hand_exchange.h"

using namespace Dorvak;

using DvBench::Median;
using DvBench::PrintSamples;
using DvBench::SampleInterleaved;

int main(int argc, char** argv) {
  Topology_2D topo(true);
  MPI_Environment env(argc, argv);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 101;
  {
    CrossStencil_2D cross(1, 1, 1, 1);
    ParArray_2D<double> a(cross, 1000, false, 2000, false, topo);
    a = 1.0;
    const bool cyclic[2] = {false, false}, faces[2] = {true, true};
    DvBench::HandExchange<2, ParArray_2D<double>> hand(a, topo, cyclic, faces);
    std::vector<double> lib, ref;
    SampleInterleaved(5, reps, [&] { a.ExchangeData(); }, [&] { hand.Exchange(); }, lib, ref);
    if (env.MyRank() == 0) {
      PrintSamples("library", lib, "hand", ref);
      const double ml = Median(lib), mr = Median(ref);
      std::printf("# processes=%d grid=%dx%d array=1000x2000 stencil=cross1 mode=0 reps=%d\n",
                  env.Size(), topo.DimSize(0), topo.DimSize(1), reps);
      std::printf("# library      median %.3f us  min %.3f  max %.3f\n", ml * 1e6,
                  *std::min_element(lib.begin(), lib.end()) * 1e6,
                  *std::max_element(lib.begin(), lib.end()) * 1e6);
      std::printf("# hand-written median %.3f us  min %.3f  max %.3f\n", mr * 1e6,
                  *std::min_element(ref.begin(), ref.end()) * 1e6,
                  *std::max_element(ref.begin(), ref.end()) * 1e6);
      std::printf("# ratio library/hand-written (medians) %.3f\n", ml / mr);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
