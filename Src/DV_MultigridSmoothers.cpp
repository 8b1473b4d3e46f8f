// DV_MultigridSmoothers: the smoothing step of a level, one entry (Smooth) and the three
// smoothers behind it, chosen per level at set-up (LevelData::smoother):
//   Point  point Gauss-Seidel in colour order (1/a_ii per point);
//   Line   zebra x-line Gauss-Seidel, each line by the Thomas elimination along the whole
//          global line (FactorLines at set-up; pipelined along the process grid's last
//          dimension; a periodic line by its Sherman-Morrison form, FactorPeriodicLines,
//          pipelined the same way), a colour's lines four at a time;
//   Plane  zebra xy-plane relaxation, each colour's planes by one V-cycle of the level's
//          plane hierarchy (BuildPlanes: a Line hierarchy of its own coarsening y only).
// Every smoother's sweep is followed by its adjoint in the post-smoothing (the colours in
// reverse order), so the cycle stays symmetric.
#include <algorithm>
#include <cmath>
#include <type_traits>

#include "DV_MultigridLevels.h"
#include "DV_MultigridTransfer.h"

namespace Dorvak {

using namespace MultigridDetail;

namespace {

// The forward elimination along G line segments of len points each, from framed indices
// idx[g], owned indices q[g] and coefficient indices cq[g] (the coefficients of the
// segment's point j at coef + (cq[g] + j) * cs, its factor inv at inv[q[g] + j]):
// t = b - the terms across lines (in term order) - west *
// the previous result, times 1 / den, the previous result of line g starting at carry[g]
// and its last one left there. NA > 0: exactly NA terms across (the compiler unrolls
// them); 0: na of them. The lines of one colour never read each other, and each line
// does its own sequence of operations, so G changes no bit; it only lets the processor
// run G independent recurrences side by side (one line's chain of dependent multiplies
// and subtractions alone leaves most of its arithmetic units idle).
template <int NA, int G>
void ForwardLines(double* x, const double* __restrict b, const double* __restrict coef,
                  const double* __restrict inv, long cs, const int* across,
                  const long* acrossOff, int na, int west, const long* idx, const long* q,
                  const long* cq, int len, double* carry) {
  const int n = NA > 0 ? NA : na;
  double y[G];
  for (int g = 0; g < G; ++g) y[g] = carry[g];
  for (int j = 0; j < len; ++j)
    for (int g = 0; g < G; ++g) {
      const long i = idx[g] + j, p = q[g] + j;
      const double* a = coef + (cq[g] + j) * cs;
      double t = b[i];
      for (int m = 0; m < n; ++m) t -= a[across[m]] * x[i + acrossOff[m]];
      if (west >= 0) t -= a[west] * y[g];
      y[g] = t * inv[p];
      x[i] = y[g];
    }
  for (int g = 0; g < G; ++g) carry[g] = y[g];
}

// ForwardLines for the two shapes of a 2-D hierarchy with line relaxation (and of the
// xy-planes' hierarchy of a 3-D one, whose terms all lie in a plane), their terms and
// offsets known here instead of read from lists: the five-point fine level (NA = 2:
// terms S, W, C, E, N; across S and N) and its nine-point Galerkin levels (NA = 6: terms
// in row-major offset order; across the three below and the three above). st: the
// framed buffer's row stride (y's). The same operations in the same order as ForwardLines with
// the lists these shapes give (PlaneShapeMatches).
template <int NA>
struct PlaneShape {
  static constexpr int nt = NA == 2 ? 5 : 9;
  static constexpr int west = NA == 2 ? 1 : 3;
  static constexpr int across[6] = {0, NA == 2 ? 4 : 1, 2, 6, 7, 8};
  static constexpr int dy[6] = {-1, NA == 2 ? 1 : -1, -1, 1, 1, 1};
  static constexpr int dx[6] = {NA == 2 ? 0 : -1, 0, 1, -1, 0, 1};
};

template <int NA>
bool PlaneShapeMatches(int nt, int west, const int* across, const long* acrossOff,
                       int na, long st) {
  using S = PlaneShape<NA>;
  if (nt != S::nt || west != S::west || na != NA) return false;
  for (int m = 0; m < NA; ++m)
    if (across[m] != S::across[m] || acrossOff[m] != S::dy[m] * st + S::dx[m]) return false;
  return true;
}

// A line of a plane is short for the hardware prefetcher (its streams start cold at every
// group), so while it sweeps a group the kernel prefetches, at the same place along the
// line, the next group's coefficients, right-hand side, 1/den and x with the lines on
// either side (next: that group's idx, q, cq; null for the last group and for lines
// longer than kNextGroupLineMax). Prefetches change no value.
constexpr int kNextGroupLineMax = 256;  // points: longer lines take no next-group prefetch
template <int NA, int G>
void ForwardLinesPlane(double* x, const double* __restrict b, const double* __restrict coef,
                       const double* __restrict inv, long cs,
                       long st, const long* idx, const long* q, const long* cq,
                       const long* const* next, int len, double* carry) {
  using S = PlaneShape<NA>;
  constexpr int kLine = 8;  // doubles per cache line
  double y[G];
  for (int g = 0; g < G; ++g) y[g] = carry[g];
  for (int j = 0; j < len; ++j) {
    if (next != nullptr) {
      for (int g = 0; g < G; ++g) {
        const long i = next[0][g] + j;
        Internal::PrefetchAt<3>(coef, (next[2][g] + j) * cs);
        if (j % kLine == 0) {
          Internal::PrefetchAt<3>(b, i);
          Internal::PrefetchAt<3>(x, i);
          Internal::PrefetchAt<3>(x, i - st);
          Internal::PrefetchAt<3>(x, i + st);
          Internal::PrefetchAt<3>(inv, next[1][g] + j);
        }
      }
    }
    for (int g = 0; g < G; ++g) {
      const long i = idx[g] + j, p = q[g] + j;
      const double* a = coef + (cq[g] + j) * cs;
      double t = b[i];
      for (int m = 0; m < NA; ++m) t -= a[S::across[m]] * x[i + S::dy[m] * st + S::dx[m]];
      t -= a[S::west] * y[g];
      y[g] = t * inv[p];
      x[i] = y[g];
    }
  }
  for (int g = 0; g < G; ++g) carry[g] = y[g];
}

// The back substitution along G line segments (as ForwardLines): x_j -= cp_j * x_(j+1)
// from the last point down, x beyond the segment's end starting at carry[g], the
// segment's first result left there. cp_j = u_j * (1 / den_j) is formed here from the
// east coefficient (0 without one) and inv, the product FactorLines formed: the same
// bits as a stored cp, without its array.
template <int G>
void BackwardLines(double* __restrict x, const double* __restrict coef,
                   const double* __restrict inv, long cs, int east, const long* idx,
                   const long* q, const long* cq, int len, double* carry) {
  double xn[G];
  for (int g = 0; g < G; ++g) xn[g] = carry[g];
  for (int j = len - 1; j >= 0; --j)
    for (int g = 0; g < G; ++g) {
      const double ue = east >= 0 ? coef[(cq[g] + j) * cs + east] : 0.0;
      const double cp = ue * inv[q[g] + j];
      xn[g] = x[idx[g] + j] - cp * xn[g];
      x[idx[g] + j] = xn[g];
    }
  for (int g = 0; g < G; ++g) carry[g] = xn[g];
}

// The same for periodic lines, from their stored cp (FactorPeriodicLines: the last point's
// is 0, not u * inv).
template <int G>
void BackwardLinesStored(double* __restrict x, const double* __restrict cp, const long* idx,
                         const long* q, int len, double* carry) {
  double xn[G];
  for (int g = 0; g < G; ++g) xn[g] = carry[g];
  for (int j = len - 1; j >= 0; --j)
    for (int g = 0; g < G; ++g) {
      xn[g] = x[idx[g] + j] - cp[q[g] + j] * xn[g];
      x[idx[g] + j] = xn[g];
    }
  for (int g = 0; g < G; ++g) carry[g] = xn[g];
}

}  // namespace

// The Thomas factors of every line: den_j = d_j - l_j * cp_(j-1), cp_j = u_j / den_j,
// along the whole global line in index order (the segments before this process's one
// first: their last cp arrives from the process before), so the factors are those of
// one serial elimination whatever the process grid.
void MultigridHierarchy::FactorLines(int l) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  L.inv.resize(L.owned);  // written in full below
  std::vector<long> first, firstFramed;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    first.push_back(L.Owned(p));
    firstFramed.push_back(L.Framed(p));
  });
  std::vector<double> carry(first.size(), 0.0);
  CarryIn(carry, L.rankBefore, kTagLineFactor);
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  const int west = L.west, east = L.east, centre = L.centre;
  const double* a = L.coef;
  const long cs = L.cs;
  const std::vector<long>& firstCoef = L.coefFramed ? firstFramed : first;
  double* inv = L.inv.data();
  int bad = 0;
  // kLineGroup lines side by side (each its own recurrence, as in ForwardLines).
  auto factor = [&](auto group, size_t li) {
    constexpr int G = decltype(group)::value;
    double cprev[G];
    for (int g = 0; g < G; ++g) cprev[g] = carry[li + g];
    for (int j = 0; j < len; ++j)
      for (int g = 0; g < G; ++g) {
        const long q = first[li + g] + j;
        const double* aq = a + (firstCoef[li + g] + j) * cs;
        const double lw = west >= 0 ? aq[west] : 0.0;
        const double ue = east >= 0 ? aq[east] : 0.0;
        const double den = aq[centre] - lw * cprev[g];
        if (!(den > 0.0)) bad = 1;
        inv[q] = 1.0 / den;
        cprev[g] = ue * inv[q];  // cp, formed again where it is read (BackwardLines)
      }
    for (int g = 0; g < G; ++g) carry[li + g] = cprev[g];
  };
  size_t li = 0;
  for (; li + kLineGroup <= first.size(); li += kLineGroup)
    factor(std::integral_constant<int, kLineGroup>(), li);
  for (; li < first.size(); ++li) factor(std::integral_constant<int, 1>(), li);
  CarryOut(carry, L.rankAfter, kTagLineFactor);
  int anyBad = 0;
  AllMax(&bad, &anyBad, 1, "Multigrid set-up: the line factors");
  if (anyBad) throw DV_Exception("Multigrid: a line of the operator is not positive definite");
}

// A periodic line's system A (the tridiagonal T plus the corners A(0, n-1) = beta, the
// west coupling of point 0, and A(n-1, 0) = alpha, the east coupling of point n-1) is
// T' + u v^T with gamma = -A(0, 0), T' = T but for T'(0, 0) = A(0, 0) - gamma and
// T'(n-1, n-1) = A(n-1, n-1) - alpha beta / gamma, u = (gamma, 0, .., 0, alpha), v = (1, 0,
// .., 0, beta / gamma) (two couplings of one pair, as on a line of 2, add up the same
// way). The cycle's eliminations run with T''s factors (their west term at point 0 reads
// the carry, 0, so the corner stays out of them), and the correction then takes
// x - (v.x / (1 + v.z)) z, z = T'^-1 u computed here. A line split across processes
// (along the process grid's last dimension) is factorised as FactorLines does, pipelined
// in index order, with z's forward elimination in the same pass and beta and gamma
// carried from the segment of point 0 to that of point n-1; z's back substitution runs
// back, carrying z_(n-1) to the segment of point 0, which keeps the correction's
// scalars. Every value is computed by the operations of one serial elimination of the
// whole line, so the factors are the same whatever the process grid.
void MultigridHierarchy::FactorPeriodicLines(int l) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  L.cp.resize(L.owned);
  L.inv.resize(L.owned);
  L.perZ.resize(L.owned);
  L.per.assign(2 * static_cast<size_t>(L.owned), 0.0);
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  const int n = L.n[D - 1], j0 = L.s[D - 1];
  const bool first = j0 == 0, last = L.f[D - 1] == n - 1;  // holds point 0, point n-1
  const int west = L.west, east = L.east, centre = L.centre;
  std::vector<long> firstQ, firstC;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    firstQ.push_back(L.Owned(p));
    firstC.push_back(L.coefFramed ? L.Framed(p) : L.Owned(p));
  });
  const size_t nl = firstQ.size();
  int bad = 0;
  // Forward, per line: cp of the point before, z's forward value there, beta, gamma.
  std::vector<double> carry(4 * nl, 0.0);
  CarryIn(carry, L.rankBefore, kTagLineFactor);
  for (size_t li = 0; li < nl; ++li) {
    const long q0 = firstQ[li];
    auto at = [&](int j) { return L.coef + (firstC[li] + j) * L.cs; };
    double* c = &carry[4 * li];
    if (first) {
      c[2] = west >= 0 ? at(0)[west] : 0.0;
      c[3] = -at(0)[centre];
    }
    const double beta = c[2], gamma = c[3];
    const double alpha = last && east >= 0 ? at(len - 1)[east] : 0.0;
    double cprev = c[0], y = c[1];
    double* z = &L.perZ[q0];
    for (int j = 0; j < len; ++j) {
      const int g = j0 + j;  // the global index along the line
      const double* aq = at(j);
      const double lw = west >= 0 && g > 0 ? aq[west] : 0.0;
      const double ue = east >= 0 && g < n - 1 ? aq[east] : 0.0;
      double diag = aq[centre];
      if (g == 0) diag -= gamma;
      if (g == n - 1) diag -= alpha * beta / gamma;
      const double den = diag - lw * cprev;
      if (!(den > 0.0)) bad = 1;
      L.inv[q0 + j] = 1.0 / den;
      L.cp[q0 + j] = ue * L.inv[q0 + j];
      cprev = L.cp[q0 + j];
      // z = T'^-1 u: its forward elimination.
      const double uj = (g == 0 ? gamma : 0.0) + (g == n - 1 ? alpha : 0.0);
      y = (uj - lw * y) * L.inv[q0 + j];
      z[j] = y;
    }
    c[0] = cprev;
    c[1] = y;
  }
  CarryOut(carry, L.rankAfter, kTagLineFactor);
  // Back, per line: z of the point after, z_(n-1).
  std::vector<double> back(2 * nl, 0.0);
  CarryIn(back, L.rankAfter, kTagLineFactorBack);
  for (size_t li = 0; li < nl; ++li) {
    const long q0 = firstQ[li];
    double* z = &L.perZ[q0];
    double xn = back[2 * li];
    for (int j = len - 1; j >= 0; --j) {
      xn = z[j] - L.cp[q0 + j] * xn;
      z[j] = xn;
    }
    back[2 * li] = xn;
    if (last) back[2 * li + 1] = z[len - 1];
    if (first) {
      const double beta = carry[4 * li + 2], gamma = carry[4 * li + 3];
      const double ratio = beta / gamma;
      const double denom = 1.0 + z[0] + ratio * back[2 * li + 1];
      if (!(std::fabs(denom) > 0.0) || !std::isfinite(denom)) bad = 1;
      L.per[2 * q0] = ratio;
      L.per[2 * q0 + 1] = 1.0 / denom;
    }
  }
  CarryOut(back, L.rankBefore, kTagLineFactorBack);
  int anyBad = 0;
  AllMax(&bad, &anyBad, 1, "Multigrid set-up: the line factors");
  if (anyBad) throw DV_Exception("Multigrid: a line of the operator is not positive definite");
}

void MultigridHierarchy::PeriodicCorrection(int l, const long* idx, const long* q, int G,
                                            int len) {
  LevelData& L = *m_Levels[l];
  double* x = L.x.data();
  for (int g = 0; g < G; ++g) {
    double* xl = x + idx[g];
    const double* z = &L.perZ[q[g]];
    const double f = (xl[0] + L.per[2 * q[g]] * xl[len - 1]) * L.per[2 * q[g] + 1];
    for (int j = 0; j < len; ++j) xl[j] -= f * z[j];
  }
}

// The zebra order of a 2-D line level with operator weights (coarsened in y, interpDim 0):
// the coarse lines (odd y, colour 1) before the fine ones in the pre-smoothing, so that
// it ends on the fine lines and leaves their residual zero for the restriction, and the
// fine lines first in the post-smoothing, which so solves them for the interpolated
// coarse values before the coarse lines move (the order of hypre's SMG, smg_solve.c).
// Measured with the line responses as the weights (docs/PERFORMANCE.md): the model
// problem 8 -> 5 CG iterations, the media 0-3 fewer but the checkerboards at 512^2 and
// up 1-2 more. The fixed weights keep the fine lines first (their pinned results).
bool MultigridHierarchy::CoarseLinesFirst(int l) const {
  const LevelData& L = *m_Levels[l];
  return m_D == 2 && L.interpDim == 0 && L.colours == 2;
}

void MultigridHierarchy::SmoothLines(int l, bool forward) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  const int C = L.colours;
  const int nt = L.nt;
  const long* offs = L.offs.data();
  const int len = L.f[D - 1] - L.s[D - 1] + 1;
  // The terms across lines (the right-hand side's part) and their framed offsets.
  int across[27];
  long acrossOff[27];
  int na = 0;
  for (int t = 0; t < nt; ++t)
    if (t != L.centre && t != L.west && t != L.east) {
      across[na] = t;
      acrossOff[na++] = offs[t];
    }
  const int west = L.west;
  // A 2-D level of the five- or nine-point shape takes the kernel with fixed terms.
  const long st = L.st[D - 2];
  const bool plane2 = m_Options.fixedShapeKernels &&
                      (PlaneShapeMatches<2>(nt, west, across, acrossOff, na, st) ||
                       PlaneShapeMatches<6>(nt, west, across, acrossOff, na, st));
  // Read-only in the sweeps, and not x: the compiler may keep their loads across x's
  // stores.
  const double* __restrict coef = L.coef;
  const long cs = L.cs;
  const double* __restrict inv = L.inv.data();
  const double* __restrict cp = L.cp.data();  // periodic lines only
  const int east = L.east;
  std::vector<double>& carry = L.carry;
  const bool periodic = !L.perZ.empty();
  // Of a periodic line split across processes: this segment holds point 0, point n-1.
  const bool firstSegment = L.s[D - 1] == 0, lastSegment = L.f[D - 1] == L.n[D - 1] - 1;
  // With operator weights on a 2-D level the coarse lines (odd y) first in the
  // pre-smoothing and the fine ones first in the post-smoothing (CoarseLinesFirst).
  const bool coarseFirst = CoarseLinesFirst(l);
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < C; ++ci) {
      const int c0 = forward ? ci : C - 1 - ci;
      const int c = coarseFirst ? C - 1 - c0 : c0;
      if (!(forward && sweep == 0 && ci == 0 && !m_SmoothOnX)) Exchange(l, L.x.data(), 1);
      std::vector<long>& firstIdx = L.lineIdx[m_Parity + 1][c];
      std::vector<long>& firstQ = L.lineQ[m_Parity + 1][c];
      if (!L.lineListed[m_Parity + 1][c]) ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        if (L.cornerFree) {
          int sum = 0;
          for (int d = 0; d < D - 1; ++d) sum += pos[d];
          if (((sum % 2) + 2) % 2 != c) return;
        } else {
          for (int d = 0; d < D - 1; ++d)
            if ((pos[d] & 1) != ((c >> (D - 2 - d)) & 1)) return;
        }
        int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
        firstIdx.push_back(L.Framed(p));
        firstQ.push_back(L.Owned(p));
      }, m_Parity);
      L.lineListed[m_Parity + 1][c] = true;
      const std::vector<long>& firstC = L.coefFramed ? firstIdx : firstQ;
      const int nl = static_cast<int>(firstIdx.size());
      carry.assign(nl, 0.0);
      double* x = L.x.data();
      const double* __restrict b = L.b.data();
      // The forward elimination of lines li .. li + G - 1 (G = kLineGroup, or 1).
      auto forwardLines = [&](auto groupSize, int li) {
        constexpr int G = decltype(groupSize)::value;
        if (plane2) {
          // The next group's lines, for the kernel's prefetches (a group of G lines only,
          // and short lines only: on lines of 4000 points they gained nothing, presumably
          // because a long line's streams warm up within it and the next group's data
          // would leave the cache before its turn).
          const bool more = G == kLineGroup && li + 2 * G <= nl && len <= kNextGroupLineMax;
          const long* next[3] = {more ? &firstIdx[li + G] : nullptr,
                                 more ? &firstQ[li + G] : nullptr,
                                 more ? &firstC[li + G] : nullptr};
          (na == 2 ? ForwardLinesPlane<2, G> : ForwardLinesPlane<6, G>)(
              x, b, coef, inv, cs, st, &firstIdx[li], &firstQ[li], &firstC[li],
              more ? next : nullptr, len, &carry[li]);
        } else {
          // The five-point fine level has two terms across, a Galerkin level of it six.
          (na == 2 ? ForwardLines<2, G> : na == 6 ? ForwardLines<6, G> : ForwardLines<0, G>)(
              x, b, coef, inv, cs, across, acrossOff, na, west, &firstIdx[li], &firstQ[li],
              &firstC[li], len, &carry[li]);
        }
      };
      // The back substitution of lines li .. li + G - 1 from carry c.
      auto backwardLines = [&](auto groupSize, int li, double* c) {
        constexpr int G = decltype(groupSize)::value;
        if (periodic)
          BackwardLinesStored<G>(x, cp, &firstIdx[li], &firstQ[li], len, c);
        else
          BackwardLines<G>(x, coef, inv, cs, east, &firstIdx[li], &firstQ[li], &firstC[li],
                           len, c);
      };
      const std::integral_constant<int, kLineGroup> groupOf;
      const std::integral_constant<int, 1> single;
      int li = 0;
      if (L.rankBefore < 0 && L.rankAfter < 0) {
        // Whole lines here: each group's back substitution right after its elimination,
        // while its x is still in the cache. The lines of one colour never read each
        // other's x, so the order of the groups changes no value.
        double zero[kLineGroup] = {};
        for (; li + kLineGroup <= nl; li += kLineGroup) {
          forwardLines(groupOf, li);
          std::fill(zero, zero + kLineGroup, 0.0);
          backwardLines(groupOf, li, zero);
          if (periodic) PeriodicCorrection(l, &firstIdx[li], &firstQ[li], kLineGroup, len);
        }
        for (; li < nl; ++li) {
          forwardLines(single, li);
          zero[0] = 0.0;
          backwardLines(single, li, zero);
          if (periodic) PeriodicCorrection(l, &firstIdx[li], &firstQ[li], 1, len);
        }
        continue;
      }
      // Forward elimination, the segments in line order along the process grid; kLineGroup
      // lines at a time, the rest one by one.
      CarryIn(carry, L.rankBefore, kTagLineForward);
      for (; li + kLineGroup <= nl; li += kLineGroup) forwardLines(groupOf, li);
      for (; li < nl; ++li) forwardLines(single, li);
      CarryOut(carry, L.rankAfter, kTagLineForward);
      // Back substitution, the segments in reverse order (a periodic line's x_(n-1)
      // carried with it, at carry[nl + li], to the segment of point 0).
      carry.assign(periodic ? 2 * static_cast<size_t>(nl) : nl, 0.0);
      CarryIn(carry, L.rankAfter, kTagLineBackward);
      for (li = 0; li + kLineGroup <= nl; li += kLineGroup)
        backwardLines(groupOf, li, &carry[li]);
      for (; li < nl; ++li) backwardLines(single, li, &carry[li]);
      if (periodic && lastSegment)
        for (li = 0; li < nl; ++li) carry[nl + li] = x[firstIdx[li] + len - 1];
      CarryOut(carry, L.rankBefore, kTagLineBackward);
      if (!periodic) continue;
      // The rank-one correction x -= f z, f = (x_0 + beta / gamma x_(n-1)) / (1 + v.z)
      // computed where point 0 is (as PeriodicCorrection does) and carried along.
      if (firstSegment)
        for (li = 0; li < nl; ++li) {
          const long q0 = firstQ[li];
          carry[li] = (x[firstIdx[li]] + L.per[2 * q0] * carry[nl + li]) * L.per[2 * q0 + 1];
        }
      carry.resize(nl);
      CarryIn(carry, L.rankBefore, kTagLinePeriodic);
      for (li = 0; li < nl; ++li) {
        double* xl = x + firstIdx[li];
        const double* z = &L.perZ[firstQ[li]];
        const double f = carry[li];
        for (int j = 0; j < len; ++j) xl[j] -= f * z[j];
      }
      CarryOut(carry, L.rankAfter, kTagLinePeriodic);
    }
}

// The operator of level l's xy-planes: the in-plane terms its framed stencil holds (z
// offset 0: row-major offsets 9 .. 17; the terms across planes left out), built into a
// hierarchy of its own on the same blocks (every process alone when the level is
// replicated) that coarsens y only. Its level 0 reads the level's records (framed, slots
// per point) in place, through the in-plane offsets' slots: no copy of the plane
// operator's framed stencil. The stencil's frame is current (exchanged for the level's
// Galerkin product, or the level is replicated).
void MultigridHierarchy::BuildPlanes(int l, const double* framed) {
  LevelData& L = *m_Levels[l];
  int gs[3] = {0, 0, 0}, gf[3];
  for (int d = 0; d < 3; ++d) gf[d] = L.n[d] - 1;
  int slotOf[27];
  for (int k = 0; k < 27; ++k) slotOf[k] = k >= 9 && k < 18 ? L.slotOf[k] : -1;
  MultigridOptions o = m_Options;
  o.smoother = MultigridSmoother::Line;
  o.sweeps = 1;
  o.nullSpaceConstant = false;  // the planes' operators keep their couplings across planes
  L.planes.reset(new MultigridHierarchy);
  if (l > 0) L.planes->m_Lender = m_Levels[0]->planes.get();
  L.planes->m_Coarsenable = 2;
  L.planes->m_PlaneOnly = true;
  L.planes->m_Cyclic = m_Cyclic & 6;  // the planes wrap in y (and x) as the level does
  if (L.replicated) {
    const int one[3] = {1, 1, 1}, zero[3] = {0, 0, 0};
    L.planes->BuildLevels(MPI_COMM_SELF, 3, one, zero, gs, gf, L.s, L.f, slotOf, L.slots,
                          MultigridArray(), framed, o);
  } else {
    L.planes->BuildLevels(m_Comm, 3, m_Dims, m_Coords, gs, gf, L.s, L.f, slotOf, L.slots,
                          MultigridArray(), framed, o);
  }
}

// The plane hierarchies of the z levels are never in use at once (one level smooths at a
// time), and all of them see the same xy blocks: a level of the hierarchy of z level l > 0
// with the same xy block, strides and replication as the first z level's hierarchy's level
// of the same rank, and no more planes, lays its x, b and r out as a prefix of that level's
// (plane z at the same place). Such a level frees its own and takes those while it cycles.
// What a cycle reads there it wrote in the same cycle: x on its parity's planes is zeroed
// (with their xy frame) when the level's cycle starts, r and b are written on them before
// they are read, their frames are exchanged (wrapped) before they are read, a frame beyond
// the grid is written by no level (0 since the arrays were made), and no plane cycle reads
// across planes (its frame in z). Left out: the coarsest level of either hierarchy, whose
// solve runs over every plane of the level (the other parity's with zero couplings, which
// then would multiply another hierarchy's values), and level 0's b (the z level's r, lent).
bool MultigridHierarchy::Borrows(const LevelData& P, int k, bool last) const {
  const MultigridHierarchy* H0 = m_Lender;
  if (H0 == nullptr || last || k + 1 >= H0->LevelCount()) return false;
  const LevelData& Q = *H0->m_Levels[k];
  bool same = !Q.borrowed && P.total <= Q.total && P.replicated == Q.replicated &&
              P.st[0] == Q.st[0];
  for (int d = 1; d < 3; ++d)
    same = same && P.s[d] == Q.s[d] && P.f[d] == Q.f[d] && P.n[d] == Q.n[d] &&
           P.st[d] == Q.st[d];
  return same;
}

// Swaps the borrowed levels' x, r (and b) of z level l's plane hierarchy with those of
// the first z level's; called twice, around the cycles, it gives them back.
void MultigridHierarchy::BorrowPlaneVectors(int l) {
  if (l == 0) return;
  MultigridHierarchy& H = *m_Levels[l]->planes;
  MultigridHierarchy& H0 = *m_Levels[0]->planes;
  for (int k = 0; k < H.LevelCount(); ++k) {
    LevelData& P = *H.m_Levels[k];
    if (!P.borrowed) continue;
    LevelData& Q = *H0.m_Levels[k];
    P.x.swap(Q.x);
    P.r.swap(Q.r);
    if (k > 0) P.b.swap(Q.b);
  }
}

// Zebra plane relaxation: per colour (z parity), the residual on that colour's planes,
// one V-cycle of the plane hierarchy on them, the correction added.
void MultigridHierarchy::SmoothPlanes(int l, bool forward) {
  LevelData& L = *m_Levels[l];
  MultigridHierarchy& H = *L.planes;
  LevelData& P = *H.m_Levels[0];
  const int len = L.f[2] - L.s[2] + 1;
  // The plane cycle's right-hand side lives in L.r (free until the restriction computes
  // the residual again): the same layout, no array of its own.
  struct Lend {
    MultigridArray& a;
    MultigridArray& b;
    Lend(MultigridArray& x, MultigridArray& y) : a(x), b(y) { a.swap(b); }
    ~Lend() { a.swap(b); }
  } lend(P.b, L.r);
  // The x, b and r the plane hierarchy shares with the first z level's, for these cycles.
  const ScopedPlaneBorrow borrow(*this, l);
  const auto residual =
      L.nt == 7 ? ResidualLine<7> : L.nt == 15 ? ResidualLine<15> : ResidualLine<0>;
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < 2; ++ci) {
      const int c = forward ? ci : 1 - ci;
      if (c == 1 && L.n[0] < 2) continue;  // no plane of this colour anywhere
      const bool zero = forward && sweep == 0 && ci == 0;  // x = 0: the residual is b
      if (!zero) Exchange(l, L.x.data(), 1);
      ForBoxLines(3, L.s, L.f, [&](const int* pos) {
        const long i = L.Framed(pos);
        if (zero)
          std::copy(&L.b[i], &L.b[i] + len, &P.b[i]);
        else
          residual(P.b.data(), L.b.data(), L.x.data(), L.coef, L.cs, L.offs.data(), L.nt, i,
                   L.coefFramed ? i : L.Owned(pos), len);
      }, c);
      H.m_Parity = c;
      H.m_Half = m_Options.halfPlaneCycles ? (forward ? 1 : 2) : 0;
      H.Cycle(0);
      H.m_Parity = -1;
      H.m_Half = 0;
      ForBoxLines(3, L.s, L.f, [&](const int* pos) {
        const long i = L.Framed(pos);
        for (int j = 0; j < len; ++j) L.x[i + j] += P.x[i + j];
      }, c);
    }
}

// The one entry of the smoothers: the level's smoother, chosen at set-up.
void MultigridHierarchy::Smooth(int l, bool forward) {
  ScopedPhase timed(m_Timers, kMgSmooth);
  switch (m_Levels[l]->smoother) {
    case MultigridSmoother::Plane:
      SmoothPlanes(l, forward);
      return;
    case MultigridSmoother::Line:
      SmoothLines(l, forward);
      return;
    case MultigridSmoother::Point:
      SmoothPoints(l, forward);
      return;
  }
}

// Point Gauss-Seidel in colour order.
void MultigridHierarchy::SmoothPoints(int l, bool forward) {
  LevelData& L = *m_Levels[l];
  const int D = m_D;
  const int C = L.colours;
  const int nt = L.nt, centre = L.centre;
  const long* offs = L.offs.data();
  for (int sweep = 0; sweep < m_Options.sweeps; ++sweep)
    for (int ci = 0; ci < C; ++ci) {
      const int c = forward ? ci : C - 1 - ci;
      if (!(forward && sweep == 0 && ci == 0 && !m_SmoothOnX)) Exchange(l, L.x.data(), 1);
      ForBoxLines(D, L.s, L.f, [&](const int* pos) {
        int par;  // parity of the line's first update in the last dimension
        if (L.cornerFree) {
          int sum = 0;
          for (int d = 0; d < D - 1; ++d) sum += pos[d];
          par = ((c - sum) % 2 + 2) % 2;
        } else {
          for (int d = 0; d < D - 1; ++d)
            if ((pos[d] & 1) != ((c >> (D - 1 - d)) & 1)) return;
          par = c & 1;
        }
        int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
        int j0 = L.s[D - 1];
        if ((j0 & 1) != par) ++j0;
        p[D - 1] = j0;
        long idx = L.Framed(p);
        long q = L.Owned(p);
        double* x = L.x.data();
        const double* b = L.b.data();
        for (int j = j0; j <= L.f[D - 1]; j += 2, idx += 2, q += 2) {
          const double* a = L.coef + (L.coefFramed ? idx : q) * L.cs;
          double t = b[idx];
          for (int k = 0; k < nt; ++k)
            if (k != centre) t -= a[k] * x[idx + offs[k]];
          x[idx] = t * L.invd[q];
        }
      });
    }
}

}  // namespace Dorvak
