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
#ifndef DV_COMMONARRAY_2D_H
#define DV_COMMONARRAY_2D_H

#include <string>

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

}  // namespace Dorvak

#endif  // DV_COMMONARRAY_2D_H
