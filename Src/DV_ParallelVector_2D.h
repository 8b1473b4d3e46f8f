// DV_ParallelVector_2D: the two-dimensional distributed vector.
//
// ParVector_2D<ElemType> is a ParArray_2D (first base: elements, layout, topology,
// neighbours, exchange) with the vector algebra of ParVector<ElemType, 2> (second base:
// global reductions over the topology, local element-wise updates), joined by the
// dimension-generic ParVector_ND<ElemType, 2, ParArray_2D<ElemType>>
// (DV_ParallelArray_ND.h). It adds no data; the vector's CmVector view always refers to
// this object's own local array, also in copies.
//
// Reductions count the owned elements only (ghost layers never); sums are combined with
// the topology's GlobalSUM, extrema by a gather combined in a fixed order, so every
// process gets the same result. Updates and assignments run over the whole buffer,
// ghost layers included, and never communicate.
#ifndef DV_PARALLELVECTOR_2D_H
#define DV_PARALLELVECTOR_2D_H

#include "DV_CommonArray.h"
#include "DV_ParallelArray.h"
#include "DV_ParallelArray_2D.h"
#include "DV_ParallelArray_ND.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParVector_2D : public ParVector_ND<ElemType, 2, ParArray_2D<ElemType>> {
 public:
  using Generic = ParVector_ND<ElemType, 2, ParArray_2D<ElemType>>;

  // As ParArray_2D: this process's block of the global box sizeY x sizeX over the
  // topology, ghost layers from the stencil, neighbours built. Every process of the
  // topology constructs the same vectors in the same order (channels); no message.
  ParVector_2D(const CommonStencil<2>& stencil, int sizeY, bool cyclicY, int sizeX,
               bool cyclicX, const CustomTopology& topology)
      : Generic(ForwardToArray(), stencil, sizeY, cyclicY, sizeX, cyclicX, topology) {}
  // An independent vector: same layout and topology, elements copied, its own channel,
  // neighbours and vector view. Same collectivity as construction.
  ParVector_2D(const ParVector_2D& other) : Generic(other) {}
  // Element copy (ghost layers included) from a vector of the same configuration and
  // topology; "Operator=: Different configuration of arrays" otherwise. Local.
  ParVector_2D& operator=(const ParVector_2D& other) {
    this->AssignElements(other);
    return *this;
  }
  ~ParVector_2D() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParVector_2D& operator=(const ElemType& value) override {
    Generic::operator=(value);
    return *this;
  }
  // The array assignment of ParArray_2D. Local.
  ParVector_2D& operator=(CmArray<ElemType, 2>& other) override {
    Generic::operator=(other);
    return *this;
  }
};

// Compiled once, in DV_ParallelVector_2D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class ParVector<double, 2>;
extern template class ParVector_ND<double, 2, ParArray_2D<double>>;
extern template class ParVector_2D<double>;

}  // namespace Dorvak

#endif  // DV_PARALLELVECTOR_2D_H
