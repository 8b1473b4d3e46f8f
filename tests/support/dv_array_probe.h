// Test-side views of arrays of any dimension count: the global position of a buffer
// element, whether a position is owned, a walk over the owned positions in buffer order,
// and a subclass of a distributed array that exposes its neighbour records.
#ifndef DV_ARRAY_PROBE_H
#define DV_ARRAY_PROBE_H

#include "DV_CommonArray.h"

namespace dvtest {

inline int Wrap(int i, int size) { return ((i % size) + size) % size; }

// The global position of buffer element n (row-major over the real box).
template <int D>
void PositionOf(const Dorvak::CmArray<double, D>& a, int n, int* pos) {
  for (int d = D - 1; d >= 0; --d) {
    pos[d] = a.m_StartReal[d] + n % a.m_SizeReal[d];
    n /= a.m_SizeReal[d];
  }
}

template <int D>
bool IsLocal(const Dorvak::CmArray<double, D>& a, const int* pos) {
  for (int d = 0; d < D; ++d)
    if (pos[d] < a.m_StartLocal[d] || pos[d] > a.m_FinishLocal[d]) return false;
  return true;
}

// Calls f(pos) for every owned position, the last dimension fastest (buffer order).
template <int D, class F>
void ForEachOwned(const Dorvak::CmArray<double, D>& a, F&& f) {
  for (int d = 0; d < D; ++d)
    if (a.m_FinishLocal[d] < a.m_StartLocal[d]) return;
  int pos[D];
  for (int d = 0; d < D; ++d) pos[d] = a.m_StartLocal[d];
  for (;;) {
    f(static_cast<const int*>(pos));
    int d = D - 1;
    while (d >= 0 && pos[d] == a.m_FinishLocal[d]) {
      pos[d] = a.m_StartLocal[d];
      --d;
    }
    if (d < 0) return;
    ++pos[d];
  }
}

// A distributed array (ParArray_2D<double>, ParArray_3D<double>, ...) whose neighbour
// records tests may read and, to provoke failures, change; otherwise the array itself.
template <class Base>
class NeighbourProbe : public Base {
 public:
  using Base::Base;
  using Base::operator=;
  const auto& Nb(int i) const { return this->m_Neighbours[i]; }
  auto& Nb(int i) { return this->m_Neighbours[i]; }
};

}  // namespace dvtest

#endif  // DV_ARRAY_PROBE_H
