// Seven-point matrices on three-dimensional distributed grids: the product and the
// local-block ILU(0) solve agree, position by position and bit for bit, with the same
// operations done on one process.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonArray_3D.h"
#include "DV_CommonMatrix.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

typedef CmMatrixSquare<double, 3, PM_Sparse, MAM_CalcCache> Square3;
typedef CmMatrixSquareLocal<double, 3, PM_Sparse, MAM_CalcCache> Local3;

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Coupling of (k, i, j) to (k + dk, i + di, j + dj); distinct enough that a misplaced
// entry changes the product.
double Coef(int k, int i, int j, int dk, int di, int dj) {
  if (dk == 0 && di == 0 && dj == 0) return 6.5 + 0.01 * i - 0.003 * j + 0.007 * k;
  return -(1.0 + 0.1 * i + 0.01 * j + 0.02 * k + 0.3 * di + 0.7 * dj + 0.13 * dk);
}
double Operand(int k, int i, int j) {
  return std::sin(0.7 * i + 0.3 * j - 0.5 * k) + 0.001 * i * j * (k + 1);
}

const int kNb[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
                       {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};

// Row (k, i, j) of every owned position couples to each neighbour in the column box
// (inside the grid, or a wrap-around layer of a cyclic dimension).
void Assemble(Square3& A, const CmArray<double, 3>& a) {
  for (int k = a.m_StartLocal[0]; k <= a.m_FinishLocal[0]; ++k)
    for (int i = a.m_StartLocal[1]; i <= a.m_FinishLocal[1]; ++i)
      for (int j = a.m_StartLocal[2]; j <= a.m_FinishLocal[2]; ++j)
        for (const auto& d : kNb) {
          const int r[3] = {k, i, j}, c[3] = {k + d[0], i + d[1], j + d[2]};
          bool inside = true;
          for (int m = 0; m < 3; ++m)
            if (c[m] < A.X.m_Start[m] || c[m] > A.X.m_Finish[m]) inside = false;
          if (inside) A.SetElem(r, c, Coef(k, i, j, d[0], d[1], d[2]));
        }
}

// Owned elements get their operand values, everything else a stale marker.
void FillOwned(CmArray_3D<double>& a, double stale) {
  a = stale;
  for (int k = a.m_StartLocal[0]; k <= a.m_FinishLocal[0]; ++k)
    for (int i = a.m_StartLocal[1]; i <= a.m_FinishLocal[1]; ++i)
      for (int j = a.m_StartLocal[2]; j <= a.m_FinishLocal[2]; ++j)
        a.At(k, i, j) = Operand(k, i, j);
}

// Grid sizes grow with the world size so that the one-dimensional process grids get at
// least one plane, row or column per process.
struct GridCase {
  int size[3];
  bool cyclic[3];
};
std::vector<GridCase> Grids() {
  const int np = dvtest::WorldSize();
  return {{{np + 3, np + 5, np + 6}, {false, false, false}},
          {{np + 4, np + 2, np + 7}, {true, false, true}},
          {{np + 5, np + 4, np + 3}, {true, true, true}}};
}

// The automatic grid and the three one-dimensional ones.
std::vector<std::array<int, 3>> Shapes() {
  const int np = dvtest::WorldSize();
  return {{0, 0, 0}, {np, 1, 1}, {1, np, 1}, {1, 1, np}};
}

// Compares every real element of y with `want` at owned positions and `ghost` elsewhere.
int CountDifferent(const CmArray_3D<double>& y, const CmArray_3D<double>& want, double ghost,
                   std::string& first) {
  int wrong = 0;
  for (int k = y.StartReal(0); k < y.StartReal(0) + y.m_SizeReal[0]; ++k)
    for (int i = y.StartReal(1); i < y.StartReal(1) + y.m_SizeReal[1]; ++i)
      for (int j = y.StartReal(2); j < y.StartReal(2) + y.m_SizeReal[2]; ++j) {
        const bool owned = k >= y.m_StartLocal[0] && k <= y.m_FinishLocal[0] &&
                           i >= y.m_StartLocal[1] && i <= y.m_FinishLocal[1] &&
                           j >= y.m_StartLocal[2] && j <= y.m_FinishLocal[2];
        const double w = owned ? want.At(k, i, j) : ghost;
        if (!SameBits(y.At(k, i, j), w) && wrong++ == 0) {
          std::ostringstream os;
          os << "(" << k << "," << i << "," << j << ") = " << y.At(k, i, j) << ", expected "
             << w;
          first = os.str();
        }
      }
  return wrong;
}

}  // namespace

TEST(Matrix3D, DistributedProductEqualsSingleProcessProduct) {
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  for (const auto& shape : Shapes()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;
    for (const GridCase& g : Grids()) {
      std::ostringstream where;
      where << "grid " << g.size[0] << "x" << g.size[1] << "x" << g.size[2] << " cyclic "
            << g.cyclic[0] << g.cyclic[1] << g.cyclic[2] << " topology " << shape[0] << "x"
            << shape[1] << "x" << shape[2] << " rank " << dvtest::WorldRank();

      ParVector_3D<double> U(cross, g.size[0], g.cyclic[0], g.size[1], g.cyclic[1],
                             g.size[2], g.cyclic[2], topo);
      Square3 A(U);
      Assemble(A, U);
      ParVector_3D<double> x(U), y(U);
      FillOwned(x, 1e300);
      y = -3.0;
      A.Multiply(y, x);  // neighbour-collective: the exchange of x

      // The whole grid on this process alone (its local exchange wraps the cyclic
      // dimensions as the distributed exchange does).
      CmArray_3D<double> whole(cross);
      whole.SimpleInit3DCyclic(g.size[0], g.cyclic[0], g.size[1], g.cyclic[1], g.size[2],
                               g.cyclic[2]);
      Square3 Aw(whole);
      Assemble(Aw, whole);
      CmArray_3D<double> xw(whole), yw(whole);
      FillOwned(xw, 0.0);
      yw = 0.0;
      Aw.Multiply(yw, xw);

      std::string first;
      EXPECT_EQ(CountDifferent(y, yw, -3.0, first), 0) << where.str() << ": " << first;
    }
  }
}

// ILU(0) of the owned block and its triangular solves: the distributed block equals the
// owned block assembled as a grid of its own (couplings that leave the block dropped).
TEST(Matrix3D, LocalBlockSolveEqualsSolveOfTheOwnedBlockAlone) {
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  for (const auto& shape : Shapes()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;
    for (const GridCase& g : Grids()) {
      ParVector_3D<double> U(cross, g.size[0], g.cyclic[0], g.size[1], g.cyclic[1],
                             g.size[2], g.cyclic[2], topo);
      Square3 A(U);
      Assemble(A, U);
      Local3 M(A);
      M.PerformLU();
      ParVector_3D<double> f(U), z(U);
      FillOwned(f, 7.0);
      z = -1.0;
      M.SolveLU(z, f);  // local: no exchange

      CmArray_3D<double> block(cross);
      block.SimpleInit3D(U.m_StartLocal[0], U.m_FinishLocal[0] - U.m_StartLocal[0] + 1,
                         U.m_StartLocal[1], U.m_FinishLocal[1] - U.m_StartLocal[1] + 1,
                         U.m_StartLocal[2], U.m_FinishLocal[2] - U.m_StartLocal[2] + 1);
      Square3 B(block);
      Assemble(B, block);
      Local3 Mb(B);
      Mb.PerformLU();
      CmArray_3D<double> fb(block), zb(block);
      FillOwned(fb, 0.0);
      zb = 0.0;
      Mb.SolveLU(zb, fb);

      std::string first;
      EXPECT_EQ(CountDifferent(z, zb, -1.0, first), 0)
          << "grid " << g.size[0] << "x" << g.size[1] << "x" << g.size[2] << " topology "
          << shape[0] << "x" << shape[1] << "x" << shape[2] << " rank "
          << dvtest::WorldRank() << ": " << first;
    }
  }
}
