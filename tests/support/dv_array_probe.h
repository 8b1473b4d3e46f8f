// Test-side views of arrays of any dimension count: the global position of a buffer
// element, whether a position is owned, walks over the owned positions and over the
// whole buffer in buffer order, and a subclass of a distributed array that exposes its
// neighbour records.
#ifndef DV_ARRAY_PROBE_H
#define DV_ARRAY_PROBE_H

#include "DV_CommonArray.h"

namespace dvtest {

inline int Wrap(int i, int size) { return ((i % size) + size) % size; }

// The global position of buffer element n (row-major over the real box).
template <int D, class T>
void PositionOf(const Dorvak::CmArray<T, D>& a, int n, int* pos) {
  for (int d = D - 1; d >= 0; --d) {
    pos[d] = a.m_StartReal[d] + n % a.m_SizeReal[d];
    n /= a.m_SizeReal[d];
  }
}

template <int D, class T>
bool IsLocal(const Dorvak::CmArray<T, D>& a, const int* pos) {
  for (int d = 0; d < D; ++d)
    if (pos[d] < a.m_StartLocal[d] || pos[d] > a.m_FinishLocal[d]) return false;
  return true;
}

// Calls f(pos) for every position of the box lo..hi (bounds included), the last
// dimension fastest; nothing for an empty box.
template <int D, class F>
void ForEachInBox(const int* lo, const int* hi, F&& f) {
  for (int d = 0; d < D; ++d)
    if (hi[d] < lo[d]) return;
  int pos[D];
  for (int d = 0; d < D; ++d) pos[d] = lo[d];
  for (;;) {
    f(static_cast<const int*>(pos));
    int d = D - 1;
    while (d >= 0 && pos[d] == hi[d]) {
      pos[d] = lo[d];
      --d;
    }
    if (d < 0) return;
    ++pos[d];
  }
}

// Calls f(pos) for every owned position, in buffer order.
template <int D, class T, class F>
void ForEachOwned(const Dorvak::CmArray<T, D>& a, F&& f) {
  ForEachInBox<D>(a.m_StartLocal, a.m_FinishLocal, f);
}

// Calls f(n, pos) for every buffer element n and its global position pos, in buffer
// order (what PositionOf gives, without a division per element).
template <int D, class T, class F>
void ForEachReal(const Dorvak::CmArray<T, D>& a, F&& f) {
  if (a.RealCount() == 0) return;  // no buffer
  int hi[D];
  for (int d = 0; d < D; ++d) hi[d] = a.m_StartReal[d] + a.m_SizeReal[d] - 1;
  int n = 0;
  ForEachInBox<D>(a.m_StartReal, hi, [&](const int* pos) { f(n++, pos); });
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
