// Global fields for the multigrid tests: a field that depends on the global position only,
// and the whole of a distributed field on every process, so that results can be compared
// across process counts and grids bit for bit. Positions run over StartGlobal ..
// FinishGlobal, which on a cyclic dimension include the wrap ghosts (nobody owns those).
#ifndef DV_TEST_GLOBAL_FIELD_H
#define DV_TEST_GLOBAL_FIELD_H

#include <mpi.h>

#include <cmath>
#include <vector>

#include "Dorvak.h"
#include "dv_test.h"

namespace dvtest {

// A field that depends on the global position only (the same at every process count),
// varied enough to excite every frequency: v(p) = sin(seed * (1 + linear index)).
template <int D, class Vector>
inline void FillGlobal(Vector& v, double seed) {
  v = 0.0;
  long extent[D];
  for (int d = 0; d < D; ++d) extent[d] = v.FinishGlobal(d) - v.StartGlobal(d) + 1;
  int pos[D];
  for (int d = 0; d < D; ++d) pos[d] = v.m_StartLocal[d];
  while (true) {
    long lin = 0;
    for (int d = 0; d < D; ++d) lin = lin * extent[d] + (pos[d] - v.StartGlobal(d));
    int idx = pos[D - 1] + v.m_ElemCoeffs[D - 1];
    for (int k = 0; k < D - 1; ++k) idx += v.m_ElemCoeffs[k] * pos[k];
    v.m_Data[idx] = std::sin(seed * static_cast<double>(1 + lin));
    int d = D - 1;
    for (; d >= 0 && pos[d] == v.m_FinishLocal[d]; --d) pos[d] = v.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

// The whole field in global row-major order on every world process: the owners' values,
// combined by a gather over MPI_COMM_WORLD (processes outside the topology send nothing);
// `missing` where no process owns a position.
template <int D, class Vector>
inline std::vector<double> GatherGlobal(const Vector* v, long total,
                                        double missing = std::nan("")) {
  std::vector<double> local;
  std::vector<long> where;
  if (v != nullptr) {
    long extent[D];
    for (int d = 0; d < D; ++d) extent[d] = v->FinishGlobal(d) - v->StartGlobal(d) + 1;
    Dorvak::Internal::ForOwnedRowMajor<D>(*v, [&](int, int idx) { local.push_back(v->m_Data[idx]); });
    int pos[D];
    for (int d = 0; d < D; ++d) pos[d] = v->m_StartLocal[d];
    for (size_t k = 0; k < local.size(); ++k) {
      long lin = 0;
      for (int d = 0; d < D; ++d) lin = lin * extent[d] + (pos[d] - v->StartGlobal(d));
      where.push_back(lin);
      int d = D - 1;
      for (; d >= 0 && pos[d] == v->m_FinishLocal[d]; --d) pos[d] = v->m_StartLocal[d];
      if (d >= 0) ++pos[d];
    }
  }
  const int size = dvtest::WorldSize();
  int mine = static_cast<int>(local.size());
  std::vector<int> counts(size), displs(size);
  MPI_Allgather(&mine, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  int sum = 0;
  for (int q = 0; q < size; ++q) {
    displs[q] = sum;
    sum += counts[q];
  }
  std::vector<double> values(sum);
  std::vector<long> places(sum);
  MPI_Allgatherv(local.data(), mine, MPI_DOUBLE, values.data(), counts.data(), displs.data(),
                 MPI_DOUBLE, MPI_COMM_WORLD);
  MPI_Allgatherv(where.data(), mine, MPI_LONG, places.data(), counts.data(), displs.data(),
                 MPI_LONG, MPI_COMM_WORLD);
  std::vector<double> global(total, missing);
  for (int k = 0; k < sum; ++k) global[places[k]] = values[k];
  return global;
}

}  // namespace dvtest

#endif  // DV_TEST_GLOBAL_FIELD_H
