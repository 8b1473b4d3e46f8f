// DV_ParallelArray_2D: the concrete two-dimensional distributed array.
//
// ParArray_2D<ElemType> is at once a local two-dimensional array with ghost layers
// (CmArray_2D, first base: elements and layout) and a ParArray<ElemType, 2> (second base:
// topology, channel, neighbours, exchange), joined by the dimension-generic
// ParArray_ND<ElemType, 2, CmArray_2D<ElemType>> (DV_ParallelArray_ND.h). Where both bases
// declare an operation (the exchange, the temporary stencil, error reporting, dumps, text
// output, the physical comparison) that layer gives the one meaning both sides use;
// MyArray() is the object itself. This class adds the two-dimensional constructor and
// the assignments that return ParArray_2D.
//
// Layout: the global box 0..sizeY-1 x 0..sizeX-1 (dimension 0 = Y, rows; dimension 1 =
// X, contiguous) is split into blocks over the topology's grid; this process holds its
// block plus the ghost layers the stencil needs (cyclic dimensions widened by the
// stencil's reach). Any initialisation overload of CmArray / CmArray_2D reaches the
// virtual SimpleInitCyclic and therefore produces the distributed layout; after a
// re-initialisation of an existing array, RegenerateSendRecv() must rebuild the
// exchange before the next exchange.
//
// Errors of the local layout and of the vector operations go through ThrowError and
// therefore carry the topology's identity (DV_ParException), among them "Temporary
// stencil can't be bigger !!!".
//
// Lifetime: the stencil and the topology are referred to, not owned, and must outlive
// the array. Destruction releases the neighbours' MPI objects first, then the elements;
// MPI must still be running.
#ifndef DV_PARALLELARRAY_2D_H
#define DV_PARALLELARRAY_2D_H

#include <array>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_ParallelArray.h"
#include "DV_ParallelArray_ND.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParArray_2D : public ParArray_ND<ElemType, 2, CmArray_2D<ElemType>> {
 public:
  using Generic = ParArray_ND<ElemType, 2, CmArray_2D<ElemType>>;

  // Lays out this process's block of the global box sizeY x sizeX (starts 0) and builds
  // the neighbours. Collective in the sense of the channels: every process of the
  // topology constructs the same arrays in the same order (no message is sent).
  ParArray_2D(const CommonStencil<2>& stencil, int sizeY, bool cyclicY, int sizeX,
              bool cyclicX, const CustomTopology& topology)
      : Generic(stencil, std::array<int, 2>{sizeY, sizeX}.data(),
                std::array<bool, 2>{cyclicY, cyclicX}.data(), topology) {}
  // Same layout, topology and stencil, every real element copied, a new channel, mode 0
  // and its own neighbours on its own elements. Same collectivity as construction.
  ParArray_2D(const ParArray_2D& other) : Generic(other) {}
  // Element copy (ghost layers included) from an array of the same configuration and
  // topology, as operator=(CmArray&); distribution (channel, neighbours) is not copied.
  ParArray_2D& operator=(const ParArray_2D& other) {
    this->AssignElements(other);
    return *this;
  }
  ~ParArray_2D() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParArray_2D& operator=(ElemType value) override {
    Generic::operator=(value);
    return *this;
  }
  // Copies every real element of other (same topology and configuration), else
  // "Operator=: Different configuration of arrays". Nothing happens for other == this.
  // Local.
  ParArray_2D& operator=(CmArray<ElemType, 2>& other) override {
    Generic::operator=(other);
    return *this;
  }
};

// Compiled once, in DV_ParallelArray_2D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class ParArray<double, 2>;
extern template class ParArray_ND<double, 2, CmArray_2D<double>>;
extern template class ParArray_2D<double>;

}  // namespace Dorvak

#endif  // DV_PARALLELARRAY_2D_H
