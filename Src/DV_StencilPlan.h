// DV_StencilPlan: an index-free, stencil-shaped copy of a 2-D five-point matrix and of
// its ILU(0) factors, with the fused kernels of one preconditioned CG iteration.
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
// Data layout: one coefficient stream per stencil point, indexed by the owned point's
// row-major number n: A's five (S, W, D, E, N), the factor's lower pair (S, W) and upper
// triple (D, E, N); an absent entry's slot holds 0 and is never read (per-row flags say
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
//   ScaleAdd      p *= beta; p += z (whole buffer) in one pass: p = p*beta + z.
// The triangular sweeps solve G = 4 grid rows at once, each one column behind the row it
// depends on, so that G independent dependency chains overlap; the order in which
// elements are finished changes, not their arithmetic. Sums stay in their described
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
// Given nullptr they are the plain kernels, bit for bit.
//
// All operations are local (no communication).
#ifndef DV_STENCILPLAN_H
#define DV_STENCILPLAN_H

#include <cstddef>
#include <type_traits>
#include <vector>

#include "DV_CommonArray.h"
#include "DV_CommonMatrix.h"
#include "DV_MatrixDataHolder.h"
#include "DV_ReproSum.h"

namespace Dorvak {

template <class ElemType>
class StencilPlan_2D {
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

  bool Valid() const { return m_Valid; }
  // Whether v has the layout the plan was built for. Local.
  bool Fits(const CmArray<ElemType, 2>& v) const;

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
  // p = p*beta + z on the whole buffer. Local.
  void ScaleAdd(ElemType* p, ElemType beta, const ElemType* z) const;

 private:
  // Which of the five points a grid row's points hold (W/E: away from the row's ends).
  struct RowShape {
    bool s = false, n = false, wFirst = false, eLast = false;
  };
  static constexpr int kGroup = 4;  // 8 was slower here (measured)

  template <class MatrixT>
  bool ReadPattern(const MatrixT& mat, const Internal::CustomArrayMetric<2>& cols,
                   std::vector<RowShape>& shapes, std::vector<ElemType>* taps);
  bool HasW(const RowShape& sh, int j) const { return j > 0 || sh.wFirst; }
  bool HasE(const RowShape& sh, int j) const { return j < m_Width - 1 || sh.eLast; }
  std::ptrdiff_t At(int i, int j) const {
    return m_Base + static_cast<std::ptrdiff_t>(i) * m_Stride + j;
  }
  std::ptrdiff_t Num(int i, int j) const { return static_cast<std::ptrdiff_t>(i) * m_Width + j; }

  ElemType ProductPoint(const ElemType* p, int i, int j, const RowShape& sh) const;
  void ForwardPoint(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                    const ElemType* q, ElemType* z, int i, int j) const;
  void BackwardPoint(ElemType* z, int i, int j) const;
  void ForwardRows(ElemType alpha, ElemType* U, const ElemType* p, ElemType* r,
                   const ElemType* q, ElemType* z, int i0, int g) const;
  template <class Consumer>
  void BackwardRows(ElemType* z, int i0, int g, Consumer& consume) const;
  // Grid row i's interior columns of q = A p, with the terms of q.p added to sum
  // (descending when dot < 0, ascending when dot > 0, none when dot == 0).
  ElemType ProductInterior(ElemType* q, const ElemType* p, int i, int dot,
                           ElemType sum) const;
  // q = A p row by row; with dot != 0 each row's terms of q.p go into a partial sum
  // (ascending) handed to done(i, partial) at the row's end; with dot == 0 no sum is
  // formed and done(i, 0) is called once the row is final.
  template <class Done>
  void ProductRows(ElemType* q, const ElemType* p, int dot, Done done) const;
  struct DotDown;
  struct DotRows;

  bool m_Valid = false;
  int m_Rows = 0, m_Width = 0;    // owned box: rows (dimension 0) x width (dimension 1)
  std::ptrdiff_t m_Stride = 0;    // real box row length
  std::ptrdiff_t m_Base = 0;      // buffer index of the first owned element
  std::ptrdiff_t m_RealCount = 0;
  bool m_FillsReal = false;       // owned box == real box
  int m_StartLocal[2] = {0, 0}, m_FinishLocal[2] = {0, 0};
  int m_StartReal[2] = {0, 0}, m_SizeReal[2] = {0, 0};
  std::vector<std::ptrdiff_t> m_GhostBegin, m_GhostLen;  // non-owned runs of the buffer
  std::vector<RowShape> m_ShapeA, m_ShapeM;
  std::vector<ElemType> m_A[kTaps];  // A's coefficients
  std::vector<ElemType> m_F[kTaps];  // the factors: S, W lower; D, E, N upper
  mutable std::vector<ElemType> m_RowPartial;  // scratch of BackwardDot
};

// Whether ConjGradSolve can use the plan for these types: a 2-D PM_Sparse square matrix.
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
template <class MatrixT>
bool StencilPlan_2D<ElemType>::ReadPattern(const MatrixT& mat,
                                           const Internal::CustomArrayMetric<2>& cols,
                                           std::vector<RowShape>& shapes,
                                           std::vector<ElemType>* taps) {
  const auto& h = mat.Holder();
  const auto& Y = mat.Y;
  if (Y.m_Start[0] != m_StartLocal[0] || Y.m_Start[1] != m_StartLocal[1] ||
      Y.m_Finish[0] != m_FinishLocal[0] || Y.m_Finish[1] != m_FinishLocal[1])
    return false;
  if (h.Ysize() != m_Rows * m_Width || h.Xsize() != cols.Count()) return false;
  static const int di[kTaps] = {-1, 0, 0, 0, 1};
  static const int dj[kTaps] = {0, -1, 0, 1, 0};

  shapes.assign(m_Rows, RowShape());
  for (int t = 0; t < kTaps; ++t) taps[t].assign(static_cast<size_t>(m_Rows) * m_Width, 0);
  for (int i = 0; i < m_Rows; ++i) {
    for (int j = 0; j < m_Width; ++j) {
      const int row = static_cast<int>(Num(i, j));
      bool has[kTaps] = {};
      int p = h.RowStart(row);
      const int rf = h.RowStart(row + 1);
      int t = 0;
      for (; p < rf && h.Col(p) >= 0; ++p) {
        const int c = h.Col(p);
        bool matched = false;
        for (; t < kTaps && !matched; ++t) {
          const int pos[2] = {m_StartLocal[0] + i + di[t], m_StartLocal[1] + j + dj[t]};
          if (pos[0] < cols.m_Start[0] || pos[0] > cols.m_Finish[0] ||
              pos[1] < cols.m_Start[1] || pos[1] > cols.m_Finish[1])
            continue;
          if (cols.Index(pos) == c) {
            has[t] = true;
            taps[t][Num(i, j)] = h.Value(p);
            matched = true;
          }
        }
        if (!matched) return false;  // an entry outside the five points, or out of order
      }
      if (!has[kD]) return false;
      RowShape& sh = shapes[i];
      if (j == 0) {
        sh.s = has[kS];
        sh.n = has[kN];
        sh.wFirst = has[kW];
      } else if (has[kS] != sh.s || has[kN] != sh.n || !has[kW]) {
        return false;
      }
      if (j == m_Width - 1)
        sh.eLast = has[kE];
      else if (!has[kE])
        return false;
      // The neighbour read at a buffer offset must be the entry's position: it is, since
      // the columns' box is the buffer's box (A) or lies inside it (M).
    }
  }
  return true;
}

template <class ElemType>
template <template <int> class MamA, template <int> class MamM>
bool StencilPlan_2D<ElemType>::Build(const CmMatrixSquare<ElemType, 2, PM_Sparse, MamA>& A,
                                     const CmMatrixSquareLocal<ElemType, 2, PM_Sparse, MamM>& M,
                                     const CmArray<ElemType, 2>& v) {
  m_Valid = false;
  if (v.m_Data == nullptr || v.LocalEmpty() || !M.Holder().Factorised()) return false;
  for (int d = 0; d < 2; ++d) {
    m_StartLocal[d] = v.m_StartLocal[d];
    m_FinishLocal[d] = v.m_FinishLocal[d];
    m_StartReal[d] = v.m_StartReal[d];
    m_SizeReal[d] = v.m_SizeReal[d];
  }
  m_Rows = m_FinishLocal[0] - m_StartLocal[0] + 1;
  m_Width = m_FinishLocal[1] - m_StartLocal[1] + 1;
  m_Stride = m_SizeReal[1];
  m_RealCount = static_cast<std::ptrdiff_t>(m_SizeReal[0]) * m_SizeReal[1];
  m_Base = static_cast<std::ptrdiff_t>(v.m_ElemCoeffs[0]) * m_StartLocal[0] + m_StartLocal[1] +
           v.m_ElemCoeffs[1];
  m_FillsReal = v.LocalFillsReal();

  // A's columns must number the vector's buffer (its real box); M's the owned box.
  const int* xs = A.X.m_Start;
  const int* xf = A.X.m_Finish;
  if (xs[0] != m_StartReal[0] || xs[1] != m_StartReal[1] ||
      xf[0] != m_StartReal[0] + m_SizeReal[0] - 1 || xf[1] != m_StartReal[1] + m_SizeReal[1] - 1)
    return false;
  if (!(M.X == M.Y)) return false;
  if (!ReadPattern(A, A.X, m_ShapeA, m_A)) return false;
  if (!ReadPattern(M, M.X, m_ShapeM, m_F)) return false;

  // The factors hold the same pattern as M's slots; a row must have its diagonal where
  // the factorisation found it (between the lower and the upper entries: true for the
  // ascending five-point order).
  m_GhostBegin.clear();
  m_GhostLen.clear();
  auto run = [&](std::ptrdiff_t b, std::ptrdiff_t len) {
    if (len <= 0) return;
    m_GhostBegin.push_back(b);
    m_GhostLen.push_back(len);
  };
  const int r0 = m_StartLocal[0] - m_StartReal[0];
  const int c0 = m_StartLocal[1] - m_StartReal[1];
  run(0, static_cast<std::ptrdiff_t>(r0) * m_Stride);
  for (int i = 0; i < m_Rows; ++i) {
    const std::ptrdiff_t rowBegin = static_cast<std::ptrdiff_t>(r0 + i) * m_Stride;
    run(rowBegin, c0);
    run(rowBegin + c0 + m_Width, m_Stride - c0 - m_Width);
  }
  const std::ptrdiff_t ownedEnd = static_cast<std::ptrdiff_t>(r0 + m_Rows) * m_Stride;
  run(ownedEnd, m_RealCount - ownedEnd);
  m_Valid = true;
  return true;
}

template <class ElemType>
bool StencilPlan_2D<ElemType>::Fits(const CmArray<ElemType, 2>& v) const {
  if (!m_Valid || v.m_Data == nullptr) return false;
  for (int d = 0; d < 2; ++d)
    if (v.m_StartLocal[d] != m_StartLocal[d] || v.m_FinishLocal[d] != m_FinishLocal[d] ||
        v.m_StartReal[d] != m_StartReal[d] || v.m_SizeReal[d] != m_SizeReal[d])
      return false;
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
inline void StencilPlan_2D<ElemType>::ForwardPoint(ElemType alpha, ElemType* U,
                                                   const ElemType* p, ElemType* r,
                                                   const ElemType* q, ElemType* z, int i,
                                                   int j) const {
  const RowShape& sh = m_ShapeM[i];
  const std::ptrdiff_t b = At(i, j), n = Num(i, j);
  U[b] = U[b] - alpha * p[b];
  const ElemType rn = r[b] - alpha * q[b];
  r[b] = rn;
  ElemType s = rn;
  if (sh.s) s = s - z[b - m_Stride] * m_F[kS][n];
  if (HasW(sh, j)) s = s - z[b - 1] * m_F[kW][n];
  z[b] = s;
}

template <class ElemType>
void StencilPlan_2D<ElemType>::ForwardRows(ElemType alpha, ElemType* U, const ElemType* p,
                                           ElemType* r, const ElemType* q, ElemType* z,
                                           int i0, int g) const {
  // Rows i0 .. i0+g-1; row i0+k works on column t-k at step t. Row i0+k's point (i, j)
  // reads (i-1, j), finished one step earlier, and (i, j-1), finished by itself.
  const int w = m_Width;
  bool full = g == kGroup && w >= kGroup + 2;
  for (int k = 0; k < g && full; ++k) full = m_ShapeM[i0 + k].s || k == 0;
  if (!full) {
    for (int t = 0; t < w + g - 1; ++t)
      for (int k = 0; k < g; ++k) {
        const int j = t - k;
        if (j >= 0 && j < w) ForwardPoint(alpha, U, p, r, q, z, i0 + k, j);
      }
    return;
  }
  for (int t = 0; t < kGroup; ++t)
    for (int k = 0; k <= t; ++k) ForwardPoint(alpha, U, p, r, q, z, i0 + k, t - k);
  // Steady state: every row at an interior column with its S and W neighbours present
  // (row i0 may lack S: it is handled by its own flag).
  const bool s0 = m_ShapeM[i0].s;
  const std::ptrdiff_t S = m_Stride;
  ElemType* zr[kGroup];
  ElemType* Ur[kGroup];
  ElemType* rr[kGroup];
  const ElemType* pr[kGroup];
  const ElemType* qr[kGroup];
  const ElemType* lS[kGroup];
  const ElemType* lW[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    const std::ptrdiff_t b = At(i0 + k, 0) - k, n = Num(i0 + k, 0) - k;
    zr[k] = z + b;
    Ur[k] = U + b;
    rr[k] = r + b;
    pr[k] = p + b;
    qr[k] = q + b;
    lS[k] = m_F[kS].data() + n;
    lW[k] = m_F[kW].data() + n;
  }
  for (int t = kGroup; t < w; ++t) {
#define DV_FWD(k, HS)                                         \
  {                                                           \
    Ur[k][t] = Ur[k][t] - alpha * pr[k][t];                   \
    const ElemType rn = rr[k][t] - alpha * qr[k][t];          \
    rr[k][t] = rn;                                            \
    ElemType s = rn;                                          \
    if (HS) s = s - zr[k][t - S] * lS[k][t];                  \
    s = s - zr[k][t - 1] * lW[k][t];                          \
    zr[k][t] = s;                                             \
  }
    if (s0) {
      DV_FWD(0, true)
    } else {
      DV_FWD(0, false)
    }
#pragma GCC unroll 8
    for (int k = 1; k < kGroup; ++k) DV_FWD(k, true)
#undef DV_FWD
  }
  for (int t = w; t < w + kGroup - 1; ++t)
    for (int k = t - w + 1; k < kGroup; ++k) ForwardPoint(alpha, U, p, r, q, z, i0 + k, t - k);
}

template <class ElemType>
void StencilPlan_2D<ElemType>::ForwardUpdate(ElemType alpha, ElemType* U, const ElemType* p,
                                             ElemType* r, const ElemType* q,
                                             ElemType* z) const {
  for (size_t g = 0; g < m_GhostBegin.size(); ++g) {
    const std::ptrdiff_t b = m_GhostBegin[g], e = b + m_GhostLen[g];
    for (std::ptrdiff_t k = b; k < e; ++k) U[k] = U[k] - alpha * p[k];
    for (std::ptrdiff_t k = b; k < e; ++k) r[k] = r[k] - alpha * q[k];
  }
  int i = 0;
  for (; i + kGroup <= m_Rows; i += kGroup) ForwardRows(alpha, U, p, r, q, z, i, kGroup);
  if (i < m_Rows) ForwardRows(alpha, U, p, r, q, z, i, m_Rows - i);
}

// ---- Backward substitution ----

template <class ElemType>
inline void StencilPlan_2D<ElemType>::BackwardPoint(ElemType* z, int i, int j) const {
  const RowShape& sh = m_ShapeM[i];
  const std::ptrdiff_t b = At(i, j), n = Num(i, j);
  ElemType s = z[b];
  if (HasE(sh, j)) s = s - z[b + 1] * m_F[kE][n];
  if (sh.n) s = s - z[b + m_Stride] * m_F[kN][n];
  z[b] = s / m_F[kD][n];
}

template <class ElemType>
template <class Consumer>
void StencilPlan_2D<ElemType>::BackwardRows(ElemType* z, int i0, int g,
                                            Consumer& consume) const {
  // Rows i0 down to i0-g+1; row i0-k works on column w-1-(t-k) at step t.
  const int w = m_Width;
  bool full = g == kGroup && w >= kGroup + 2;
  for (int k = 0; k < g && full; ++k) full = m_ShapeM[i0 - k].n || k == 0;
  if (!full) {
    for (int t = 0; t < w + g - 1; ++t)
      for (int k = 0; k < g; ++k) {
        const int j = w - 1 - (t - k);
        if (j >= 0 && j < w) BackwardPoint(z, i0 - k, j);
      }
    return;
  }
  for (int t = 0; t < kGroup; ++t)
    for (int k = 0; k <= t; ++k) BackwardPoint(z, i0 - k, w - 1 - (t - k));
  const bool n0 = m_ShapeM[i0].n;
  const std::ptrdiff_t S = m_Stride;
  ElemType* zr[kGroup];
  const ElemType* uD[kGroup];
  const ElemType* uE[kGroup];
  const ElemType* uN[kGroup];
  for (int k = 0; k < kGroup; ++k) {
    // Element of row i0-k at step t is column w-1-t+k: index -t from base (w-1+k).
    const std::ptrdiff_t b = At(i0 - k, 0) + (w - 1 + k), n = Num(i0 - k, 0) + (w - 1 + k);
    zr[k] = z + b;
    uD[k] = m_F[kD].data() + n;
    uE[k] = m_F[kE].data() + n;
    uN[k] = m_F[kN].data() + n;
  }
  for (int t = kGroup; t < w; ++t) {
#define DV_BWD(k, HN)                                  \
  {                                                    \
    ElemType s = zr[k][-t];                            \
    s = s - zr[k][-t + 1] * uE[k][-t];                 \
    if (HN) s = s - zr[k][-t + S] * uN[k][-t];         \
    zr[k][-t] = s / uD[k][-t];                         \
  }
    if (n0) {
      DV_BWD(0, true)
    } else {
      DV_BWD(0, false)
    }
#pragma GCC unroll 8
    for (int k = 1; k < kGroup; ++k) DV_BWD(k, true)
#undef DV_BWD
    consume.Step();
  }
  for (int t = w; t < w + kGroup - 1; ++t)
    for (int k = t - w + 1; k < kGroup; ++k) BackwardPoint(z, i0 - k, w - 1 - (t - k));
}

// The whole-buffer descending sum: kGroup terms per step, never below limit.
template <class ElemType>
struct StencilPlan_2D<ElemType>::DotDown {
  const ElemType* r;
  const ElemType* z;
  std::ptrdiff_t c;      // next term
  std::ptrdiff_t limit;  // lowest index known final
  ElemType s;
  void Step() {
    if (c - (kGroup - 1) < limit) return;
#pragma GCC unroll 8
    for (int m = 0; m < kGroup; ++m) s += r[c - m] * z[c - m];
    c -= kGroup;
  }
  void DrainTo(std::ptrdiff_t lim) {
    for (; c >= lim; --c) s += r[c] * z[c];
  }
};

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
      BackwardRows(z, i, kGroup, d);
      d.DrainTo(d.limit);
    }
    d.limit = 0;
    if (i >= 0) BackwardRows(z, i, i + 1, d);
    d.DrainTo(0);
    return d.s;
  }
  m_RowPartial.assign(m_Rows, ElemType(0));
  DotRows d;
  d.r = r;
  d.z = z;
  d.plan = this;
  for (; i - kGroup + 1 >= 0; i -= kGroup) {
    BackwardRows(z, i, kGroup, d);
    d.Finish();
    d.Begin(i - kGroup + 1);
  }
  if (i >= 0) BackwardRows(z, i, i + 1, d);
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
  // they are still in cache.
  struct NoSum {
    void Step() {}
  } none;
  auto add = [&](int row) { terms->AddProducts(r + At(row, 0), z + At(row, 0), m_Width); };
  int i = m_Rows - 1;
  for (; i - kGroup + 1 >= 0; i -= kGroup) {
    BackwardRows(z, i, kGroup, none);
    for (int k = 0; k < kGroup; ++k) add(i - k);
  }
  if (i >= 0) BackwardRows(z, i, i + 1, none);
  for (; i >= 0; --i) add(i);
  return ElemType(0);
}

template <class ElemType>
void StencilPlan_2D<ElemType>::ScaleAdd(ElemType* p, ElemType beta, const ElemType* z) const {
  for (std::ptrdiff_t k = 0; k < m_RealCount; ++k) p[k] = p[k] * beta + z[k];
}

}  // namespace Dorvak

#endif  // DV_STENCILPLAN_H
