// The two-dimensional model problem of the solver program, beside the 3-D one
// (Model3D.h): a five-point variable-coefficient diffusion operator on the global grid
// (couplings: ModelCommon.h), its initial guess, the block-Jacobi ILU(0) preconditioned
// conjugate gradient solve (conjGrad) and the five-line report. No global state: every
// function reads the grid's bounds from the vectors it is given.
//
// Grid: dimension 0 is y (rows, index i), dimension 1 is x (columns, index j, contiguous
// in memory). Vector element (i, j) is m_Data[m_ElemCoeffs[0]*i + j + m_ElemCoeffs[1]].
// Every floating-point expression below is evaluated in the order written; results are
// reproducible bit for bit for a given process count.
#ifndef DV_DRIVER_MODEL2D_H
#define DV_DRIVER_MODEL2D_H

#include <cstdio>
#include <ostream>

#include "Dorvak.h"

using SystemMatrix = Dorvak::CmMatrixSquare<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
using LocalBlockMatrix =
    Dorvak::CmMatrixSquareLocal<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
using GridVector = Dorvak::ParVector_2D<double>;

// The iteration cap of conjGrad.
constexpr int kMaxIterations = Dorvak::kDefaultMaxIterations;

// The initial guess U(i, j) = ((x + y) + x*y)*0.5 + 1 at every owned point. Local; ghosts
// untouched.
void InitVector(GridVector& U);

// Fills row (i, j) of A and F(i, j) = 0 for every owned point; couplings to points of
// neighbouring blocks go to ghost columns. The grid bounds are read from F (A must have
// been built over a vector of F's layout). Local.
void InitMatrix(SystemMatrix& A, GridVector& F);

// Solves A*U = F from the values U holds; returns the number of iterations (at most
// kMaxIterations). Collective over U's topology. Dorvak::ConjGradSolve (DV_Solver.h) is
// the same iteration with controls (tolerance, cap, monitor hook, timers, resume).
int conjGrad(SystemMatrix& A, GridVector& U, GridVector& F);
// The same with an explicit iteration cap (conjGrad uses kMaxIterations).
int conjGradCapped(SystemMatrix& A, GridVector& U, GridVector& F, int maxIterations);

// The value of U at global position (i, j) as world rank 0 should report it: read from
// world rank 0's own buffer when the position lies in its real box (owned or ghost),
// otherwise sent to it by the process that owns the position. The result is meaningful on
// world rank 0 only. Collective over MPI_COMM_WORLD: one broadcast, plus one message when
// world rank 0 does not hold the point.
double ReportedValue(const GridVector& U, int i, int j);

// The report: on world rank 0 the four stream lines and the " rr= %e  \n" line; every
// process takes part in the global sum for rr and in the fetch of U(2, 3). Collective.
void Report(const Dorvak::MPI_Environment& env, double seconds, int iterations,
            const GridVector& U);

#endif  // DV_DRIVER_MODEL2D_H
