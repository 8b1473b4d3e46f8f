// Matrices on distributed grids of any dimension count against the same operations on
// one process: a matrix assembled from a rule (neighbour offsets in insertion order, a
// coupling per offset, an operand value per position), and the two comparisons, bit for
// bit and position by position, that the distributed product and the local-block ILU(0)
// solve must pass.
#ifndef DV_MATRIX_CHECK_H
#define DV_MATRIX_CHECK_H

#include <sstream>
#include <string>

#include "DV_CommonArray.h"
#include "DV_CommonMatrix.h"
#include "dv_array_probe.h"
#include "dv_test.h"

namespace dvtest {

template <int D>
using SquareMatrix = Dorvak::CmMatrixSquare<double, D, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
template <int D>
using LocalMatrix =
    Dorvak::CmMatrixSquareLocal<double, D, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;

template <int D>
struct MatrixRule {
  const int (*offsets)[D];  // a row's neighbour offsets, in the order they are set
  int count;
  double (*coef)(const int* pos, const int* off);  // coupling of pos to pos + off
  double (*operand)(const int* pos);               // the operand's value at pos
};

// Row pos of every owned position couples to each neighbour pos + off that lies in the
// column box (inside the grid, or a wrap-around layer of a cyclic dimension).
template <int D>
void Assemble(SquareMatrix<D>& A, const Dorvak::CmArray<double, D>& a,
              const MatrixRule<D>& rule) {
  ForEachOwned<D>(a, [&](const int* r) {
    for (int m = 0; m < rule.count; ++m) {
      int c[D];
      bool inside = true;
      for (int d = 0; d < D; ++d) {
        c[d] = r[d] + rule.offsets[m][d];
        if (c[d] < A.X.m_Start[d] || c[d] > A.X.m_Finish[d]) inside = false;
      }
      if (inside) A.SetElem(r, c, rule.coef(r, rule.offsets[m]));
    }
  });
}

// Owned elements get their operand values, everything else a stale marker.
template <int D>
void FillOwned(Dorvak::CmArray<double, D>& a, double stale, const MatrixRule<D>& rule) {
  a = stale;
  ForEachOwned<D>(a, [&](const int* pos) { a.Elem(pos) = rule.operand(pos); });
}

// Compares every real element of y with `want` at owned positions and `ghost` elsewhere.
// Returns the number of differences and describes the first one in `first`.
template <int D>
int CountDifferent(const Dorvak::CmArray<double, D>& y, const Dorvak::CmArray<double, D>& want,
                   double ghost, std::string& first) {
  int wrong = 0;
  ForEachReal<D>(y, [&](int n, const int* pos) {
    const double w = IsLocal<D>(y, pos) ? want.Elem(pos) : ghost;
    if (!SameBits(y.m_Data[n], w) && wrong++ == 0) {
      std::ostringstream os;
      os << "(";
      for (int d = 0; d < D; ++d) os << (d ? "," : "") << pos[d];
      os << ") = " << y.m_Data[n] << ", expected " << w;
      first = os.str();
    }
  });
  return wrong;
}

struct NoCheck {
  template <class X, class W>
  void operator()(const X&, const W&) const {}
};

// One operation of the matrix the rule assembles on `layout`: x gets the operand at owned
// positions and `stale` elsewhere, out is set to `mark`, then op(A, out, x).
template <int D, class Arr, class Op>
void ApplyOnLayout(const Arr& layout, const MatrixRule<D>& rule, Op op, double stale,
                   double mark, Arr& x, Arr& out) {
  SquareMatrix<D> A(layout);
  Assemble<D>(A, layout, rule);
  FillOwned<D>(x, stale, rule);
  out = mark;
  op(A, out, x);
}

// The operation on U's distributed layout (stale and mark as given) against the same on
// `alone`, a layout held by this process alone (stale and mark 0). Calls check(x, xa) with
// both operands once both operations are done; returns the differences of the results
// (owned positions against alone's, elsewhere against the mark).
template <int D, class Vec, class Alone, class Op, class Check>
int DifferencesFromAlone(const Vec& U, const Alone& alone, const MatrixRule<D>& rule, Op op,
                         double stale, double mark, std::string& first, Check check) {
  Vec x(U), y(U);
  ApplyOnLayout<D>(U, rule, op, stale, mark, x, y);
  Alone xa(alone), ya(alone);
  ApplyOnLayout<D>(alone, rule, op, 0.0, 0.0, xa, ya);
  check(static_cast<const Vec&>(x), static_cast<const Alone&>(xa));
  return CountDifferent<D>(y, ya, mark, first);
}

// y = A x on the distributed layout of U (y stale at -3, x's ghosts stale at 1e300, so
// only the exchange can fill them) against the same product on `whole`, the whole grid
// on this process alone (its local exchange wraps the cyclic dimensions as the
// distributed exchange does). Calls afterProduct(x, xw) with both operands once the
// products are done. Returns the differences of y; neighbour-collective (the exchange
// of x).
template <int D, class Vec, class Whole, class After = NoCheck>
int ProductDifferences(const Vec& U, const Whole& whole, const MatrixRule<D>& rule,
                       std::string& first, After afterProduct = After()) {
  auto multiply = [](SquareMatrix<D>& A, auto& y, auto& x) { A.Multiply(y, x); };
  return DifferencesFromAlone<D>(U, whole, rule, multiply, 1e300, -3.0, first, afterProduct);
}

// ILU(0) of the owned block of U's layout and its triangular solve (z stale at -1, the
// right-hand side's ghosts at 7) against the same on `block`, the owned block as a grid
// of its own: its global box is the block, so it has no ghost layers and assembling it
// drops exactly the couplings that leave the block. Returns the differences of z. Local.
template <int D, class Vec, class Whole>
int BlockSolveDifferences(const Vec& U, const Whole& block, const MatrixRule<D>& rule,
                          std::string& first) {
  auto solve = [](SquareMatrix<D>& A, auto& z, auto& f) {
    LocalMatrix<D> M(A);
    M.PerformLU();
    M.SolveLU(z, f);
  };
  return DifferencesFromAlone<D>(U, block, rule, solve, 7.0, -1.0, first, NoCheck());
}

}  // namespace dvtest

#endif  // DV_MATRIX_CHECK_H
