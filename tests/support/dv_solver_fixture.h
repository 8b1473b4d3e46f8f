// The solver program's two-dimensional model problem as the tests set it up: the problem
// on a grid of any size over the automatic process grid, the size of that process grid,
// and the owned positions of its vectors.
#ifndef DV_SOLVER_FIXTURE_H
#define DV_SOLVER_FIXTURE_H

#include <mpi.h>

#include "Model3D.h"
#include "Model2D.h"
#include "dv_test.h"

namespace dvtest {

// The model problem on a sizeY x sizeX grid, set up as the program does it.
struct Problem {
  Problem(int sizeY, int sizeX)
      : topo(true),
        stencil(1, 1, 1, 1),
        U(stencil, sizeY, false, sizeX, false, topo),
        F(U),
        A(U) {
    InitVector(U);
    InitMatrix(A, F);
  }
  Dorvak::Topology_2D topo;
  Dorvak::CrossStencil_2D stencil;
  GridVector U, F;
  SystemMatrix A;
};

// The process grid Topology_2D(true) builds: a test grid needs at least one row and
// column per process (smaller blocks are refused by the distributed arrays).
inline int GridDim(int d) {
  int dims[2] = {0, 0};
  MPI_Dims_create(WorldSize(), 2, dims);
  return dims[d];
}

inline bool Owns(const GridVector& v, int i, int j) {
  return i >= v.m_StartLocal[0] && i <= v.m_FinishLocal[0] && j >= v.m_StartLocal[1] &&
         j <= v.m_FinishLocal[1];
}

// Calls f(i, j) for every owned position, row by row.
template <class F>
void ForOwned(const GridVector& v, F&& f) {
  for (int i = v.m_StartLocal[0]; i <= v.m_FinishLocal[0]; ++i)
    for (int j = v.m_StartLocal[1]; j <= v.m_FinishLocal[1]; ++j) f(i, j);
}

// The three-dimensional model problem on a sizeZ x sizeY x sizeX grid over `topo`, set up
// as the program does it.
struct Problem3D {
  Problem3D(const Dorvak::CustomTopology& topo, int sizeZ, int sizeY, int sizeX)
      : stencil(1, 1, 1, 1, 1, 1),
        U(stencil, sizeZ, false, sizeY, false, sizeX, false, topo),
        F(U),
        A(U) {
    InitVector3D(U);
    InitMatrix3D(A, F);
  }
  Dorvak::CrossStencil_3D stencil;
  GridVector3D U, F;
  SystemMatrix3D A;
};

}  // namespace dvtest

#endif  // DV_SOLVER_FIXTURE_H
