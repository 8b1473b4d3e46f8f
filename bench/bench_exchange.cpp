// One ghost exchange (mode 0) of a 1000 x 2000 distributed array with the reach-1 cross
// stencil, against a hand-written exchange of the same ghost layers (pack the boundary
// rows/columns into contiguous buffers, MPI_Isend/MPI_Irecv, unpack), measured in the same
// run. Each sample: barrier, time one exchange, maximum over ranks. Output: CSV lines
// (variant,repetition,seconds), then median/min/max per variant and the ratio
// library/hand-written. Run: mpiexec -n 2 bench_exchange [repetitions]
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "DV_GeneralMPI.h"
#include "DV_ParallelArray_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"

using namespace Dorvak;

namespace {

// The plain reference: face neighbours only (what the cross stencil needs), one message
// per face, packed and unpacked by hand.
class HandExchange {
 public:
  HandExchange(ParArray_2D<double>& a, const CustomTopology& topo) : m_A(a), m_Comm(topo.MPI_MyComm()) {
    const bool cyclic[2] = {false, false};
    for (int f = 0; f < 4; ++f) {
      NeighbourPos pos[2] = {Same, Same};
      pos[f / 2] = (f % 2 == 0) ? Prev : Next;
      m_Rank[f] = topo.RankOfNeighbour(2, pos, cyclic);
      const int len = (f / 2 == 0) ? a.m_FinishLocal[1] - a.m_StartLocal[1] + 1
                                   : a.m_FinishLocal[0] - a.m_StartLocal[0] + 1;
      m_Send[f].resize(len);
      m_Recv[f].resize(len);
    }
  }

  void Exchange() {
    ParArray_2D<double>& a = m_A;
    const int y0 = a.m_StartLocal[0], y1 = a.m_FinishLocal[0];
    const int x0 = a.m_StartLocal[1], x1 = a.m_FinishLocal[1];
    MPI_Request req[8];
    int n = 0;
    for (int f = 0; f < 4; ++f) {
      if (m_Rank[f] < 0) continue;
      MPI_Irecv(m_Recv[f].data(), static_cast<int>(m_Recv[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + (f ^ 1), m_Comm, &req[n++]);
    }
    for (int f = 0; f < 4; ++f) {
      if (m_Rank[f] < 0) continue;
      double* s = m_Send[f].data();
      switch (f) {
        case 0: for (int x = x0; x <= x1; ++x) *s++ = a(y0, x); break;
        case 1: for (int x = x0; x <= x1; ++x) *s++ = a(y1, x); break;
        case 2: for (int y = y0; y <= y1; ++y) *s++ = a(y, x0); break;
        default: for (int y = y0; y <= y1; ++y) *s++ = a(y, x1); break;
      }
      MPI_Isend(m_Send[f].data(), static_cast<int>(m_Send[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + f, m_Comm, &req[n++]);
    }
    MPI_Waitall(n, req, MPI_STATUSES_IGNORE);
    for (int f = 0; f < 4; ++f) {
      if (m_Rank[f] < 0) continue;
      const double* r = m_Recv[f].data();
      switch (f) {
        case 0: for (int x = x0; x <= x1; ++x) a(y0 - 1, x) = *r++; break;
        case 1: for (int x = x0; x <= x1; ++x) a(y1 + 1, x) = *r++; break;
        case 2: for (int y = y0; y <= y1; ++y) a(y, x0 - 1) = *r++; break;
        default: for (int y = y0; y <= y1; ++y) a(y, x1 + 1) = *r++; break;
      }
    }
  }

 private:
  ParArray_2D<double>& m_A;
  MPI_Comm m_Comm;
  int m_Rank[4];
  std::vector<double> m_Send[4], m_Recv[4];
};

template <class F>
double TimeOnce(F&& f) {
  MPI_Barrier(MPI_COMM_WORLD);
  const double t0 = MPI_Wtime();
  f();
  double t = MPI_Wtime() - t0, tmax = 0;
  MPI_Allreduce(&t, &tmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return tmax;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  Topology_2D topo(true);
  MPI_Environment env(argc, argv);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 101;
  {
    CrossStencil_2D cross(1, 1, 1, 1);
    ParArray_2D<double> a(cross, 1000, false, 2000, false, topo);
    a = 1.0;
    HandExchange hand(a, topo);
    for (int w = 0; w < 5; ++w) {  // warm-up of both paths
      a.ExchangeData();
      hand.Exchange();
    }
    std::vector<double> lib, ref;
    for (int r = 0; r < reps; ++r) {  // interleaved, so drift hits both alike
      lib.push_back(TimeOnce([&] { a.ExchangeData(); }));
      ref.push_back(TimeOnce([&] { hand.Exchange(); }));
    }
    if (env.MyRank() == 0) {
      std::printf("variant,repetition,seconds\n");
      for (int r = 0; r < reps; ++r) std::printf("library,%d,%.9e\nhand,%d,%.9e\n", r, lib[r], r, ref[r]);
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
