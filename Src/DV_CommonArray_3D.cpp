#include "DV_CommonArray_3D.h"

namespace Dorvak {

namespace {
// Dimension names of the three-dimensional classes; null for other numbers.
const char* AxisName(int dim) {
  return dim == 0 ? "Z" : (dim == 1 ? "Y" : (dim == 2 ? "X" : nullptr));
}

// DimName of a three-dimensional stencil: the axis name, else the name its base gives.
template <class Base>
std::string AxisNameOr(const Base& stencil, int dim) {
  const char* name = AxisName(dim);
  return name ? std::string(name) : stencil.Base::DimName(dim);
}

// One value per axis in storage order, dimension 0 (Z) first, from the X, Y, Z order of
// the constructors' and point operations' arguments.
struct ZYX {
  ZYX(int x, int y, int z) : v{z, y, x} {}
  int v[3];
};
}  // namespace

// --- SimpleStencil_3D ----------------------------------------------------------------

SimpleStencil_3D::SimpleStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax,
                                   int zMax)
    : SimpleStencil<3>(ZYX(xMin, yMin, zMin).v, ZYX(xMax, yMax, zMax).v) {}

SimpleStencil_3D::~SimpleStencil_3D() {}

std::string SimpleStencil_3D::DimName(int dim) const {
  return AxisNameOr<SimpleStencil<3>>(*this, dim);
}

// --- CrossStencil_3D -----------------------------------------------------------------

CrossStencil_3D::CrossStencil_3D(int xMin, int yMin, int zMin, int xMax, int yMax,
                                 int zMax)
    : CrossStencil<3>(ZYX(xMin, yMin, zMin).v, ZYX(xMax, yMax, zMax).v) {}

CrossStencil_3D::~CrossStencil_3D() {}

std::string CrossStencil_3D::DimName(int dim) const {
  return AxisNameOr<CrossStencil<3>>(*this, dim);
}

// --- UniversalStencil_3D -------------------------------------------------------------

UniversalStencil_3D::UniversalStencil_3D() {}

UniversalStencil_3D::~UniversalStencil_3D() {}

void UniversalStencil_3D::AddPoint(int x, int y, int z) {
  UniversalStencil<3>::AddPoint(ZYX(x, y, z).v);
}

void UniversalStencil_3D::RemovePoint(int x, int y, int z) {
  UniversalStencil<3>::RemovePoint(ZYX(x, y, z).v);
}

std::string UniversalStencil_3D::DimName(int dim) const {
  return AxisNameOr<UniversalStencil<3>>(*this, dim);
}

// Compiling the double instantiation here checks every member of the template.
template class CmArray_3D<double>;

}  // namespace Dorvak
