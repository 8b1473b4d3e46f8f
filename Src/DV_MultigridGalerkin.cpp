// DV_MultigridGalerkin: the coarse operator of a level, the Galerkin product P^T A P of
// its operator with the prolongation of DV_MultigridTransfer.h, a box stencil again, each
// coarse coefficient summed in one fixed order (so the same bits at every process count).
#include <algorithm>
#include <vector>

#include "DV_MultigridLevels.h"
#include "DV_MultigridTransfer.h"

namespace Dorvak {

using namespace MultigridDetail;

namespace {

// One contribution of the Galerkin product (BuildCoarse's list).
struct Contribution {
  long fineOff;     // framed fine index of the term's coefficient, relative to F(I)'s
  int delta[3];     // fine point - F(I)
  int g[3];         // the neighbour - F(I)
  int J[3];         // the parent - I
  int e;            // the coarse term (its offset; then its slot)
  double wf, W;     // the fine point's weight, the parent's weight
};

// Coarse points per chunk of GalerkinOneDimension's interior runs.
constexpr int kGalerkinChunk = 64;

// One pair of contributions of the Galerkin product along an interior run of a coarse
// line, coarse points t0 .. t1 of the line: out[t Kc + e_p] += (wI * a) * wJ_p for its
// NP parents p, a = af[t fstep + fo] the fine coefficient (skipped where it is 0); wI =
// wi[t step] (SI: the level's operator weights along the line) or the value wiV (a fixed
// weight, or 1), wJ_p likewise (SJ, wj_p, wjV_p).
template <int NP, bool SI, bool SJ>
inline __attribute__((always_inline)) void GalerkinRun(double* __restrict out, long Kc, const double* __restrict af, long fstep,
                 long fo, const double* wi, double wiV, const double* wj0, const double* wj1,
                 double wj0V, double wj1V, long step, int e0, int e1, int t0, int t1) {
  for (int t = t0; t <= t1; ++t) {
    const double a = af[t * fstep + fo];
    if (a == 0.0) continue;
    const double p = (SI ? wi[t * step] : wiV) * a;
    out[t * Kc + e0] += p * (SJ ? wj0[t * step] : wj0V);
    if (NP == 2) out[t * Kc + e1] += p * (SJ ? wj1[t * step] : wj1V);
  }
}

// GalerkinRun's variant for the pair's shape.
template <int NP>
inline void GalerkinRunOf(bool si, bool sj, double* out, long Kc, const double* af, long fstep,
                   long fo, const double* wi, double wiV, const double* wj0, const double* wj1,
                   double wj0V, double wj1V, long step, int e0, int e1, int t0, int t1) {
  if (si && sj)
    GalerkinRun<NP, true, true>(out, Kc, af, fstep, fo, wi, wiV, wj0, wj1, wj0V, wj1V, step,
                                e0, e1, t0, t1);
  else if (si)
    GalerkinRun<NP, true, false>(out, Kc, af, fstep, fo, wi, wiV, wj0, wj1, wj0V, wj1V, step,
                                 e0, e1, t0, t1);
  else if (sj)
    GalerkinRun<NP, false, true>(out, Kc, af, fstep, fo, wi, wiV, wj0, wj1, wj0V, wj1V, step,
                                 e0, e1, t0, t1);
  else
    GalerkinRun<NP, false, false>(out, Kc, af, fstep, fo, wi, wiV, wj0, wj1, wj0V, wj1V,
                                  step, e0, e1, t0, t1);
}

// The Galerkin product of a level coarsened in the one dimension c of mask (BuildCoarse's
// list, its coarse slots set), line by line: the contributions are taken in pairs (the
// parents of one fine coefficient: one, or the two beside a neighbour between two), those
// inside the grid across the line kept once per line, then the line's ends point by point
// and its interior run (lo .. hi within ilo .. ihi) one pair at a time along it. Every
// coarse coefficient is the sum of the same terms in the same order as BuildCoarse's
// general paths: (wf * a) * W with the fixed weights, (wI * a) * wJ with the level's
// operator weights (interpDim c), wI the fine point's weight to I (1 on F(I) itself), wJ
// the neighbour's to the parent (1 on a coarse point).
void GalerkinOneDimension(int D, int cyclic, int mask, const MultigridHierarchy::LevelData& L,
                          const MultigridHierarchy::LevelData& C, const double* fine,
                          double* coarse, const std::vector<Contribution>& list,
                          const int* lo, const int* hi, const int* ilo, const int* ihi) {
  const int Kf = L.slots, Kc = C.slots;
  const int dl = D - 1;
  int c = 0;
  while (!((mask >> c) & 1)) ++c;
  const bool op = L.interpDim >= 0;
  const bool lastCoarsened = c == dl;
  const long fpts = lastCoarsened ? 2 : 1;  // fine points per coarse point along the line
  // The pairs: consecutive contributions of one fine coefficient (list order).
  struct Pair {
    const Contribution* q[2];
    int np;
    bool hasI, hasJ;  // operator weights: wI (wJ) read from pw, else 1
    long wiOff;       // pw index of wI relative to 2 F(I)'s
    long wjOff;       // and of the neighbour's w_lo (w_hi: + 1)
  };
  std::vector<Pair> pairs;
  for (size_t m = 0; m < list.size();) {
    Pair p;
    p.q[0] = &list[m];
    p.np = 1;
    if (m + 1 < list.size() && list[m + 1].fineOff == list[m].fineOff &&
        std::equal(list[m].delta, list[m].delta + 3, list[m + 1].delta) &&
        std::equal(list[m].g, list[m].g + 3, list[m + 1].g)) {
      p.q[1] = &list[m + 1];
      p.np = 2;
    }
    m += p.np;
    const Contribution& q = *p.q[0];
    long fpOff = 0, gOff = 0;
    for (int d = 0; d < D; ++d) {
      fpOff += static_cast<long>(q.delta[d]) * L.st[d];
      gOff += static_cast<long>(q.g[d]) * L.st[d];
    }
    p.hasI = q.delta[c] != 0;
    p.wiOff = q.delta[c] < 0 ? 2 * fpOff + 1 : 2 * fpOff;
    p.hasJ = q.g[c] % 2 != 0;
    p.wjOff = 2 * gOff;
    pairs.push_back(p);
  }
  // Per line: the pairs' parents inside the grid across the line, with their weights
  // (the operator's: their pw index relative to 2 F(I) of the line's first point and
  // their step per coarse point; the fixed ones, or 1: a constant, step 0). A line whose
  // every contribution lies inside across it (all but the grid's edge lines) takes all of
  // them, listed once.
  struct Run {
    long fo;
    int np;
    int e[2];
    const Contribution* q[2];
    long wiOff, si;
    const double* wiC;
    long wjOff[2], sj;
    const double* wjC[2];
  };
  const double* pw = L.pw.data();
  const long ps = 2 * fpts;  // pw's step per coarse point along the line
  const auto outside = [&](int d, int fp, int g, int J) {
    return !((cyclic >> d) & 1) &&
           (fp < 0 || fp >= L.n[d] || g < 0 || g >= L.n[d] || J < 0 || J >= C.n[d]);
  };
  // The runs of a line at I, F (filter: check the dimensions across it).
  const auto makeRuns = [&](const int* I, const int* F, bool filter, std::vector<Run>& runs) {
    runs.clear();
    for (const Pair& p : pairs) {
      Run r;
      r.np = 0;
      for (int k = 0; k < p.np; ++k) {
        const Contribution& q = *p.q[k];
        bool inside = true;
        for (int d = 0; filter && d < dl; ++d)
          if (outside(d, F[d] + q.delta[d], F[d] + q.g[d], I[d] + q.J[d])) inside = false;
        if (!inside) continue;
        r.q[r.np] = &q;
        r.e[r.np] = q.e;
        r.wjOff[r.np] = p.wjOff + (p.np == 2 ? k : 0);
        r.wjC[r.np] = &q.W;  // the fixed weight; 1 where the operator one is not read
        ++r.np;
      }
      if (r.np == 0) continue;
      r.fo = p.q[0]->fineOff;
      r.wiOff = p.wiOff;
      r.wiC = &p.q[0]->wf;
      r.si = op && p.hasI ? ps : 0;
      r.sj = op && p.hasJ ? ps : 0;
      runs.push_back(r);
    }
  };
  std::vector<Run> allRuns, edgeRuns;
  allRuns.reserve(pairs.size());
  edgeRuns.reserve(pairs.size());
  makeRuns(nullptr, nullptr, false, allRuns);
  ForBoxLines(D, lo, hi, [&](const int* pos) {
    int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    int F[3] = {0, 0, 0};
    for (int d = 0; d < D; ++d) F[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
    const long fF = L.Framed(F);  // F(I) of the line's first point
    double* out = coarse + C.Framed(I) * Kc;
    const double* af = fine + fF * Kf;
    const double* pwl = op ? pw + 2 * fF : nullptr;  // the line's operator weights
    bool outerInterior = true;
    for (int d = 0; d < dl; ++d)
      if (I[d] < ilo[d] || I[d] > ihi[d]) outerInterior = false;
    if (!outerInterior) makeRuns(I, F, true, edgeRuns);
    const std::vector<Run>& runs = outerInterior ? allRuns : edgeRuns;
    const auto wi = [&](const Run& r) { return r.si ? pwl + r.wiOff : r.wiC; };
    const auto wj = [&](const Run& r, int k) { return r.sj ? pwl + r.wjOff[k] : r.wjC[k]; };
    const long fstep = fpts * Kf;
    // The line's points outside the interior run, every parent checked along the line.
    const int ja = std::max(lo[dl], ilo[dl]), jb = std::min(hi[dl], ihi[dl]);
    for (int j = lo[dl]; j <= hi[dl]; ++j) {
      if (j >= ja && j <= jb) continue;
      const int t = j - lo[dl];
      const int Fl = lastCoarsened ? 2 * j + 1 : j;
      for (const Run& r : runs)
        for (int k = 0; k < r.np; ++k) {
          const Contribution& q = *r.q[k];
          if (outside(dl, Fl + q.delta[dl], Fl + q.g[dl], j + q.J[dl])) continue;
          const double a = af[t * fstep + r.fo];
          if (a == 0.0) continue;
          out[static_cast<long>(t) * Kc + r.e[k]] += (wi(r)[t * r.si] * a) * wj(r, k)[t * r.sj];
        }
    }
    if (ja > jb) return;
    // In chunks of kGalerkinChunk points, so that the pairs' passes find the chunk's fine
    // records and coarse sums in the first-level cache (a long line's do not fit).
    for (int t0 = ja - lo[dl]; t0 <= jb - lo[dl]; t0 += kGalerkinChunk) {
      const int t1 = std::min(jb - lo[dl], t0 + kGalerkinChunk - 1);
      for (const Run& r : runs) {
        const bool si = r.si != 0, sj = r.sj != 0;
        if (r.np == 2)
          GalerkinRunOf<2>(si, sj, out, Kc, af, fstep, r.fo, wi(r), *r.wiC, wj(r, 0), wj(r, 1),
                           *r.wjC[0], *r.wjC[1], ps, r.e[0], r.e[1], t0, t1);
        else
          GalerkinRunOf<1>(si, sj, out, Kc, af, fstep, r.fo, wi(r), *r.wiC, wj(r, 0), wj(r, 0),
                           *r.wjC[0], *r.wjC[0], ps, r.e[0], r.e[0], t0, t1);
      }
    }
  });
}

}  // namespace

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
  const bool oneDim = mask != 0 && (mask & (mask - 1)) == 0;
  const bool lineKernel = m_Options.setupKernels && oneDim;
  if (L.interpDim >= 0 && !lineKernel) {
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
  if (lineKernel) {
    GalerkinOneDimension(D, m_Cyclic, mask, L, C, fine, coarse.data(), list, lo, hi, ilo, ihi);
    return;
  }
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
