// DV_MultigridTransfer: the residual and restriction of a level to the next (r = b - A x,
// then b_c = P^T r, the fine points under each coarse one summed in one fixed order) and
// the prolongation x += P x_c, line by line, with the kernels for their common shapes;
// with operator-dependent weights (LevelData::pw) point by point; and those weights.
#include "DV_MultigridTransfer.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "DV_MultigridLevels.h"

namespace Dorvak {

using namespace MultigridDetail;

namespace {

// Plane cycles per weight on a 3-D plane level (PlaneWeights): at 64^3, 4 cycles left
// 10-25 CG iterations on the media of bench_multigrid_media, 8 cycles 9-13.
constexpr int kPlaneWeightCycles = 8;

// One line of the restriction: out[j] = the sum over m (in order, from 0) of
// w[m] * r[base + off[m]], base advancing by step. N > 0: exactly N terms (a 2-D line
// level has three: the fine lines 2I, 2I + 1, 2I + 2); 0: nw of them.
template <int N>
void RestrictLine(double* __restrict out, const double* __restrict r, const double* w,
                  const long* off, int nw, long base, long step, int len) {
  const int n = N > 0 ? N : nw;
  for (int j = 0; j < len; ++j, base += step) {
    double t = 0.0;
    for (int m = 0; m < n; ++m) t += w[m] * r[base + off[m]];
    out[j] = t;
  }
}

// One line of the prolongation when the line's dimension is not coarsened: x[j] += the
// sum over the parents o (in order, from 0) of ow[o] * xc[ooff[o] + j]. N > 0: exactly N
// parents (1 or 2 in a 2-D line level); 0: no of them.
template <int N>
void ProlongateLine(double* __restrict x, const double* __restrict xc, const double* ow,
                    const long* ooff, int no, int j0, int len) {
  const int n = N > 0 ? N : no;
  for (int j = j0; j < j0 + len; ++j, ++x) {
    double t = 0.0;
    for (int o = 0; o < n; ++o) t += ow[o] * xc[ooff[o] + j];
    *x += t;
  }
}

// One line of the restriction with operator weights along a dimension c other than the
// line's: out[j] = w_hi(F - 1) r(F - 1) + r(F) + w_lo(F + 1) r(F + 1) at F = r + j, the
// neighbours across c sc apart, summed from 0 in that order (w: the fine points' weight
// pairs from F's).
void RestrictOperatorLine(double* __restrict out, const double* __restrict r,
                          const double* __restrict w, long sc, int len) {
  for (int j = 0; j < len; ++j) {
    double t = 0.0;
    t += w[2 * (j - sc) + 1] * r[j - sc];
    t += r[j];
    t += w[2 * (j + sc)] * r[j + sc];
    out[j] = t;
  }
}

// One line of the prolongation with operator weights along a dimension other than the
// line's, x[j] += t with t summed from 0: a fine line on a coarse one (Kind 0) t = lo[j];
// else t = w_lo(j) lo[j] + w_hi(j) hi[j] over the parents present (Kind 1: lo only, 2: hi
// only, 3: both, in that order; w: the fine points' weight pairs).
template <int Kind>
void ProlongateOperatorLine(double* __restrict x, const double* __restrict lo,
                            const double* __restrict hi, const double* __restrict w, int len) {
  for (int j = 0; j < len; ++j) {
    double t = 0.0;
    if (Kind == 0) t += lo[j];
    if (Kind & 1) t += w[2 * j] * lo[j];
    if (Kind & 2) t += w[2 * j + 1] * hi[j];
    x[j] += t;
  }
}

// The line's (plane's) responses w_lo, w_hi of every owned fine point between two coarse
// ones along c (LineWeights, PlaneWeights) made into its weights. Both parents inside the
// grid: the responses, a negative one taken as 0, divided by their sum, so that the
// weights lie in [0, 1] and sum to 1 as the fixed ones do (equal responses give 1/2
// exactly; both 0: 1/2 and 1/2). The raw responses do not: a coarse value 1 on whole
// lines breaks the Dirichlet condition at the lines' ends, and the response is pulled
// towards 0 over a boundary layer of about sqrt(along / across couplings) points, which a
// smooth error, 0 on the boundary itself, does not have; on the Galerkin levels the
// coarse rows near the ends carry part of the fine rows' Dirichlet coupling in their
// couplings across, whose sum turns positive, and the responses there turn negative. A
// point on the grid's edge in c (its other parent the boundary, dropped) keeps its
// response when it is positive (the boundary's coupling sits in its diagonal: the
// interpolation towards the boundary value 0, 1/3 on a cell-centred edge), else 1/2.
void ConstantPreservingWeights(MultigridHierarchy::LevelData& L, int D, int c) {
  const int n = L.n[c];
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    if (pos[c] % 2 != 0) return;  // on a coarse point: weight 1, pw unread
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const long i0 = L.Framed(p);
    const bool lowEdge = pos[c] == 0, highEdge = pos[c] == n - 1;
    for (int j = 0; j < len; ++j) {
      double& wlo = L.pw[2 * (i0 + j)];
      double& whi = L.pw[2 * (i0 + j) + 1];
      if (lowEdge || highEdge) {
        double& w = lowEdge ? whi : wlo;
        if (!(w > 0.0 && std::isfinite(w))) w = 0.5;
        continue;
      }
      wlo = std::max(wlo, 0.0);
      whi = std::max(whi, 0.0);
      const double sum = wlo + whi;
      if (sum > 0.0 && std::isfinite(sum)) {
        wlo = wlo / sum;
        whi = whi / sum;
      } else {
        wlo = 0.5;
        whi = 0.5;
      }
    }
  });
}

}  // namespace

void MultigridHierarchy::Restrict(int l, bool xZero) {
  ScopedPhase timed(m_Timers, kMgTransfer);
  LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int D = m_D;
  const int nt = L.nt;
  const long* offs = L.offs.data();
  // The residual r = b - A x on the owned points (x's frame up to date); b itself when x
  // is zero (its frame exchanged instead of r's; b's frame is read nowhere else).
  MultigridArray& res = xZero ? L.b : L.r;
  if (!xZero) Exchange(l, L.x.data(), 1);
  // Five terms: the fine five-point level; nine: its Galerkin levels.
  // Five and nine terms: the 2-D levels and the xy-planes'; seven and fifteen: the 3-D
  // fine level and its levels coarsened in z.
  const auto residual = nt == 5    ? ResidualLine<5>
                        : nt == 9  ? ResidualLine<9>
                        : nt == 7  ? ResidualLine<7>
                        : nt == 15 ? ResidualLine<15>
                                   : ResidualLine<0>;
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  if (!xZero) ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const long i = L.Framed(p);
    residual(L.r.data(), L.b.data(), L.x.data(), L.coef, L.cs, offs, nt, i,
             L.coefFramed ? i : L.Owned(p), len);
  }, m_Parity);
  Exchange(l, res.data(), 1);

  const int mask = L.mask;
  int lo[3], hi[3];
  for (int d = 0; d < 3; ++d) {
    lo[d] = d < D && !L.replicated ? C.lo[d][m_Coords[d]] : 0;
    hi[d] = d < D && !L.replicated ? C.hi[d][m_Coords[d]] : C.n[d] - 1;
  }
  if (L.interpDim >= 0) {
    // Operator weights: b_c(I) = w_hi(F - 1) r(F - 1) + r(F) + w_lo(F + 1) r(F + 1) along
    // the coarsened dimension, F = 2I + 1 (the fine points under I in the fixed path's
    // order; beyond the grid r and the weights are 0).
    const int c = L.interpDim;
    const long sc = L.st[c];
    const double* r = res.data();
    const double* pw = L.pw.data();
    ForBoxLines(D, lo, hi, [&](const int* pos) {
      int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      I[D - 1] = lo[D - 1];
      int F[3] = {I[0], I[1], I[2]};
      F[c] = 2 * I[c] + 1;
      const long f0 = L.Framed(F);
      const int len = hi[D - 1] - lo[D - 1] + 1;
      if (c != D - 1) {
        // Along a line of x the fine and the coarse points both advance by one.
        RestrictOperatorLine(&C.b[C.Framed(I)], r + f0, pw + 2 * f0, sc, len);
        return;
      }
      for (int j = 0; j < len; ++j) {
        const long f = f0 + 2 * j;
        double t = 0.0;
        t += pw[2 * (f - sc) + 1] * r[f - sc];
        t += r[f];
        t += pw[2 * (f + sc)] * r[f + sc];
        I[D - 1] = lo[D - 1] + j;
        C.b[C.Framed(I)] = t;
      }
    }, m_Parity);
    if (C.gatherIn) Gather(l + 1, C.b, 1);
    return;
  }
  // The fine points under a coarse one, in the sum's order, with their weights.
  int under[27][3];
  double w[27];
  long off[27];
  const int nw = FinePointsUnder(D, mask, L.st, under, w, off);
  const long step = (mask >> (D - 1)) & 1 ? 2 : 1;
  const double* r = res.data();
  const auto restrictLine = nw == 3 ? RestrictLine<3> : RestrictLine<0>;
  ForBoxLines(D, lo, hi, [&](const int* pos) {
    int I[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    int fp0[3] = {0, 0, 0};
    for (int d = 0; d < D; ++d) fp0[d] = (mask >> d) & 1 ? 2 * I[d] + 1 : I[d];
    long base = L.Framed(fp0);
    double* out = &C.b[C.Framed(I)];
    restrictLine(out, r, w, off, nw, base, step, hi[D - 1] - lo[D - 1] + 1);
  }, m_Parity);
  if (C.gatherIn) Gather(l + 1, C.b, 1);
}

void MultigridHierarchy::Prolongate(int l) {
  ScopedPhase timed(m_Timers, kMgTransfer);
  LevelData& L = *m_Levels[l];
  LevelData& C = *m_Levels[l + 1];
  const int D = m_D;
  const int mask = L.mask;
  Exchange(l + 1, C.x.data(), 1);
  const bool lastCoarsened = (mask >> (D - 1)) & 1;
  const double* xc = C.x.data();
  if (L.interpDim >= 0) {
    // Operator weights along the coarsened dimension: a fine point on a coarse one takes
    // it, one between two takes w_lo and w_hi of them (a parent beyond the grid dropped).
    const int c = L.interpDim;
    const int nc = C.n[c];
    const double* pw = L.pw.data();
    ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
      const int len = L.f[D - 1] - L.s[D - 1] + 1;
      if (c != D - 1) {
        // The parents of a whole fine line are two (one) whole coarse lines.
        p[D - 1] = L.s[D - 1];
        const long f0 = L.Framed(p);
        int J[3] = {p[0], p[1], p[2]};
        const int i = p[c];
        if (i % 2 != 0) {
          J[c] = (i - 1) / 2;
          ProlongateOperatorLine<0>(&L.x[f0], xc + C.Framed(J), nullptr, nullptr, len);
          return;
        }
        const bool hasLo = i / 2 - 1 >= 0, hasHi = i / 2 < nc;
        J[c] = i / 2 - 1;
        const double* lo = hasLo ? xc + C.Framed(J) : nullptr;
        J[c] = i / 2;
        const double* hi = hasHi ? xc + C.Framed(J) : nullptr;
        const double* w = pw + 2 * f0;
        if (hasLo && hasHi)
          ProlongateOperatorLine<3>(&L.x[f0], lo, hi, w, len);
        else if (hasLo)
          ProlongateOperatorLine<1>(&L.x[f0], lo, nullptr, w, len);
        else if (hasHi)
          ProlongateOperatorLine<2>(&L.x[f0], nullptr, hi, w, len);
        return;
      }
      for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
        p[D - 1] = j;
        const long fi = L.Framed(p);
        int J[3] = {p[0], p[1], p[2]};
        const int i = p[c];
        double t = 0.0;
        if (i % 2 != 0) {
          J[c] = (i - 1) / 2;
          t += xc[C.Framed(J)];
        } else {
          if (i / 2 - 1 >= 0) {
            J[c] = i / 2 - 1;
            t += pw[2 * fi] * xc[C.Framed(J)];
          }
          if (i / 2 < nc) {
            J[c] = i / 2;
            t += pw[2 * fi + 1] * xc[C.Framed(J)];
          }
        }
        L.x[fi] += t;
      }
    }, m_Parity);
    return;
  }
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    // The parents across the line (dimensions before the last), row-major: weight
    // product and coarse framed offset (the last dimension's part added per point).
    int J[3][2];
    double W[3][2];
    int cnt[3] = {1, 1, 1};
    J[0][0] = J[1][0] = 0;
    W[0][0] = W[1][0] = 1.0;
    for (int d = 0; d < D - 1; ++d) cnt[d] = Parents(p[d], L.n[d], (mask >> d) & 1, J[d], W[d],
                                             (m_Cyclic >> d) & 1);
    double ow[4];
    long ooff[4];
    int no = 0;
    for (int p0 = 0; p0 < cnt[0]; ++p0)
      for (int p1 = 0; p1 < (D > 2 ? cnt[1] : 1); ++p1) {
        ow[no] = D > 2 ? W[0][p0] * W[1][p1] : W[0][p0];
        ooff[no] = static_cast<long>(J[0][p0] - C.s[0] + 1) * C.st[0] - C.s[D - 1] + 1;
        if (D > 2) ooff[no] += static_cast<long>(J[1][p1] - C.s[1] + 1) * C.st[1];
        ++no;
      }
    p[D - 1] = L.s[D - 1];
    double* x = &L.x[L.Framed(p)];
    if (!lastCoarsened) {  // one parent along the line, weight 1: (w * 1) * x = w * x
      const int len = L.f[D - 1] - L.s[D - 1] + 1;
      if (no == 1)
        ProlongateLine<1>(x, xc, ow, ooff, no, L.s[D - 1], len);
      else if (no == 2)
        ProlongateLine<2>(x, xc, ow, ooff, no, L.s[D - 1], len);
      else
        ProlongateLine<0>(x, xc, ow, ooff, no, L.s[D - 1], len);
      return;
    }
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j, ++x) {
      int Jl[2];
      double Wl[2];
      const int cl = Parents(j, L.n[D - 1], lastCoarsened, Jl, Wl, (m_Cyclic >> (D - 1)) & 1);
      double t = 0.0;
      for (int o = 0; o < no; ++o)
        for (int q = 0; q < cl; ++q) t += (ow[o] * Wl[q]) * xc[ooff[o] + Jl[q]];
      *x += t;
    }
  }, m_Parity);
}

// The weights of every owned point. On a level whose smoother solves lines across c (a
// 2-D level, a plane hierarchy's level): LineWeights; on a 3-D plane level (c = z):
// PlaneWeights; either's responses made weights by ConstantPreservingWeights. Otherwise (a point or 3-D line level coarsened in one dimension) the row collapsed
// along the other dimensions, point by point (each a function of its own row alone, so
// the same at every process count): the kept terms summed by their offset along c, in
// term order (A(-1), A(0), A(+1)); w_lo = -A(-1) / A(0), w_hi = -A(+1) / A(0). A row
// whose A(0) is not positive keeps 1/2 and 1/2.
void MultigridHierarchy::OperatorWeights(int l, int c, const double* framed) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  L.interpDim = c;
  L.pw.assign(2 * static_cast<size_t>(L.total), 0.0);
  const int S = L.slots;
  int side[27], slot[27];
  for (int t = 0; t < L.nt; ++t) {
    int o[3] = {0, 0, 0};
    OffsetOfIndex(D, L.terms[t], o);
    side[t] = o[c];
    slot[t] = L.slotOf[L.terms[t]];
  }
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  if (L.lines && c != D - 1 && !L.inv.empty()) {
    LineWeights(l, c);
    ConstantPreservingWeights(L, D, c);
    Exchange(l, L.pw.data(), 2);
    return;
  }
  if (L.planes && c == 0 && D == 3) {
    PlaneWeights(l, kPlaneWeightCycles);
    ConstantPreservingWeights(L, D, c);
    Exchange(l, L.pw.data(), 2);
    return;
  }
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    const long i0 = L.Framed(p);
    for (int j = 0; j < len; ++j) {
      const double* a = framed + (i0 + j) * S;
      double sum[3] = {0.0, 0.0, 0.0};
      for (int t = 0; t < L.nt; ++t) sum[side[t] + 1] += a[slot[t]];
      double wlo = 0.5, whi = 0.5;
      if (sum[1] > 0.0 && std::isfinite(sum[1])) {
        wlo = -sum[0] / sum[1];
        whi = -sum[2] / sum[1];
      }
      L.pw[2 * (i0 + j)] = wlo;
      L.pw[2 * (i0 + j) + 1] = whi;
    }
  });
  Exchange(l, L.pw.data(), 2);
}

namespace {

// LineWeights' forward elimination along one line of n points (weights pw from its
// first point, coefficients coef + j cs, 1/den inv): the right-hand sides b_k = 0 less
// the terms lo (k = 0) or hi (k = 1), in order; y_k = (b_k - west y_k) / den, from
// carry and left there. NS > 0: exactly NS terms on each side.
template <int NS>
void LineWeightsForward(double* __restrict pw, const double* __restrict coef, long cs,
                        const double* __restrict inv, const int* lo, int nlo, const int* hi,
                        int nhi, int west, int n, double* carry) {
  const int kl = NS > 0 ? NS : nlo, kh = NS > 0 ? NS : nhi;
  double y0 = carry[0], y1 = carry[1];
  for (int j = 0; j < n; ++j) {
    const double* a = coef + j * cs;
    double b0 = 0.0, b1 = 0.0;
    for (int m = 0; m < kl; ++m) b0 -= a[lo[m]];
    for (int m = 0; m < kh; ++m) b1 -= a[hi[m]];
    const double lw = west >= 0 ? a[west] : 0.0;
    y0 = (b0 - lw * y0) * inv[j];
    y1 = (b1 - lw * y1) * inv[j];
    pw[2 * j] = y0;
    pw[2 * j + 1] = y1;
  }
  carry[0] = y0;
  carry[1] = y1;
}

}  // namespace

// Line weights: on every line (along the last dimension, exactly solved by the smoother)
// w_lo solves the line's own equations A_line w_lo = -(the row's couplings at offset -1
// along c, summed), w_hi the same with +1: the fine line's response to a coarse value 1
// on the line below (above), through the line's Thomas factors along the whole global
// line, pipelined as the smoother's eliminations.
void MultigridHierarchy::LineWeights(int l, int c) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  int side[27];
  for (int t = 0; t < L.nt; ++t) {
    int o[3] = {0, 0, 0};
    OffsetOfIndex(D, L.terms[t], o);
    side[t] = o[c];
  }
  std::vector<long> first, firstFramed;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    first.push_back(L.Owned(p));
    firstFramed.push_back(L.Framed(p));
  });
  const std::vector<long>& firstCoef = L.coefFramed ? firstFramed : first;
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  const size_t nl = first.size();
  std::vector<double> carry(2 * nl, 0.0);
  CarryIn(carry, L.rankBefore, kTagWeightForward);
  if (m_Options.setupKernels) {
    // The same recurrences with each side's terms listed once (in term order) instead of
    // tested per point, through a kernel with their counts fixed where they are the 2-D
    // shapes' (one or three terms per side).
    int lo[27], hi[27], nlo = 0, nhi = 0;
    for (int t = 0; t < L.nt; ++t) {
      if (side[t] == -1) lo[nlo++] = t;
      if (side[t] == 1) hi[nhi++] = t;
    }
    const auto forward = nlo == 1 && nhi == 1   ? LineWeightsForward<1>
                         : nlo == 3 && nhi == 3 ? LineWeightsForward<3>
                                                : LineWeightsForward<0>;
    for (size_t li = 0; li < nl; ++li)
      forward(L.pw.data() + 2 * firstFramed[li], L.coef + firstCoef[li] * L.cs, L.cs,
              L.inv.data() + first[li], lo, nlo, hi, nhi, L.west, len, &carry[2 * li]);
  } else {
    for (size_t li = 0; li < nl; ++li) {
      double y[2] = {carry[2 * li], carry[2 * li + 1]};
      for (int j = 0; j < len; ++j) {
        const long q = first[li] + j, fi = firstFramed[li] + j;
        const double* a = L.coef + (firstCoef[li] + j) * L.cs;
        double b[2] = {0.0, 0.0};
        for (int t = 0; t < L.nt; ++t) {
          if (side[t] == -1) b[0] -= a[t];
          if (side[t] == 1) b[1] -= a[t];
        }
        const double lw = L.west >= 0 ? a[L.west] : 0.0;
        for (int k = 0; k < 2; ++k) {
          y[k] = (b[k] - lw * y[k]) * L.inv[q];
          L.pw[2 * fi + k] = y[k];
        }
      }
      carry[2 * li] = y[0];
      carry[2 * li + 1] = y[1];
    }
  }
  CarryOut(carry, L.rankAfter, kTagWeightForward);
  std::fill(carry.begin(), carry.end(), 0.0);
  CarryIn(carry, L.rankAfter, kTagWeightBackward);
  for (size_t li = 0; li < nl; ++li) {
    double xn[2] = {carry[2 * li], carry[2 * li + 1]};
    for (int j = len - 1; j >= 0; --j) {
      const long q = first[li] + j, fi = firstFramed[li] + j;
      // cp as FactorLines formed it (the lines here are not periodic).
      const double ue = L.east >= 0 ? L.coef[(firstCoef[li] + j) * L.cs + L.east] : 0.0;
      const double cp = ue * L.inv[q];
      for (int k = 0; k < 2; ++k) {
        xn[k] = L.pw[2 * fi + k] - cp * xn[k];
        L.pw[2 * fi + k] = xn[k];
      }
    }
    carry[2 * li] = xn[0];
    carry[2 * li + 1] = xn[1];
  }
  CarryOut(carry, L.rankBefore, kTagWeightBackward);
}

// Plane weights (3-D plane levels, c = z): every plane's response to a coarse value 1 on
// the plane below (above): its in-plane equations A_plane w = -(the row's couplings at z
// offset -1 (+1), summed) solved by `cycles` iterations w += M (b - A_plane w), M one
// V-cycle of the level's plane hierarchy on every plane at once (its bits the same on
// every process grid). Its right-hand side travels in the level's r, as in SmoothPlanes;
// r is left zero.
void MultigridHierarchy::PlaneWeights(int l, int cycles) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  MultigridHierarchy& H = *L.planes;
  LevelData& P = *H.m_Levels[0];
  // The x, b and r the plane hierarchy shares with the first z level's, for these cycles.
  const ScopedPlaneBorrow borrow(*this, l);
  int side[27];
  std::vector<int> inPlane;
  for (int t = 0; t < L.nt; ++t) {
    int o[3] = {0, 0, 0};
    OffsetOfIndex(D, L.terms[t], o);
    side[t] = o[0];
    if (o[0] == 0) inPlane.push_back(t);
  }
  if (m_Options.setupKernels) {
    PlaneWeightsFast(l, cycles, side, inPlane);
    return;
  }
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  MultigridArray rhs(L.total, 0.0), w(L.total, 0.0);
  for (int k = 0; k < 2; ++k) {
    const int want = k == 0 ? -1 : 1;
    ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], pos[2]};
      const long i0 = L.Framed(p), q0 = L.Owned(p);
      for (int j = 0; j < len; ++j) {
        const double* a = L.coef + (L.coefFramed ? i0 + j : q0 + j) * L.cs;
        double b = 0.0;
        for (int t = 0; t < L.nt; ++t)
          if (side[t] == want) b -= a[t];
        rhs[i0 + j] = b;
        w[i0 + j] = 0.0;
      }
    });
    for (int it = 0; it < cycles; ++it) {
      // The plane cycle's right-hand side: rhs - A_plane w (w's frame exchanged).
      if (it > 0) Exchange(l, w.data(), 1);
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int p[3] = {pos[0], pos[1], pos[2]};
        const long i0 = L.Framed(p), q0 = L.Owned(p);
        for (int j = 0; j < len; ++j) {
          const double* a = L.coef + (L.coefFramed ? i0 + j : q0 + j) * L.cs;
          double t = rhs[i0 + j];
          if (it > 0)
            for (int m : inPlane) t -= a[m] * w[i0 + j + L.offs[m]];
          L.r[i0 + j] = t;
        }
      });
      P.b.swap(L.r);
      H.m_Parity = -1;
      H.m_Half = 0;
      H.Cycle(0);
      P.b.swap(L.r);
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int p[3] = {pos[0], pos[1], pos[2]};
        const long i0 = L.Framed(p);
        for (int j = 0; j < len; ++j) w[i0 + j] += P.x[i0 + j];
      });
    }
    ForBoxLines(D, L.s, L.f, [&](const int* pos) {
      int p[3] = {pos[0], pos[1], pos[2]};
      const long i0 = L.Framed(p);
      for (int j = 0; j < len; ++j) L.pw[2 * (i0 + j) + k] = w[i0 + j];
    });
  }
  std::fill(L.r.begin(), L.r.end(), 0.0);
}

namespace {

// PlaneWeights' passes along one line of n points from framed index i0 and coefficient
// index c0 (coefficients at coef + c cs). Residual: r = (the right-hand side: 0 less the
// NS terms at the response's side, in term order) less the NI in-plane terms times w (in
// term order; none on the first iteration, first true). NS, NI > 0: exactly that many.
template <int NS, int NI>
void PlaneResidualLine(double* __restrict r, const double* __restrict w,
                       const double* __restrict coef, long cs, const int* sideT, int ns,
                       const int* inT, const long* inOff, int ni, long i0, long c0, int n,
                       bool first) {
  const int ks = NS > 0 ? NS : ns, ki = NI > 0 ? NI : ni;
  for (int j = 0; j < n; ++j) {
    const double* a = coef + (c0 + j) * cs;
    double b = 0.0;
    for (int m = 0; m < ks; ++m) b -= a[sideT[m]];
    double t = b;
    if (!first)
      for (int m = 0; m < ki; ++m) t -= a[inT[m]] * w[i0 + j + inOff[m]];
    r[i0 + j] = t;
  }
}

}  // namespace

// PlaneWeights through its own kernels (MultigridOptions::setupKernels): the same
// operations with fewer passes and arrays. The right-hand side is recomputed in the
// residual's pass instead of stored (the same sum), the first iteration's w = 0 + x and
// the last one's sum written to the weights directly, and w's frame comes from the plane
// hierarchy's exchange (the residual reads w only in its plane, whose frame that exchange
// fills alike without the neighbours across z).
void MultigridHierarchy::PlaneWeightsFast(int l, int cycles, const int* side,
                                          const std::vector<int>& inPlane) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  MultigridHierarchy& H = *L.planes;
  LevelData& P = *H.m_Levels[0];
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  const int ni = static_cast<int>(inPlane.size());
  long inOff[27];
  for (int m = 0; m < ni; ++m) inOff[m] = L.offs[inPlane[m]];
  MultigridArray w(L.total, 0.0);
  for (int k = 0; k < 2; ++k) {
    const int want = k == 0 ? -1 : 1;
    int sideT[27], ns = 0;
    for (int t = 0; t < L.nt; ++t)
      if (side[t] == want) sideT[ns++] = t;
    const auto residual = ns == 1 && ni == 5   ? PlaneResidualLine<1, 5>
                          : ns == 5 && ni == 5 ? PlaneResidualLine<5, 5>
                                               : PlaneResidualLine<0, 0>;
    for (int it = 0; it < cycles; ++it) {
      if (it > 0) H.Exchange(0, w.data(), 1);
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int p[3] = {pos[0], pos[1], pos[2]};
        const long i0 = L.Framed(p);
        residual(L.r.data(), w.data(), L.coef, L.cs, sideT, ns, inPlane.data(), inOff, ni, i0,
                 L.coefFramed ? i0 : L.Owned(p), len, it == 0);
      });
      P.b.swap(L.r);
      H.m_Parity = -1;
      H.m_Half = 0;
      H.Cycle(0);
      P.b.swap(L.r);
      const bool last = it == cycles - 1;
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int p[3] = {pos[0], pos[1], pos[2]};
        const long i0 = L.Framed(p);
        double* __restrict wl = w.data() + i0;
        const double* __restrict xl = P.x.data() + i0;
        double* __restrict pl = L.pw.data() + 2 * i0 + k;
        if (last) {
          for (int j = 0; j < len; ++j) pl[2 * j] = (it == 0 ? 0.0 : wl[j]) + xl[j];
        } else if (it == 0) {
          for (int j = 0; j < len; ++j) wl[j] = 0.0 + xl[j];
        } else {
          for (int j = 0; j < len; ++j) wl[j] += xl[j];
        }
      });
    }
  }
  std::fill(L.r.begin(), L.r.end(), 0.0);
}

}  // namespace Dorvak
