#include "Model2D.h"

#include <mpi.h>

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
    At(F, i, j) = std::sin((x * 1.3) * y) * 0;

    const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(x, y, hx, hy);
    const int row[2] = {i, j};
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
  return Dorvak::ConjGradSolve<LocalBlockMatrix>(A, U, F, control).iterations;
}

double ReportedValue(const GridVector& U, int i, int j) {
  int worldRank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
  // Every process knows the global box: a position outside it has no owner to wait for.
  if (i < U.StartGlobal(0) || i > U.FinishGlobal(0) || j < U.StartGlobal(1) ||
      j > U.FinishGlobal(1))
    return std::nan("");

  const bool inRealBox = i >= U.m_StartReal[0] && i < U.m_StartReal[0] + U.m_SizeReal[0] &&
                         j >= U.m_StartReal[1] && j < U.m_StartReal[1] + U.m_SizeReal[1];
  const bool owned = i >= U.m_StartLocal[0] && i <= U.m_FinishLocal[0] &&
                     j >= U.m_StartLocal[1] && j <= U.m_FinishLocal[1];
  const auto value = [&] { return U.m_Data[U.m_ElemCoeffs[0] * i + j + U.m_ElemCoeffs[1]]; };

  // World rank 0 tells everyone whether it needs the value sent.
  int needed = (worldRank == 0 && !inRealBox) ? 1 : 0;
  MPI_Bcast(&needed, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (!needed) return worldRank == 0 ? value() : 0.0;

  // Exactly one process owns (i, j); world rank 0 does not hold it, so it is not the owner.
  const int tag = 23;
  double v = 0.0;
  if (owned) {
    v = value();
    MPI_Send(&v, 1, MPI_DOUBLE, 0, tag, MPI_COMM_WORLD);
  } else if (worldRank == 0) {
    MPI_Recv(&v, 1, MPI_DOUBLE, MPI_ANY_SOURCE, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return v;
}

void Report(const Dorvak::MPI_Environment& env, double seconds, int iterations,
            const GridVector& U) {
  Driver::PrintReportLines(env, seconds, iterations, ReportedValue(U, 2, 3), U);
}
