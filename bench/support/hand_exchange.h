// The plain reference of the exchange benchmarks (bench_exchange, bench_exchange_3d): the
// face ghost layers of a reach-1 cross stencil, exchanged by hand with one message per
// face: pack each face into a contiguous buffer, MPI_Isend / MPI_Irecv, unpack.
//
// Face f: dimension f / 2, Prev for even f, Next for odd f. A face sent towards f arrives
// at the partner's opposite face f ^ 1, so the tag names the receiving side. A face
// walks its elements in row-major order (the last dimension innermost), one row at a time
// from the row's first element. Neighbour-collective: every process of the topology
// calls Exchange() for the same array together.
#ifndef DV_BENCH_HAND_EXCHANGE_H
#define DV_BENCH_HAND_EXCHANGE_H

#include <mpi.h>

#include <vector>

#include "DV_Common.h"
#include "DV_Topology.h"

namespace DvBench {

// Array: a distributed array of doubles with DimCount dimensions (ParArray_2D<double>,
// ParArray_3D<double>).
template <int DimCount, class Array>
class HandExchange {
 public:
  // cyclic: per dimension, as the array's; axis: per dimension, false leaves that
  // dimension's two faces out (no message).
  HandExchange(Array& a, const Dorvak::CustomTopology& topo, const bool* cyclic,
               const bool* axis)
      : m_A(a), m_Comm(topo.MPI_MyComm()) {
    for (int d = 0; d < DimCount; ++d) {
      m_Lo[d] = a.m_StartLocal[d];
      m_Hi[d] = a.m_FinishLocal[d];
    }
    for (int f = 0; f < kFaces; ++f) {
      Dorvak::NeighbourPos pos[DimCount];
      for (int d = 0; d < DimCount; ++d) pos[d] = Dorvak::Same;
      pos[f / 2] = (f % 2 == 0) ? Dorvak::Prev : Dorvak::Next;
      m_Rank[f] = axis[f / 2] ? topo.RankOfNeighbour(DimCount, pos, cyclic) : -1;
      int len = 1;
      for (int d = 0; d < DimCount; ++d)
        if (d != f / 2) len *= m_Hi[d] - m_Lo[d] + 1;
      m_Send[f].resize(len);
      m_Recv[f].resize(len);
    }
  }

  void Exchange() {
    MPI_Request req[2 * kFaces];
    int n = 0;
    for (int f = 0; f < kFaces; ++f) {
      if (m_Rank[f] < 0) continue;
      MPI_Irecv(m_Recv[f].data(), static_cast<int>(m_Recv[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + f, m_Comm, &req[n++]);
    }
    for (int f = 0; f < kFaces; ++f) {
      if (m_Rank[f] < 0) continue;
      Walk(f, Layer(f, false), [](double& elem, double*& buf) { *buf++ = elem; },
           m_Send[f].data());
      MPI_Isend(m_Send[f].data(), static_cast<int>(m_Send[f].size()), MPI_DOUBLE, m_Rank[f],
                100 + (f ^ 1), m_Comm, &req[n++]);
    }
    MPI_Waitall(n, req, MPI_STATUSES_IGNORE);
    for (int f = 0; f < kFaces; ++f) {
      if (m_Rank[f] < 0) continue;
      Walk(f, Layer(f, true), [](double& elem, double*& buf) { elem = *buf++; },
           m_Recv[f].data());
    }
  }

 private:
  static constexpr int kFaces = 2 * DimCount;

  // The index of face f's layer along its dimension: the owned boundary layer, or the
  // ghost layer just outside it.
  int Layer(int f, bool ghost) const {
    const int d = f / 2;
    if (f % 2 == 0) return ghost ? m_Lo[d] - 1 : m_Lo[d];
    return ghost ? m_Hi[d] + 1 : m_Hi[d];
  }

  // Visits the face's elements in row-major order.
  template <class Op>
  void Walk(int f, int layer, Op op, double* buf) {
    int lo[DimCount], hi[DimCount], pos[DimCount];
    for (int d = 0; d < DimCount; ++d) {
      lo[d] = m_Lo[d];
      hi[d] = m_Hi[d];
    }
    lo[f / 2] = hi[f / 2] = layer;
    Rows<0>(pos, lo, hi, op, buf);
  }

  // The nested loops over dimensions d .. DimCount - 2, then one row of the last.
  template <int d, class Op>
  void Rows(int* pos, const int* lo, const int* hi, Op& op, double*& buf) {
    if constexpr (d == DimCount - 1) {
      pos[d] = lo[d];
      double* row = &m_A.m_Data[m_A.ElemIndex(pos)];
      for (int j = 0; j <= hi[d] - lo[d]; ++j) op(row[j], buf);
    } else {
      for (pos[d] = lo[d]; pos[d] <= hi[d]; ++pos[d]) Rows<d + 1>(pos, lo, hi, op, buf);
    }
  }

  Array& m_A;
  MPI_Comm m_Comm;
  int m_Lo[DimCount], m_Hi[DimCount];
  int m_Rank[kFaces];
  std::vector<double> m_Send[kFaces], m_Recv[kFaces];
};

}  // namespace DvBench

#endif  // DV_BENCH_HAND_EXCHANGE_H
