// Heterogeneous media for the solvers' tests and benchmarks: a conductivity k per cell
// of a grid of n[0] x ... x n[D-1] cells (a function of the global cell index alone, so
// the same at every process count), and the cell-centred finite-volume operator of
// -div(k grad u) = 1 on the unit square or cube with u = 0 on the boundary: between two
// cells of dimension d the harmonic mean of their k times aniso[d] / h_d^2, towards the
// boundary 2 k aniso[d] / h_d^2 (half a cell away), the diagonal the sum of a row's
// couplings. Used by tests/mpi/test_solver_multigrid_media.cpp and
// bench/bench_multigrid_media.cpp.
#ifndef DV_MEDIA_H
#define DV_MEDIA_H

#include <cmath>
#include <cstdint>

namespace dvtest {

enum class MediumKind { Constant, Checkerboard, Layers, Inclusions, LogNormal };

struct Medium {
  MediumKind kind = MediumKind::Constant;
  double contrast = 1.0;  // checkerboard, layers: k on the odd blocks; inclusions: inside
  int block = 8;          // checkerboard, layers: cells per block side
  double variance = 4.0;  // log-normal: the variance of log k
  int radius = 2;         // log-normal: the correlation's half width in cells
  std::uint64_t seed = 1;
  double aniso[3] = {1.0, 1.0, 1.0};  // the coupling's factor per dimension

  // k of the cell at global index g (0-based) of a grid of n cells per dimension.
  template <int D>
  double K(const int* g, const int* n) const;
};

// A uniform number in (0, 1) from a cell's index and the seed (splitmix64).
inline double UniformOf(std::uint64_t key) {
  std::uint64_t z = key + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return (static_cast<double>(z >> 11) + 0.5) / 9007199254740992.0;
}

// A standard normal number per cell (Box-Muller on two uniforms of its key).
inline double NormalOf(std::uint64_t key) {
  const double u1 = UniformOf(2 * key), u2 = UniformOf(2 * key + 1);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

template <int D>
double Medium::K(const int* g, const int* n) const {
  switch (kind) {
    case MediumKind::Constant:
      return 1.0;
    case MediumKind::Checkerboard: {
      int sum = 0;
      for (int d = 0; d < D; ++d) sum += g[d] / block;
      return sum % 2 != 0 ? contrast : 1.0;
    }
    case MediumKind::Layers:  // blocks of cells along the first dimension (z, or y in 2-D)
      return (g[0] / block) % 2 != 0 ? contrast : 1.0;
    case MediumKind::Inclusions: {
      // Five balls of radius 0.08 (of the unit side) at fixed centres.
      static const double centre[5][3] = {{0.25, 0.25, 0.3},
                                          {0.7, 0.3, 0.6},
                                          {0.4, 0.7, 0.45},
                                          {0.8, 0.8, 0.2},
                                          {0.15, 0.6, 0.8}};
      for (int b = 0; b < 5; ++b) {
        double r2 = 0.0;
        for (int d = 0; d < D; ++d) {
          const double x = (g[d] + 0.5) / n[d] - centre[b][d];
          r2 += x * x;
        }
        if (r2 < 0.08 * 0.08) return contrast;
      }
      return 1.0;
    }
    case MediumKind::LogNormal: {
      // White noise averaged over the (2 radius + 1)^D cells around (the grid's own cells
      // only, the sum scaled to unit variance): a Gaussian field correlated over about
      // 2 radius + 1 cells; k = exp(sqrt(variance) z).
      int lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
      for (int d = 0; d < D; ++d) {
        lo[d] = g[d] - radius;
        hi[d] = g[d] + radius;
      }
      double z = 0.0;
      int count = 0;
      int q[3];
      for (q[0] = lo[0]; q[0] <= hi[0]; ++q[0])
        for (q[1] = lo[1]; q[1] <= hi[1]; ++q[1])
          for (q[2] = lo[2]; q[2] <= hi[2]; ++q[2]) {
            std::uint64_t key = seed;
            bool inside = true;
            for (int d = 0; d < D; ++d) {
              if (q[d] < 0 || q[d] >= n[d]) inside = false;
              key = key * 1000003ull + static_cast<std::uint64_t>(q[d] + 64);
            }
            if (!inside) continue;
            z += NormalOf(key);
            ++count;
          }
      return std::exp(std::sqrt(variance) * z / std::sqrt(static_cast<double>(count)));
    }
  }
  return 1.0;
}

// Assembles the operator of the medium into A (a CmMatrixSquare over U's layout, room
// for the 2D + 1 couplings of a row), F = 1 on the owned cells. Vector: ParVector_2D or
// ParVector_3D of D dimensions without cyclic ones. Local.
template <int D, class Matrix, class Vector>
void AssembleMedium(const Medium& m, const Vector& U, Matrix& A, Vector& F) {
  int n[D], pos[D], g[D];
  double h2[D];
  for (int d = 0; d < D; ++d) {
    n[d] = U.FinishGlobal(d) - U.StartGlobal(d) + 1;
    h2[d] = 1.0 / (static_cast<double>(n[d]) * n[d]);
    pos[d] = U.m_StartLocal[d];
  }
  while (true) {
    for (int d = 0; d < D; ++d) g[d] = pos[d] - U.StartGlobal(d);
    const double k = m.K<D>(g, n);
    double diag = 0.0;
    for (int d = 0; d < D; ++d)
      for (int s = -1; s <= 1; s += 2) {
        int gq[D], col[D];
        for (int e = 0; e < D; ++e) {
          gq[e] = g[e];
          col[e] = pos[e];
        }
        gq[d] += s;
        col[d] += s;
        double t;
        if (gq[d] < 0 || gq[d] >= n[d]) {
          t = 2.0 * k * m.aniso[d] / h2[d];
        } else {
          const double kq = m.K<D>(gq, n);
          t = 2.0 * k * kq / (k + kq) * m.aniso[d] / h2[d];
          A.SetElem(pos, col, -t);
        }
        diag += t;
      }
    A.SetElem(pos, pos, diag);
    F.Elem(pos) = 1.0;
    int d = D - 1;
    for (; d >= 0 && pos[d] == U.m_FinishLocal[d]; --d) pos[d] = U.m_StartLocal[d];
    if (d < 0) return;
    ++pos[d];
  }
}

}  // namespace dvtest

#endif  // DV_MEDIA_H
