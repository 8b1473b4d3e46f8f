/*
 * Turns the X-before-Y arguments of the two-dimensional stencils into the Y-first order their
 * bases use, and names the axes. The three DimName overrides share AxisName, and each passes other
 * numbers on to its own base.
 */
#include "DV_CommonArray_2D.h"

namespace Dorvak {

namespace {
// Dimension names of the two-dimensional classes; other numbers fall back to the base.
const char* AxisName(int dim) { return dim == 0 ? "Y" : (dim == 1 ? "X" : nullptr); }
}  // namespace

// --- SimpleStencil_2D ----------------------------------------------------------------

SimpleStencil_2D::SimpleStencil_2D(int xMin, int yMin, int xMax, int yMax) {
  // The base is already default-constructed here, so these assignments replace its reaches: (1, 2,
  // 3, 4) gives m_StencilMin {2, 1} and m_StencilMax {4, 3}.
  m_StencilMin[1] = xMin;
  m_StencilMin[0] = yMin;
  m_StencilMax[1] = xMax;
  m_StencilMax[0] = yMax;
}

SimpleStencil_2D::~SimpleStencil_2D() {}

std::string SimpleStencil_2D::DimName(int dim) const {
  const char* name = AxisName(dim);
  // The null test must come first, as std::string cannot be built from null; without the qualifier
  // the call would recurse endlessly.
  return name ? std::string(name) : SimpleStencil<2>::DimName(dim);
}

// --- CrossStencil_2D -----------------------------------------------------------------

CrossStencil_2D::CrossStencil_2D(int xMin, int yMin, int xMax, int yMax) {
  // Swapped subscripts would go unnoticed with equal reaches such as (1, 1, 1, 1).
  m_StencilMin[1] = xMin;
  m_StencilMin[0] = yMin;
  m_StencilMax[1] = xMax;
  m_StencilMax[0] = yMax;
}

CrossStencil_2D::~CrossStencil_2D() {}

std::string CrossStencil_2D::DimName(int dim) const {
  const char* name = AxisName(dim);
  return name ? std::string(name) : CrossStencil<2>::DimName(dim);
}

// --- UniversalStencil_2D -------------------------------------------------------------

UniversalStencil_2D::UniversalStencil_2D() {}

UniversalStencil_2D::~UniversalStencil_2D() {}

void UniversalStencil_2D::AddPoint(int x, int y) {
  const int offsets[2] = {y, x};
  UniversalStencil<2>::AddPoint(offsets);
}

void UniversalStencil_2D::RemovePoint(int x, int y) {
  // Must match the order in AddPoint: (3, -1) becomes {-1, 3} in both, otherwise the mirrored
  // point would be removed.
  const int offsets[2] = {y, x};
  UniversalStencil<2>::RemovePoint(offsets);
}

std::string UniversalStencil_2D::DimName(int dim) const {
  const char* name = AxisName(dim);
  return name ? std::string(name) : UniversalStencil<2>::DimName(dim);
}

// The program's element type; compiling it here checks every member of the template.
template class CmArray_2D<double>;

}  // namespace Dorvak
