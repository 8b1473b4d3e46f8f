// DV_ParallelVector_2D: the two-dimensional distributed vector.
//
// ParVector_2D<ElemType> is a ParArray_2D (first base: elements, layout, topology,
// neighbours, exchange) with the vector algebra of ParVector<ElemType, 2> (second base:
// global reductions over the topology, local element-wise updates). It adds no data; the
// vector's CmVector view always refers to this object's own local array, also in copies.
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
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParVector_2D : public ParArray_2D<ElemType>, public ParVector<ElemType, 2> {
 public:
  // As ParArray_2D: this process's block of the global box sizeY x sizeX over the
  // topology, ghost layers from the stencil, neighbours built. Every process of the
  // topology constructs the same vectors in the same order (channels); no message.
  ParVector_2D(const CommonStencil<2>& stencil, int sizeY, bool cyclicY, int sizeX,
               bool cyclicX, const CustomTopology& topology)
      : ParArray_2D<ElemType>(stencil, sizeY, cyclicY, sizeX, cyclicX, topology),
        ParVector<ElemType, 2>() {}
  // An independent vector: same layout and topology, elements copied, its own channel,
  // neighbours and vector view. Same collectivity as construction.
  ParVector_2D(const ParVector_2D& other)
      : ParArray_2D<ElemType>(other), ParVector<ElemType, 2>(other) {}
  // Element copy (ghost layers included) from a vector of the same configuration and
  // topology; "Operator=: Different configuration of arrays" otherwise. Local.
  ParVector_2D& operator=(const ParVector_2D& other) {
    this->AssignElements(other);
    return *this;
  }
  ~ParVector_2D() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParVector_2D& operator=(const ElemType& value) override;
  // The array assignment of ParArray_2D. Local.
  ParVector_2D& operator=(CmArray<ElemType, 2>& other) override {
    ParArray_2D<ElemType>::operator=(other);
    return *this;
  }

  // The vector's distributed array and local array: this object. Local.
  virtual ParArray<ElemType, 2>& ParArrayForParVector() override { return *this; }
  virtual const ParArray<ElemType, 2>& ConstParArrayForParVector() const override {
    return *this;
  }
  virtual CmArray<ElemType, 2>& ArrayForParVector() override { return *this; }
  virtual const CmArray<ElemType, 2>& ConstArrayForParVector() const override { return *this; }
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
ParVector_2D<ElemType>& ParVector_2D<ElemType>::operator=(const ElemType& value) {
  ElemType* const data = this->m_Data;
  const int count = this->m_SizeReal[0] * this->m_SizeReal[1];
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

}  // namespace Dorvak

#endif  // DV_PARALLELVECTOR_2D_H
