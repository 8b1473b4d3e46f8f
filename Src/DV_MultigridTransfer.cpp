// DV_MultigridTransfer: the residual and restriction of a level to the next (r = b - A x,
// then b_c = P^T r, the fine points under each coarse one summed in one fixed order) and
// the prolongation x += P x_c, line by line, with the kernels for their common shapes.
#include "DV_MultigridTransfer.h"

#include "DV_MultigridLevels.h"

namespace Dorvak {

using namespace MultigridDetail;

namespace {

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
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    // The parents across the line (dimensions before the last), row-major: weight
    // product and coarse framed offset (the last dimension's part added per point).
    int J[3][2];
    double W[3][2];
    int cnt[3] = {1, 1, 1};
    J[0][0] = J[1][0] = 0;
    W[0][0] = W[1][0] = 1.0;
    for (int d = 0; d < D - 1; ++d) cnt[d] = Parents(p[d], L.n[d], (mask >> d) & 1, J[d], W[d]);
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
      const int cl = Parents(j, L.n[D - 1], lastCoarsened, Jl, Wl);
      double t = 0.0;
      for (int o = 0; o < no; ++o)
        for (int q = 0; q < cl; ++q) t += (ow[o] * Wl[q]) * xc[ooff[o] + Jl[q]];
      *x += t;
    }
  }, m_Parity);
}

}  // namespace Dorvak
