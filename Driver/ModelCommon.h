// What the 2-D model (Model2D.h) and the 3-D model (Model3D.h) share: the walk over the
// owned points with their coordinates, the couplings in the (y, x) plane, and the
// five-line report with its reported value.
//
// Per dimension d (dimension 0 the slowest, the last one x) the mesh width is
// h = 1/(n_max + 1) and the coordinate of index i is h*(i + 1); the couplings of point
// (x, y) in the plane are
//   aS = ((y - 0.5*hy)*x/hy)/hy + 2    aN = ((0.5*hy + y)*x/hy)/hy + 2
//   aW = ((x + 1 + y) - 0.5*hx)/hx/hx  aE = ((1 + x + y) + 0.5*hx)/hx/hx
// with the plane's part of the diagonal ((aS + aN) + aW) + aE. Every expression is
// evaluated in the order written, so both models get the same bits from one place. This
// is the one copy of the formulas in the project's code (the tests and the sparse-kernel
// benchmark call ModelPlaneCouplings); the PETSc peer (bench/peer/peer_model.h) keeps its
// own copy on purpose, guarded by scripts/bench-peer's rho check.
#ifndef DV_DRIVER_MODELCOMMON_H
#define DV_DRIVER_MODELCOMMON_H

#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <iostream>

#include "Console.h"
#include "Dorvak.h"

namespace Driver {

// The owned and global index ranges of a vector, per dimension.
template <int D>
struct ModelBounds {
  int gmin[D], gmax[D];  // global range
  int s[D], f[D];        // owned range
  template <class Vector>
  explicit ModelBounds(const Vector& v) {
    for (int d = 0; d < D; ++d) {
      gmin[d] = v.StartGlobal(d);
      gmax[d] = v.FinishGlobal(d);
      s[d] = v.m_StartLocal[d];
      f[d] = v.m_FinishLocal[d];
    }
  }
};

// Calls f(pos, coord) for every owned point of b in row-major order (last dimension
// fastest): pos the global indices, coord[d] = h[d]*(pos[d] + 1) with
// h[d] = 1/(gmax[d] + 1). Local.
template <int D, class F>
void ForEachModelPoint(const ModelBounds<D>& b, F&& f) {
  double h[D], coord[D];
  int pos[D];
  for (int d = 0; d < D; ++d) {
    if (b.f[d] < b.s[d]) return;
    h[d] = 1.0 / (b.gmax[d] + 1);
    pos[d] = b.s[d];
    coord[d] = h[d] * (pos[d] + 1);
  }
  while (true) {
    f(static_cast<const int*>(pos), static_cast<const double*>(coord));
    int d = D - 1;
    for (; d >= 0 && pos[d] == b.f[d]; --d) {
      pos[d] = b.s[d];
      coord[d] = h[d] * (pos[d] + 1);
    }
    if (d < 0) return;
    ++pos[d];
    coord[d] = h[d] * (pos[d] + 1);
  }
}

// The couplings of point (x, y) in the (y, x) plane (formulas above).
struct PlaneCouplings {
  double aS, aN, aW, aE;
  double Sum() const { return ((aS + aN) + aW) + aE; }
};
inline PlaneCouplings ModelPlaneCouplings(double x, double y, double hx, double hy) {
  PlaneCouplings c;
  c.aS = ((y - 0.5 * hy) * x / hy) / hy + 2;
  c.aN = ((0.5 * hy + y) * x / hy) / hy + 2;
  c.aW = ((x + 1 + y) - 0.5 * hx) / hx / hx;
  c.aE = ((1 + x + y) + 0.5 * hx) / hx / hx;
  return c;
}

// U at the global position pos on world rank 0 (0.0 on the other processes; NaN on every
// process for a position outside the grid): rank 0's own copy when pos lies in its block
// with its ghost frame, else the value the one owner of pos sends. value() reads U at pos
// where this process holds it. Collective over MPI_COMM_WORLD.
template <int D, class Vector, class Value>
double ValueOnRank0(const Vector& U, const int (&pos)[D], Value value) {
  const int worldRank = WorldRank();
  // Every process knows the global box: a position outside it has no owner to wait for.
  for (int d = 0; d < D; ++d)
    if (pos[d] < U.StartGlobal(d) || pos[d] > U.FinishGlobal(d)) return std::nan("");

  bool inRealBox = true, owned = true;
  for (int d = 0; d < D; ++d) {
    inRealBox = inRealBox && pos[d] >= U.m_StartReal[d] &&
                pos[d] < U.m_StartReal[d] + U.m_SizeReal[d];
    owned = owned && pos[d] >= U.m_StartLocal[d] && pos[d] <= U.m_FinishLocal[d];
  }

  // World rank 0 tells everyone whether it needs the value sent.
  int needed = (worldRank == 0 && !inRealBox) ? 1 : 0;
  MPI_Bcast(&needed, 1, MPI_INT, 0, MPI_COMM_WORLD);
  if (!needed) return worldRank == 0 ? value() : 0.0;

  // Exactly one process owns the position; world rank 0 does not hold it, so it is not
  // the owner.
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

// The report: on world rank 0 the four stream lines (un23 is the value it reports) and
// the " rr= %e  \n" line, rr = (U, U); every process takes part in the global sum.
// Collective over U's topology.
template <class Vector>
void PrintReportLines(const Dorvak::MPI_Environment& env, double seconds, int iterations,
                      double un23, const Vector& U) {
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

}  // namespace Driver

#endif  // DV_DRIVER_MODELCOMMON_H
