/*
 * Sets up a five-point elliptic problem on the unit square, solves it by conjugate gradients and
 * prints the outcome. InitVector must run before InitMatrix: it copies U's index ranges into the
 * namespace-level variables from which InitMatrix takes its loops, spacings and boundary tests.
 * Both conjGrad forms hand the assembled system to ConjGradSolve, and Report runs on every process
 * although one rank prints.
 */
#include "Solver.h"

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <iostream>

int ny_min = 0, ny_max = 0, nx_min = 0, nx_max = 0;
int nys = 0, nyf = 0, nxs = 0, nxf = 0;

namespace {

inline double& At(GridVector& v, int i, int j) {
  return v.m_Data[v.m_ElemCoeffs[0] * i + j + v.m_ElemCoeffs[1]];
}

}  // namespace

void InitVector(GridVector& U) {
  ny_min = U.StartGlobal(0);
  ny_max = U.FinishGlobal(0);
  nx_min = U.StartGlobal(1);
  nx_max = U.FinishGlobal(1);
  nys = U.m_StartLocal[0];
  nyf = U.m_FinishLocal[0];
  nxs = U.m_StartLocal[1];
  nxf = U.m_FinishLocal[1];

  // With nx_max = 199, hx is 1/200, so column 0 lies at x = 0.005 and column 199 at x = 1.
  const double hx = 1.0 / (nx_max + 1);
  const double hy = 1.0 / (ny_max + 1);
  for (int i = nys; i <= nyf; ++i) {
    const double y = hy * (i + 1);
    for (int j = nxs; j <= nxf; ++j) {
      const double x = hx * (j + 1);
      At(U, i, j) = ((x + y) + x * y) * 0.5 + 1;
    }
  }
}

void InitMatrix(SystemMatrix& A, GridVector& F) {
  const double hx = 1.0 / (nx_max + 1);
  const double hy = 1.0 / (ny_max + 1);
  for (int i = nys; i <= nyf; ++i) {
    const double y = hy * (i + 1);
    for (int j = nxs; j <= nxf; ++j) {
      const double x = hx * (j + 1);
      // The factor 0 makes the right-hand side zero everywhere, so the exact solution is zero and
      // U's start values are pure error.
      At(F, i, j) = std::sin((x * 1.3) * y) * 0;

      // Each coefficient is taken half a step away from the point, so aN of row i equals aS of row
      // i + 1 up to rounding, and aE matches the next column's aW likewise; conjugate gradients
      // needs this symmetry.
      const double aS = ((y - 0.5 * hy) * x / hy) / hy + 2;
      const double aN = ((0.5 * hy + y) * x / hy) / hy + 2;
      const double aW = ((x + 1 + y) - 0.5 * hx) / hx / hx;
      const double aE = ((1 + x + y) + 0.5 * hx) / hx / hx;

      const int row[2] = {i, j};
      if (i > ny_min) {
        const int col[2] = {i - 1, j};
        A.SetElem(row, col, -aS);
      }
      if (i < ny_max) {
        const int col[2] = {i + 1, j};
        A.SetElem(row, col, -aN);
      }
      if (j > nx_min) {
        const int col[2] = {i, j - 1};
        A.SetElem(row, col, -aW);
      }
      if (j < nx_max) {
        const int col[2] = {i, j + 1};
        A.SetElem(row, col, -aE);
      }
      // Neighbours outside the global grid are zero (Dirichlet): no entry, but their
      // coefficient stays in the diagonal.
      A.SetElem(row, row, ((aS + aN) + aW) + aE);
    }
  }
}

int conjGrad(SystemMatrix& A, GridVector& U, GridVector& F) {
  return conjGradCapped(A, U, F, kMaxIterations);
}

int conjGradCapped(SystemMatrix& A, GridVector& U, GridVector& F, int maxIterations) {
  Driver::CGControl<GridVector> control;
  control.maxIterations = maxIterations;
  return Driver::ConjGradSolve<LocalBlockMatrix>(A, U, F, control).iterations;
}

// Collective over MPI_COMM_WORLD for a position inside the grid; outside it every process returns
// NaN without communicating. The result is meant for world rank 0: other processes get 0.0, except
// an owner that sent the value.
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
    // Any source is accepted because rank 0 does not know which process owns the point.
    MPI_Recv(&v, 1, MPI_DOUBLE, MPI_ANY_SOURCE, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
  return v;
}

void Report(const Dorvak::MPI_Environment& env, double seconds, int iterations,
            const GridVector& U) {
  // Kept outside the rank test because the broadcast in ReportedValue needs every process.
  const double un23 = ReportedValue(U, 2, 3);
  if (env.MyRank() == 0) {
    std::cout << " Number of processors = " << env.Size() << std::endl;
    std::cout << " Job took  " << seconds << "  seconds" << std::endl;
    std::cout << " IterNumber=    " << iterations << std::endl;
    std::cout << " UN(2,3)=  " << un23 << std::endl;
  }
  const double rr = U.InnerProduct(U);
  if (env.MyRank() == 0) {
    std::printf(" rr= %e  \n", rr);
    std::fflush(stdout);
  }
}
