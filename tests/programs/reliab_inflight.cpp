// A distributed array destroyed while its split-phase exchange is in flight, with
// partners that only exchange afterwards. Grid rank 0 starts the exchange (ExData_Init)
// and an exception unwinds its stack before ExData_Finish; the other processes wait a
// while and then run the full exchange of their arrays. The destructor on rank 0 must
// complete its transfers before it frees requests and buffer: otherwise freeing active
// requests fails (Open MPI) or the late messages land in freed memory (caught by the
// sanitizer build, and by the sentinel block that reuses the freed memory otherwise).
// The partners must receive rank 0's values intact. Run with and without messages
// beyond the eager limit. Prints "inflight check passed" on rank 0 when all is well.
#include <mpi.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DV_GeneralMPI.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"

using namespace Dorvak;

namespace {

double Value(int round, int y, int x) { return 1e6 * round + 1000.0 * y + x; }

void Fill(ParArray_2D<double>& a, int round) {
  for (int y = a.m_StartReal[0]; y < a.m_StartReal[0] + a.m_SizeReal[0]; ++y)
    for (int x = a.m_StartReal[1]; x < a.m_StartReal[1] + a.m_SizeReal[1]; ++x) {
      const bool local = y >= a.m_StartLocal[0] && y <= a.m_FinishLocal[0];
      a(y, x) = local ? Value(round, y, x) : -1.0;
    }
}

// Ghost lines that do not hold their owner's values.
int WrongGhosts(const ParArray_2D<double>& a, int round) {
  int wrong = 0;
  for (int y = a.m_StartReal[0]; y < a.m_StartReal[0] + a.m_SizeReal[0]; ++y)
    for (int x = a.m_StartReal[1]; x < a.m_StartReal[1] + a.m_SizeReal[1]; ++x)
      if (a(y, x) != Value(round, y, x)) ++wrong;
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  int failures = 0;
  {
    MPI_Environment env(argc, argv);
    const int np = env.Size();
    Topology_2D topo(np, 1, true);
    SimpleStencil_2D box(0, 1, 0, 1);  // one ghost line towards each Y neighbour
    const int rank = topo.MPI_MyRank();
    int round = 0;
    for (int width : {8, 40000}) {  // below and far beyond any eager limit
      ++round;
      const int sizeY = 3 * np;
      std::vector<double>* sentinel = nullptr;
      if (rank == 0) {
        try {
          ParArray_2D<double> a(box, sizeY, false, width, false, topo);
          Fill(a, round);
          a.ExData_Init();
          throw std::runtime_error("failure between ExData_Init and ExData_Finish");
        } catch (const std::runtime_error&) {
          // The freed buffer is likely handed out again here: a late message would
          // overwrite these values.
          sentinel = new std::vector<double>(3 * width + 16, 7.0);
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ParArray_2D<double> a(box, sizeY, false, width, false, topo);
        Fill(a, round);
        a.ExchangeData();
        const int wrong = WrongGhosts(a, round);
        if (wrong != 0) {
          std::printf("FAILED: rank %d, width %d: %d ghost elements wrong\n", rank, width, wrong);
          ++failures;
        }
      }
      MPI_Barrier(MPI_COMM_WORLD);
      if (sentinel) {
        for (double v : *sentinel)
          if (v != 7.0) {
            std::printf("FAILED: width %d: memory released by the array was overwritten\n",
                        width);
            ++failures;
            break;
          }
        delete sentinel;
      }
    }
    int total = 0;
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    failures = total;
    if (env.MyRank() == 0 && total == 0) std::printf("inflight check passed\n");
    std::fflush(stdout);
  }
  return failures == 0 ? 0 : 1;
}
