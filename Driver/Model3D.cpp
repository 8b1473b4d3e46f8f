/*
 * Sets up, solves and samples the 3-D model problem. InitVector3D gives U its starting values and
 * InitMatrix3D writes the rows of A and zeroes F; both come before conjGrad3D, which passes all
 * three to the library solver. ReportedValue3D then fetches one point of U for world rank 0.
 */
#include "Model3D.h"

#include "ModelCommon.h"

void InitVector3D(GridVector3D& U) {
  Driver::ForEachModelPoint(Driver::ModelBounds<3>(U), [&](const int* pos, const double* c) {
    const double z = c[0], y = c[1], x = c[2];
    U.At(pos[0], pos[1], pos[2]) = (((x + y) + z) + (x * y) * z) * 0.5 + 1;
  });
}

void InitMatrix3D(SystemMatrix3D& A, GridVector3D& F) {
  const Driver::ModelBounds<3> b(F);
  const double hz = 1.0 / (b.gmax[0] + 1);
  const double hy = 1.0 / (b.gmax[1] + 1);
  const double hx = 1.0 / (b.gmax[2] + 1);
  Driver::ForEachModelPoint(b, [&](const int* pos, const double* c) {
    const int k = pos[0], i = pos[1], j = pos[2];
    const double z = c[0], y = c[1], x = c[2];
    F.At(k, i, j) = 0;

    const Driver::PlaneCouplings a = Driver::ModelPlaneCouplings(x, y, hx, hy);
    // Both use the face halfway between two planes: aU of plane k and aD of plane k + 1 take the
    // same z + 0.5*hz, so the matrix is symmetric up to rounding, which CG relies on.
    const double aD = ((z - 0.5 * hz) * (x + y) / hz) / hz + 1;
    const double aU = ((0.5 * hz + z) * (x + y) / hz) / hz + 1;

    const int row[3] = {k, i, j};
    if (k > b.gmin[0]) {
      const int col[3] = {k - 1, i, j};
      A.SetElem(row, col, -aD);
    }
    if (i > b.gmin[1]) {
      const int col[3] = {k, i - 1, j};
      A.SetElem(row, col, -a.aS);
    }
    if (j > b.gmin[2]) {
      const int col[3] = {k, i, j - 1};
      A.SetElem(row, col, -a.aW);
    }
    if (j < b.gmax[2]) {
      const int col[3] = {k, i, j + 1};
      A.SetElem(row, col, -a.aE);
    }
    if (i < b.gmax[1]) {
      const int col[3] = {k, i + 1, j};
      A.SetElem(row, col, -a.aN);
    }
    if (k < b.gmax[0]) {
      const int col[3] = {k + 1, i, j};
      A.SetElem(row, col, -aU);
    }
    A.SetElem(row, row, (a.Sum() + aD) + aU);
  });
}

Dorvak::CGResult conjGrad3D(SystemMatrix3D& A, GridVector3D& U, GridVector3D& F,
                            const Dorvak::CGControl<GridVector3D>& control) {
  return Dorvak::ConjGradSolve<LocalBlockMatrix3D>(A, U, F, control);
}

double ReportedValue3D(const GridVector3D& U, int k, int i, int j) {
  const int pos[3] = {k, i, j};
  // The lambda delays the read: ValueOnRank0 calls it only on a process that holds the point.
  return Driver::ValueOnRank0(U, pos, [&] { return U.At(k, i, j); });
}
