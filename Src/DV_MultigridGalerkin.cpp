// DV_MultigridGalerkin: the coarse operator of a level, the Galerkin product P^T A P of
// its operator with the prolongation of DV_MultigridTransfer.h, a box stencil again, each
// coarse coefficient summed in one fixed order (so the same bits at every process count).
#include <algorithm>
#include <vector>

#include "DV_MultigridLevels.h"
#include "DV_MultigridTransfer.h"

namespace Dorvak {

using namespace MultigridDetail;

// The Galerkin product as a list of contributions, one per (fine point under I, fine
// term, coarse parent of the term's neighbour), in the order the sum runs: fine points
// by delta (row-major), terms ascending, parents low first in every dimension. Every
// coarse point adds the same list; one near the grid's edge skips the contributions
// whose fine point, neighbour or parent falls outside the grid (the parents the
// prolongation drops there; none across a periodic dimension, whose frames wrap), so each out[e] is the same sequence of additions as the
// point-by-point definition in the header.
void MultigridHierarchy::BuildCoarse(int l, int mask, const double* fine,
                                     MultigridArray& coarse) {
  const int D = m_D;
  const LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int Kf = L.slots;  // coefficients per framed fine point
  struct Contribution {
    long fineOff;     // framed fine index of the term's coefficient, relative to F(I)'s
    int delta[3];     // fine point - F(I)
    int g[3];         // the neighbour - F(I)
    int J[3];         // the parent - I
    int e;            // the coarse term (its offset; then its slot)
    double wf, W;     // the fine point's weight, the parent's weight
  };
  std::vector<Contribution> list;
  int under[27][3];
  double wUnder[27];
  long offUnder[27];
  const int nu = FinePointsUnder(D, mask, L.st, under, wUnder, offUnder);
  for (int u = 0; u < nu; ++u) {
    const int* delta = under[u];
    const double wf = wUnder[u];
    const long foff = offUnder[u];
    for (int t = 0; t < L.nt; ++t) {
      Contribution c;
      c.fineOff = foff * Kf + L.slotOf[L.terms[t]];
      c.wf = wf;
      int o[3] = {0, 0, 0};
      OffsetOfIndex(D, L.terms[t], o);
      int J[3][2];
      double W[3][2];
      int cnt[3] = {1, 1, 1};
      J[2][0] = 0;
      W[2][0] = 1.0;
      for (int d = 0; d < 3; ++d) {
        c.delta[d] = delta[d];
        c.g[d] = delta[d] + o[d];
      }
      // Parents relative to I: those of 1 + g (the parity of F(I) = 2I + 1), shifted,
      // without the edge's dropping (the checks below do it per point).
      for (int d = 0; d < D; ++d) {
        if (!((mask >> d) & 1)) {
          J[d][0] = c.g[d];
          W[d][0] = 1.0;
          continue;
        }
        const int i = 1 + c.g[d];  // fine index relative to 2I, parents relative to I
        if (i % 2 != 0) {
          J[d][0] = (i - 1) / 2;
          W[d][0] = 1.0;
        } else {
          J[d][0] = i / 2 - 1;
          J[d][1] = i / 2;
          W[d][0] = W[d][1] = 0.5;
          cnt[d] = 2;
        }
      }
      for (int p0 = 0; p0 < cnt[0]; ++p0)
        for (int p1 = 0; p1 < cnt[1]; ++p1)
          for (int p2 = 0; p2 < cnt[2]; ++p2) {
            c.J[0] = J[0][p0];
            c.J[1] = J[1][p1];
            c.J[2] = J[2][p2];
            c.W = W[0][p0] * W[1][p1] * W[2][p2];
            int e = c.J[0] + 1;
            e = 3 * e + (c.J[1] + 1);
            if (D > 2) e = 3 * e + (c.J[2] + 1);
            c.e = e;
            list.push_back(c);
          }
    }
  }

  // The coarse stencil holds the offsets the list adds to (and the centre): the others stay
  // zero on the whole level.
  {
    int K = 1;
    for (int d = 0; d < D; ++d) K *= 3;
    std::vector<int> hit(K, 0), held;
    hit[(K - 1) / 2] = 1;
    for (const Contribution& c : list) hit[c.e] = 1;
    for (int k = 0; k < K; ++k)
      if (hit[k]) held.push_back(k);
    C.SetSlots(K, held);
    for (Contribution& c : list) c.e = C.slotOf[c.e];
  }
  const int Kc = C.slots;
  coarse.assign(static_cast<size_t>(C.total) * Kc, 0.0);

  int lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = d < D && !L.replicated ? C.lo[d][m_Coords[d]] : 0;
    hi[d] = d < D && !L.replicated ? C.hi[d][m_Coords[d]] : C.n[d] - 1;
  }
  if (L.interpDim >= 0) {
    // Operator interpolation: the same list, point by point, with the fine point's weight
    // to I and the neighbour's to its parent I + J read from the level's weights along
    // the coarsened dimension c (1 on a coarse point's own fine point; a neighbour between
    // two parents: w_lo to the lower one, w_hi to the upper).
    const int c = L.interpDim;
    const double* pw = L.pw.data();
    ForBoxLines(D, lo, hi, [&](const int* pos) {
      int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      for (int j = lo[D - 1]; j <= hi[D - 1]; ++j) {
        I[D - 1] = j;
        int F[3] = {0, 0, 0};
        for (int d = 0; d < D; ++d) F[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
        const long fF = L.Framed(F);
        double* out = &coarse[C.Framed(I) * Kc];
        const double* af = &fine[fF * Kf];
        for (const Contribution& q : list) {
          bool inside = true;
          long fpOff = 0, gOff = 0;
          for (int d = 0; d < D; ++d) {
            const int fp = F[d] + q.delta[d], g = F[d] + q.g[d], J = I[d] + q.J[d];
            if (!((m_Cyclic >> d) & 1) &&
              (fp < 0 || fp >= L.n[d] || g < 0 || g >= L.n[d] || J < 0 || J >= C.n[d]))
              inside = false;
            fpOff += static_cast<long>(q.delta[d]) * L.st[d];
            gOff += static_cast<long>(q.g[d]) * L.st[d];
          }
          if (!inside) continue;
          const double a = af[q.fineOff];
          if (a == 0.0) continue;
          const double wI = q.delta[c] == 0  ? 1.0
                            : q.delta[c] < 0 ? pw[2 * (fF + fpOff) + 1]
                                             : pw[2 * (fF + fpOff)];
          double wJ = 1.0;
          if (q.g[c] % 2 != 0)  // the neighbour lies between two parents
            wJ = q.J[c] == (1 + q.g[c]) / 2 - 1 ? pw[2 * (fF + gOff)] : pw[2 * (fF + gOff) + 1];
          out[q.e] += (wI * a) * wJ;
        }
      }
    });
    return;
  }
  // Coarse indices whose every contribution lies inside the grid, per dimension, from
  // the list's extents (a plane hierarchy's list never leaves its plane, so every z is
  // inside there): fine point and neighbour F(I) + m, m from lo to hi, parent I + J.
  int ilo[3] = {0, 0, 0}, ihi[3] = {0, 0, 0};
  for (int d = 0; d < D; ++d) {
    int mlo = 0, mhi = 0, jlo = 0, jhi = 0;
    for (const Contribution& c : list) {
      mlo = std::min({mlo, c.delta[d], c.g[d]});
      mhi = std::max({mhi, c.delta[d], c.g[d]});
      jlo = std::min(jlo, c.J[d]);
      jhi = std::max(jhi, c.J[d]);
    }
    // F(I) = 2I + 1 coarsened, else I.
    if ((mask >> d) & 1) {
      ilo[d] = std::max((-mlo) / 2, -jlo);  // 2I + 1 + mlo >= 0 (mlo <= 0)
      const int room = L.n[d] - 2 - mhi;  // 2I + 1 + mhi <= n - 1: I <= floor(room / 2)
      ihi[d] = std::min(room >= 0 ? room / 2 : -((1 - room) / 2), C.n[d] - 1 - jhi);
    } else {
      ilo[d] = std::max(-mlo, -jlo);
      ihi[d] = std::min(L.n[d] - 1 - mhi, C.n[d] - 1 - jhi);
    }
    // A periodic dimension has no edge: every coarse index is interior.
    if ((m_Cyclic >> d) & 1) {
      ilo[d] = 0;
      ihi[d] = C.n[d] - 1;
    }
  }
  const bool lastCoarsened = (mask >> (D - 1)) & 1;
  // Per line: the contributions whose fine point, neighbour and parent lie inside the grid
  // in the dimensions across the line (all of them on an interior line), in list order;
  // the line's ends then check the last dimension alone.
  std::vector<Contribution> kept;
  kept.reserve(list.size());
  const int dl = D - 1;
  ForBoxLines(D, lo, hi, [&](const int* pos) {
    int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    bool outerInterior = true;
    for (int d = 0; d < dl; ++d)
      if (I[d] < ilo[d] || I[d] > ihi[d]) outerInterior = false;
    int F[3] = {0, 0, 0};
    for (int d = 0; d < dl; ++d) F[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
    const Contribution* cs = list.data();
    size_t nc = list.size();
    if (!outerInterior) {
      kept.clear();
      for (const Contribution& c : list) {
        bool inside = true;
        for (int d = 0; d < dl; ++d) {
          const int fp = F[d] + c.delta[d], g = F[d] + c.g[d], J = I[d] + c.J[d];
          if (!((m_Cyclic >> d) & 1) &&
              (fp < 0 || fp >= L.n[d] || g < 0 || g >= L.n[d] || J < 0 || J >= C.n[d]))
            inside = false;
        }
        if (inside) kept.push_back(c);
      }
      cs = kept.data();
      nc = kept.size();
    }
    // The line's points whose every contribution lies inside in the last dimension.
    const int ja = std::max(lo[dl], ilo[dl]), jb = std::min(hi[dl], ihi[dl]);
    for (int j = lo[dl]; j <= hi[dl]; ++j) {
      if (j >= ja && j <= jb) continue;
      I[dl] = j;
      F[dl] = lastCoarsened ? 2 * j + 1 : j;
      double* out = &coarse[C.Framed(I) * Kc];
      const double* af = &fine[L.Framed(F) * Kf];
      for (size_t m = 0; m < nc; ++m) {
        const Contribution& c = cs[m];
        const int fp = F[dl] + c.delta[dl], g = F[dl] + c.g[dl], J = I[dl] + c.J[dl];
        if (!((m_Cyclic >> dl) & 1) &&
            (fp < 0 || fp >= L.n[dl] || g < 0 || g >= L.n[dl] || J < 0 || J >= C.n[dl]))
          continue;
        const double a = af[c.fineOff];
        if (a == 0.0) continue;
        out[c.e] += (c.wf * a) * c.W;
      }
    }
    if (ja > jb) return;
    // The interior run, one contribution at a time along it: each point still adds its
    // contributions in list order, but consecutive additions now go to different points
    // instead of waiting on each other.
    I[dl] = ja;
    F[dl] = lastCoarsened ? 2 * ja + 1 : ja;
    double* __restrict out = &coarse[C.Framed(I) * Kc];
    const double* __restrict af = &fine[L.Framed(F) * Kf];
    const long fstep = (lastCoarsened ? 2L : 1L) * Kf;
    const int n = jb - ja + 1;
    for (size_t m = 0; m < nc; ++m) {
      const long fo = cs[m].fineOff;
      const int e = cs[m].e;
      const double wf = cs[m].wf, W = cs[m].W;
      for (int t = 0; t < n; ++t) {
        const double a = af[t * fstep + fo];
        if (a != 0.0) out[static_cast<long>(t) * Kc + e] += (wf * a) * W;
      }
    }
  });
}

}  // namespace Dorvak
