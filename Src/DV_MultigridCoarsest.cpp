// DV_MultigridCoarsest: the coarsest level's exact solve. The level is replicated (every
// process holds it whole); its matrix's lower triangle is factorised once by a banded
// Cholesky factorisation in global row-major order (FactorCoarsest, at set-up), and each
// cycle solves with the factor there (CoarsestSolve): the same operations on every
// process. A periodic dimension's couplings are added at their wrapped columns; with
// MultigridOptions::nullSpaceConstant the last point is held at 0 and the right-hand side
// and the result lose their means. Local.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "DV_MultigridLevels.h"

namespace Dorvak {

using namespace MultigridDetail;

// Calls f(row, column, coefficient) for every held coefficient of the coarsest level's
// matrix whose column lies inside the grid, or across a periodic edge (its index wrapped
// to the other end; two couplings of a row that wrap to one column are both passed),
// rows in global row-major order, coefficients in offset order.
template <class F>
void MultigridHierarchy::ForCoarsestEntries(const double* stencil, F&& f) const {
  const int D = m_D;
  const LevelData& L = *m_Levels.back();
  int K = 1;
  for (int d = 0; d < D; ++d) K *= 3;
  const int S = L.slots;
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      const long row = L.Owned(p);
      const double* c = &stencil[L.Framed(p) * S];
      for (int k = 0; k < K; ++k) {
        if (L.slotOf[k] < 0) continue;  // zero
        int o[3] = {0, 0, 0}, g[3] = {0, 0, 0};
        OffsetOfIndex(D, k, o);
        for (int d = 0; d < 3; ++d) {
          g[d] = p[d] + o[d];
          if (d < D && (m_Cyclic >> d) & 1) g[d] = (g[d] + L.n[d]) % L.n[d];
        }
        if (!L.Inside(g, D)) continue;
        f(row, L.Owned(g), c[L.slotOf[k]]);
      }
    }
  });
}

// Band storage: row i holds columns i - bw .. i at m_Chol[i * (bw + 1) + (col - i + bw)].
void MultigridHierarchy::FactorCoarsest(const double* stencil) {
  const int D = m_D;
  const LevelData& L = *m_Levels.back();
  const int N = L.owned;
  int bw = 0;
  for (int t = 0; t < L.nt; ++t) {
    int o[3] = {0, 0, 0};
    OffsetOfIndex(D, L.terms[t], o);
    long off = 0;
    for (int d = 0; d < D; ++d) off += static_cast<long>(o[d]) * L.ost[d];
    bw = std::max(bw, static_cast<int>(std::abs(off)));
  }
  // A periodic dimension couples its first and last indices: the band reaches as far as
  // the farthest wrapped coupling (row-major, so a periodic z or y makes it wide).
  if (m_Cyclic != 0)
    ForCoarsestEntries(stencil, [&](long row, long col, double) {
      bw = std::max(bw, static_cast<int>(std::abs(row - col)));
    });
  bw = std::min(bw, std::max(0, N - 1));
  // A period that stops halving while large leaves a coarsest level whose wrapped band
  // would not fit: refused (on every process: the level is replicated) before allocating.
  constexpr double kMaxBand = 33554432.0;  // doubles (256 MiB)
  if (m_Cyclic != 0 && static_cast<double>(N) * (bw + 1) > kMaxBand) {
    const std::string m =
        "Multigrid: the coarsest level of this periodic grid (" + std::to_string(N) +
        " points, band " + std::to_string(bw) +
        ") is too large for its direct solve; a period halves only while even, so choose "
        "periods of the form m 2^k with m small";
    throw DV_Exception(m.c_str());
  }
  // With the constants as the null space the last point is held at 0: the factor is the
  // matrix's without its last row and column (positive definite for a connected grid).
  const bool pinned = m_Options.nullSpaceConstant && N > 1;
  m_CholN = pinned ? N - 1 : N;
  m_CholBw = bw;
  const int W = bw + 1;
  m_Chol.assign(static_cast<size_t>(N) * W, 0.0);
  // The lower triangle of the level's matrix, rows and columns in global row-major order.
  ForCoarsestEntries(stencil, [&](long row, long col, double a) {
    if (col <= row && row < m_CholN) m_Chol[row * W + (col - row + bw)] += a;
  });
  // Row by row: L(i, k) = (M(i, k) - sum_m L(i, m) L(k, m)) / L(k, k), m ascending.
  double* M = m_Chol.data();
  auto at = [&](long i, long k) -> double& { return M[i * W + (k - i + bw)]; };
  for (long i = 0; i < m_CholN; ++i) {
    const long k0 = std::max(0L, i - bw);
    for (long k = k0; k <= i; ++k) {
      double v = at(i, k);
      for (long m = std::max(k0, k - bw); m < k; ++m) v -= at(i, m) * at(k, m);
      if (k < i) {
        at(i, k) = v / at(k, k);
      } else {
        if (!(v > 0.0)) {
          if (m_Cyclic == (1 << D) - 1)
            throw DV_Exception(
                "Multigrid: the coarsest matrix is singular or not positive definite; with "
                "every dimension cyclic (periodic) an operator whose rows sum to zero has the "
                "constants as its null space: pass MultigridOptions::nullSpaceConstant = true "
                "(ConjGradSolve then solves for the consistent part), or fix the solution "
                "at one point");
          throw DV_Exception("Multigrid: the coarsest matrix is not positive definite");
        }
        at(i, i) = std::sqrt(v);
      }
    }
  }
}

void MultigridHierarchy::CoarsestSolve() {
  ScopedPhase timed(m_Timers, kMgCoarse);
  LevelData& L = *m_Levels.back();
  const int D = m_D;
  const int N = m_CholN;
  const bool pinned = N < L.owned;  // the constants' null space: the last point held at 0
  std::vector<double>& y = L.work;
  y.resize(L.owned);
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      y[L.Owned(p)] = L.b[L.Framed(p)];
    }
  });
  // The consistent part of the right-hand side: less its mean (summed in global order).
  if (pinned) {
    double sum = 0.0;
    for (int i = 0; i < L.owned; ++i) sum += y[i];
    const double mean = sum / L.owned;
    for (int i = 0; i < L.owned; ++i) y[i] -= mean;
  }
  const double* M = m_Chol.data();
  const long bw = m_CholBw, W = bw + 1;
  auto at = [&](long i, long k) { return M[i * W + (k - i + bw)]; };
  for (long i = 0; i < N; ++i) {
    double v = y[i];
    for (long k = std::max(0L, i - bw); k < i; ++k) v -= at(i, k) * y[k];
    y[i] = v / at(i, i);
  }
  for (long i = N - 1; i >= 0; --i) {
    double v = y[i];
    for (long k = i + 1; k <= std::min(static_cast<long>(N) - 1, i + bw); ++k)
      v -= at(k, i) * y[k];
    y[i] = v / at(i, i);
  }
  // The result less its mean (the last point's 0 among them).
  if (pinned) {
    y[N] = 0.0;
    double sum = 0.0;
    for (int i = 0; i < L.owned; ++i) sum += y[i];
    const double mean = sum / L.owned;
    for (int i = 0; i < L.owned; ++i) y[i] -= mean;
  }
  ForBoxLines(D, L.s, L.f, [&](const int* pos) {
    int p[3] = {pos[0], pos[1], D > 2 ? pos[2] : 0};
    for (int j = L.s[D - 1]; j <= L.f[D - 1]; ++j) {
      p[D - 1] = j;
      L.x[L.Framed(p)] = y[L.Owned(p)];
    }
  });
}

}  // namespace Dorvak
