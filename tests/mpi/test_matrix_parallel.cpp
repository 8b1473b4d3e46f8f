// Matrices on the distributed grid: product and local-block solve agree, position by position and bit for bit, with the same operations done on one process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DV_CommonArray.h"
#include "DV_CommonArray_2D.h"
#include "DV_CommonMatrix.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_test.h"

using namespace Dorvak;

typedef CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache> Square;
typedef CmMatrixSquareLocal<double, 2, PM_Sparse, MAM_CalcCache> Local;

namespace {

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Coupling of grid position (i, j) to its neighbour (i + di, j + dj); every value
// distinct enough that a misplaced entry changes the product.
double Coef(int i, int j, int di, int dj) {
  if (di == 0 && dj == 0) return 4.5 + 0.01 * i - 0.003 * j;
  return -(1.0 + 0.1 * i + 0.01 * j + 0.3 * di + 0.7 * dj);
}
double Operand(int i, int j) { return std::sin(0.7 * i + 0.3 * j) + 0.001 * i * j; }

const int kNb[5][2] = {{0, 1}, {0, 0}, {1, 0}, {0, -1}, {-1, 0}};

// Row (i, j) of every owned position couples to each neighbour that lies in the column
// box (inside the grid, or a wrap-around layer of a cyclic dimension).
void Assemble(Square& A, const CmArray<double, 2>& a) {
  for (int i = a.m_StartLocal[0]; i <= a.m_FinishLocal[0]; ++i)
    for (int j = a.m_StartLocal[1]; j <= a.m_FinishLocal[1]; ++j)
      for (const auto& d : kNb) {
        const int r[2] = {i, j}, c[2] = {i + d[0], j + d[1]};
        bool inside = true;
        for (int k = 0; k < 2; ++k)
          if (c[k] < A.X.m_Start[k] || c[k] > A.X.m_Finish[k]) inside = false;
        if (inside) A.SetElem(r, c, Coef(i, j, d[0], d[1]));
      }
}

// Owned elements get their operand values, everything else a stale marker.
void FillOwned(CmArray<double, 2>& a, double stale) {
  a = stale;
  for (int i = a.m_StartLocal[0]; i <= a.m_FinishLocal[0]; ++i)
    for (int j = a.m_StartLocal[1]; j <= a.m_FinishLocal[1]; ++j) a(i, j) = Operand(i, j);
}

struct GridCase {
  int sizeY, sizeX;
  bool cyclicY, cyclicX;
};
const GridCase kGrids[] = {{11, 17, false, false}, {9, 14, false, true}, {13, 8, true, true}};

std::vector<std::pair<int, int>> Shapes() {
  const int np = dvtest::WorldSize();
  return {{0, 0}, {1, np}, {np, 1}};
}

}  // namespace

TEST(MatrixParallel, DistributedProductEqualsSingleProcessProduct) {
  CrossStencil_2D cross(1, 1, 1, 1);
  for (const auto& shape : Shapes()) {
    Topology_2D topo(shape.first, shape.second, true);
    if (!topo.IAmUsed()) continue;
    for (const GridCase& g : kGrids) {
      std::ostringstream where;
      where << "grid " << g.sizeY << "x" << g.sizeX << " cyclic " << g.cyclicY << g.cyclicX
            << " topology " << shape.first << "x" << shape.second << " rank "
            << dvtest::WorldRank();

      ParVector_2D<double> U(cross, g.sizeY, g.cyclicY, g.sizeX, g.cyclicX, topo);
      Square A(U);
      Assemble(A, U);
      ParVector_2D<double> x(U), y(U);
      FillOwned(x, 1e300);
      y = -3.0;
      A.Multiply(y, x);  // neighbour-collective: the exchange of x

      // The whole grid on this process alone (a plain array: its local exchange wraps
      // the cyclic dimensions like the distributed exchange does).
      CmArray_2D<double> whole(cross);
      whole.SimpleInit2DCyclic(g.sizeY, g.cyclicY, g.sizeX, g.cyclicX);
      Square Aw(whole);
      Assemble(Aw, whole);
      CmArray_2D<double> xw(whole), yw(whole);
      FillOwned(xw, 0.0);
      yw = 0.0;
      Aw.Multiply(yw, xw);

      int wrong = 0;
      std::string first;
      for (int n = 0; n < y.RealCount(); ++n) {
        const int i = y.m_StartReal[0] + n / y.m_SizeReal[1];
        const int j = y.m_StartReal[1] + n % y.m_SizeReal[1];
        const bool owned = i >= y.m_StartLocal[0] && i <= y.m_FinishLocal[0] &&
                           j >= y.m_StartLocal[1] && j <= y.m_FinishLocal[1];
        const double want = owned ? yw(i, j) : -3.0;
        if (!SameBits(y.m_Data[n], want)) {
          if (wrong++ == 0)
            first = "(" + std::to_string(i) + "," + std::to_string(j) + ") = " +
                    std::to_string(y.m_Data[n]) + ", expected " + std::to_string(want);
        }
      }
      EXPECT_EQ(wrong, 0) << where.str() << ": " << first;
      // The operand's face ghosts now hold their owners' values.
      for (int n = 0; n < x.RealCount(); ++n) {
        const int i = x.m_StartReal[0] + n / x.m_SizeReal[1];
        const int j = x.m_StartReal[1] + n % x.m_SizeReal[1];
        const bool inI = i >= x.m_StartLocal[0] && i <= x.m_FinishLocal[0];
        const bool inJ = j >= x.m_StartLocal[1] && j <= x.m_FinishLocal[1];
        if (inI != inJ) {
          EXPECT_TRUE(SameBits(x.m_Data[n], xw(i, j))) << where.str();
        }
      }
    }
  }
}

TEST(MatrixParallel, LocalBlockSolveEqualsSolveOfTheOwnedBlockAlone) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(0, 0, true);
  if (!topo.IAmUsed()) return;
  for (const GridCase& g : kGrids) {
    ParVector_2D<double> U(cross, g.sizeY, g.cyclicY, g.sizeX, g.cyclicX, topo);
    Square A(U);
    Assemble(A, U);
    Local M(A);
    M.PerformLU();
    ParVector_2D<double> f(U), z(U);
    FillOwned(f, 7.0);
    z = -1.0;
    M.SolveLU(z, f);  // local: no exchange

    // The owned block as a grid of its own: its global box is the block, so it has no
    // ghost layers and assembling it drops exactly the couplings that leave the block.
    CmArray_2D<double> block(cross);
    block.SimpleInit2D(U.m_StartLocal[0], U.m_FinishLocal[0] - U.m_StartLocal[0] + 1,
                       U.m_StartLocal[1], U.m_FinishLocal[1] - U.m_StartLocal[1] + 1);
    Square B(block);
    Assemble(B, block);
    Local Mb(B);
    Mb.PerformLU();
    CmArray_2D<double> fb(block), zb(block);
    FillOwned(fb, 0.0);
    zb = 0.0;
    Mb.SolveLU(zb, fb);

    int wrong = 0;
    for (int n = 0; n < z.RealCount(); ++n) {
      const int i = z.m_StartReal[0] + n / z.m_SizeReal[1];
      const int j = z.m_StartReal[1] + n % z.m_SizeReal[1];
      const bool owned = i >= z.m_StartLocal[0] && i <= z.m_FinishLocal[0] &&
                         j >= z.m_StartLocal[1] && j <= z.m_FinishLocal[1];
      if (!SameBits(z.m_Data[n], owned ? zb(i, j) : -1.0)) ++wrong;
    }
    EXPECT_EQ(wrong, 0) << "grid " << g.sizeY << "x" << g.sizeX << " rank "
                        << dvtest::WorldRank();
  }
}
