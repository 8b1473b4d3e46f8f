// One ghost exchange (mode 0) of a three-dimensional distributed array of 128^3 owned
// elements per process with the 7-point cross stencil (reach 1), every dimension cyclic
// so that every process has six face partners at every process count (itself, at one
// process), against a hand-written exchange of the same six face layers (pack each face
// into a contiguous buffer, MPI_Isend/MPI_Irecv, unpack), measured in the same run. Each
// sample: barrier, time one exchange, maximum over ranks; the two variants interleaved.
// Output: CSV lines (variant,repetition,seconds), then median/min/max per variant, the
// ratio library/hand-written and the face bytes moved per process per exchange.
// Run: mpiexec -n 8 bench_exchange_3d [repetitions] [edge] [axes] [copies|requests]
// axes (default "zyx") names the dimensions whose faces are exchanged by both variants;
// "zy" leaves out the X faces (the strided ones: one element per row), so their cost can
// be isolated. "requests" switches the library's local copies off (ParArray::
// SetLocalCopies), so faces a process exchanges with itself go through MPI as well.
// The hand-written exchange and the sampling are shared with bench_exchange
// (bench/support/hand_exchange.h, bench/support/bench_util.h).
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DV_CommonArray_3D.h"
#include "DV_GeneralMPI.h"
#include "DV_ParallelArray_3D.h"
#include "DV_Topology.h"
#include "bench_util.h"
#include "hand_exchange.h"

using namespace Dorvak;

using DvBench::Median;
using DvBench::PrintSamples;
using DvBench::SampleInterleaved;

int main(int argc, char** argv) {
  Topology_3D topo(true);
  MPI_Environment env(argc, argv);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 51;
  const int edge = argc > 2 ? std::atoi(argv[2]) : 128;
  const std::string axes = argc > 3 ? argv[3] : "zyx";
  const bool localCopies = !(argc > 4 && std::string(argv[4]) == "requests");
  const bool axis[3] = {axes.find('z') != std::string::npos,
                        axes.find('y') != std::string::npos,
                        axes.find('x') != std::string::npos};
  int failures = 0;
  {
    const int rx = axis[2], ry = axis[1], rz = axis[0];
    CrossStencil_3D cross(rx, ry, rz, rx, ry, rz);
    ParArray_3D<double> a(cross, edge * topo.DimSize(0), true, edge * topo.DimSize(1), true,
                          edge * topo.DimSize(2), true, topo);
    a = 1.0;
    a.SetLocalCopies(localCopies);
    const bool cyclic[3] = {true, true, true};
    DvBench::HandExchange<3, ParArray_3D<double>> hand(a, topo, cyclic, axis);

    // Both exchanges fill the face ghosts with the same values: check once, so the
    // reference measures the same work.
    for (int n = 0; n < a.RealCount(); ++n) a.m_Data[n] = -1.0;
    for (int k = a.m_StartLocal[0]; k <= a.m_FinishLocal[0]; ++k)
      for (int i = a.m_StartLocal[1]; i <= a.m_FinishLocal[1]; ++i)
        for (int j = a.m_StartLocal[2]; j <= a.m_FinishLocal[2]; ++j)
          a.At(k, i, j) = 1e6 * k + 1e3 * i + j;
    a.ExchangeData();
    std::vector<double> viaLib(a.m_Data, a.m_Data + a.RealCount());
    // Clear the ghosts again and let the reference fill them.
    for (int k = a.StartReal(0); k < a.StartReal(0) + a.m_SizeReal[0]; ++k)
      for (int i = a.StartReal(1); i < a.StartReal(1) + a.m_SizeReal[1]; ++i)
        for (int j = a.StartReal(2); j < a.StartReal(2) + a.m_SizeReal[2]; ++j) {
          const bool owned = k >= a.m_StartLocal[0] && k <= a.m_FinishLocal[0] &&
                             i >= a.m_StartLocal[1] && i <= a.m_FinishLocal[1] &&
                             j >= a.m_StartLocal[2] && j <= a.m_FinishLocal[2];
          if (!owned) a.At(k, i, j) = -1.0;
        }
    hand.Exchange();
    for (int n = 0; n < a.RealCount(); ++n)
      if (a.m_Data[n] != viaLib[n]) ++failures;
    MPI_Allreduce(MPI_IN_PLACE, &failures, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);

    std::vector<double> lib, ref;
    SampleInterleaved(5, reps, [&] { a.ExchangeData(); }, [&] { hand.Exchange(); }, lib, ref);
    if (env.MyRank() == 0) {
      PrintSamples("library", lib, "hand", ref);
      const double ml = Median(lib), mr = Median(ref);
      const double bytes = 2.0 * 2 * (axis[0] + axis[1] + axis[2]) * edge * edge *
                           sizeof(double);  // sent + received
      std::printf("# processes=%d grid=%dx%dx%d block=%d^3 stencil=cross1 faces=%s cyclic=111 "
                  "mode=0 local-copies=%s reps=%d check=%s\n",
                  env.Size(), topo.DimSize(0), topo.DimSize(1), topo.DimSize(2), edge,
                  axes.c_str(), localCopies ? "on" : "off", reps,
                  failures == 0 ? "same ghosts" : "DIFFERENT GHOSTS");
      std::printf("# library      median %.1f us  min %.1f  max %.1f  (%.2f GB/s face traffic)\n",
                  ml * 1e6, *std::min_element(lib.begin(), lib.end()) * 1e6,
                  *std::max_element(lib.begin(), lib.end()) * 1e6, bytes / ml * 1e-9);
      std::printf("# hand-written median %.1f us  min %.1f  max %.1f  (%.2f GB/s face traffic)\n",
                  mr * 1e6, *std::min_element(ref.begin(), ref.end()) * 1e6,
                  *std::max_element(ref.begin(), ref.end()) * 1e6, bytes / mr * 1e-9);
      std::printf("# ratio library/hand-written (medians) %.3f\n", ml / mr);
    }
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return failures == 0 ? 0 : 1;
}
