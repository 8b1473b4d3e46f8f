/*
 * Sets up the 2-D model problem, solves it and reports the result. InitVector writes the initial
 * guess and InitMatrix the rows of A and the zero right-hand side, both walking the points through
 * ForEachModelPoint; the conjGrad functions then pass everything to the library's solver. Report
 * comes last and is collective, so each process has to call it.
 */
#include "Model2D.h"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "ModelCommon.h"

namespace {

inline double& At(GridVector& v, int i, int j) {
  return v.m_Data[v.m_ElemCoeffs[0] * i + j + v.m_ElemCoeffs[1]];
}

}  // namespace

void InitVector(GridVector& U) {
  const Driver::ModelBounds<2> b(U);
  Driver::ForEachModelPoint(b, [&](const int* pos, const double* c) {
    const double y = c[0], x = c[1];
    // At x = y = 1 this gives ((1 + 1) + 1) * 0.5 + 1 = 2.5. The grouping fixes the rounding, so
    // regrouping may change result bits.
    At(U, pos[0], pos[1]) = ((x + y) + x * y) * 0.5 + 1;
  });
}

void InitMatrix(SystemMatrix& A, GridVector& F) {
  const Driver::ModelBounds<2> b(F);
  const double hx = 1.0 / (b.gmax[1] + 1);
  const double hy = 1.0 / (b.gmax[0] + 1);
  Driver::ForEachModelPoint(b, [&](const int* pos, const double* c) {
    const int i = pos[0], j = pos[1];
    const double y = c[0], x = c[1];
    // The factor 0 makes the right-hand side zero whatever the sine yields.
    At(F, i, j) = std::sin((x * 1.3) * y) * 0;

    const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(x, y, hx, hy);
    const int row[2] = {i, j};
    // These tests use the global bounds, not the block's, so a coupling to a point in a
    // neighbouring block is still entered.
    if (i > b.gmin[0]) {
      const int col[2] = {i - 1, j};
      A.SetElem(row, col, -a.aS);
    }
    if (i < b.gmax[0]) {
      const int col[2] = {i + 1, j};
      A.SetElem(row, col, -a.aN);
    }
    if (j > b.gmin[1]) {
      const int col[2] = {i, j - 1};
      A.SetElem(row, col, -a.aW);
    }
    if (j < b.gmax[1]) {
      const int col[2] = {i, j + 1};
      A.SetElem(row, col, -a.aE);
    }
    // Neighbours outside the global grid are zero (Dirichlet): no entry, but their
    // coefficient stays in the diagonal.
    A.SetElem(row, row, a.Sum());
  });
}

int conjGrad(SystemMatrix& A, GridVector& U, GridVector& F) {
  return conjGradCapped(A, U, F, kMaxIterations);
}

int conjGradCapped(SystemMatrix& A, GridVector& U, GridVector& F, int maxIterations) {
  Dorvak::CGControl<GridVector> control;
  control.maxIterations = maxIterations;
  control.checkFinite = false;  // the described function tests nothing
  // The template argument is the type of the process-local matrix; the solver's other results are
  // dropped here.
  return Dorvak::ConjGradSolve<LocalBlockMatrix>(A, U, F, control).iterations;
}

double ReportedValue(const GridVector& U, int i, int j) {
  const int pos[2] = {i, j};
  // The lambda reads the local buffer with global indices, so it is valid just on a process that
  // holds the point.
  return Driver::ValueOnRank0(U, pos, [&] {
    return U.m_Data[U.m_ElemCoeffs[0] * i + j + U.m_ElemCoeffs[1]];
  });
}

void Report(const Dorvak::MPI_Environment& env, double seconds, int iterations,
            const GridVector& U) {
  // ReportedValue is an argument, so its communication has finished before PrintReportLines
  // begins.
  Driver::PrintReportLines(env, seconds, iterations, ReportedValue(U, 2, 3), U);
}
