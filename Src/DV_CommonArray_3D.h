// DV_CommonArray_3D: the three-dimensional stencils and arrays.
//
// In three dimensions, dimension 0 is the Z axis (planes, the slowest), dimension 1 the
// Y axis (rows) and dimension 2 the X axis (columns, contiguous in memory). Dumps name
// the dimensions "Z", "Y" and "X"; index arrays and reach tables keep the dimension
// order, Z first. The stencil constructors follow the drawing convention of the
// two-dimensional forms, X before Y before Z:
//
//     SimpleStencil_3D(xMin, yMin, zMin, xMax, yMax, zMax)   m_StencilMin = {zMin, yMin, xMin}
//     CrossStencil_3D (xMin, yMin, zMin, xMax, yMax, zMax)   m_StencilMax = {zMax, yMax, xMax}
//     UniversalStencil_3D::AddPoint(x, y, z)                 point = {z, y, x}
//
// CrossStencil_3D(1, 1, 1, 1, 1, 1) is the 7-point stencil, SimpleStencil_3D(1, ..., 1)
// the 27-point box. The classes add no data to their general-dimension bases
// (DV_Stencils.h).
//
// CmArray_3D<ElemType> is CmArray<ElemType, 3> (DV_CommonArray.h) with separate-number
// arguments, always in dimension order, Z before Y before X. Element (i0, i1, i2) is
//
//     m_Data[m_ElemCoeffs[0]*i0 + m_ElemCoeffs[1]*i1 + i2 + m_ElemCoeffs[2]]
//
//            X (dim 2, contiguous) ->
//          +-------------------+
//     Y   /  plane i0 + 1     /|      a plane holds m_SizeReal[1] rows of
//  (dim 1)+-------------------+ |      m_SizeReal[2] elements; planes follow
//     |   |  plane i0: rows   | +      each other along Z (dimension 0)
//     v   |  i1, elements i2  |/
//         +-------------------+
//
// Every initialiser ends in the virtual SimpleInitCyclic(const int*, const int*,
// const bool*), so a subclass that partitions the range there (the distributed array) is
// partitioned whichever initialiser its user calls. It adds no data; copying and
// destruction are those of CmArray. Nothing here communicates.
#ifndef DV_COMMONARRAY_3D_H
#define DV_COMMONARRAY_3D_H

#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonStencil.h"
#include "DV_Stencils.h"

namespace Dorvak {

// The three-dimensional box stencil.
class SimpleStencil_3D : public SimpleStencil<3> {
 public:
  // Reaches towards decreasing X, Y, Z indices, then towards increasing X, Y, Z.
  SimpleStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax, int zMax);
  ~SimpleStencil_3D() override;
  using SimpleStencil<3>::operator=;

  // 0 gives "Z", 1 "Y", 2 "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The three-dimensional cross stencil; CrossStencil_3D(1, 1, 1, 1, 1, 1) is the 7-point
// stencil.
class CrossStencil_3D : public CrossStencil<3> {
 public:
  // Reaches towards decreasing X, Y, Z indices, then towards increasing X, Y, Z.
  CrossStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax, int zMax);
  ~CrossStencil_3D() override;
  using CrossStencil<3>::operator=;

  // 0 gives "Z", 1 "Y", 2 "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The three-dimensional point-set stencil; starts empty (every reach 0).
class UniversalStencil_3D : public UniversalStencil<3> {
 public:
  UniversalStencil_3D();
  ~UniversalStencil_3D() override;
  using UniversalStencil<3>::operator=;
  using UniversalStencil<3>::AddPoint;
  using UniversalStencil<3>::RemovePoint;

  // Adds the point with offsets x, y, z (a present point changes nothing).
  void AddPoint(int x, int y, int z);
  // Removes the point with offsets x, y, z, if present.
  void RemovePoint(int x, int y, int z);
  // 0 gives "Z", 1 "Y", 2 "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The three-dimensional local array. Its virtual operations follow those of CmArray, in
// this order.
template <class ElemType>
class CmArray_3D : public CmArray<ElemType, 3> {
 public:
  using Base = CmArray<ElemType, 3>;

  // Default stencil s (not owned: it must outlive the array); no buffer yet.
  explicit CmArray_3D(const CommonStencil<3>& s) : Base(s) {}

  // Sizes; starts 0, no cyclic dimension.
  virtual void SimpleInit3D(int zSize, int ySize, int xSize);
  // Sizes and cyclic flags; starts 0.
  virtual void SimpleInit3DCyclic(int zSize, bool zCyclic, int ySize, bool yCyclic,
                                  int xSize, bool xCyclic);
  // Starts, sizes and cyclic flags; the form every other initialiser ends in. Calls the
  // virtual SimpleInitCyclic(const int*, const int*, const bool*) with {Z, Y, X} arrays.
  virtual void SimpleInit3DCyclic(int zStart, int zSize, bool zCyclic, int yStart,
                                  int ySize, bool yCyclic, int xStart, int xSize,
                                  bool xCyclic);
  // Starts and sizes; no cyclic dimension.
  virtual void SimpleInit3D(int zStart, int zSize, int yStart, int ySize, int xStart,
                            int xSize);

  // Stores value in every buffer element, ghost elements included. Local.
  virtual CmArray_3D& operator=(ElemType value);

  // Reaches of the current stencil at the neighbour position (z, y, x), a negative value
  // read as 0: towards decreasing / increasing indices of X (dimension 2), Y
  // (dimension 1) or Z (dimension 0).
  virtual int StencilMinPosX(NeighbourPos z, NeighbourPos y, NeighbourPos x);
  virtual int StencilMinPosY(NeighbourPos z, NeighbourPos y, NeighbourPos x);
  virtual int StencilMinPosZ(NeighbourPos z, NeighbourPos y, NeighbourPos x);
  virtual int StencilMaxPosX(NeighbourPos z, NeighbourPos y, NeighbourPos x);
  virtual int StencilMaxPosY(NeighbourPos z, NeighbourPos y, NeighbourPos x);
  virtual int StencilMaxPosZ(NeighbourPos z, NeighbourPos y, NeighbourPos x);

  // The array assignment of the base, visible again (see CmArray_2D: the value
  // assignment above hides the base's operators).
  CmArray_3D& operator=(const Base& src) override {
    Base::operator=(src);
    return *this;
  }
  // Copy assignment: the same, dispatched through the base's virtual slot.
  CmArray_3D& operator=(const CmArray_3D& src) {
    static_cast<Base&>(*this) = static_cast<const Base&>(src);
    return *this;
  }
  CmArray_3D(const CmArray_3D& src) = default;

  // The element at (i0, i1, i2), global indices inside the real box. No check. Local.
  ElemType& At(int i0, int i1, int i2) {
    return this->m_Data[this->m_ElemCoeffs[0] * i0 + this->m_ElemCoeffs[1] * i1 + i2 +
                        this->m_ElemCoeffs[2]];
  }
  const ElemType& At(int i0, int i1, int i2) const {
    return this->m_Data[this->m_ElemCoeffs[0] * i0 + this->m_ElemCoeffs[1] * i1 + i2 +
                        this->m_ElemCoeffs[2]];
  }
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
void CmArray_3D<ElemType>::SimpleInit3D(int zSize, int ySize, int xSize) {
  SimpleInit3DCyclic(zSize, false, ySize, false, xSize, false);
}

template <class ElemType>
void CmArray_3D<ElemType>::SimpleInit3DCyclic(int zSize, bool zCyclic, int ySize,
                                              bool yCyclic, int xSize, bool xCyclic) {
  SimpleInit3DCyclic(0, zSize, zCyclic, 0, ySize, yCyclic, 0, xSize, xCyclic);
}

template <class ElemType>
void CmArray_3D<ElemType>::SimpleInit3DCyclic(int zStart, int zSize, bool zCyclic,
                                              int yStart, int ySize, bool yCyclic,
                                              int xStart, int xSize, bool xCyclic) {
  const int start[3] = {zStart, yStart, xStart};
  const int size[3] = {zSize, ySize, xSize};
  const bool cyclic[3] = {zCyclic, yCyclic, xCyclic};
  this->SimpleInitCyclic(start, size, cyclic);
}

template <class ElemType>
void CmArray_3D<ElemType>::SimpleInit3D(int zStart, int zSize, int yStart, int ySize,
                                        int xStart, int xSize) {
  SimpleInit3DCyclic(zStart, zSize, false, yStart, ySize, false, xStart, xSize, false);
}

template <class ElemType>
CmArray_3D<ElemType>& CmArray_3D<ElemType>::operator=(ElemType value) {
  ElemType* const data = this->m_Data;
  const int count = this->RealCount();
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMinPosX(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMinPos(2, pos);
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMinPosY(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMinPos(1, pos);
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMinPosZ(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMinPos(0, pos);
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMaxPosX(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMaxPos(2, pos);
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMaxPosY(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMaxPos(1, pos);
}

template <class ElemType>
int CmArray_3D<ElemType>::StencilMaxPosZ(NeighbourPos z, NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[3] = {z, y, x};
  return this->StencilMaxPos(0, pos);
}

// Compiled once, in DV_CommonArray_3D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class CmArray_3D<double>;

}  // namespace Dorvak

#endif  // DV_COMMONARRAY_3D_H
