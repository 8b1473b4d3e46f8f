// The three-dimensional model problem: the five-point operator of Model2D.h with a third,
// slowest direction z, i.e. a seven-point variable-coefficient diffusion operator on the
// global grid nz x ny x nx, Dirichlet zero boundary, F = 0; solved by the same
// block-Jacobi ILU(0) preconditioned CG (Dorvak::ConjGradSolve, DV_Solver.h).
//
// Grid: dimension 0 is z (planes, index k), dimension 1 is y (rows, index i), dimension 2
// is x (columns, index j, contiguous in memory). With n_min = 0 and n_max = size - 1 per
// dimension, hz = 1/(nz_max + 1), hy = 1/(ny_max + 1), hx = 1/(nx_max + 1) and
// z = hz*(k + 1), y = hy*(i + 1), x = hx*(j + 1):
//
//   initial guess  U(k, i, j) = (((x + y) + z) + (x*y)*z)*0.5 + 1
//   right side     F(k, i, j) = 0
//   couplings      aS = ((y - 0.5*hy)*x/hy)/hy + 2        to (k, i-1, j)   as in 2-D
//                  aN = ((0.5*hy + y)*x/hy)/hy + 2        to (k, i+1, j)   as in 2-D
//                  aW = ((x + 1 + y) - 0.5*hx)/hx/hx      to (k, i, j-1)   as in 2-D
//                  aE = ((1 + x + y) + 0.5*hx)/hx/hx      to (k, i, j+1)   as in 2-D
//                  aD = ((z - 0.5*hz)*(x + y)/hz)/hz + 1  to (k-1, i, j)
//                  aU = ((0.5*hz + z)*(x + y)/hz)/hz + 1  to (k+1, i, j)
//   row (k, i, j)  off-diagonal -a for every neighbour inside the grid; diagonal
//                  ((((aS + aN) + aW) + aE) + aD) + aU (a neighbour outside the grid is
//                  zero: no entry, its coefficient stays in the diagonal).
//
// Every expression is evaluated in the order written; results are reproducible bit for
// bit for a given process count.
#ifndef DV_DRIVER_MODEL3D_H
#define DV_DRIVER_MODEL3D_H

#include "Dorvak.h"

using GridVector3D = Dorvak::ParVector_3D<double>;
using SystemMatrix3D =
    Dorvak::CmMatrixSquare<double, 3, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
using LocalBlockMatrix3D =
    Dorvak::CmMatrixSquareLocal<double, 3, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;

// The initial guess above at every owned point of U. Local; ghosts untouched.
void InitVector3D(GridVector3D& U);

// Fills row (k, i, j) of A and F(k, i, j) = 0 for every owned point of F; couplings to
// points of neighbouring blocks go to ghost columns. The grid bounds are read from F (A
// must have been built over a vector of F's layout). Local.
void InitMatrix3D(SystemMatrix3D& A, GridVector3D& F);

// Solves A*U = F from the values U holds by Dorvak::ConjGradSolve with the given controls
// (the defaults of conjGrad when none are given); returns its result. Collective over
// U's topology.
Dorvak::CGResult conjGrad3D(SystemMatrix3D& A, GridVector3D& U, GridVector3D& F,
                            const Dorvak::CGControl<GridVector3D>& control =
                                Dorvak::CGControl<GridVector3D>());

// The value of U at global position (k, i, j) as world rank 0 should report it: read
// from world rank 0's own buffer when the position lies in its real box (owned or
// ghost), otherwise sent to it by the process that owns the position; NaN for a position
// outside the global box. The result is meaningful on world rank 0 only. Collective over
// MPI_COMM_WORLD: one broadcast, plus one message when world rank 0 does not hold the
// point.
double ReportedValue3D(const GridVector3D& U, int k, int i, int j);

#endif  // DV_DRIVER_MODEL3D_H
