// DV_ParallelArray_2D: the concrete two-dimensional distributed array.
//
// ParArray_2D<ElemType> is at once a local two-dimensional array with ghost layers
// (CmArray_2D, first base: elements and layout) and a ParArray<ElemType, 2> (second base:
// topology, channel, neighbours, exchange). Where both bases declare an operation (the
// exchange, the temporary stencil, error reporting, dumps, text output, the physical
// comparison) this class gives the one meaning both sides use; MyArray() is the object
// itself.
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
// therefore carry the topology's identity (DV_ParException). The only exception of
// another kind is the const char* "Temporary stencil can't be bigger !!!".
//
// Lifetime: the stencil and the topology are referred to, not owned, and must outlive
// the array. Destruction releases the neighbours' MPI objects first, then the elements;
// MPI must still be running.
#ifndef DV_PARALLELARRAY_2D_H
#define DV_PARALLELARRAY_2D_H

#include <ostream>
#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_ParallelArray.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType>
class ParArray_2D : public CmArray_2D<ElemType>, public ParArray<ElemType, 2> {
 public:
  using LocalBase = CmArray<ElemType, 2>;
  using ParBase = ParArray<ElemType, 2>;

  // Lays out this process's block of the global box sizeY x sizeX (starts 0) and builds
  // the neighbours. Collective in the sense of the channels: every process of the
  // topology constructs the same arrays in the same order (no message is sent).
  ParArray_2D(const CommonStencil<2>& stencil, int sizeY, bool cyclicY, int sizeX,
              bool cyclicX, const CustomTopology& topology);
  // Same layout, topology and stencil, every real element copied, a new channel, mode 0
  // and its own neighbours on its own elements. Same collectivity as construction.
  ParArray_2D(const ParArray_2D& other);
  // Element copy (ghost layers included) from an array of the same configuration and
  // topology, as operator=(CmArray&); distribution (channel, neighbours) is not copied.
  ParArray_2D& operator=(const ParArray_2D& other);
  // The neighbours release their MPI objects, then the elements go. A failing release
  // reports its DV_ParException line and ends the process (the local array's destructor
  // cannot propagate exceptions).
  ~ParArray_2D() noexcept override;

  // ---- Operations of both bases, one meaning ----

  // The ParArray part (never null). Local.
  ParArray<ElemType, 2>* ParallelCast() const override;
  // The distributed exchange of ParArray (the local periodic fill is not used).
  // Neighbour-collective.
  void ExData_Init() const override;
  void ExData_Finish() override;
  void ExchangeData() override;
  // Installs the temporary stencil in the local array (refusing a bigger one with the
  // const char* exception), then regenerates every neighbour. Local.
  void SetTemporaryStencil(const CommonStencil<2>& stencil) override;
  // Drops the temporary stencil, then regenerates every neighbour. Local.
  void ResetStencilToDefault() override;
  // The distributed layout: ParallelSimpleInitCyclic. Does not renew the neighbours.
  // Local.
  void SimpleInitCyclic(const int* start, const int* size, const bool* cyclic) override;
  using LocalBase::SimpleInitCyclic;
  // Throws DV_ParException with the topology's identity. Local.
  [[noreturn]] void ThrowError(const char* msg) const override;
  // World rank 0 writes the text; barriers on MPI_COMM_WORLD before and after.
  // Collective over MPI_COMM_WORLD.
  void SimpleTextOut(std::string text) const override;
  // Same topology when other is distributed, and (only then evaluated) SameConfig.
  // Local.
  bool SamePhysically(const CmArray<ElemType, 2>& other) const override;
  using ParBase::SamePhysically;
  // Every element with its buffer index and position, ghost lines marked "*", processes
  // in grid-rank order. Collective over the topology's grid.
  std::ostream& DumpElems(std::ostream& os, bool onlyLocal) const override;
  // Per world rank in order: the topology's line, the layout block and the current
  // stencil's dump, an empty line between processes. Collective over MPI_COMM_WORLD.
  std::ostream& DumpConfig(std::ostream& os) const override;
  // Every real element, ghost layers included, becomes value. Local.
  ParArray_2D& operator=(ElemType value) override;

  // ---- New operations ----

  // The object itself as the local array. Local.
  virtual CmArray<ElemType, 2>& MyArray() override;
  virtual const CmArray<ElemType, 2>& MyArrayConst() const override;
  // Copies every real element of other (same topology and configuration), else
  // "Operator=: Different configuration of arrays". Nothing happens for other == this.
  // Local.
  virtual ParArray_2D& operator=(CmArray<ElemType, 2>& other);

  using LocalBase::operator==;
  using ParBase::operator==;

 protected:
  // The element copy of both assignment forms.
  void AssignElements(const CmArray<ElemType, 2>& other);
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
ParArray_2D<ElemType>::ParArray_2D(const CommonStencil<2>& stencil, int sizeY, bool cyclicY,
                                   int sizeX, bool cyclicX, const CustomTopology& topology)
    : CmArray_2D<ElemType>(stencil), ParArray<ElemType, 2>(topology) {
  this->SimpleInit2DCyclic(sizeY, cyclicY, sizeX, cyclicX);
  this->InitNeighbours();
}

template <class ElemType>
ParArray_2D<ElemType>::ParArray_2D(const ParArray_2D& other)
    : CmArray_2D<ElemType>(other), ParArray<ElemType, 2>(other) {
  this->InitNeighbours();
}

template <class ElemType>
ParArray_2D<ElemType>& ParArray_2D<ElemType>::operator=(const ParArray_2D& other) {
  AssignElements(other);
  return *this;
}

template <class ElemType>
ParArray_2D<ElemType>::~ParArray_2D() noexcept {}

template <class ElemType>
ParArray<ElemType, 2>* ParArray_2D<ElemType>::ParallelCast() const {
  return const_cast<ParArray_2D*>(this);
}

template <class ElemType>
void ParArray_2D<ElemType>::ExData_Init() const {
  ParBase::ExData_Init();
}

template <class ElemType>
void ParArray_2D<ElemType>::ExData_Finish() {
  ParBase::ExData_Finish();
}

template <class ElemType>
void ParArray_2D<ElemType>::ExchangeData() {
  ParBase::ExchangeData();
}

template <class ElemType>
void ParArray_2D<ElemType>::SetTemporaryStencil(const CommonStencil<2>& stencil) {
  LocalBase::SetTemporaryStencil(stencil);
  ParBase::SetTemporaryStencil(stencil);
}

template <class ElemType>
void ParArray_2D<ElemType>::ResetStencilToDefault() {
  LocalBase::ResetStencilToDefault();
  ParBase::ResetStencilToDefault();
}

template <class ElemType>
void ParArray_2D<ElemType>::SimpleInitCyclic(const int* start, const int* size,
                                             const bool* cyclic) {
  this->ParallelSimpleInitCyclic(start, size, cyclic);
}

template <class ElemType>
void ParArray_2D<ElemType>::ThrowError(const char* msg) const {
  ParBase::ThrowError(msg);
}

template <class ElemType>
void ParArray_2D<ElemType>::SimpleTextOut(std::string text) const {
  MPI_Barrier(MPI_COMM_WORLD);
  if (this->m_Topology->MPI_WorldRank() == 0) LocalBase::SimpleTextOut(text);
  MPI_Barrier(MPI_COMM_WORLD);
}

template <class ElemType>
bool ParArray_2D<ElemType>::SamePhysically(const CmArray<ElemType, 2>& other) const {
  const ParBase* p = other.ParallelCast();
  bool same = true;
  if (p != nullptr) {
    const ParBase* direct = dynamic_cast<const ParBase*>(&other);
    same = static_cast<const ParBase&>(*this).SamePhysically(direct != nullptr ? *direct : *p);
  }
  return same && this->SameConfig(other);
}

template <class ElemType>
std::ostream& ParArray_2D<ElemType>::DumpElems(std::ostream& os, bool onlyLocal) const {
  const CustomTopology& topo = *this->m_Topology;
  topo.Barrier();
  for (int i = 0; i < topo.MPI_MySize(); ++i) {
    if (topo.MPI_MyRank() == i) LocalBase::DumpElems(os, onlyLocal);
    topo.Barrier();
  }
  return os;
}

template <class ElemType>
std::ostream& ParArray_2D<ElemType>::DumpConfig(std::ostream& os) const {
  const CustomTopology& topo = *this->m_Topology;
  MPI_Barrier(MPI_COMM_WORLD);
  for (int i = 0; i < topo.MPI_WorldSize(); ++i) {
    if (topo.MPI_WorldRank() == i) {
      topo.Identify(os);
      LocalBase::DumpConfig(os);  // the layout block, then the current stencil's dump
      if (i != topo.MPI_WorldSize() - 1) os << std::endl;
    }
    MPI_Barrier(MPI_COMM_WORLD);
  }
  return os;
}

template <class ElemType>
ParArray_2D<ElemType>& ParArray_2D<ElemType>::operator=(ElemType value) {
  ElemType* const data = this->m_Data;
  const int count = this->RealCount();
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

template <class ElemType>
CmArray<ElemType, 2>& ParArray_2D<ElemType>::MyArray() {
  return *this;
}

template <class ElemType>
const CmArray<ElemType, 2>& ParArray_2D<ElemType>::MyArrayConst() const {
  return *this;
}

template <class ElemType>
ParArray_2D<ElemType>& ParArray_2D<ElemType>::operator=(CmArray<ElemType, 2>& other) {
  AssignElements(other);
  return *this;
}

template <class ElemType>
void ParArray_2D<ElemType>::AssignElements(const CmArray<ElemType, 2>& other) {
  if (&other == static_cast<const CmArray<ElemType, 2>*>(this)) return;
  if (!SamePhysically(other)) ThrowError("Operator=: Different configuration of arrays");
  const ElemType* src = other.m_Data;
  ElemType* dst = this->m_Data;
  const int count = this->m_SizeReal[0] * this->m_SizeReal[1];
  for (int n = 0; n < count; ++n) dst[n] = src[n];
}

}  // namespace Dorvak

#endif  // DV_PARALLELARRAY_2D_H
