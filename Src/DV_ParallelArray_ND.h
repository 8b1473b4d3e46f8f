// DV_ParallelArray_ND: the dimension-generic join of a local array and its distribution,
// shared by the two- and three-dimensional distributed arrays and vectors.
//
// ParArray_ND<ElemType, D, LocalArray> is at once the local array LocalArray (first
// base: CmArray_2D or CmArray_3D, elements and layout, the separate-number initialisers
// of its dimension count) and a ParArray<ElemType, D> (second base: topology, channel,
// neighbours, exchange). Where both bases declare an operation (the exchange, the
// temporary stencil, error reporting, dumps, text output, the physical comparison) this
// class gives the one meaning both sides use; MyArray() is the object itself. Nothing in
// it depends on D: the element walks run over the whole real buffer, the product of
// m_SizeReal over every dimension.
//
// ParVector_ND<ElemType, D, ParArrayType> adds the vector algebra of ParVector<ElemType,
// D> to a concrete distributed array (ParArray_2D or ParArray_3D); the vector's CmVector
// view always refers to this object's own local array, also in copies.
//
// The concrete classes (ParArray_2D / ParArray_3D, ParVector_2D / ParVector_3D) add only
// the constructor of their dimension count (stencil, then size and cyclic flag per
// dimension from the slowest to the fastest, then the topology) and the assignment
// forms that return their own type. Neither layer adds data.
//
//            CmArray<T,D>          ParArray<T,D>        ParVector<T,D>
//                 |                     |                     |
//      CmArray_2D / CmArray_3D          |                     |
//                 +----------+----------+                     |
//                 ParArray_ND<T,D,CmArray_kD>                 |
//                            |                                |
//                 ParArray_2D / ParArray_3D                   |
//                            +---------------+----------------+
//                            ParVector_ND<T,D,ParArray_kD>
//                                            |
//                            ParVector_2D / ParVector_3D
//
// Lifetime: the stencil and the topology are referred to, not owned, and must outlive
// the array. Destruction releases the neighbours' MPI objects first (the second base is
// destroyed first), then the elements; MPI must still be running.
#ifndef DV_PARALLELARRAY_ND_H
#define DV_PARALLELARRAY_ND_H

#include <ostream>
#include <string>
#include <utility>

#include "DV_CommonArray.h"
#include "DV_ParallelArray.h"
#include "DV_Topology.h"

namespace Dorvak {

template <class ElemType, int DimCount, class LocalArray>
class ParArray_ND : public LocalArray, public ParArray<ElemType, DimCount> {
 public:
  using LocalBase = CmArray<ElemType, DimCount>;
  using ParBase = ParArray<ElemType, DimCount>;

  // The neighbours release their MPI objects, then the elements go. A failing release
  // reports its DV_ParException line and ends the process (the local array's destructor
  // cannot propagate exceptions).
  ~ParArray_ND() noexcept override {}

  // ---- Operations of both bases, one meaning ----

  // The ParArray part (never null). Local.
  ParArray<ElemType, DimCount>* ParallelCast() const override;
  void FinishSetUpStep(const char* what, const std::exception_ptr& own) const override {
    Internal::FinishCollectiveStep(this->Topology(), what, own);
  }
  // The distributed exchange of ParArray (the local periodic fill is not used).
  // Neighbour-collective.
  void ExData_Init() const override;
  void ExData_Finish() override;
  void ExchangeData() override;
  // Installs the temporary stencil in the local array (refusing a bigger one with the
  // const char* exception), then regenerates every neighbour. Local.
  void SetTemporaryStencil(const CommonStencil<DimCount>& stencil) override;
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
  bool SamePhysically(const CmArray<ElemType, DimCount>& other) const override;
  using ParBase::SamePhysically;
  // Every element with its buffer index and position, ghost lines marked "*", processes
  // in grid-rank order. Collective over the topology's grid.
  std::ostream& DumpElems(std::ostream& os, bool onlyLocal) const override;
  // Per world rank in order: the topology's line, the layout block and the current
  // stencil's dump, an empty line between processes. Collective over MPI_COMM_WORLD.
  std::ostream& DumpConfig(std::ostream& os) const override;
  // Every real element, ghost layers included, becomes value (the local array's
  // by-value operator). Local.
  ParArray_ND& operator=(ElemType value) override;

  // ---- New operations ----

  // The object itself as the local array. Local.
  virtual CmArray<ElemType, DimCount>& MyArray() override;
  virtual const CmArray<ElemType, DimCount>& MyArrayConst() const override;
  // Copies every real element of other (same topology and configuration), else
  // "Operator=: Different configuration of arrays". Nothing happens for other == this.
  // Local.
  virtual ParArray_ND& operator=(CmArray<ElemType, DimCount>& other);

  using LocalBase::operator==;
  using ParBase::operator==;

 protected:
  // Lays out this process's block of the global box size[0] x ... x size[D-1] (starts
  // 0; dimension 0 the slowest) and builds the neighbours. Collective in the sense of the
  // channels: every process of the topology constructs the same arrays in the same
  // order (no message is sent).
  ParArray_ND(const CommonStencil<DimCount>& stencil, const int* size, const bool* cyclic,
              const CustomTopology& topology);
  // Same layout, topology and stencil, every real element copied, a new channel, mode 0
  // and its own neighbours on its own elements. Same collectivity as construction.
  ParArray_ND(const ParArray_ND& other);
  // The element copy of every assignment form (see operator=(CmArray&)).
  void AssignElements(const CmArray<ElemType, DimCount>& other);
};

// Selects the forwarding constructor of ParVector_ND.
struct ForwardToArray {};

template <class ElemType, int DimCount, class ParArrayType>
class ParVector_ND : public ParArrayType, public ParVector<ElemType, DimCount> {
 public:
  ~ParVector_ND() noexcept override {}

  // Every real element, ghost layers included, becomes value. Local.
  ParVector_ND& operator=(const ElemType& value) override;
  // The array assignment of the distributed array. Local.
  ParVector_ND& operator=(CmArray<ElemType, DimCount>& other) override {
    ParArrayType::operator=(other);
    return *this;
  }

  // The vector's distributed array and local array: this object. Local.
  virtual ParArray<ElemType, DimCount>& ParArrayForParVector() override { return *this; }
  virtual const ParArray<ElemType, DimCount>& ConstParArrayForParVector() const override {
    return *this;
  }
  virtual CmArray<ElemType, DimCount>& ArrayForParVector() override { return *this; }
  virtual const CmArray<ElemType, DimCount>& ConstArrayForParVector() const override {
    return *this;
  }

 protected:
  // Builds the distributed array from args (its constructor's arguments), then the
  // vector view. Same collectivity as the array's construction.
  template <class... Args>
  explicit ParVector_ND(ForwardToArray, Args&&... args)
      : ParArrayType(std::forward<Args>(args)...), ParVector<ElemType, DimCount>() {}
  // An independent vector: same layout and topology, elements copied, its own channel,
  // neighbours and vector view. Same collectivity as construction.
  ParVector_ND(const ParVector_ND& other)
      : ParArrayType(other), ParVector<ElemType, DimCount>(other) {}
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions: ParArray_ND
// ------------------------------------------------------------------------------------

template <class ElemType, int DimCount, class LocalArray>
ParArray_ND<ElemType, DimCount, LocalArray>::ParArray_ND(const CommonStencil<DimCount>& stencil,
                                                         const int* size, const bool* cyclic,
                                                         const CustomTopology& topology)
    : LocalArray(stencil), ParArray<ElemType, DimCount>(topology) {
  int start[DimCount];
  for (int d = 0; d < DimCount; ++d) start[d] = 0;
  this->SimpleInitCyclic(start, size, cyclic);
  this->InitNeighbours();
}

// The element copy runs before the neighbours' collective step; a copy that fails on
// some processes only (out of memory) joins that step's agreement from the handler, so
// that every process raises instead of the others waiting in InitNeighbours.
template <class ElemType, int DimCount, class LocalArray>
ParArray_ND<ElemType, DimCount, LocalArray>::ParArray_ND(const ParArray_ND& other) try
    : LocalArray(Internal::InCollectiveStep(other)), ParArray<ElemType, DimCount>(other) {
  Internal::t_ConstructorAgreed = true;
  this->InitNeighbours();
  Internal::t_ConstructorAgreed = false;
} catch (...) {
  if (Internal::t_ConstructorAgreed) {  // from InitNeighbours: its agreement has run
    Internal::t_ConstructorAgreed = false;
    throw;
  }
  try {
    throw;
  } catch (const DV_ParException&) {
    throw;  // the distributed base's refusal, the same on every process
  } catch (...) {
  }
  Internal::FinishCollectiveStep(other.Topology(), "InitNeighbours", std::current_exception());
  throw;
}

template <class ElemType, int DimCount, class LocalArray>
ParArray<ElemType, DimCount>* ParArray_ND<ElemType, DimCount, LocalArray>::ParallelCast() const {
  return const_cast<ParArray_ND*>(this);
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::ExData_Init() const {
  ParBase::ExData_Init();
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::ExData_Finish() {
  ParBase::ExData_Finish();
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::ExchangeData() {
  ParBase::ExchangeData();
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::SetTemporaryStencil(
    const CommonStencil<DimCount>& stencil) {
  LocalBase::SetTemporaryStencil(stencil);
  ParBase::SetTemporaryStencil(stencil);
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::ResetStencilToDefault() {
  LocalBase::ResetStencilToDefault();
  ParBase::ResetStencilToDefault();
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::SimpleInitCyclic(const int* start,
                                                                   const int* size,
                                                                   const bool* cyclic) {
  this->ParallelSimpleInitCyclic(start, size, cyclic);
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::ThrowError(const char* msg) const {
  ParBase::ThrowError(msg);
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::SimpleTextOut(std::string text) const {
  Internal::WorldBarrier(this->m_Topology, "SimpleTextOut");
  if (this->m_Topology->MPI_WorldRank() == 0) LocalBase::SimpleTextOut(text);
  Internal::WorldBarrier(this->m_Topology, "SimpleTextOut");
}

template <class ElemType, int DimCount, class LocalArray>
bool ParArray_ND<ElemType, DimCount, LocalArray>::SamePhysically(
    const CmArray<ElemType, DimCount>& other) const {
  const ParBase* p = other.ParallelCast();
  bool same = true;
  if (p != nullptr) {
    const ParBase* direct = dynamic_cast<const ParBase*>(&other);
    same = static_cast<const ParBase&>(*this).SamePhysically(direct != nullptr ? *direct : *p);
  }
  return same && this->SameConfig(other);
}

template <class ElemType, int DimCount, class LocalArray>
std::ostream& ParArray_ND<ElemType, DimCount, LocalArray>::DumpElems(std::ostream& os,
                                                                     bool onlyLocal) const {
  const CustomTopology& topo = *this->m_Topology;
  topo.Barrier();
  for (int i = 0; i < topo.MPI_MySize(); ++i) {
    if (topo.MPI_MyRank() == i) LocalBase::DumpElems(os, onlyLocal);
    topo.Barrier();
  }
  return os;
}

template <class ElemType, int DimCount, class LocalArray>
std::ostream& ParArray_ND<ElemType, DimCount, LocalArray>::DumpConfig(std::ostream& os) const {
  const CustomTopology& topo = *this->m_Topology;
  Internal::WorldBarrier(&topo, "DumpConfig");
  for (int i = 0; i < topo.MPI_WorldSize(); ++i) {
    if (topo.MPI_WorldRank() == i) {
      topo.Identify(os);
      LocalBase::DumpConfig(os);  // the layout block, then the current stencil's dump
      if (i != topo.MPI_WorldSize() - 1) os << std::endl;
    }
    Internal::WorldBarrier(&topo, "DumpConfig");
  }
  return os;
}

template <class ElemType, int DimCount, class LocalArray>
ParArray_ND<ElemType, DimCount, LocalArray>&
ParArray_ND<ElemType, DimCount, LocalArray>::operator=(ElemType value) {
  ElemType* const data = this->m_Data;
  const int count = this->RealCount();
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

template <class ElemType, int DimCount, class LocalArray>
CmArray<ElemType, DimCount>& ParArray_ND<ElemType, DimCount, LocalArray>::MyArray() {
  return *this;
}

template <class ElemType, int DimCount, class LocalArray>
const CmArray<ElemType, DimCount>& ParArray_ND<ElemType, DimCount, LocalArray>::MyArrayConst()
    const {
  return *this;
}

template <class ElemType, int DimCount, class LocalArray>
ParArray_ND<ElemType, DimCount, LocalArray>&
ParArray_ND<ElemType, DimCount, LocalArray>::operator=(CmArray<ElemType, DimCount>& other) {
  AssignElements(other);
  return *this;
}

template <class ElemType, int DimCount, class LocalArray>
void ParArray_ND<ElemType, DimCount, LocalArray>::AssignElements(
    const CmArray<ElemType, DimCount>& other) {
  if (&other == static_cast<const CmArray<ElemType, DimCount>*>(this)) return;
  if (!SamePhysically(other)) ThrowError("Operator=: Different configuration of arrays");
  const ElemType* src = other.m_Data;
  ElemType* dst = this->m_Data;
  int count = 1;
  for (int d = 0; d < DimCount; ++d) count *= this->m_SizeReal[d];
  for (int n = 0; n < count; ++n) dst[n] = src[n];
}

// ------------------------------------------------------------------------------------
// Out-of-line definitions: ParVector_ND
// ------------------------------------------------------------------------------------

template <class ElemType, int DimCount, class ParArrayType>
ParVector_ND<ElemType, DimCount, ParArrayType>&
ParVector_ND<ElemType, DimCount, ParArrayType>::operator=(const ElemType& value) {
  ElemType* const data = this->m_Data;
  int count = 1;
  for (int d = 0; d < DimCount; ++d) count *= this->m_SizeReal[d];
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

}  // namespace Dorvak

#endif  // DV_PARALLELARRAY_ND_H
