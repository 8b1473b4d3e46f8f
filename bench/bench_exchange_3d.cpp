// One ghost exchange (mode 0) of a three-dimensional distributed array of 128^3 owned
// elements per process with the 7-point cross stencil (reach 1), every dimension cyclic
// so that every process has six face partners at every process count (itself, at one
// process), against a hand-written exchange of the same six face layers (pack each face
// into a contiguous buffer, MPI_Isend/MPI_Irecv, unpack), measured in the same run. Each
// sample: barrier, time one exchange, maximum over ranks; the two variants interleaved.
// Output: CSV lines (variant,repetition,seconds), then median/min/max per variant, the
// ratio library/hand-written and the face bytes moved per process per exchange.
// Run: mpiexec -n 8 bench_exchange_3d [repetitions] [edge] [axes]
// axes (default "zyx") names the dimensions whose faces are exchanged by both variants;
// "zy" leaves out the X faces (the strided ones: one element per row), so the cost of
// describing strided faces by indexed datatypes can be isolated.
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

using namespace Dorvak;

namespace {

// The plain reference: the six face neighbours (what the cross stencil needs), one
// message per face, packed and unpacked by hand. Face f: dimension f / 2, Prev for even
// f, Next for odd f. A face sent towards f arrives at the partner's opposite face f ^ 1,
// so the tag names the receiving side.
class HandExchange3D {
 public:
  HandExchange3D(ParArray_3D<double>& a, const CustomTopology& topo, const bool* axis)
      : m_A(a), m_Comm(topo.MPI_MyComm()) {
    const bool cyclic[3] = {true, true, true};
    for (int d = 0; d < 3; ++d) {
      m_Lo[d] = a.m_StartLocal[d];
      m_Hi[d] = a.m_FinishLocal[d];
    }
    for (int f = 0; f < 6; ++f) {
      NeighbourPos pos[3] = {Same, Same, Same};
      pos[f / 2] = (f % 2 == 0) ? Prev : Next;
      m_Rank[f] = axis[f / 2] ? topo.RankOfNeighbour(3, pos, cyclic) : -1;
      int len = 1;
      for (int d = 0; d < 3; ++d)
        if (d != f / 2) len *= m_Hi[d] - m_Lo[d] + 1;
      m_Send[f].resize(len);
      m_Recv[f].resize(len);
    }
  }

  void Exchange() {
    MPI_Request req[12];
    int n = 0;
    for (int f = 0; f < 6; ++f) {
      if (m_Rank[f] < 0) continue;
      MPI_Irecv(m_Recv[f].data(), static_cast<int>(m_Recv[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + f, m_Comm, &req[n++]);
    }
    for (int f = 0; f < 6; ++f) {
      if (m_Rank[f] < 0) continue;
      Walk(f, Layer(f, false), [](double& elem, double*& buf) { *buf++ = elem; },
           m_Send[f].data());
      MPI_Isend(m_Send[f].data(), static_cast<int>(m_Send[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + (f ^ 1), m_Comm, &req[n++]);
    }
    MPI_Waitall(n, req, MPI_STATUSES_IGNORE);
    for (int f = 0; f < 6; ++f) {
      if (m_Rank[f] < 0) continue;
      Walk(f, Layer(f, true), [](double& elem, double*& buf) { elem = *buf++; },
           m_Recv[f].data());
    }
  }

 private:
  // The index of face f's layer along its dimension: the owned boundary layer, or the
  // ghost layer just outside it.
  int Layer(int f, bool ghost) const {
    const int d = f / 2;
    if (f % 2 == 0) return ghost ? m_Lo[d] - 1 : m_Lo[d];
    return ghost ? m_Hi[d] + 1 : m_Hi[d];
  }
  // Visits the face's elements in row-major order (X innermost).
  template <class Op>
  void Walk(int f, int layer, Op op, double* buf) {
    const int d = f / 2;
    int lo[3] = {m_Lo[0], m_Lo[1], m_Lo[2]}, hi[3] = {m_Hi[0], m_Hi[1], m_Hi[2]};
    lo[d] = hi[d] = layer;
    for (int k = lo[0]; k <= hi[0]; ++k)
      for (int i = lo[1]; i <= hi[1]; ++i) {
        double* row = &m_A.At(k, i, lo[2]);
        for (int j = 0; j <= hi[2] - lo[2]; ++j) op(row[j], buf);
      }
  }

  ParArray_3D<double>& m_A;
  MPI_Comm m_Comm;
  int m_Lo[3], m_Hi[3];
  int m_Rank[6];
  std::vector<double> m_Send[6], m_Recv[6];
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
  Topology_3D topo(true);
  MPI_Environment env(argc, argv);
  const int reps = argc > 1 ? std::atoi(argv[1]) : 51;
  const int edge = argc > 2 ? std::atoi(argv[2]) : 128;
  const std::string axes = argc > 3 ? argv[3] : "zyx";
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
    HandExchange3D hand(a, topo, axis);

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
      for (int r = 0; r < reps; ++r)
        std::printf("library,%d,%.9e\nhand,%d,%.9e\n", r, lib[r], r, ref[r]);
      const double ml = Median(lib), mr = Median(ref);
      const double bytes = 2.0 * 2 * (axis[0] + axis[1] + axis[2]) * edge * edge *
                           sizeof(double);  // sent + received
      std::printf("# processes=%d grid=%dx%dx%d block=%d^3 stencil=cross1 faces=%s cyclic=111 "
                  "mode=0 reps=%d check=%s\n",
                  env.Size(), topo.DimSize(0), topo.DimSize(1), topo.DimSize(2), edge,
                  axes.c_str(), reps,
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
