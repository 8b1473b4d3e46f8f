// DV_StencilPlan: an index-free, stencil-shaped copy of a 2-D five-point (3-D
// seven-point) matrix and of its ILU(0) factors, with the fused kernels of one
// preconditioned CG iteration. StencilPlan_2D is described here; StencilPlan_3D (further
// down) does the same over the seven points; what both share (layout, pattern reading,
// non-owned runs, whole-buffer passes) is Internal::StencilPlanLayout.
//
// The described storage (PM_Sparse rows of slots, addresses through mappers) stays the
// matrix; a StencilPlan_2D is derived from it once (after PerformLU) and only read. Build()
// accepts a square matrix A over a 2-D array and its local block M when every row holds a
// subset of the five points S (i-1,j), W (i,j-1), D (i,j), E (i,j+1), N (i+1,j), in that
// (ascending column) order, with the diagonal present, S and N present either for every
// point of a grid row or for none, W missing at most at a row's first column and E at
// most at its last; otherwise it returns false and the caller keeps the general path.
// Fits() tells whether a vector has the layout the plan was built for (same owned and
// real box; the columns of A must be the vector's real box).
//
// Data layout: one coefficient stream per stencil point of A, indexed by the owned
// point's row-major number n (S, W, D, E, N); the factors as one interleaved record per
// point and sweep, the lower (S, W) and the upper (E, N, D), so that each sweep reads one
// coefficient stream; an absent entry's slot holds 0 and is never read (per-row flags say
// which are present). Vector elements are reached at buffer offsets -stride, -1, 0, +1,
// +stride from the point, stride being the real box's row length.
//
// Every kernel computes each element with exactly the operations and operands of the
// described one, in the same order, so results are bit for bit those of:
//   MultiplyDot   q = A p on owned points (CmMatrix::MultiplyLocal), returning the local
//                 part of q.p in the order of CmVector::InnerProduct_Local;
//   ForwardUpdate U -= alpha p; r -= alpha q (whole buffers, ghosts included), then the
//                 forward substitution z = L^-1 r of SolveLU on the owned points;
//   BackwardDot   the backward substitution z = U^-1 z of SolveLU, returning the local
//                 part of z.r in the order of CmVector::InnerProduct_Local (one
//                 descending sum over the whole buffer when the owned box fills the real
//                 box, else one ascending partial sum per row, added to the total row by
//                 row in ascending order);
//   ScaleAdd      p *= beta; p += z (whole buffer) in one pass: p = p*beta + z (also in
//                 two parts, ScaleAddBox: a box, then the rest, or the other way round).
// The forward sweep runs one grid row at a time: its recurrence along a row is one
// product and one difference per point (z of the previous point stays in a register),
// and one row keeps its seven pointers in registers. The backward sweep's recurrence is
// a product, two differences and a division per point: it solves G = 4 grid rows at
// once, each one column behind the row it depends on, so that G independent dependency
// chains overlap, with two pointers per row (z, upper record); the order in which
// elements are finished changes, not their arithmetic. One kernel runs a whole group,
// its first and last steps included, and prefetches the next group's coefficients and
// z as it goes (Internal::BackwardGroupKernel). Sums stay in their described
// order (a running sum in a register). BackwardDot adds the terms of rows finished by
// the previous group while the current group is swept (G terms per step), so the
// sum's chain overlaps the sweep's chains without changing its order.
//
// Reproducible sums. MultiplyDot and BackwardDot also take an exact accumulator
// (DV_ReproSum.h; CustomTopology::SumAccumulator() when the topology's mode is on): given
// one, they add each local term (p*q, r*z: the same products, computed as above) to it
// instead of the running sum and return 0; the rest of their arithmetic is unchanged.
// The terms reach the accumulator a finished grid row at a time (ExactSum::AddProducts
// over the row, still in cache), not interleaved with the sweeps: an exact sum does not
// depend on the order, and a tight loop of its own keeps the kernels' registers free.
// BackwardDot's sweep does not read r, so it prefetches the group's rows of r for the
// accumulation that follows it.
// Given nullptr they are the plain kernels, bit for bit.
//
// All operations are local (no communication).
#ifndef DV_STENCILPLAN_H
#define DV_STENCILPLAN_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "DV_CommonArray.h"
#include "DV_CommonMatrix.h"
#include "DV_MatrixDataHolder.h"
#include "DV_ReproSum.h"

namespace Dorvak {

namespace Internal {

// What the stencil plans of every dimension count share: the layout of the vectors a
// plan was built for, the reading of a matrix's pattern into one coefficient stream per
// stencil point, the non-owned runs of the buffer and the whole-buffer passes.
//
// Stencil points ("taps") of D dimensions in ascending column order: tap t < D is the
// point one step back along dimension t, tap D the diagonal, tap t > D the point one
// step ahead along dimension 2D - t (2-D: S, W, D, E, N; 3-D: B, S, W, D, E, N, T). A
// line is a run of owned points along the last dimension. The pattern fits when every
// row holds a subset of the taps in that order with the diagonal present, every tap but
// the two along the last dimension present either for every point of a line or for
// none, and the backward one of those two missing at most at a line's first point, the
// forward one at most at its last.
template <class ElemType, int D>
class StencilPlanLayout {
 public:
  static constexpr int kDims = D;
  static constexpr int kTaps = 2 * D + 1;
  static constexpr int kDiag = D;

  bool Valid() const { return m_Valid; }
  // Whether v has the layout the plan was built for. Local.
  bool Fits(const CmArray<ElemType, D>& v) const {
    if (!m_Valid || v.m_Data == nullptr) return false;
    for (int d = 0; d < D; ++d)
      if (v.m_StartLocal[d] != m_StartLocal[d] || v.m_FinishLocal[d] != m_FinishLocal[d] ||
          v.m_StartReal[d] != m_StartReal[d] || v.m_SizeReal[d] != m_SizeReal[d])
        return false;
    return true;
  }
  // p = p*beta + z on the whole buffer. Local.
  void ScaleAdd(ElemType* p, ElemType beta, const ElemType* z) const {
    for (std::ptrdiff_t k = 0; k < m_RealCount; ++k) p[k] = p[k] * beta + z[k];
  }
  // The same operation on part of the buffer: inside = true, the elements of the box
  // lo .. hi (global indices, clipped to the real box; an empty box holds none);
  // inside = false, every other element. The two calls together compute each element
  // once, as ScaleAdd does, so that a ghost exchange can start between them (the box
  // being the array's safe box). Local.
  void ScaleAddBox(ElemType* p, ElemType beta, const ElemType* z, const int* lo, const int* hi,
                   bool inside) const;

 protected:
  // Which taps a line's points hold: `taps` (bit t for tap t) for every tap but the two
  // along the last dimension; those two away from the line's ends, and wFirst / eLast at
  // its first / last point.
  struct LineShape {
    unsigned taps = 0;
    bool wFirst = false, eLast = false;
    bool Has(int t) const { return (taps >> t) & 1u; }
  };

  // The layout, both patterns and the non-owned runs; false (plan invalid) when the
  // pattern or the layout is not one the kernels cover, or M is not factorised.
  template <class MatA, class MatM>
  bool BuildFrom(const MatA& A, const MatM& M, const CmArray<ElemType, D>& v,
                 std::vector<LineShape>& shapeA, std::vector<ElemType>* tapsA,
                 std::vector<LineShape>& shapeM, std::vector<ElemType>* tapsM);
  // U -= alpha p; r -= alpha q on the non-owned runs of the buffers. Local.
  void UpdateGhosts(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                    const ElemType* q) const {
    for (size_t g = 0; g < m_GhostBegin.size(); ++g) {
      const std::ptrdiff_t b = m_GhostBegin[g], e = b + m_GhostLen[g];
      for (std::ptrdiff_t k = b; k < e; ++k) U[k] = U[k] - alpha * p[k];
      for (std::ptrdiff_t k = b; k < e; ++k) r[k] = r[k] - alpha * q[k];
    }
  }
  // Buffer index of line l's first point (lines in row-major order). Local.
  std::ptrdiff_t LineAt(int l) const {
    std::ptrdiff_t b = m_Base;
    for (int d = D - 2; d >= 0; --d) {
      b += static_cast<std::ptrdiff_t>(l % m_Extent[d]) * m_Step[d];
      l /= m_Extent[d];
    }
    return b;
  }

  bool m_Valid = false;
  int m_Extent[D] = {};           // owned box's extents
  int m_Lines = 0, m_Width = 0;   // lines of the owned box, points per line
  std::ptrdiff_t m_Step[D] = {};  // buffer strides of dimensions 0 .. D-2
  std::ptrdiff_t m_Base = 0;      // buffer index of the first owned element
  std::ptrdiff_t m_RealCount = 0;
  bool m_FillsReal = false;       // owned box == real box
  int m_StartLocal[D] = {}, m_FinishLocal[D] = {};
  int m_StartReal[D] = {}, m_SizeReal[D] = {};
  std::vector<std::ptrdiff_t> m_GhostBegin, m_GhostLen;  // non-owned runs of the buffer

 private:
  template <class MatrixT>
  bool ReadPattern(const MatrixT& mat, const CustomArrayMetric<D>& cols,
                   std::vector<LineShape>& shapes, std::vector<ElemType>* taps) const;
};

template <class ElemType, int D>
template <class MatrixT>
bool StencilPlanLayout<ElemType, D>::ReadPattern(const MatrixT& mat,
                                                 const CustomArrayMetric<D>& cols,
                                                 std::vector<LineShape>& shapes,
                                                 std::vector<ElemType>* taps) const {
  const auto& h = mat.Holder();
  const auto& Y = mat.Y;
  for (int d = 0; d < D; ++d)
    if (Y.m_Start[d] != m_StartLocal[d] || Y.m_Finish[d] != m_FinishLocal[d]) return false;
  const std::ptrdiff_t points = static_cast<std::ptrdiff_t>(m_Lines) * m_Width;
  if (h.Ysize() != points || h.Xsize() != cols.Count()) return false;
  constexpr int kW = D - 1, kE = D + 1;  // the taps along the last dimension
  const unsigned lineTaps = ((1u << kTaps) - 1u) & ~((1u << kW) | (1u << kDiag) | (1u << kE));

  shapes.assign(m_Lines, LineShape());
  for (int t = 0; t < kTaps; ++t) taps[t].assign(static_cast<size_t>(points), 0);
  int cur[D];
  for (int d = 0; d < D; ++d) cur[d] = m_StartLocal[d];
  for (std::ptrdiff_t n = 0; n < points; ++n) {
    const int l = static_cast<int>(n / m_Width), k = static_cast<int>(n % m_Width);
    cur[D - 1] = m_StartLocal[D - 1] + k;
    if (k == 0 && l > 0) {  // next line: dimensions D-2 .. 0, the later ones fastest
      for (int d = D - 2; d >= 0; --d) {
        if (++cur[d] <= m_FinishLocal[d]) break;
        cur[d] = m_StartLocal[d];
      }
    }
    unsigned has = 0;
    int p = h.RowStart(static_cast<int>(n));
    const int rf = h.RowStart(static_cast<int>(n) + 1);
    int t = 0;
    for (; p < rf && h.Col(p) >= 0; ++p) {
      const int c = h.Col(p);
      bool matched = false;
      for (; t < kTaps && !matched; ++t) {
        int pos[D];
        bool inside = true;
        for (int d = 0; d < D; ++d) {
          pos[d] = cur[d];
          if (t < D && d == t) --pos[d];
          if (t > D && d == 2 * D - t) ++pos[d];
          inside = inside && pos[d] >= cols.m_Start[d] && pos[d] <= cols.m_Finish[d];
        }
        if (inside && cols.Index(pos) == c) {
          has |= 1u << t;
          taps[t][n] = h.Value(p);
          matched = true;
        }
      }
      if (!matched) return false;  // an entry outside the stencil points, or out of order
    }
    if (!((has >> kDiag) & 1u)) return false;
    LineShape& sh = shapes[l];
    const bool w = (has >> kW) & 1u, e = (has >> kE) & 1u;
    if (k == 0) {
      sh.taps = has & lineTaps;
      sh.wFirst = w;
    } else if ((has & lineTaps) != sh.taps || !w) {
      return false;
    }
    if (k == m_Width - 1)
      sh.eLast = e;
    else if (!e)
      return false;
    // The neighbour read at a buffer offset is the entry's position: the columns' box is
    // the buffer's box (A) or lies inside it (M).
  }
  return true;
}

template <class ElemType, int D>
template <class MatA, class MatM>
bool StencilPlanLayout<ElemType, D>::BuildFrom(const MatA& A, const MatM& M,
                                               const CmArray<ElemType, D>& v,
                                               std::vector<LineShape>& shapeA,
                                               std::vector<ElemType>* tapsA,
                                               std::vector<LineShape>& shapeM,
                                               std::vector<ElemType>* tapsM) {
  m_Valid = false;
  if (v.m_Data == nullptr || v.LocalEmpty() || !M.Holder().Factorised()) return false;
  m_Lines = 1;
  m_RealCount = 1;
  for (int d = 0; d < D; ++d) {
    m_StartLocal[d] = v.m_StartLocal[d];
    m_FinishLocal[d] = v.m_FinishLocal[d];
    m_StartReal[d] = v.m_StartReal[d];
    m_SizeReal[d] = v.m_SizeReal[d];
    m_Extent[d] = m_FinishLocal[d] - m_StartLocal[d] + 1;
    if (d < D - 1) m_Lines *= m_Extent[d];
    m_RealCount *= m_SizeReal[d];
  }
  m_Width = m_Extent[D - 1];
  m_Base = m_StartLocal[D - 1] + v.m_ElemCoeffs[D - 1];
  for (int d = 0; d < D - 1; ++d) {
    m_Step[d] = v.m_ElemCoeffs[d];
    m_Base += m_Step[d] * m_StartLocal[d];
  }
  m_FillsReal = v.LocalFillsReal();

  // A's columns must number the vector's buffer (its real box); M's the owned box.
  for (int d = 0; d < D; ++d)
    if (A.X.m_Start[d] != m_StartReal[d] ||
        A.X.m_Finish[d] != m_StartReal[d] + m_SizeReal[d] - 1)
      return false;
  if (!(M.X == M.Y)) return false;
  if (!ReadPattern(A, A.X, shapeA, tapsA)) return false;
  if (!ReadPattern(M, M.X, shapeM, tapsM)) return false;

  // The non-owned runs: before the first line, between lines, after the last.
  m_GhostBegin.clear();
  m_GhostLen.clear();
  std::ptrdiff_t done = 0;
  for (int l = 0; l <= m_Lines; ++l) {
    const std::ptrdiff_t b = l < m_Lines ? LineAt(l) : m_RealCount;
    if (b > done) {
      m_GhostBegin.push_back(done);
      m_GhostLen.push_back(b - done);
    }
    done = b + m_Width;
  }
  m_Valid = true;
  return true;
}

template <class ElemType, int D>
void StencilPlanLayout<ElemType, D>::ScaleAddBox(ElemType* p, ElemType beta, const ElemType* z,
                                                 const int* lo, const int* hi,
                                                 bool inside) const {
  // The box relative to the real box, clipped to it.
  std::ptrdiff_t a[D], e[D];  // first and last position of the box, per dimension
  bool empty = false;
  for (int d = 0; d < D; ++d) {
    a[d] = std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(lo[d]) - m_StartReal[d], 0);
    e[d] = std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(hi[d]) - m_StartReal[d],
                                    m_SizeReal[d] - 1);
    empty = empty || e[d] < a[d];
  }
  if (empty) {
    if (!inside) ScaleAdd(p, beta, z);
    return;
  }
  // By value: a captured reference to beta could alias the stores to p.
  auto run = [p, beta, z](std::ptrdiff_t b, std::ptrdiff_t n) {
    for (std::ptrdiff_t k = b; k < b + n; ++k) p[k] = p[k] * beta + z[k];
  };
  // The buffer's lines along the last dimension, in buffer order.
  const std::ptrdiff_t width = m_SizeReal[D - 1];
  const std::ptrdiff_t lines = m_RealCount / width;
  for (std::ptrdiff_t l = 0; l < lines; ++l) {
    bool lineIn = true;
    std::ptrdiff_t rest = l;
    for (int d = D - 2; d >= 0; --d) {
      const std::ptrdiff_t c = rest % m_SizeReal[d];
      rest /= m_SizeReal[d];
      lineIn = lineIn && c >= a[d] && c <= e[d];
    }
    const std::ptrdiff_t b = l * width;
    if (inside) {
      if (lineIn) run(b + a[D - 1], e[D - 1] - a[D - 1] + 1);
    } else if (lineIn) {
      run(b, a[D - 1]);
      run(b + e[D - 1] + 1, width - 1 - e[D - 1]);
    } else {
      run(b, width);
    }
  }
}

// Calls f(std::bool_constant<flags[0]>, ..., std::bool_constant<flags[N-1]>): a run-time
// choice among the 2^N instances of a kernel with N compile-time flags.
template <int N, class F, class... Bs>
inline decltype(auto) WithFlags(const bool* flags, F&& f, Bs... bs) {
  if constexpr (N == 0) {
    return f(bs...);
  } else {
    if (flags[0]) return WithFlags<N - 1>(flags + 1, f, bs..., std::true_type{});
    return WithFlags<N - 1>(flags + 1, f, bs..., std::false_type{});
  }
}

// A backward sweep's sum hook that adds nothing.
struct NoSum {
  void Step() {}
};

// The whole-buffer descending sum of r*z that a backward sweep carries along: G terms
// per step (Step), never below limit, the terms left over added by DrainTo. The order of
// the terms is that of one descending loop, wherever the steps fall.
template <class ElemType, int G>
struct DotDown {
  const ElemType* r;
  const ElemType* z;
  std::ptrdiff_t c;      // next term
  std::ptrdiff_t limit;  // lowest index known final
  ElemType s;
  void Step() {
    if (c - (G - 1) < limit) return;
#pragma GCC unroll 8
    for (int m = 0; m < G; ++m) s += r[c - m] * z[c - m];
    c -= G;
  }
  void DrainTo(std::ptrdiff_t lim) {
    for (; c >= lim; --c) s += r[c] * z[c];
  }
};

// One line of the forward sweep: U -= alpha p, r -= alpha q and z = L^-1 r at its w
// points in ascending order. The lower factor's record of a point is Words words: W
// last, S before it, B before that (3-D: B, S, W; 2-D: S, W); B, S as the template says,
// W away from the first point and there when wFirst. Vectors point at the line's first
// element, c at its first record; R and P are the buffer's row and plane lengths. The
// line's previous z stays in a register: the recurrence is one product and one
// difference per point, so one line at a time keeps every pointer in a register. The
// records are prefetched kAhead points ahead without temporal locality (read once); the
// other streams are left to the hardware (prefetching them too gained nothing).
template <class E, int Words, bool HB, bool HS>
void ForwardLineKernel(E alpha, E* __restrict U, const E* __restrict p, E* __restrict r,
                       const E* __restrict q, E* __restrict z, const E* __restrict c,
                       std::ptrdiff_t R, std::ptrdiff_t P, int w, bool wFirst) {
  static_assert(Words >= 2 && (Words >= 3 || !HB), "record too short");
  constexpr int kAhead = 64;
  constexpr int kWw = Words - 1, kSw = Words - 2, kBw = Words - 3;
  auto at = [&](int k) __attribute__((always_inline)) {  // all but the W term
    U[k] = U[k] - alpha * p[k];
    const E rn = r[k] - alpha * q[k];
    r[k] = rn;
    E s = rn;
    if (HB) s = s - z[k - P] * c[Words * k + kBw];
    if (HS) s = s - z[k - R] * c[Words * k + kSw];
    return s;
  };
  E prev = at(0);
  if (wFirst) prev = prev - z[-1] * c[kWw];
  z[0] = prev;
  for (int k = 1; k < w; ++k) {
    PrefetchAt<0>(c, Words * static_cast<std::ptrdiff_t>(k + kAhead));
    const E s = at(k) - prev * c[Words * k + kWw];
    z[k] = s;
    prev = s;
  }
}

// The backward sweep of G lines of w points at once, line m (m = 0 the highest) one
// point behind line m-1: at step t (0 .. w+G-2) line m works on its point w-1-(t-m)
// when 0 <= t-m <= w-1, with buffer element z[m][-t] and upper record u[m] - Words*t
// (u[m] its record at step 0). The upper record is E, N, (T,) D: Words = 4 in 3-D, 3
// in 2-D (no T). E is present away from a line's last point (not at it), N for m > 0
// and for m = 0 as HN0, T as HT. A point's E neighbour is the value its line finished at
// the previous step, its N neighbour (m > 0) the value line m-1 finished then: both are
// kept in registers (the lines are computed from m = G-1 down within a step, so that
// line m-1's previous value is still there), the same values that the buffer holds. The
// steps that start and end the lines (G-1 each) are unrolled with the lines active in
// them fixed. sum.Step() after every step.
//
// Each step also prefetches, descending from the highest element given in `ahead`,
// Words*G elements of the upper records of the group swept next (its G lines hold
// Words*G*w) and one cache line each of its z lines, of the z lines above them (T) and
// of this group's r (its z.r terms are summed next): in the w + G - 1 steps, the whole
// of each (the z lines of a group span about G row lengths, at most 8 per cache line).
// Without them each line's streams start cold: a line of 64 points is 8 cache lines of
// z and 32 of records, too short for the hardware prefetcher to get ahead of them.
template <class E>
struct GroupAhead {
  const E* rec;  // highest element of each span; the T lines are z's plus P
  const E* z;
  const E* r;
};

template <class E, int Words, int G, bool HN0, bool HT, class Sum>
void BackwardGroupKernel(E* __restrict const* z, const E* __restrict const* u,
                         std::ptrdiff_t R, std::ptrdiff_t P, int w, const GroupAhead<E>& ahead,
                         Sum& sum) {
  static_assert(Words == 4 || (Words == 3 && !HT), "record is E, N, (T,) D");
  constexpr std::ptrdiff_t kLine = 64 / sizeof(E);
  constexpr std::ptrdiff_t kRecLines = (Words * G + kLine - 1) / kLine;
  E* zr[G];
  const E* ur[G];
  E last[G];
  for (int m = 0; m < G; ++m) {
    zr[m] = z[m];
    ur[m] = u[m];
    last[m] = E(0);
  }
  // Step t over lines hi down to lo; line `first` (if any) is at its line's last point.
  auto step = [&](int t, int lo, int hi, int first) __attribute__((always_inline)) {
#pragma GCC unroll 8
    for (int m = hi; m >= lo; --m) {
      E* __restrict zz = zr[m] - t;
      const E* __restrict c = ur[m] - Words * static_cast<std::ptrdiff_t>(t);
      E s = zz[0];
      if (m != first) s = s - last[m] * c[0];
      if (m > 0)
        s = s - last[m - 1] * c[1];
      else if (HN0)
        s = s - zz[R] * c[1];
      if (HT) s = s - zz[P] * c[2];
      s = s / c[Words - 1];
      zz[0] = s;
      last[m] = s;
    }
    const std::ptrdiff_t a = -static_cast<std::ptrdiff_t>(t);
#pragma GCC unroll 4
    for (std::ptrdiff_t i = 0; i < kRecLines; ++i)
      PrefetchAt<3>(ahead.rec, Words * G * a - i * kLine);
    PrefetchAt<3>(ahead.z, kLine * a);
    if (HT) PrefetchAt<3>(ahead.z, P + kLine * a);
    PrefetchAt<3>(ahead.r, kLine * a);
    sum.Step();
  };
#pragma GCC unroll 8
  for (int t = 0; t < G - 1; ++t) step(t, 0, t, t);
  step(G - 1, 0, G - 1, G - 1);
  for (int t = G; t < w; ++t) step(t, 0, G - 1, -1);
#pragma GCC unroll 8
  for (int lo = 1; lo < G; ++lo) step(w - 1 + lo, lo, G - 1, -1);
}

// Interleaves per-tap arrays into one record per point: record n of `out` holds
// taps[0][n], taps[1][n], ... in the order of the list. Set-up only.
template <class E>
void InterleaveTaps(std::vector<E>& out, std::initializer_list<const std::vector<E>*> taps) {
  const size_t words = taps.size(), points = (*taps.begin())->size();
  out.resize(words * points);
  size_t k = 0;
  for (const std::vector<E>* t : taps) {
    for (size_t n = 0; n < points; ++n) out[words * n + k] = (*t)[n];
    ++k;
  }
}

}  // namespace Internal

template <class ElemType>
class StencilPlan_2D : public Internal::StencilPlanLayout<ElemType, 2> {
  using Base = Internal::StencilPlanLayout<ElemType, 2>;

 public:
  enum Tap { kS, kW, kD, kE, kN, kTaps };

  StencilPlan_2D() = default;
  StencilPlan_2D(const StencilPlan_2D&) = delete;
  StencilPlan_2D& operator=(const StencilPlan_2D&) = delete;

  // Derives the plan from A and its factorised local block M for vectors laid out as v.
  // Returns false (plan invalid) when the pattern or the layout is not one the kernels
  // cover, or M is not factorised. Local.
  template <template <int> class MamA, template <int> class MamM>
  bool Build(const CmMatrixSquare<ElemType, 2, PM_Sparse, MamA>& A,
             const CmMatrixSquareLocal<ElemType, 2, PM_Sparse, MamM>& M,
             const CmArray<ElemType, 2>& v);

  // q = A p on the owned points, p's ghosts as they are; returns the local q.p. Local.
  ElemType MultiplyDot(ElemType* q, const ElemType* p) const;
  // U -= alpha p; r -= alpha q on the whole buffers; z = L^-1 r on the owned points. Local.
  void ForwardUpdate(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                     const ElemType* q, ElemType* z) const;
  // z = U^-1 z on the owned points; returns the local z.r. Local.
  ElemType BackwardDot(ElemType* z, const ElemType* r) const;
  // The same kernels with the local terms of q.p and z.r added to *terms (and 0
  // returned); terms == nullptr: the forms above. Local.
  ElemType MultiplyDot(ElemType* q, const ElemType* p, ExactSum* terms) const;
  ElemType BackwardDot(ElemType* z, const ElemType* r, ExactSum* terms) const;

 private:
  using Base::m_Base;
  using Base::m_FillsReal;
  using Base::m_RealCount;
  using Base::m_Width;
  // Which of the five points a grid row's points hold (W/E: away from the row's ends).
  struct RowShape {
    bool s = false, n = false, wFirst = false, eLast = false;
  };
  static constexpr int kGroup = 4;  // 8 was slower here (measured)

  static void ToRowShapes(const std::vector<typename Base::LineShape>& lines,
                          std::vector<RowShape>& rows);
  bool HasW(const RowShape& sh, int j) const { return j > 0 || sh.wFirst; }
  bool HasE(const RowShape& sh, int j) const { return j < m_Width - 1 || sh.eLast; }
  std::ptrdiff_t At(int i, int j) const {
    return m_Base + static_cast<std::ptrdiff_t>(i) * m_Stride + j;
  }
  std::ptrdiff_t Num(int i, int j) const { return static_cast<std::ptrdiff_t>(i) * m_Width + j; }

  // Words of a point's record in the factors' streams, and their order.
  static constexpr int kLowerWords = 2;     // S, W
  enum { kUE, kUN, kUD, kUpperWords };      // E, N, then D

  ElemType ProductPoint(const ElemType* p, int i, int j, const RowShape& sh) const;
  void BackwardPoint(ElemType* z, int i, int j) const;
  template <class Consumer>
  void BackwardRows(ElemType* z, const ElemType* r, int i0, int g, Consumer& consume) const;
  // Grid row i's interior columns of q = A p, with the terms of q.p added to sum
  // (descending when dot < 0, ascending when dot > 0, none when dot == 0).
  ElemType ProductInterior(ElemType* q, const ElemType* p, int i, int dot,
                           ElemType sum) const;
  // q = A p row by row; with dot != 0 each row's terms of q.p go into a partial sum
  // (ascending) handed to done(i, partial) at the row's end; with dot == 0 no sum is
  // formed and done(i, 0) is called once the row is final.
  template <class Done>
  void ProductRows(ElemType* q, const ElemType* p, int dot, Done done) const;
  using DotDown = Internal::DotDown<ElemType, kGroup>;
  struct DotRows;

  int m_Rows = 0;                 // owned box: rows (dimension 0) x width (dimension 1)
  std::ptrdiff_t m_Stride = 0;    // real box row length
  std::vector<RowShape> m_ShapeA, m_ShapeM;
  std::vector<ElemType> m_A[kTaps];  // A's coefficients
  // The factors, per owned point n in row-major order: the lower record at
  // kLowerWords*n, the upper one at kUpperWords*n (absent entries hold 0).
  std::vector<ElemType> m_Lower, m_Upper;
  mutable std::vector<ElemType> m_RowPartial;  // scratch of BackwardDot
};

// The plan ConjGradSolve can use for these types (void: none): a 2-D or 3-D PM_Sparse
// square matrix.
template <class Matrix, class LocalMatrix>
struct StencilPlanFor {
  using type = void;
};
template <class ElemType, template <int> class MamA, template <int> class MamM>
struct StencilPlanFor<CmMatrixSquare<ElemType, 2, PM_Sparse, MamA>,
                      CmMatrixSquareLocal<ElemType, 2, PM_Sparse, MamM>> {
  using type = StencilPlan_2D<ElemType>;
};

// ------------------------------------------------------------------------------------
// Out-of-line definitions
// ------------------------------------------------------------------------------------

template <class ElemType>
void StencilPlan_2D<ElemType>::ToRowShapes(const std::vector<typename Base::LineShape>& lines,
                                           std::vector<RowShape>& rows) {
  rows.assign(lines.size(), RowShape());
  for (size_t i = 0; i < lines.size(); ++i) {
    rows[i].s = lines[i].Has(kS);
    rows[i].n = lines[i].Has(kN);
    rows[i].wFirst = lines[i].wFirst;
    rows[i].eLast = lines[i].eLast;
  }
}

template <class ElemType>
template <template <int> class MamA, template <int> class MamM>
bool StencilPlan_2D<ElemType>::Build(const CmMatrixSquare<ElemType, 2, PM_Sparse, MamA>& A,
                                     const CmMatrixSquareLocal<ElemType, 2, PM_Sparse, MamM>& M,
                                     const CmArray<ElemType, 2>& v) {
  std::vector<typename Base::LineShape> shapeA, shapeM;
  std::vector<ElemType> f[kTaps];
  if (!this->BuildFrom(A, M, v, shapeA, m_A, shapeM, f)) return false;
  Internal::InterleaveTaps(m_Lower, {&f[kS], &f[kW]});
  Internal::InterleaveTaps(m_Upper, {&f[kE], &f[kN], &f[kD]});
  ToRowShapes(shapeA, m_ShapeA);
  ToRowShapes(shapeM, m_ShapeM);
  m_Rows = this->m_Lines;
  m_Stride = this->m_Step[0];
  return true;
}

// ---- Product ----

template <class ElemType>
inline ElemType StencilPlan_2D<ElemType>::ProductPoint(const ElemType* p, int i, int j,
                                                       const RowShape& sh) const {
  const std::ptrdiff_t b = At(i, j), n = Num(i, j);
  ElemType s = ElemType(0);
  if (sh.s) s = s + p[b - m_Stride] * m_A[kS][n];
  if (HasW(sh, j)) s = s + p[b - 1] * m_A[kW][n];
  s = s + p[b] * m_A[kD][n];
  if (HasE(sh, j)) s = s + p[b + 1] * m_A[kE][n];
  if (sh.n) s = s + p[b + m_Stride] * m_A[kN][n];
  return s;
}

namespace Internal {

// The interior of one grid row of the product (columns 1 .. width-2), W and E present,
// S and N as the template says. Dot: 0 none, +1 ascending partial, -1 descending.
template <class ElemType, bool HS, bool HN, int Dot>
inline ElemType StencilProductRun(ElemType* q, const ElemType* p, std::ptrdiff_t b0,
                                  const ElemType* aS, const ElemType* aW, const ElemType* aD,
                                  const ElemType* aE, const ElemType* aN, std::ptrdiff_t stride,
                                  int j0, int j1, ElemType sum) {
  auto point = [&](int j) {
    const std::ptrdiff_t b = b0 + j;
    ElemType s = ElemType(0);
    if (HS) s = s + p[b - stride] * aS[j];
    s = s + p[b - 1] * aW[j];
    s = s + p[b] * aD[j];
    s = s + p[b + 1] * aE[j];
    if (HN) s = s + p[b + stride] * aN[j];
    q[b] = s;
    return s;
  };
  if (Dot < 0) {
    for (int j = j1 - 1; j >= j0; --j) {
      const ElemType s = point(j);
      sum += p[b0 + j] * s;
    }
  } else if (Dot > 0) {
    for (int j = j0; j < j1; ++j) {
      const ElemType s = point(j);
      sum += p[b0 + j] * s;
    }
  } else {
    for (int j = j0; j < j1; ++j) point(j);
  }
  return sum;
}

}  // namespace Internal

template <class ElemType>
ElemType StencilPlan_2D<ElemType>::ProductInterior(ElemType* q, const ElemType* p, int i,
                                                   int dot, ElemType sum) const {
  // S/N fixed at compile time for the whole run.
  const RowShape& sh = m_ShapeA[i];
  const std::ptrdiff_t b0 = At(i, 0), n0 = Num(i, 0);
  const ElemType* a[kTaps];
  for (int t = 0; t < kTaps; ++t) a[t] = m_A[t].data() + n0;
  const int j0 = 1, j1 = m_Width - 1;
  if (j1 <= j0) return sum;
#define DV_STENCIL_DOT(HS, HN, D)                                                     \
  Internal::StencilProductRun<ElemType, HS, HN, D>(q, p, b0, a[0], a[1], a[2], a[3], a[4], \
                                                   m_Stride, j0, j1, sum)
#define DV_STENCIL_RUN(HS, HN)                                                   \
  (dot < 0 ? DV_STENCIL_DOT(HS, HN, -1)                                          \
           : dot > 0 ? DV_STENCIL_DOT(HS, HN, 1) : DV_STENCIL_DOT(HS, HN, 0))
  if (sh.s && sh.n) return DV_STENCIL_RUN(true, true);
  if (sh.s) return DV_STENCIL_RUN(true, false);
  if (sh.n) return DV_STENCIL_RUN(false, true);
  return DV_STENCIL_RUN(false, false);
#undef DV_STENCIL_RUN
#undef DV_STENCIL_DOT
}

template <class ElemType>
template <class Done>
void StencilPlan_2D<ElemType>::ProductRows(ElemType* q, const ElemType* p, int dot,
                                           Done done) const {
  // Per grid row: the two end points through the general point, the interior through a
  // run with S/N fixed at compile time.
  const int last = m_Width - 1;
  for (int i = 0; i < m_Rows; ++i) {
    const RowShape& sh = m_ShapeA[i];
    ElemType partial = ElemType(0);
    const ElemType s0 = ProductPoint(p, i, 0, sh);
    q[At(i, 0)] = s0;
    if (dot) partial += p[At(i, 0)] * s0;
    partial = ProductInterior(q, p, i, dot, partial);
    if (last > 0) {
      const ElemType sl = ProductPoint(p, i, last, sh);
      q[At(i, last)] = sl;
      if (dot) partial += p[At(i, last)] * sl;
    }
    done(i, partial);
  }
}

template <class ElemType>
ElemType StencilPlan_2D<ElemType>::MultiplyDot(ElemType* q, const ElemType* p) const {
  const int last = m_Width - 1;
  if (m_FillsReal) {
    // One descending sum over the whole buffer (= the owned box, rows contiguous).
    ElemType sum = ElemType(0);
    for (int i = m_Rows - 1; i >= 0; --i) {
      const RowShape& sh = m_ShapeA[i];
      const ElemType sl = ProductPoint(p, i, last, sh);
      q[At(i, last)] = sl;
      sum += p[At(i, last)] * sl;
      sum = ProductInterior(q, p, i, -1, sum);
      if (last > 0) {
        const ElemType s0 = ProductPoint(p, i, 0, sh);
        q[At(i, 0)] = s0;
        sum += p[At(i, 0)] * s0;
      }
    }
    return sum;
  }
  ElemType total = ElemType(0);
  ProductRows(q, p, 1, [&total](int, ElemType partial) { total += partial; });
  return total;
}

template <class ElemType>
ElemType StencilPlan_2D<ElemType>::MultiplyDot(ElemType* q, const ElemType* p,
                                               ExactSum* terms) const {
  if (terms == nullptr) return MultiplyDot(q, p);

  // Each row's terms, once the row is final, while it is still in cache.
  ProductRows(q, p, 0, [&](int i, ElemType) {
    terms->AddProducts(p + At(i, 0), q + At(i, 0), m_Width);
  });
  return ElemType(0);
}

// ---- Forward substitution with the U and r updates ----

template <class ElemType>
void StencilPlan_2D<ElemType>::ForwardUpdate(ElemType alpha, ElemType* U, const ElemType* p,
                                             ElemType* r, const ElemType* q,
                                             ElemType* z) const {
  this->UpdateGhosts(alpha, U, p, r, q);
  // A grid row at a time, its previous z in a register (see ForwardLineKernel).
  for (int i = 0; i < m_Rows; ++i) {
    const RowShape& sh = m_ShapeM[i];
    const std::ptrdiff_t b = At(i, 0);
    const ElemType* c = m_Lower.data() + kLowerWords * Num(i, 0);
    if (sh.s)
      Internal::ForwardLineKernel<ElemType, kLowerWords, false, true>(
          alpha, U + b, p + b, r + b, q + b, z + b, c, m_Stride, 0, m_Width, sh.wFirst);
    else
      Internal::ForwardLineKernel<ElemType, kLowerWords, false, false>(
          alpha, U + b, p + b, r + b, q + b, z + b, c, m_Stride, 0, m_Width, sh.wFirst);
  }
}

// ---- Backward substitution ----

template <class ElemType>
inline void StencilPlan_2D<ElemType>::BackwardPoint(ElemType* z, int i, int j) const {
  const RowShape& sh = m_ShapeM[i];
  const std::ptrdiff_t b = At(i, j);
  const ElemType* c = m_Upper.data() + kUpperWords * Num(i, j);
  ElemType s = z[b];
  if (HasE(sh, j)) s = s - z[b + 1] * c[kUE];
  if (sh.n) s = s - z[b + m_Stride] * c[kUN];
  z[b] = s / c[kUD];
}

template <class ElemType>
template <class Consumer>
void StencilPlan_2D<ElemType>::BackwardRows(ElemType* z, const ElemType* r, int i0, int g,
                                            Consumer& consume) const {
  // Rows i0 down to i0-g+1; row i0-k works on column w-1-(t-k) at step t.
  const int w = m_Width;
  bool full = g == kGroup && w >= kGroup;
  for (int k = 0; k < g && full; ++k)
    full = (m_ShapeM[i0 - k].n || k == 0) && !m_ShapeM[i0 - k].eLast;
  if (!full) {
    for (int t = 0; t < w + g - 1; ++t)
      for (int k = 0; k < g; ++k) {
        const int j = w - 1 - (t - k);
        if (j >= 0 && j < w) BackwardPoint(z, i0 - k, j);
      }
    return;
  }
  // Two pointers per row (z, upper record) in registers.
  ElemType* zr[kGroup];
  const ElemType* ur[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    // Element of row i0-k at step t is column w-1-t+k: index -t from base (w-1+k).
    zr[k] = z + At(i0 - k, 0) + (w - 1 + k);
    ur[k] = m_Upper.data() + kUpperWords * (Num(i0 - k, 0) + (w - 1 + k));
  }
  const int next = i0 - g >= 0 ? i0 - g : i0;
  const Internal::GroupAhead<ElemType> ahead{
      m_Upper.data() + kUpperWords * Num(next + 1, 0) - 1, z + At(next, w - 1),
      r + At(i0, w - 1)};
  if (m_ShapeM[i0].n)
    Internal::BackwardGroupKernel<ElemType, kUpperWords, kGroup, true, false>(
        zr, ur, m_Stride, 0, w, ahead, consume);
  else
    Internal::BackwardGroupKernel<ElemType, kUpperWords, kGroup, false, false>(
        zr, ur, m_Stride, 0, w, ahead, consume);
}

// Per-row ascending partial sums of kGroup finished rows, one term of each per step.
template <class ElemType>
struct StencilPlan_2D<ElemType>::DotRows {
  const ElemType* r = nullptr;
  const ElemType* z = nullptr;
  const StencilPlan_2D* plan = nullptr;
  int first = -1;  // lowest pending row, -1: none
  int j = 0;
  std::ptrdiff_t b[kGroup] = {};
  ElemType ps[kGroup] = {};
  void Begin(int lowest) {
    first = lowest;
    j = 0;
    for (int m = 0; m < kGroup; ++m) {
      b[m] = plan->At(lowest + m, 0);
      ps[m] = ElemType(0);
    }
  }
  void Step() {
    if (first < 0 || j >= plan->m_Width) return;
    for (int m = 0; m < kGroup; ++m) ps[m] += r[b[m] + j] * z[b[m] + j];
    ++j;
  }
  void Finish() {
    if (first < 0) return;
    for (int m = 0; m < kGroup; ++m) {
      for (int jj = j; jj < plan->m_Width; ++jj) ps[m] += r[b[m] + jj] * z[b[m] + jj];
      plan->m_RowPartial[first + m] = ps[m];
    }
    first = -1;
  }
};

template <class ElemType>
ElemType StencilPlan_2D<ElemType>::BackwardDot(ElemType* z, const ElemType* r) const {
  int i = m_Rows - 1;
  if (m_FillsReal) {
    // Rows are contiguous and the buffer is the owned box: everything from row i0+1's
    // first element up is final while rows i0 .. i0-3 are swept.
    DotDown d{r, z, m_RealCount - 1, m_RealCount, ElemType(0)};
    for (; i - kGroup + 1 >= 0; i -= kGroup) {
      d.limit = At(i + 1, 0);
      BackwardRows(z, r, i, kGroup, d);
      d.DrainTo(d.limit);
    }
    d.limit = 0;
    if (i >= 0) BackwardRows(z, r, i, i + 1, d);
    d.DrainTo(0);
    return d.s;
  }
  m_RowPartial.assign(m_Rows, ElemType(0));
  DotRows d;
  d.r = r;
  d.z = z;
  d.plan = this;
  for (; i - kGroup + 1 >= 0; i -= kGroup) {
    BackwardRows(z, r, i, kGroup, d);
    d.Finish();
    d.Begin(i - kGroup + 1);
  }
  if (i >= 0) BackwardRows(z, r, i, i + 1, d);
  d.Finish();
  for (int k = 0; k <= i; ++k) {  // rows outside the groups
    const std::ptrdiff_t b0 = At(k, 0);
    ElemType partial = ElemType(0);
    for (int j = 0; j < m_Width; ++j) partial += r[b0 + j] * z[b0 + j];
    m_RowPartial[k] = partial;
  }
  ElemType total = ElemType(0);
  for (int k = 0; k < m_Rows; ++k) total += m_RowPartial[k];
  return total;
}

template <class ElemType>
ElemType StencilPlan_2D<ElemType>::BackwardDot(ElemType* z, const ElemType* r,
                                               ExactSum* terms) const {
  if (terms == nullptr) return BackwardDot(z, r);

  // The sweep as above; each group's rows, once final, go to the accumulator while
  // they are still in cache. The sweep does not read r, but its group kernel prefetches
  // the group's rows of r, so that the accumulation finds them in cache as the plain
  // kernel's interleaved sum does.
  auto add = [&](int row) { terms->AddProducts(r + At(row, 0), z + At(row, 0), m_Width); };
  Internal::NoSum none;
  int i = m_Rows - 1;
  for (; i - kGroup + 1 >= 0; i -= kGroup) {
    BackwardRows(z, r, i, kGroup, none);
    for (int k = 0; k < kGroup; ++k) add(i - k);
  }
  if (i >= 0) BackwardRows(z, r, i, i + 1, none);
  for (; i >= 0; --i) add(i);
  return ElemType(0);
}

// ------------------------------------------------------------------------------------
// The 3-D seven-point plan
// ------------------------------------------------------------------------------------

// StencilPlan_3D: the seven points B (i-1,j,k), S (i,j-1,k), W (i,j,k-1), D, E
// (i,j,k+1), N (i,j+1,k), T (i+1,j,k) over a 3-D array, with the same four kernels and
// the same arithmetic as StencilPlan_2D (see there): q = A p with the local q.p; the U
// and r updates with the forward substitution; the backward substitution with the local
// z.r; p = p*beta + z. Sums follow CmVector::InnerProduct_Local (one descending sum over
// the whole buffer when the owned box fills the real box, else one ascending partial sum
// per line, added line by line in ascending order). Vector elements are reached at
// buffer offsets -P, -R, -1, 0, +1, +R, +P, R and P being the real box's row and plane
// lengths.
//
// Coefficients are stored as one interleaved record per owned point and pass (A's seven
// words; the lower factor's B, S, W; the upper factor's E, N, T, D), so each pass reads
// one coefficient stream and each line kernel needs one coefficient pointer. Bytes per
// owned point and iteration are those of separate streams: product 72 (7 coefficients,
// p, q), forward sweep 80 (3 coefficients, U and r read and written, p, q, z written),
// backward sweep 56 (4 coefficients, z read and written, r), p update 24.
//
// The kernels: the product runs a line at a time through an inlined point with the
// line-uniform taps (B, S, N, T) fixed at compile time, each term of q.p added as soon as
// its q element is known; it prefetches A's records without temporal locality and the p
// plane it reads first of the three (see SevenPointLine). The forward sweep runs a line
// at a time (its recurrence along the line is one product and one difference per point;
// z of the previous point stays in a register), its records prefetched. The backward
// sweep's recurrence is three differences and a division per point: it solves G = 4
// lines of a plane at once, each one point behind the line it depends on (as the 2-D
// sweeps do with grid rows), prefetches the next group's records, z and T lines and the
// group's r (a line of 64 points is too short for the hardware to have its streams
// running), and adds the terms of z.r of the group swept before while it sweeps (one
// descending sum: G terms per step; per-line sums: one term of each of G lines per
// step), the terms still in the order above.
template <class ElemType>
class StencilPlan_3D : public Internal::StencilPlanLayout<ElemType, 3> {
  using Base = Internal::StencilPlanLayout<ElemType, 3>;
  using LineShape = typename Base::LineShape;

 public:
  enum Tap { kB, kS, kW, kD, kE, kN, kT, kTaps };

  StencilPlan_3D() = default;
  StencilPlan_3D(const StencilPlan_3D&) = delete;
  StencilPlan_3D& operator=(const StencilPlan_3D&) = delete;

  // Derives the plan from A and its factorised local block M for vectors laid out as v;
  // false (plan invalid) when the pattern or the layout does not fit. Local.
  template <template <int> class MamA, template <int> class MamM>
  bool Build(const CmMatrixSquare<ElemType, 3, PM_Sparse, MamA>& A,
             const CmMatrixSquareLocal<ElemType, 3, PM_Sparse, MamM>& M,
             const CmArray<ElemType, 3>& v) {
    std::vector<ElemType> a[kTaps], f[kTaps];
    if (!this->BuildFrom(A, M, v, m_ShapeA, a, m_ShapeM, f)) return false;
    Internal::InterleaveTaps(m_Prod, {&a[kB], &a[kS], &a[kW], &a[kD], &a[kE], &a[kN], &a[kT]});
    Internal::InterleaveTaps(m_Lower, {&f[kB], &f[kS], &f[kW]});
    Internal::InterleaveTaps(m_Upper, {&f[kE], &f[kN], &f[kT], &f[kD]});
    return true;
  }

  // q = A p on the owned points, p's ghosts as they are; returns the local q.p. Local.
  ElemType MultiplyDot(ElemType* q, const ElemType* p) const;
  // U -= alpha p; r -= alpha q on the whole buffers; z = L^-1 r on the owned points. Local.
  void ForwardUpdate(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                     const ElemType* q, ElemType* z) const;
  // z = U^-1 z on the owned points; returns the local z.r. Local.
  ElemType BackwardDot(ElemType* z, const ElemType* r) const;
  // The same kernels with the local terms of q.p and z.r added to *terms (and 0
  // returned); terms == nullptr: the forms above. The terms are added after the kernel,
  // line by line (an exact sum does not depend on the order). Local.
  ElemType MultiplyDot(ElemType* q, const ElemType* p, ExactSum* terms) const {
    if (terms == nullptr) return MultiplyDot(q, p);
    MultiplyDot(q, p);
    AddOwnedProducts(q, p, terms);
    return ElemType(0);
  }
  ElemType BackwardDot(ElemType* z, const ElemType* r, ExactSum* terms) const {
    if (terms == nullptr) return BackwardDot(z, r);
    BackwardDot(z, r);
    AddOwnedProducts(r, z, terms);
    return ElemType(0);
  }

 private:
  // Words of a point's record in each coefficient stream, and their order.
  static constexpr int kProdWords = 7;   // A: B, S, W, D, E, N, T
  static constexpr int kLowerWords = 3;  // the factors' lower part: B, S, W
  enum { kUE, kUN, kUT, kUD, kUpperWords };  // the upper part: E, N, T, then D

  void AddOwnedProducts(const ElemType* a, const ElemType* b, ExactSum* terms) const {
    for (int l = 0; l < this->m_Lines; ++l) {
      const std::ptrdiff_t at = this->LineAt(l);
      terms->AddProducts(a + at, b + at, this->m_Width);
    }
  }

  // Runs kernel(flags...) with the line-uniform taps B, S, N, T of `sh` as compile-time
  // flags (std::bool_constant).
  template <class Kernel>
  decltype(auto) OnLine(const LineShape& sh, Kernel&& kernel) const {
    const bool flags[4] = {sh.Has(kB), sh.Has(kS), sh.Has(kN), sh.Has(kT)};
    return Internal::WithFlags<4>(flags, kernel);
  }

  static constexpr int kGroup = 4;  // lines of a plane in one backward sweep

  void ForwardLine(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                   const ElemType* q, ElemType* z, int l) const;
  void BackwardPoint(ElemType* z, int l, int k) const;
  template <class Sum>
  void BackwardLines(ElemType* z, const ElemType* r, int l0, int g, Sum& sum) const;
  struct DotLines;

  std::vector<LineShape> m_ShapeA, m_ShapeM;
  // Per owned point n, in line order: A's record at kProdWords*n, the lower factor's at
  // kLowerWords*n, the upper factor's at kUpperWords*n (absent entries hold 0).
  std::vector<ElemType> m_Prod, m_Lower, m_Upper;
  mutable std::vector<ElemType> m_LinePartial;  // scratch of the per-line sums
};

template <class ElemType, template <int> class MamA, template <int> class MamM>
struct StencilPlanFor<CmMatrixSquare<ElemType, 3, PM_Sparse, MamA>,
                      CmMatrixSquareLocal<ElemType, 3, PM_Sparse, MamM>> {
  using type = StencilPlan_3D<ElemType>;
};

namespace Internal {

// Point k of a line of the seven-point product: q[k] = (A p)[k] with the taps present
// (B, S, N, T as the template says; W, E as hw, he), summed in ascending column order;
// returns the term p[k]*q[k]. q and p point at the line's first element, c at its first
// record of A; R and P are the buffer's row and plane lengths.
template <class E, bool HB, bool HS, bool HN, bool HT>
inline __attribute__((always_inline)) E SevenPoint(E* __restrict q, const E* __restrict p,
                                                   const E* __restrict c, std::ptrdiff_t R,
                                                   std::ptrdiff_t P, int k, bool hw,
                                                   bool he) {
  c += 7 * static_cast<std::ptrdiff_t>(k);
  E s = E(0);
  if (HB) s = s + p[k - P] * c[0];
  if (HS) s = s + p[k - R] * c[1];
  if (hw) s = s + p[k - 1] * c[2];
  s = s + p[k] * c[3];
  if (he) s = s + p[k + 1] * c[4];
  if (HN) s = s + p[k + R] * c[5];
  if (HT) s = s + p[k + P] * c[6];
  q[k] = s;
  return p[k] * s;
}

// One line of w points of the product, its terms added to acc in descending (down) or
// ascending point order.
//
// Prefetches, kAhead points ahead of the interior loop: A's records without temporal
// locality (read once, they need not displace p from the second-level cache), and the p
// plane read the earliest, two planes before, which has usually left that cache (a
// plane of p is read three times, one plane apart, while the records of a plane, 56 bytes
// per point, stream through in between). Prefetches change no value. kAhead = 96 points
// (5 KiB of records, past the line's end into the next line's, which follow in memory):
// with 16 the loop waited on the record stream; 96 took 0.75-0.77 of that time at 64^3
// and 128^3, and 64 to 128 about the same (docs/PERFORMANCE.md).
template <class E, bool HB, bool HS, bool HN, bool HT>
E SevenPointLine(E* __restrict q, const E* __restrict p, const E* __restrict c,
                 std::ptrdiff_t R, std::ptrdiff_t P, int w, bool wFirst, bool eLast, bool down,
                 E acc) {
  constexpr int kAhead = 96;
  auto at = [&](int k, bool hw, bool he) __attribute__((always_inline)) {
    return SevenPoint<E, HB, HS, HN, HT>(q, p, c, R, P, k, hw, he);
  };
  if (w == 1) return acc + at(0, wFirst, eLast);
  if (down) {
    acc += at(w - 1, true, eLast);
    for (int k = w - 2; k >= 1; --k) {
      PrefetchAt<0>(c, 7 * static_cast<std::ptrdiff_t>(k - kAhead));
      if (HT) PrefetchAt<3>(p, k - kAhead + P);
      acc += at(k, true, true);
    }
    acc += at(0, wFirst, true);
  } else {
    acc += at(0, wFirst, true);
    for (int k = 1; k <= w - 2; ++k) {
      PrefetchAt<0>(c, 7 * static_cast<std::ptrdiff_t>(k + kAhead));
      if (HB) PrefetchAt<3>(p, k + kAhead - P);
      acc += at(k, true, true);
    }
    acc += at(w - 1, true, eLast);
  }
  return acc;
}

}  // namespace Internal

template <class ElemType>
ElemType StencilPlan_3D<ElemType>::MultiplyDot(ElemType* q, const ElemType* p) const {
  const std::ptrdiff_t R = this->m_Step[1], P = this->m_Step[0];
  const int w = this->m_Width;
  const bool down = this->m_FillsReal;
  // One line: its points in descending (down) or ascending order, each term added to
  // `sum` as soon as its q element is known.
  auto line = [&](int l, ElemType sum) -> ElemType {
    const LineShape& sh = m_ShapeA[l];
    const std::ptrdiff_t b0 = this->LineAt(l);
    const ElemType* c = m_Prod.data() + static_cast<std::ptrdiff_t>(kProdWords) * l * w;
    return OnLine(sh, [&](auto HB, auto HS, auto HN, auto HT) -> ElemType {
      return Internal::SevenPointLine<ElemType, HB.value, HS.value, HN.value, HT.value>(
          q + b0, p + b0, c, R, P, w, sh.wFirst, sh.eLast, down, sum);
    });
  };
  ElemType total = ElemType(0);
  if (down) {
    for (int l = this->m_Lines - 1; l >= 0; --l) total = line(l, total);
    return total;
  }
  for (int l = 0; l < this->m_Lines; ++l) total += line(l, ElemType(0));
  return total;
}

template <class ElemType>
void StencilPlan_3D<ElemType>::ForwardLine(ElemType alpha, ElemType* U, const ElemType* p,
                                           ElemType* r, const ElemType* q, ElemType* z,
                                           int l) const {
  const LineShape& sh = m_ShapeM[l];
  const std::ptrdiff_t b = this->LineAt(l);
  const ElemType* c =
      m_Lower.data() + static_cast<std::ptrdiff_t>(kLowerWords) * l * this->m_Width;
  const bool flags[2] = {sh.Has(kB), sh.Has(kS)};
  Internal::WithFlags<2>(flags, [&](auto HB, auto HS) {
    Internal::ForwardLineKernel<ElemType, kLowerWords, HB.value, HS.value>(
        alpha, U + b, p + b, r + b, q + b, z + b, c, this->m_Step[1], this->m_Step[0],
        this->m_Width, sh.wFirst);
  });
}

template <class ElemType>
void StencilPlan_3D<ElemType>::ForwardUpdate(ElemType alpha, ElemType* U, const ElemType* p,
                                             ElemType* r, const ElemType* q,
                                             ElemType* z) const {
  this->UpdateGhosts(alpha, U, p, r, q);
  for (int l = 0; l < this->m_Lines; ++l) ForwardLine(alpha, U, p, r, q, z, l);
}

template <class ElemType>
inline void StencilPlan_3D<ElemType>::BackwardPoint(ElemType* z, int l, int k) const {
  const LineShape& sh = m_ShapeM[l];
  const std::ptrdiff_t b = this->LineAt(l) + k;
  const ElemType* c =
      m_Upper.data() + kUpperWords * (static_cast<std::ptrdiff_t>(l) * this->m_Width + k);
  ElemType s = z[b];
  if (k < this->m_Width - 1 || sh.eLast) s = s - z[b + 1] * c[kUE];
  if (sh.Has(kN)) s = s - z[b + this->m_Step[1]] * c[kUN];
  if (sh.Has(kT)) s = s - z[b + this->m_Step[0]] * c[kUT];
  z[b] = s / c[kUD];
}

template <class ElemType>
template <class Sum>
void StencilPlan_3D<ElemType>::BackwardLines(ElemType* z, const ElemType* r, int l0, int g,
                                              Sum& sum) const {
  // Lines l0 down to l0-g+1 of one plane; line l0-m works on point w-1-(t-m) at step t.
  const int w = this->m_Width;
  bool full = g == kGroup && w >= kGroup && !m_ShapeM[l0].eLast;
  for (int m = 1; m < g && full; ++m)
    full = m_ShapeM[l0 - m].Has(kN) && m_ShapeM[l0 - m].Has(kT) == m_ShapeM[l0].Has(kT) &&
           !m_ShapeM[l0 - m].eLast;
  if (!full) {
    for (int t = 0; t < w + g - 1; ++t)
      for (int m = 0; m < g; ++m) {
        const int k = w - 1 - (t - m);
        if (k >= 0 && k < w) BackwardPoint(z, l0 - m, k);
      }
    return;
  }
  ElemType* zr[kGroup];
  const ElemType* ur[kGroup];
  for (int m = 0; m < kGroup; ++m) {
    // Line l0-m's point at step t is w-1-t+m: index -t from base (w-1+m).
    const std::ptrdiff_t b = this->LineAt(l0 - m) + (w - 1 + m),
                         n = static_cast<std::ptrdiff_t>(l0 - m) * w + (w - 1 + m);
    zr[m] = z + b;
    ur[m] = m_Upper.data() + kUpperWords * n;
  }
  const int next = l0 - g >= 0 ? l0 - g : l0;  // the last group prefetches its own lines
  const std::ptrdiff_t zNext = this->LineAt(next) + (w - 1);
  const Internal::GroupAhead<ElemType> ahead{
      m_Upper.data() + kUpperWords * (static_cast<std::ptrdiff_t>(next + 1) * w) - 1,
      z + zNext, r + this->LineAt(l0) + (w - 1)};
  const bool flags[2] = {m_ShapeM[l0].Has(kN), m_ShapeM[l0].Has(kT)};
  Internal::WithFlags<2>(flags, [&](auto HN0, auto HT) {
    Internal::BackwardGroupKernel<ElemType, kUpperWords, kGroup, HN0.value, HT.value>(
        zr, ur, this->m_Step[1], this->m_Step[0], w, ahead, sum);
  });
}

// Per-line ascending partial sums of r*z over a group of final lines, one term of each
// per step of the next group's sweep (Step), the rest by Finish; a group of fewer than
// kGroup lines is summed by Finish alone.
template <class ElemType>
struct StencilPlan_3D<ElemType>::DotLines {
  const ElemType* r;
  const ElemType* z;
  const StencilPlan_3D* plan;
  int first = -1, count = 0;  // pending lines first .. first+count-1; first < 0: none
  int k = 1 << 30;            // next point (none before the first Begin)
  const ElemType* rl[kGroup] = {};
  const ElemType* zl[kGroup] = {};
  ElemType ps[kGroup] = {};
  void Begin(int lowest, int g) {
    first = lowest;
    count = g;
    k = g == kGroup ? 0 : plan->m_Width;  // steps only for whole groups
    for (int m = 0; m < g; ++m) {
      const std::ptrdiff_t b = plan->LineAt(lowest + m);
      rl[m] = r + b;
      zl[m] = z + b;
      ps[m] = ElemType(0);
    }
    if (g < kGroup) Finish();
  }
  void Step() {
    if (k >= plan->m_Width) return;
#pragma GCC unroll 8
    for (int m = 0; m < kGroup; ++m) ps[m] += rl[m][k] * zl[m][k];
    ++k;
  }
  void Finish() {
    if (first < 0) return;
    for (int m = 0; m < count; ++m) {
      if (count < kGroup) ps[m] = ElemType(0);
      for (int kk = count < kGroup ? 0 : k; kk < plan->m_Width; ++kk)
        ps[m] += rl[m][kk] * zl[m][kk];
      plan->m_LinePartial[first + m] = ps[m];
    }
    first = -1;
  }
};

template <class ElemType>
ElemType StencilPlan_3D<ElemType>::BackwardDot(ElemType* z, const ElemType* r) const {
  const int rows = this->m_Extent[1];
  // Owned box == buffer: one descending sum, else one ascending partial sum per line,
  // added line by line in ascending order at the end. The terms of a group's lines are
  // added while the next group is swept (groups in descending order).
  if (this->m_FillsReal) {
    Internal::DotDown<ElemType, kGroup> d{r, z, this->m_RealCount - 1, this->m_RealCount,
                                          ElemType(0)};
    for (int l = this->m_Lines - rows; l >= 0; l -= rows) {  // plane by plane, descending
      for (int j = rows - 1; j >= 0; j -= kGroup) {
        const int g = j + 1 < kGroup ? j + 1 : kGroup;
        d.limit = l + j + 1 < this->m_Lines ? this->LineAt(l + j + 1) : this->m_RealCount;
        BackwardLines(z, r, l + j, g, d);
        d.DrainTo(d.limit);
      }
    }
    d.DrainTo(0);
    return d.s;
  }
  m_LinePartial.assign(this->m_Lines, ElemType(0));
  DotLines d{r, z, this};
  for (int l = this->m_Lines - rows; l >= 0; l -= rows) {
    for (int j = rows - 1; j >= 0; j -= kGroup) {
      const int g = j + 1 < kGroup ? j + 1 : kGroup;
      BackwardLines(z, r, l + j, g, d);
      d.Finish();
      d.Begin(l + j - g + 1, g);
    }
  }
  d.Finish();
  ElemType total = ElemType(0);
  for (int l = 0; l < this->m_Lines; ++l) total += m_LinePartial[l];
  return total;
}

}  // namespace Dorvak

#endif  // DV_STENCILPLAN_H
