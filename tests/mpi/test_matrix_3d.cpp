// Seven-point matrices on three-dimensional distributed grids: the product and the
// local-block ILU(0) solve agree, position by position and bit for bit, with the same
// operations done on one process.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "DV_CommonArray_3D.h"
#include "DV_CommonMatrix.h"
#include "DV_ParallelVector_3D.h"
#include "DV_Topology.h"
#include "dv_matrix_check.h"
#include "dv_test.h"

using namespace Dorvak;

namespace {

// Coupling of p = (k, i, j) to p + d; distinct enough that a misplaced entry changes the
// product.
double Coef3D(const int* p, const int* d) {
  const int k = p[0], i = p[1], j = p[2];
  if (d[0] == 0 && d[1] == 0 && d[2] == 0) return 6.5 + 0.01 * i - 0.003 * j + 0.007 * k;
  return -(1.0 + 0.1 * i + 0.01 * j + 0.02 * k + 0.3 * d[1] + 0.7 * d[2] + 0.13 * d[0]);
}
double Operand3D(const int* p) {
  const int k = p[0], i = p[1], j = p[2];
  return std::sin(0.7 * i + 0.3 * j - 0.5 * k) + 0.001 * i * j * (k + 1);
}

const int kNb3D[7][3] = {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, -1, 0},
                       {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
const dvtest::MatrixRule<3> kRule3D = {kNb3D, 7, Coef3D, Operand3D};

// Grid sizes grow with the world size so that the one-dimensional process grids get at
// least one plane, row or column per process.
struct GridCase3D {
  int size[3];
  bool cyclic[3];
};
std::vector<GridCase3D> Grids3D() {
  const int np = dvtest::WorldSize();
  return {{{np + 3, np + 5, np + 6}, {false, false, false}},
          {{np + 4, np + 2, np + 7}, {true, false, true}},
          {{np + 5, np + 4, np + 3}, {true, true, true}}};
}

// The automatic grid and the three one-dimensional ones.
std::vector<std::array<int, 3>> ProcessShapes3D() {
  const int np = dvtest::WorldSize();
  return {{0, 0, 0}, {np, 1, 1}, {1, np, 1}, {1, 1, np}};
}

}  // namespace

TEST(Matrix3D, DistributedProductEqualsSingleProcessProduct) {
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  for (const auto& shape : ProcessShapes3D()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;
    for (const GridCase3D& g : Grids3D()) {
      std::ostringstream where;
      where << "grid " << g.size[0] << "x" << g.size[1] << "x" << g.size[2] << " cyclic "
            << g.cyclic[0] << g.cyclic[1] << g.cyclic[2] << " topology " << shape[0] << "x"
            << shape[1] << "x" << shape[2] << " rank " << dvtest::WorldRank();

      ParVector_3D<double> U(cross, g.size[0], g.cyclic[0], g.size[1], g.cyclic[1],
                             g.size[2], g.cyclic[2], topo);
      CmArray_3D<double> whole(cross);
      whole.SimpleInit3DCyclic(g.size[0], g.cyclic[0], g.size[1], g.cyclic[1], g.size[2],
                               g.cyclic[2]);
      std::string first;
      EXPECT_EQ(dvtest::ProductDifferences<3>(U, whole, kRule3D, first), 0)
          << where.str() << ": " << first;
    }
  }
}

// ILU(0) of the owned block and its triangular solves: the distributed block equals the
// owned block assembled as a grid of its own (couplings that leave the block dropped).
TEST(Matrix3D, LocalBlockSolveEqualsSolveOfTheOwnedBlockAlone) {
  CrossStencil_3D cross(1, 1, 1, 1, 1, 1);
  for (const auto& shape : ProcessShapes3D()) {
    Topology_3D topo(shape[0], shape[1], shape[2], true);
    if (!topo.IAmUsed()) continue;
    for (const GridCase3D& g : Grids3D()) {
      ParVector_3D<double> U(cross, g.size[0], g.cyclic[0], g.size[1], g.cyclic[1],
                             g.size[2], g.cyclic[2], topo);
      CmArray_3D<double> block(cross);
      block.SimpleInit3D(U.m_StartLocal[0], U.m_FinishLocal[0] - U.m_StartLocal[0] + 1,
                         U.m_StartLocal[1], U.m_FinishLocal[1] - U.m_StartLocal[1] + 1,
                         U.m_StartLocal[2], U.m_FinishLocal[2] - U.m_StartLocal[2] + 1);
      std::string first;
      EXPECT_EQ(dvtest::BlockSolveDifferences<3>(U, block, kRule3D, first), 0)
          << "grid " << g.size[0] << "x" << g.size[1] << "x" << g.size[2] << " topology "
          << shape[0] << "x" << shape[1] << "x" << shape[2] << " rank "
          << dvtest::WorldRank() << ": " << first;
    }
  }
}
