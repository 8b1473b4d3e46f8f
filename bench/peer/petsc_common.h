// The PETSc peer programs' shared helpers: the levels of PETSc's Q0 hierarchy on a DMDA
// and the maximum of a time over the ranks.
#ifndef DV_BENCH_PETSC_COMMON_H
#define DV_BENCH_PETSC_COMMON_H

#include <petscdmda.h>

namespace DvPeer {

// How many levels the Q0 hierarchy can have: halve while every global size is even and
// every process keeps at least 8 points per dimension on the coarser level (in 2-D: M
// and N only). Local.
inline int Q0Levels(DM da) {
  PetscInt dim, M, N, P, m, n, p;
  DMDAGetInfo(da, &dim, &M, &N, &P, &m, &n, &p, nullptr, nullptr, nullptr, nullptr, nullptr,
              nullptr);
  auto halves = [](PetscInt size, PetscInt procs) {
    return size % 2 == 0 && size / 2 >= 8 * procs;
  };
  int levels = 1;
  while (halves(M, m) && halves(N, n) && (dim < 3 || halves(P, p))) {
    M /= 2;
    N /= 2;
    P /= 2;
    ++levels;
  }
  return levels;
}

// Maximum of t over the ranks. Collective over PETSC_COMM_WORLD.
inline double MaxOverRanks(double t) {
  double m = 0.0;
  MPI_Allreduce(&t, &m, 1, MPI_DOUBLE, MPI_MAX, PETSC_COMM_WORLD);
  return m;
}

}  // namespace DvPeer

#endif  // DV_BENCH_PETSC_COMMON_H
