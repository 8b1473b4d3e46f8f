// DV_CommonArray_2D: the two-dimensional stencils and arrays.
//
// In two dimensions, dimension 0 is the Y axis (rows) and dimension 1 the X axis
// (columns, contiguous in memory). Dumps name the dimensions "Y" and "X"; index arrays
// and reach tables keep the dimension order, Y first. The stencil constructors follow
// the drawing convention instead, X before Y:
//
//     SimpleStencil_2D(xMin, yMin, xMax, yMax)     m_StencilMin = {yMin, xMin}
//     CrossStencil_2D (xMin, yMin, xMax, yMax)     m_StencilMax = {yMax, xMax}
//     UniversalStencil_2D::AddPoint(x, y)          point = {y, x}
//
// The classes add no data to their general-dimension bases (DV_Stencils.h).
//
// CmArray_2D<ElemType> is CmArray<ElemType, 2> (DV_CommonArray.h) with separate-number
// arguments, always in dimension order, Y before X:
//
//                 X (dimension 1, contiguous) ->
//        Y     +--------------------------------+
//   (dim 0)    |  row i0: elements (i0, i1), i1 |   element (i0, i1) at
//      |       |  increasing, adjacent in the   |   m_Data[m_ElemCoeffs[0]*i0 + i1
//      v       |  buffer                        |          + m_ElemCoeffs[1]]
//              +--------------------------------+
//
// Every initialiser ends in the virtual SimpleInitCyclic(const int*, const int*,
// const bool*), so a subclass that partitions the range there (the distributed array) is
// partitioned whichever initialiser its user calls. It adds no data; copying and
// destruction are those of CmArray. Nothing here communicates.
#ifndef DV_COMMONARRAY_2D_H
#define DV_COMMONARRAY_2D_H

#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonStencil.h"
#include "DV_Stencils.h"

namespace Dorvak {

// The two-dimensional box stencil.
class SimpleStencil_2D : public SimpleStencil<2> {
 public:
  // Reaches: X towards decreasing, Y towards decreasing, X towards increasing, Y towards
  // increasing indices.
  SimpleStencil_2D(int xMin, int yMin, int xMax, int yMax);
  ~SimpleStencil_2D() override;
  using SimpleStencil<2>::operator=;

  // 0 gives "Y", 1 gives "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The two-dimensional cross stencil; the program's stencil is CrossStencil_2D(1, 1, 1, 1).
class CrossStencil_2D : public CrossStencil<2> {
 public:
  // Reaches: X towards decreasing, Y towards decreasing, X towards increasing, Y towards
  // increasing indices.
  CrossStencil_2D(int xMin, int yMin, int xMax, int yMax);
  ~CrossStencil_2D() override;
  using CrossStencil<2>::operator=;

  // 0 gives "Y", 1 gives "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The two-dimensional point-set stencil; starts empty (every reach 0).
class UniversalStencil_2D : public UniversalStencil<2> {
 public:
  UniversalStencil_2D();
  ~UniversalStencil_2D() override;
  using UniversalStencil<2>::operator=;
  using UniversalStencil<2>::AddPoint;
  using UniversalStencil<2>::RemovePoint;

  // Adds the point with X offset x and Y offset y (a present point changes nothing).
  void AddPoint(int x, int y);
  // Removes the point with X offset x and Y offset y, if present.
  void RemovePoint(int x, int y);
  // 0 gives "Y", 1 gives "X", any other value its decimal number.
  std::string DimName(int dim) const override;
};

// The two-dimensional local array. Its virtual operations follow those of CmArray, in
// this order.
template <class ElemType>
class CmArray_2D : public CmArray<ElemType, 2> {
 public:
  using Base = CmArray<ElemType, 2>;

  // Default stencil s (not owned: it must outlive the array); no buffer yet.
  explicit CmArray_2D(const CommonStencil<2>& s) : Base(s) {}

  // Sizes; starts 0, no cyclic dimension.
  virtual void SimpleInit2D(int ySize, int xSize);
  // Sizes and cyclic flags; starts 0.
  virtual void SimpleInit2DCyclic(int ySize, bool yCyclic, int xSize, bool xCyclic);
  // Starts, sizes and cyclic flags; the form every other initialiser ends in. Calls the
  // virtual SimpleInitCyclic(const int*, const int*, const bool*) with {Y, X} arrays.
  virtual void SimpleInit2DCyclic(int yStart, int ySize, bool yCyclic, int xStart,
                                  int xSize, bool xCyclic);
  // Starts and sizes; no cyclic dimension.
  virtual void SimpleInit2D(int yStart, int ySize, int xStart, int xSize);

  // Stores value in every buffer element, ghost elements included. Local.
  virtual CmArray_2D& operator=(ElemType value);

  // Reaches of the current stencil at the neighbour position (y, x), a negative value
  // read as 0: towards decreasing / increasing indices of X (dimension 1) or Y
  // (dimension 0).
  virtual int StencilMinPosX(NeighbourPos y, NeighbourPos x);
  virtual int StencilMinPosY(NeighbourPos y, NeighbourPos x);
  virtual int StencilMaxPosX(NeighbourPos y, NeighbourPos x);
  virtual int StencilMaxPosY(NeighbourPos y, NeighbourPos x);

  // The array assignment of the base, visible again (the value assignment above hides
  // the base's operators; a using-declaration would make "a = value" ambiguous between
  // the by-value and the by-reference forms). It keeps the base's table slot, test and
  // message: it overrides that slot only to forward to the base.
  CmArray_2D& operator=(const Base& src) override {
    Base::operator=(src);
    return *this;
  }
  // Copy assignment: the same, dispatched through the base's virtual slot.
  CmArray_2D& operator=(const CmArray_2D& src) {
    static_cast<Base&>(*this) = static_cast<const Base&>(src);
    return *this;
  }
  CmArray_2D(const CmArray_2D& src) = default;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
void CmArray_2D<ElemType>::SimpleInit2D(int ySize, int xSize) {
  SimpleInit2DCyclic(ySize, false, xSize, false);
}

template <class ElemType>
void CmArray_2D<ElemType>::SimpleInit2DCyclic(int ySize, bool yCyclic, int xSize,
                                              bool xCyclic) {
  SimpleInit2DCyclic(0, ySize, yCyclic, 0, xSize, xCyclic);
}

template <class ElemType>
void CmArray_2D<ElemType>::SimpleInit2DCyclic(int yStart, int ySize, bool yCyclic,
                                              int xStart, int xSize, bool xCyclic) {
  const int start[2] = {yStart, xStart};
  const int size[2] = {ySize, xSize};
  const bool cyclic[2] = {yCyclic, xCyclic};
  this->SimpleInitCyclic(start, size, cyclic);
}

template <class ElemType>
void CmArray_2D<ElemType>::SimpleInit2D(int yStart, int ySize, int xStart, int xSize) {
  SimpleInit2DCyclic(yStart, ySize, false, xStart, xSize, false);
}

template <class ElemType>
CmArray_2D<ElemType>& CmArray_2D<ElemType>::operator=(ElemType value) {
  ElemType* const data = this->m_Data;
  const int count = this->RealCount();
  for (int n = 0; n < count; ++n) data[n] = value;
  return *this;
}

template <class ElemType>
int CmArray_2D<ElemType>::StencilMinPosX(NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[2] = {y, x};
  return this->StencilMinPos(1, pos);
}

template <class ElemType>
int CmArray_2D<ElemType>::StencilMinPosY(NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[2] = {y, x};
  return this->StencilMinPos(0, pos);
}

template <class ElemType>
int CmArray_2D<ElemType>::StencilMaxPosX(NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[2] = {y, x};
  return this->StencilMaxPos(1, pos);
}

template <class ElemType>
int CmArray_2D<ElemType>::StencilMaxPosY(NeighbourPos y, NeighbourPos x) {
  const NeighbourPos pos[2] = {y, x};
  return this->StencilMaxPos(0, pos);
}

// Compiled once, in DV_CommonArray_2D.cpp: code that includes this header calls those members
// instead of compiling its own copies.
extern template class CmArray_2D<double>;

}  // namespace Dorvak

#endif  // DV_COMMONARRAY_2D_H
