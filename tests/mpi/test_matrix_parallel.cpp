// Matrices on the distributed grid: product and local-block solve agree, position by position and bit for bit, with the same operations done on one process.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "DV_CommonArray_2D.h"
#include "DV_CommonMatrix.h"
#include "DV_ParallelVector_2D.h"
#include "DV_Stencils.h"
#include "DV_Topology.h"
#include "dv_matrix_check.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Coupling of grid position p = (i, j) to its neighbour p + d; every value distinct
// enough that a misplaced entry changes the product.
double Coef(const int* p, const int* d) {
  const int i = p[0], j = p[1];
  if (d[0] == 0 && d[1] == 0) return 4.5 + 0.01 * i - 0.003 * j;
  return -(1.0 + 0.1 * i + 0.01 * j + 0.3 * d[0] + 0.7 * d[1]);
}
double Operand(const int* p) {
  const int i = p[0], j = p[1];
  return std::sin(0.7 * i + 0.3 * j) + 0.001 * i * j;
}

const int kNb[5][2] = {{0, 1}, {0, 0}, {1, 0}, {0, -1}, {-1, 0}};
const dvtest::MatrixRule<2> kRule = {kNb, 5, Coef, Operand};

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
      CmArray_2D<double> whole(cross);
      whole.SimpleInit2DCyclic(g.sizeY, g.cyclicY, g.sizeX, g.cyclicX);
      std::string first;
      // Once both products are done, the operand's face ghosts hold their owners' values.
      auto faceGhostsHoldOwners = [&](const ParVector_2D<double>& x,
                                      const CmArray_2D<double>& xw) {
        for (int n = 0; n < x.RealCount(); ++n) {
          const int i = x.m_StartReal[0] + n / x.m_SizeReal[1];
          const int j = x.m_StartReal[1] + n % x.m_SizeReal[1];
          const bool inI = i >= x.m_StartLocal[0] && i <= x.m_FinishLocal[0];
          const bool inJ = j >= x.m_StartLocal[1] && j <= x.m_FinishLocal[1];
          if (inI != inJ) {
            EXPECT_TRUE(dvtest::SameBits(x.m_Data[n], xw(i, j))) << where.str();
          }
        }
      };
      EXPECT_EQ(dvtest::ProductDifferences<2>(U, whole, kRule, first, faceGhostsHoldOwners), 0)
          << where.str() << ": " << first;
    }
  }
}

TEST(MatrixParallel, LocalBlockSolveEqualsSolveOfTheOwnedBlockAlone) {
  CrossStencil_2D cross(1, 1, 1, 1);
  Topology_2D topo(0, 0, true);
  if (!topo.IAmUsed()) return;
  for (const GridCase& g : kGrids) {
    ParVector_2D<double> U(cross, g.sizeY, g.cyclicY, g.sizeX, g.cyclicX, topo);
    // The owned block as a grid of its own: its global box is the block, so it has no
    // ghost layers and assembling it drops exactly the couplings that leave the block.
    CmArray_2D<double> block(cross);
    block.SimpleInit2D(U.m_StartLocal[0], U.m_FinishLocal[0] - U.m_StartLocal[0] + 1,
                       U.m_StartLocal[1], U.m_FinishLocal[1] - U.m_StartLocal[1] + 1);
    std::string first;
    EXPECT_EQ(dvtest::BlockSolveDifferences<2>(U, block, kRule, first), 0)
        << "grid " << g.sizeY << "x" << g.sizeX << " rank " << dvtest::WorldRank() << ": "
        << first;
  }
}
