// DV_ParallelVector_3D: the three-dimensional distributed vector.
//
// ParVector_3D<ElemType> is a ParArray_3D (first base: elements, layout, topology,
// neighbours, exchange) with the vector algebra of ParVector<ElemType, 3> (second base:
// global reductions over the topology, local element-wise updates), joined by the
// dimension-generic ParVector_ND<ElemType, 3, ParArray_3D<ElemType>>
// (DV_ParallelArray_ND.h). It adds no data; the vector's CmVector view always refers to
// this object's own local array, also in copies.
//
// Reductions count the owned elements only (ghost layers never) and follow the local
// summation order of CmVector (planes, then rows, then elements, each in increasing
// index order); sums are combined with the topology's GlobalSUM, extrema by a gather
// combined in a fixed order, so every process gets the same result. Updates and
// assignments run over the whole buffer, ghost layers included, and never communicate.
#ifndef DV_PARALLELVECTOR_3D_H
#define DV_PARALLELVECTOR_3D_H

#include "DV_CommonArray.h"
#include "DV_ParallelArray.h"
#include "DV_ParallelArray_3D.h"
#include "DV_ParallelArray_ND.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParVector_3D : public ParVector_ND<ElemType, 3, ParArray_3D<ElemType>> {
 public:
  using Generic = ParVector_ND<ElemType, 3, ParArray_3D<ElemType>>;

  // As ParArray_3D: this process's block of the global box sizeZ x sizeY x sizeX over
  // the topology, ghost layers from the stencil, neighbours built. Every process of the
  // topology constructs the same vectors in the same order (channels); no message.
  ParVector_3D(const CommonStencil<3>& stencil, int sizeZ, bool cyclicZ, int sizeY,
               bool cyclicY, int sizeX, bool cyclicX, const CustomTopology& topology)
      : Generic(ForwardToArray(), stencil, sizeZ, cyclicZ, sizeY, cyclicY, sizeX, cyclicX,
                topology) {}
  // An independent vector: same layout and topology, elements copied, its own channel,
  // neighbours and vector view. Same collectivity as construction.
  ParVector_3D(const ParVector_3D& other) : Generic(other) {}
  // Element copy (ghost layers included) from a vector of the same configuration and
  // topology; "Operator=: Different configuration of arrays" otherwise. Local.
  ParVector_3D& operator=(const ParVector_3D& other) {
    this->AssignElements(other);
    return *this;
  }
  ~ParVector_3D() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParVector_3D& operator=(const ElemType& value) override {
    Generic::operator=(value);
    return *this;
  }
  // The array assignment of ParArray_3D. Local.
  ParVector_3D& operator=(CmArray<ElemType, 3>& other) override {
    Generic::operator=(other);
    return *this;
  }
};

// Compiled once, in DV_ParallelVector_3D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class ParVector<double, 3>;
extern template class ParVector_ND<double, 3, ParArray_3D<double>>;
extern template class ParVector_3D<double>;

}  // namespace Dorvak

#endif  // DV_PARALLELVECTOR_3D_H
