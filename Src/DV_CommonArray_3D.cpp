#include "DV_CommonArray_3D.h"

namespace Dorvak {

namespace {
// Dimension names of the three-dimensional classes; other numbers fall back to the base.
const char* AxisName(int dim) {
  return dim == 0 ? "Z" : (dim == 1 ? "Y" : (dim == 2 ? "X" : nullptr));
}
}  // namespace

// --- SimpleStencil_3D ----------------------------------------------------------------

SimpleStencil_3D::SimpleStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax,
                                   int zMax) {
  m_StencilMin[2] = xMin;
  m_StencilMin[1] = yMin;
  m_StencilMin[0] = zMin;
  m_StencilMax[2] = xMax;
  m_StencilMax[1] = yMax;
  m_StencilMax[0] = zMax;
}

SimpleStencil_3D::~SimpleStencil_3D() {}

std::string SimpleStencil_3D::DimName(int dim) const {
  const char* name = AxisName(dim);
  return name ? std::string(name) : SimpleStencil<3>::DimName(dim);
}

// --- CrossStencil_3D -----------------------------------------------------------------

CrossStencil_3D::CrossStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax,
                                 int zMax) {
  m_StencilMin[2] = xMin;
  m_StencilMin[1] = yMin;
  m_StencilMin[0] = zMin;
  m_StencilMax[2] = xMax;
  m_StencilMax[1] = yMax;
  m_StencilMax[0] = zMax;
}

CrossStencil_3D::~CrossStencil_3D() {}

std::string CrossStencil_3D::DimName(int dim) const {
  const char* name = AxisName(dim);
  return name ? std::string(name) : CrossStencil<3>::DimName(dim);
}

// --- UniversalStencil_3D -------------------------------------------------------------

UniversalStencil_3D::UniversalStencil_3D() {}

UniversalStencil_3D::~UniversalStencil_3D() {}

void UniversalStencil_3D::AddPoint(int x, int y, int z) {
  const int offsets[3] = {z, y, x};
  UniversalStencil<3>::AddPoint(offsets);
}

void UniversalStencil_3D::RemovePoint(int x, int y, int z) {
  const int offsets[3] = {z, y, x};
  UniversalStencil<3>::RemovePoint(offsets);
}

std::string UniversalStencil_3D::DimName(int dim) const {
  const char* name = AxisName(dim);
  return name ? std::string(name) : UniversalStencil<3>::DimName(dim);
}

// Compiling the double instantiation here checks every member of the template.
template class CmArray_3D<double>;

}  // namespace Dorvak
