// Three-dimensional local classes: the X-Y-Z stencil constructors and names, the
// Z-before-Y-before-X array initialisers, element addressing and axis-named reach
// queries, and seven-point matrices that reduce bit for bit to the five-point ones on a
// single plane.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_CommonArray_3D.h"
#include "DV_CommonMatrix.h"
#include "dv_test.h"

using namespace Dorvak;
using dvtest::SameBits;

namespace {

// Records what reaches the virtual SimpleInitCyclic(const int*, const int*, const bool*).
class RecordingArray3D : public CmArray_3D<double> {
 public:
  explicit RecordingArray3D(const CommonStencil<3>& s) : CmArray_3D<double>(s) {}
  using CmArray<double, 3>::SimpleInitCyclic;
  void SimpleInitCyclic(const int* start, const int* size, const bool* cyclic) override {
    ++calls;
    got.clear();
    for (int d = 0; d < 3; ++d) got.insert(got.end(), {start[d], size[d], cyclic[d] ? 1 : 0});
    CmArray_3D<double>::SimpleInitCyclic(start, size, cyclic);
  }
  int calls = 0;
  std::vector<int> got;  // per dimension Z, Y, X: start, size, cyclic
};

}  // namespace

TEST(Stencil3D, ConstructorsTakeXYZAndStoreDimensionOrder) {
  CrossStencil_3D cross(1, 2, 3, 4, 5, 6);
  SimpleStencil_3D box(1, 2, 3, 4, 5, 6);
  for (const CommonStencil<3>* s : {static_cast<const CommonStencil<3>*>(&cross),
                                    static_cast<const CommonStencil<3>*>(&box)}) {
    EXPECT_EQ(s->GetStencilMin(0), 3);  // Z
    EXPECT_EQ(s->GetStencilMin(1), 2);  // Y
    EXPECT_EQ(s->GetStencilMin(2), 1);  // X
    EXPECT_EQ(s->GetStencilMax(0), 6);
    EXPECT_EQ(s->GetStencilMax(1), 5);
    EXPECT_EQ(s->GetStencilMax(2), 4);
    EXPECT_EQ(s->DimName(0), "Z");
    EXPECT_EQ(s->DimName(1), "Y");
    EXPECT_EQ(s->DimName(2), "X");
    EXPECT_EQ(s->DimName(3), "3");
  }
  // Reach 1: the 7-point cross and the 27-point box; the cross reaches faces only.
  CrossStencil_3D c7(1, 1, 1, 1, 1, 1);
  SimpleStencil_3D b27(1, 1, 1, 1, 1, 1);
  EXPECT_EQ(c7.ActivePointCount(), 7);
  EXPECT_EQ(b27.ActivePointCount(), 27);
  const NeighbourPos face[3] = {Same, Same, Next}, edge[3] = {Same, Prev, Next},
                     corner[3] = {Next, Prev, Next};
  EXPECT_EQ(c7.GetStencilMaxPos(2, face), 1);
  EXPECT_EQ(c7.GetStencilMaxPos(2, edge), 0);
  EXPECT_EQ(c7.GetStencilMaxPos(2, corner), 0);
  EXPECT_EQ(b27.GetStencilMaxPos(2, corner), 1);
  EXPECT_EQ(b27.GetStencilMinPos(1, corner), 1);

  UniversalStencil_3D u;
  u.AddPoint(2, -1, 0);  // x = 2, y = -1, z = 0
  u.AddPoint(0, 0, -3);
  EXPECT_EQ(u.GetStencilMax(2), 2);
  EXPECT_EQ(u.GetStencilMin(1), 1);
  EXPECT_EQ(u.GetStencilMin(0), 3);
  EXPECT_EQ(u.GetStencilMax(0), 0);
  u.RemovePoint(0, 0, -3);
  EXPECT_EQ(u.GetStencilMin(0), 0);
  EXPECT_EQ(u.DimName(0), "Z");
}

TEST(Array3D, InitialisersReachTheVirtualFormInZYXOrder) {
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  RecordingArray3D a(cross);
  a.SimpleInit3D(4, 5, 6);
  EXPECT_EQ(a.got, (std::vector<int>{0, 4, 0, 0, 5, 0, 0, 6, 0}));
  a.SimpleInit3DCyclic(4, true, 5, false, 6, true);
  EXPECT_EQ(a.got, (std::vector<int>{0, 4, 1, 0, 5, 0, 0, 6, 1}));
  a.SimpleInit3D(1, 4, 2, 5, 3, 6);
  EXPECT_EQ(a.got, (std::vector<int>{1, 4, 0, 2, 5, 0, 3, 6, 0}));
  a.SimpleInit3DCyclic(1, 4, false, 2, 5, true, 3, 6, false);
  EXPECT_EQ(a.got, (std::vector<int>{1, 4, 0, 2, 5, 1, 3, 6, 0}));
  EXPECT_EQ(a.calls, 4);
}

// At(k, i, j) is the row-major position over the real box (Z slowest, X contiguous);
// value assignment covers the ghost frame; the axis-named reach queries read the
// stencil in the right dimension.
TEST(Array3D, AddressingValueAssignmentAndAxisReaches) {
  CrossStencil_3D s(1, 2, 3, 1, 2, 3);  // X reach 1, Y reach 2, Z reach 3
  CmArray_3D<double> a(s);
  a.SimpleInit3DCyclic(2, 7, true, 1, 4, true, 0, 5, true);  // cyclic: ghost frame
  ASSERT_EQ(a.m_SizeReal[0], 7 + 6);
  ASSERT_EQ(a.m_SizeReal[1], 4 + 4);
  ASSERT_EQ(a.m_SizeReal[2], 5 + 2);
  a = 2.5;
  for (int n = 0; n < a.RealCount(); ++n) ASSERT_EQ(a.m_Data[n], 2.5) << n;
  for (int n = 0; n < a.RealCount(); ++n) a.m_Data[n] = n;
  const int k = a.StartReal(0) + 3, i = a.StartReal(1) + 2, j = a.StartReal(2) + 4;
  EXPECT_EQ(a.At(k, i, j), (3 * a.m_SizeReal[1] + 2) * a.m_SizeReal[2] + 4);
  EXPECT_EQ(a.At(a.StartReal(0), a.StartReal(1), a.StartReal(2)), 0.0);
  EXPECT_EQ(static_cast<const CmArray_3D<double>&>(a).At(k, i, j), a.At(k, i, j));

  EXPECT_EQ(a.StencilMaxPosX(Same, Same, Next), 1);
  EXPECT_EQ(a.StencilMaxPosY(Same, Next, Same), 2);
  EXPECT_EQ(a.StencilMaxPosZ(Next, Same, Same), 3);
  EXPECT_EQ(a.StencilMinPosX(Same, Same, Prev), 1);
  EXPECT_EQ(a.StencilMinPosY(Same, Prev, Same), 2);
  EXPECT_EQ(a.StencilMinPosZ(Prev, Same, Same), 3);
  EXPECT_EQ(a.StencilMaxPosZ(Next, Next, Same), 0);  // an edge: not reached by a cross
}

namespace {

typedef CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache> Square2;
typedef CmMatrixSquareLocal<double, 2, PM_Sparse, MAM_CalcCache> Local2;
typedef CmMatrixSquare<double, 3, PM_Sparse, MAM_CalcCache> Square3;
typedef CmMatrixSquareLocal<double, 3, PM_Sparse, MAM_CalcCache> Local3;

double StencilCoef(int i, int j, int di, int dj) {
  if (di == 0 && dj == 0) return 4.5 + 0.01 * i - 0.003 * j;
  return -(1.0 + 0.1 * i + 0.01 * j + 0.3 * di + 0.7 * dj);
}
double StencilOperand(int i, int j) { return std::sin(0.7 * i + 0.3 * j) + 0.001 * i * j; }
const int kNb5[5][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};

}  // namespace

// A seven-point matrix over a single plane (nz = 1, no z couplings) holds the rows of
// the five-point matrix of that plane in the same column order, so its product, ILU(0)
// and triangular solves give the two-dimensional results bit for bit.
TEST(Matrix3DLocal, SinglePlaneEqualsTheFivePointMatrixBitForBit) {
  const int ny = 9, nx = 11;
  CrossStencil_2D c2(1, 1, 1, 1);
  CrossStencil_3D c3(1, 1, 1, 1, 1, 1);
  CmArray_2D<double> a2(c2);
  a2.SimpleInit2D(ny, nx);
  CmArray_3D<double> a3(c3);
  a3.SimpleInit3D(1, ny, nx);
  Square2 A2(a2);
  Square3 A3(a3);
  for (int i = 0; i < ny; ++i)
    for (int j = 0; j < nx; ++j)
      for (const auto& d : kNb5) {
        const int ci = i + d[0], cj = j + d[1];
        if (ci < 0 || ci >= ny || cj < 0 || cj >= nx) continue;
        const int r2[2] = {i, j}, col2[2] = {ci, cj};
        const int r3[3] = {0, i, j}, col3[3] = {0, ci, cj};
        A2.SetElem(r2, col2, StencilCoef(i, j, d[0], d[1]));
        A3.SetElem(r3, col3, StencilCoef(i, j, d[0], d[1]));
      }
  CmArray_2D<double> x2(a2), y2(a2), z2(a2);
  CmArray_3D<double> x3(a3), y3(a3), z3(a3);
  x2 = 0.0;
  x3 = 0.0;
  for (int i = 0; i < ny; ++i)
    for (int j = 0; j < nx; ++j) {
      x2(i, j) = StencilOperand(i, j);
      x3.At(0, i, j) = StencilOperand(i, j);
    }
  y2 = 0.0;
  y3 = 0.0;
  A2.Multiply(y2, x2);
  A3.Multiply(y3, x3);
  Local2 M2(A2);
  Local3 M3(A3);
  M2.PerformLU();
  M3.PerformLU();
  z2 = 0.0;
  z3 = 0.0;
  M2.SolveLU(z2, y2);
  M3.SolveLU(z3, y3);
  int wrongProduct = 0, wrongSolve = 0;
  for (int i = 0; i < ny; ++i)
    for (int j = 0; j < nx; ++j) {
      if (!SameBits(y2(i, j), y3.At(0, i, j))) ++wrongProduct;
      if (!SameBits(z2(i, j), z3.At(0, i, j))) ++wrongSolve;
    }
  EXPECT_EQ(wrongProduct, 0);
  EXPECT_EQ(wrongSolve, 0);
}

// On a line of planes (ny = nx = 1) the seven-point matrix is tridiagonal along Z and
// ILU(0) is the exact LU factorisation: the solve recovers the operand of the product.
TEST(Matrix3DLocal, ZLineIluIsExact) {
  const int nz = 12;
  CrossStencil_3D c3(1, 1, 1, 1, 1, 1);
  CmArray_3D<double> a(c3);
  a.SimpleInit3D(nz, 1, 1);
  Square3 A(a);
  for (int k = 0; k < nz; ++k)
    for (int dk = -1; dk <= 1; ++dk) {
      if (k + dk < 0 || k + dk >= nz) continue;
      const int r[3] = {k, 0, 0}, c[3] = {k + dk, 0, 0};
      A.SetElem(r, c, dk == 0 ? 4.0 + 0.1 * k : -1.0 - 0.05 * k - 0.2 * dk);
    }
  CmArray_3D<double> x(a), y(a), z(a);
  for (int k = 0; k < nz; ++k) x.At(k, 0, 0) = std::cos(0.4 * k);
  y = 0.0;
  A.Multiply(y, x);
  Local3 M(A);
  M.PerformLU();
  z = 0.0;
  M.SolveLU(z, y);
  for (int k = 0; k < nz; ++k) EXPECT_NEAR(z.At(k, 0, 0), x.At(k, 0, 0), 1e-13) << k;
}
