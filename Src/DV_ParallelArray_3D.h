// DV_ParallelArray_3D: the concrete three-dimensional distributed array.
//
// ParArray_3D<ElemType> is at once a local three-dimensional array with ghost layers
// (CmArray_3D, first base: elements and layout) and a ParArray<ElemType, 3> (second base:
// topology, channel, neighbours, exchange), joined by the dimension-generic
// ParArray_ND<ElemType, 3, CmArray_3D<ElemType>> (DV_ParallelArray_ND.h), which gives
// every operation both bases declare its one meaning. This class adds the
// three-dimensional constructor and the assignments that return ParArray_3D; it is the
// two-dimensional ParArray_2D with a third dimension.
//
// Layout: the global box 0..sizeZ-1 x 0..sizeY-1 x 0..sizeX-1 (dimension 0 = Z, planes,
// the slowest; dimension 2 = X, contiguous) is split into blocks over a three-dimensional
// topology's grid (Topology_3D); this process holds its block plus the ghost layers the
// stencil needs (cyclic dimensions widened by the stencil's reach). The exchange has
// 3^3 - 1 = 26 neighbour positions: 6 faces, 12 edges and 8 corners; the cross stencil
// reaches only the faces, the box stencil all 26. Neighbour index = 9*digit(Z) +
// 3*digit(Y) + digit(X) (see DV_ParallelArray.h for the digits and tags).
//
// Errors of the local layout and of the vector operations go through ThrowError and
// therefore carry the topology's identity (DV_ParException), among them "Temporary
// stencil can't be bigger !!!".
//
// Lifetime: the stencil and the topology are referred to, not owned, and must outlive
// the array. Destruction releases the neighbours' MPI objects first, then the elements;
// MPI must still be running.
#ifndef DV_PARALLELARRAY_3D_H
#define DV_PARALLELARRAY_3D_H

#include <array>

#include "DV_CommonArray.h"
#include "DV_CommonArray_3D.h"
#include "DV_ParallelArray.h"
#include "DV_ParallelArray_ND.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParArray_3D : public ParArray_ND<ElemType, 3, CmArray_3D<ElemType>> {
 public:
  using Generic = ParArray_ND<ElemType, 3, CmArray_3D<ElemType>>;

  // Lays out this process's block of the global box sizeZ x sizeY x sizeX (starts 0) and
  // builds the neighbours. Collective in the sense of the channels: every process of the
  // topology constructs the same arrays in the same order (no message is sent). The
  // topology should have three dimensions.
  ParArray_3D(const CommonStencil<3>& stencil, int sizeZ, bool cyclicZ, int sizeY,
              bool cyclicY, int sizeX, bool cyclicX, const CustomTopology& topology)
      : Generic(stencil, std::array<int, 3>{sizeZ, sizeY, sizeX}.data(),
                std::array<bool, 3>{cyclicZ, cyclicY, cyclicX}.data(), topology) {}
  // Same layout, topology and stencil, every real element copied, a new channel, mode 0
  // and its own neighbours on its own elements. Same collectivity as construction.
  ParArray_3D(const ParArray_3D& other) : Generic(other) {}
  // Element copy (ghost layers included) from an array of the same configuration and
  // topology, as operator=(CmArray&); distribution (channel, neighbours) is not copied.
  ParArray_3D& operator=(const ParArray_3D& other) {
    this->AssignElements(other);
    return *this;
  }
  ~ParArray_3D() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParArray_3D& operator=(ElemType value) override {
    Generic::operator=(value);
    return *this;
  }
  // Copies every real element of other (same topology and configuration), else
  // "Operator=: Different configuration of arrays". Nothing happens for other == this.
  // Local.
  ParArray_3D& operator=(CmArray<ElemType, 3>& other) override {
    Generic::operator=(other);
    return *this;
  }
};

// Compiled once, in DV_ParallelArray_3D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class ParArray<double, 3>;
extern template class ParArray_ND<double, 3, CmArray_3D<double>>;
extern template class ParArray_3D<double>;

}  // namespace Dorvak

#endif  // DV_PARALLELARRAY_3D_H
