// DV_MultigridTransfer: the grid transfers of the multigrid family. The parents of a
// fine index and their weights (fixed: 1 on the coarse point's own fine point, 1/2 from
// each side between two), the fine points under a coarse one (the restriction's and the
// Galerkin product's order), and the residual kernel the restriction and the plane
// smoother share. Restrict, Prolongate and the operator-dependent weights
// (MultigridInterpolation::Operator: OperatorWeights, LineWeights, PlaneWeights and the
// constant-preserving weights made from their responses) are in
// DV_MultigridTransfer.cpp. Part of the implementation of DV_Multigrid.h.
#ifndef DV_MULTIGRIDTRANSFER_H
#define DV_MULTIGRIDTRANSFER_H

#include "DV_Common.h"

namespace Dorvak {

namespace MultigridDetail {

// The coarse parents of fine index i of a dimension coarsened from n to n/2 points:
// count, indices (low first) and weights. Parents outside the coarse grid are dropped,
// unless the dimension wraps (periodic, n even): then parent -1 of fine 0 is kept, the
// coarse frame holding coarse n/2 - 1.
inline int Parents(int i, int n, bool coarsened, int* J, double* w, bool wraps = false) {
  if (!coarsened) {
    J[0] = i;
    w[0] = 1.0;
    return 1;
  }
  const int nc = n / 2;
  if (i % 2 != 0) {
    J[0] = (i - 1) / 2;
    w[0] = 1.0;
    return 1;
  }
  int c = 0;
  for (int j = i / 2 - 1; j <= i / 2; ++j)
    if ((j >= 0 || wraps) && j < nc) {
      J[c] = j;
      w[c] = 0.5;
      ++c;
    }
  return c;
}

// The fine points under a coarse point I (F(I) + delta, delta in {-1, 0, 1} in the
// dimensions of mask, 0 in the others) in row-major order of delta: delta, the weight
// (1/2 per dimension where delta != 0, multiplied in from 1) and the offset in a framed
// buffer of strides st. Returns their count (at most 27).
inline int FinePointsUnder(int D, int mask, const int* st, int (*delta)[3], double* w, long* off) {
  int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
  for (int d = 0; d < D; ++d)
    if ((mask >> d) & 1) {
      lo[d] = -1;
      hi[d] = 1;
    }
  int n = 0, dd[3];
  for (dd[0] = lo[0]; dd[0] <= hi[0]; ++dd[0])
    for (dd[1] = lo[1]; dd[1] <= hi[1]; ++dd[1])
      for (dd[2] = lo[2]; dd[2] <= hi[2]; ++dd[2]) {
        w[n] = 1.0;
        off[n] = 0;
        for (int d = 0; d < 3; ++d) delta[n][d] = dd[d];
        for (int d = 0; d < D; ++d) {
          if (dd[d] != 0) w[n] *= 0.5;
          off[n] += static_cast<long>(dd[d]) * st[d];
        }
        ++n;
      }
  return n;
}

// How far ahead (points) ResidualLine prefetches its coefficient records, past the
// line's end into the next line's, which follow in memory: the hardware prefetchers'
// streams end at 4 KiB page boundaries, every few dozen records.
constexpr int kResidualAhead = 64;

// The residual along one line segment from framed index idx and coefficient index c: r =
// b - sum over the terms (in term order) of a * x, a at coef + c * cs. NT > 0: exactly NT
// terms; 0: nt of them.
template <int NT>
void ResidualLine(double* __restrict r, const double* __restrict b, const double* __restrict x,
                  const double* __restrict coef, long cs, const long* offs, int nt, long idx,
                  long c, int len) {
  const int n = NT > 0 ? NT : nt;
  for (int j = 0; j < len; ++j, ++idx, ++c) {
    Internal::PrefetchAt<0>(coef, (c + kResidualAhead) * cs);
    const double* a = coef + c * cs;
    double t = b[idx];
    for (int k = 0; k < n; ++k) t -= a[k] * x[idx + offs[k]];
    r[idx] = t;
  }
}

}  // namespace MultigridDetail

}  // namespace Dorvak

#endif  // DV_MULTIGRIDTRANSFER_H
