// DV_CommonStencil: the interface every stencil implements, and the names of neighbour
// positions.
//
// A stencil tells how far the computation at one grid point reaches into neighbouring
// grid points. It answers two kinds of reach questions, each as a count of grid points
// (0 = nothing needed; the interface does not forbid negative values, the arrays read
// them as 0):
//   - per dimension d: GetStencilMin(d) towards decreasing indices, GetStencilMax(d)
//     towards increasing indices; arrays size their ghost layers from these;
//   - per neighbour position p and dimension d: GetStencilMinPos(d, p) and
//     GetStencilMaxPos(d, p), the reach that concerns the neighbouring block at p;
//     the local periodic fill and the ghost exchange size their boxes from these.
//
// A neighbour position is DimCount NeighbourPos values (Prev = -1, Same = 0, Next = 1),
// dimension 0 first. Wherever every position is visited (comparisons, dumps, the point
// stencil's reach table), a counter n = 0 .. 3^DimCount - 1 runs over them and position
// entry k is ((n / 3^k) mod 3) - 1: dimension 0 varies fastest. Conversely the index of
// p is the sum over k of (p[k] + 1) * 3^k. For two dimensions (dimension 0 = Y, the rows;
// dimension 1 = X, the contiguous columns) the numbering is
//
//                    X: Prev   Same   Next
//          Y: Prev       0      3      6
//             Same       1      4      7        4 = the block itself
//             Next       2      5      8
//
// Comparisons are the component-wise partial order over the 2*D + 2*D*3^D reach values
// (40 for D = 2), always read through the virtual operations of both operands, so two
// stencils of different kinds with the same reaches compare equal, and two stencils may
// be neither <= nor >= each other.
//
// Stencils hold no references to arrays; arrays refer to stencils without owning them.
#ifndef DV_COMMONSTENCIL_H
#define DV_COMMONSTENCIL_H

#include <iostream>
#include <ostream>
#include <string>

#include "DV_Common.h"

namespace Dorvak {

// "Prev", "Same" or "Next"; any other value is an internal error (assertion).
const char* NeighbourPosName(NeighbourPos pos);

namespace Internal {

// 3^dimCount: the number of neighbour positions, the block itself included.
constexpr int NeighbourPosCount(int dimCount) {
  return dimCount <= 0 ? 1 : 3 * NeighbourPosCount(dimCount - 1);
}

// The neighbour position with ordinal n (dimension 0 fastest), written to pos[0..D-1].
template <int DimCount>
inline void NeighbourPosFromIndex(int n, NeighbourPos* pos) {
  for (int k = 0; k < DimCount; ++k) {
    pos[k] = static_cast<NeighbourPos>(n % 3 - 1);
    n /= 3;
  }
}

// The ordinal of a neighbour position: sum over k of (pos[k] + 1) * 3^k.
template <int DimCount>
inline int NeighbourPosIndex(const NeighbourPos* pos) {
  int index = 0;
  for (int k = DimCount - 1; k >= 0; --k) index = index * 3 + (static_cast<int>(pos[k]) + 1);
  return index;
}

}  // namespace Internal

// The abstract stencil. Holds no data. The order of the virtual operations is part of
// the interface: subclasses append theirs (an assignment operator) after these.
template <int DimCount>
class CommonStencil {
  static_assert(DimCount >= 1, "a stencil has at least one dimension");

 public:
  // Number of neighbour positions, 3^DimCount.
  static constexpr int PosCount = Internal::NeighbourPosCount(DimCount);

  // Writes "[v0,v1,...]" (DimCount values, no spaces, no line end); returns the stream.
  virtual std::ostream& DumpDimCountArr(std::ostream& os, const int* values) const;
  // Name of a dimension in dumps: its decimal number here; the 2-D classes say Y and X.
  virtual std::string DimName(int dim) const;
  virtual ~CommonStencil() {}

  // Name of the kind, shown in the dump header.
  virtual const char* StencilName() const = 0;
  // Reach towards decreasing / increasing indices of dimension dim.
  virtual int GetStencilMin(int dim) const = 0;
  virtual int GetStencilMax(int dim) const = 0;
  // Reach towards decreasing / increasing indices of dimension dim that concerns the
  // neighbouring block at position pos (DimCount entries); 0 when nothing is needed.
  virtual int GetStencilMinPos(int dim, const NeighbourPos* pos) const = 0;
  virtual int GetStencilMaxPos(int dim, const NeighbourPos* pos) const = 0;
  // Number of grid points the stencil touches, the centre included.
  virtual int ActivePointCount() const = 0;

  // Header line and one line per neighbour position (see the .h of each kind for the
  // sections they append). Every line ends with std::endl. Returns the stream.
  virtual std::ostream& DumpConfig(std::ostream& os) const;

  // Component-wise comparisons of all reach values. == walks the neighbour positions
  // first, then the per-dimension reaches; <= and >= walk the per-dimension reaches
  // first. Each stops at the first difference / violation. < and > are <= / >= and not
  // ==, asking == only when the first test held.
  virtual bool operator==(const CommonStencil<DimCount>& other) const;
  virtual bool operator!=(const CommonStencil<DimCount>& other) const;
  virtual bool operator<=(const CommonStencil<DimCount>& other) const;
  virtual bool operator<(const CommonStencil<DimCount>& other) const;
  virtual bool operator>=(const CommonStencil<DimCount>& other) const;
  virtual bool operator>(const CommonStencil<DimCount>& other) const;

 private:
  // True when cmp(mine, other's) holds for every reach value, walked per-dimension values
  // first (Max then Min for each d), then every neighbour position (for each d, Max then
  // Min). Stops at the first violation.
  template <class Cmp>
  bool HoldsForAll(const CommonStencil<DimCount>& other, Cmp cmp) const;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <int DimCount>
std::ostream& CommonStencil<DimCount>::DumpDimCountArr(std::ostream& os,
                                                       const int* values) const {
  return Internal::WriteIntList(os, values, DimCount);
}

template <int DimCount>
std::string CommonStencil<DimCount>::DimName(int dim) const {
  return std::to_string(dim);
}

template <int DimCount>
std::ostream& CommonStencil<DimCount>::DumpConfig(std::ostream& os) const {
  os << "Configuration of " << StencilName() << " stencil :" << std::endl;
  NeighbourPos pos[DimCount];
  for (int n = 0; n < PosCount; ++n) {
    Internal::NeighbourPosFromIndex<DimCount>(n, pos);
    os << "Position [ ";
    for (int d = 0; d < DimCount; ++d)
      os << DimName(d) << "=" << NeighbourPosName(pos[d]) << " ";
    os << "] : ";
    for (int d = 0; d < DimCount; ++d) {
      os << DimName(d) << "_Min=" << GetStencilMinPos(d, pos) << " " << DimName(d)
         << "_Max=" << GetStencilMaxPos(d, pos) << "  ";
    }
    os << std::endl;
  }
  return os;
}

template <int DimCount>
bool CommonStencil<DimCount>::operator==(const CommonStencil<DimCount>& other) const {
  NeighbourPos pos[DimCount];
  for (int n = 0; n < PosCount; ++n) {
    Internal::NeighbourPosFromIndex<DimCount>(n, pos);
    for (int d = 0; d < DimCount; ++d) {
      if (GetStencilMaxPos(d, pos) != other.GetStencilMaxPos(d, pos)) return false;
      if (GetStencilMinPos(d, pos) != other.GetStencilMinPos(d, pos)) return false;
    }
  }
  for (int d = 0; d < DimCount; ++d) {
    if (GetStencilMax(d) != other.GetStencilMax(d)) return false;
    if (GetStencilMin(d) != other.GetStencilMin(d)) return false;
  }
  return true;
}

template <int DimCount>
bool CommonStencil<DimCount>::operator!=(const CommonStencil<DimCount>& other) const {
  return !(*this == other);
}

template <int DimCount>
template <class Cmp>
bool CommonStencil<DimCount>::HoldsForAll(const CommonStencil<DimCount>& other,
                                          Cmp cmp) const {
  for (int d = 0; d < DimCount; ++d) {
    if (!cmp(GetStencilMax(d), other.GetStencilMax(d))) return false;
    if (!cmp(GetStencilMin(d), other.GetStencilMin(d))) return false;
  }
  NeighbourPos pos[DimCount];
  for (int n = 0; n < PosCount; ++n) {
    Internal::NeighbourPosFromIndex<DimCount>(n, pos);
    for (int d = 0; d < DimCount; ++d) {
      if (!cmp(GetStencilMaxPos(d, pos), other.GetStencilMaxPos(d, pos))) return false;
      if (!cmp(GetStencilMinPos(d, pos), other.GetStencilMinPos(d, pos))) return false;
    }
  }
  return true;
}

template <int DimCount>
bool CommonStencil<DimCount>::operator<=(const CommonStencil<DimCount>& other) const {
  return HoldsForAll(other, [](int mine, int theirs) { return mine <= theirs; });
}

template <int DimCount>
bool CommonStencil<DimCount>::operator<(const CommonStencil<DimCount>& other) const {
  return (*this <= other) && !(*this == other);
}

template <int DimCount>
bool CommonStencil<DimCount>::operator>=(const CommonStencil<DimCount>& other) const {
  return HoldsForAll(other, [](int mine, int theirs) { return mine >= theirs; });
}

template <int DimCount>
bool CommonStencil<DimCount>::operator>(const CommonStencil<DimCount>& other) const {
  return (*this >= other) && !(*this == other);
}

// Compiled once, in DV_CommonStencil.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class CommonStencil<2>;

}  // namespace Dorvak

#endif  // DV_COMMONSTENCIL_H
