// Stencil operations without a matrix: a 9-point Laplacian and a 9-point smoothing filter
// applied point by point through the array's global indexing, on a periodic 2-D grid.
//
//   mpiexec -n 3 ./stencil [N [PASSES [FILE]]]     (defaults 32 8 stencil.vti)
//
// Shows: the three stencil kinds and which neighbouring blocks each needs data from; why
// a 9-point operator needs the box stencil (its corner ghosts come from the diagonal
// neighbours); u(i, j) with global indices reaching into the ghost layers after an
// exchange; second-order accuracy of the Laplacian; a smoothing filter that keeps the sum.
#include <Dorvak.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using Field = Dorvak::ParVector_2D<double>;

// Prints the stencil's kind, its point count and, as a 3 x 3 map around this process's
// block (o), the neighbouring blocks it exchanges ghost layers with (#) or not (.). An
// exchange runs both ways, so a one-sided point set still pairs opposite blocks.
static void Describe(const Dorvak::CommonStencil<2>& s, const char* what) {
  std::printf("%-9s stencil, %d points: %s\n", s.StencilName(), s.ActivePointCount(), what);
  for (int y = 1; y >= -1; --y) {  // north (increasing y) on top
    std::printf("    ");
    for (int x = -1; x <= 1; ++x) {
      const Dorvak::NeighbourPos pos[2] = {static_cast<Dorvak::NeighbourPos>(y),
                                           static_cast<Dorvak::NeighbourPos>(x)};
      bool reads = false;
      for (int d = 0; d < 2; ++d)
        reads = reads || s.GetStencilMinPos(d, pos) > 0 || s.GetStencilMaxPos(d, pos) > 0;
      std::printf(" %c", (x == 0 && y == 0) ? 'o' : reads ? '#' : '.');
    }
    std::printf("\n");
  }
}

// The 9-point Laplacian (1/(6 h^2)) [1 4 1; 4 -20 4; 1 4 1] at (i, j); reads the corners.
static double Laplacian9(const Field& u, int i, int j, double h) {
  const double faces = (u(i - 1, j) + u(i + 1, j)) + (u(i, j - 1) + u(i, j + 1));
  const double corners =
      (u(i - 1, j - 1) + u(i - 1, j + 1)) + (u(i + 1, j - 1) + u(i + 1, j + 1));
  return ((4.0 * faces + corners) - 20.0 * u(i, j)) / (6.0 * h * h);
}

// The binomial filter (1/16) [1 2 1; 2 4 2; 1 2 1]: its weights add up to 1.
static double Smooth9(const Field& u, int i, int j) {
  const double faces = (u(i - 1, j) + u(i + 1, j)) + (u(i, j - 1) + u(i, j + 1));
  const double corners =
      (u(i - 1, j - 1) + u(i - 1, j + 1)) + (u(i + 1, j - 1) + u(i + 1, j + 1));
  return ((4.0 * u(i, j) + 2.0 * faces) + corners) / 16.0;
}

// A reproducible pseudo-random value in [0, 1) for the grid point (i, j), the same on
// every process count (it depends on the global indices only).
static double Noise(int i, int j) {
  std::uint64_t z = (static_cast<std::uint64_t>(i) << 32) ^ static_cast<std::uint32_t>(j);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<double>((z ^ (z >> 31)) >> 11) / 9007199254740992.0;
}

// Calls f(i, j) for every point this process owns (global indices).
template <class F>
static void ForOwned(const Field& u, F&& f) {
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j) f(i, j);
}

// Largest error of the 9-point Laplacian of sin(2 pi x) sin(2 pi y) (exact: -8 pi^2 u)
// on the periodic n x n grid. Collective.
static double LaplacianError(int n, const Dorvak::CustomTopology& topology) {
  const double pi = std::acos(-1.0), h = 1.0 / n;
  Dorvak::SimpleStencil_2D box(1, 1, 1, 1);
  Field u(box, n, true, n, true, topology);  // cyclic in both dimensions
  Field err(u);
  ForOwned(u, [&](int i, int j) {
    u(i, j) = std::sin(2 * pi * j * h) * std::sin(2 * pi * i * h);
  });
  u.ExchangeData();  // fills the ghost frame, corners included, across the periodic ends
  ForOwned(u, [&](int i, int j) {
    err(i, j) = Laplacian9(u, i, j, h) + 8 * pi * pi * u(i, j);
  });
  return err.NormLmax();
}

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const bool root = env.MyRank() == 0;

  const int n = argc > 1 ? std::atoi(argv[1]) : 32;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 8;
  const std::string file = argc > 3 ? argv[3] : "stencil.vti";
  if (n < 4 || passes < 0) {
    if (root) std::fprintf(stderr, "usage: stencil [N>=4 [PASSES [FILE]]]\n");
    return 2;
  }

  // The three kinds, reach 1 everywhere. Constructors take (xMin, yMin, xMax, yMax);
  // a point-set stencil takes its points as (x, y) offsets.
  Dorvak::SimpleStencil_2D box(1, 1, 1, 1);
  Dorvak::CrossStencil_2D cross(1, 1, 1, 1);
  Dorvak::UniversalStencil_2D upwind;  // the centre, east, north and north-east
  upwind.AddPoint(0, 0);
  upwind.AddPoint(1, 0);
  upwind.AddPoint(0, 1);
  upwind.AddPoint(1, 1);
  if (root) {
    Describe(box, "9-point operators (all eight neighbours)");
    Describe(cross, "5-point operators (faces only)");
    Describe(upwind, "any set of points (here a quadrant)");
  }

  // Second order: the error falls by 4 when h halves.
  const double e1 = LaplacianError(n, topology), e2 = LaplacianError(2 * n, topology);
  const double order = std::log2(e1 / e2);
  const bool orderOk = order > 1.8 && order < 2.2;
  if (root) {
    std::printf("9-point Laplacian: max error %.6e (N = %d), %.6e (N = %d)\n", e1, n, e2, 2 * n);
    std::printf("observed order %.2f (second order expected) %s\n", order,
                orderOk ? "ok" : "WRONG");
  }

  // Smoothing: a noisy field, PASSES filter passes, one exchange before each.
  const double h = 1.0 / n, pi = std::acos(-1.0);
  Field noisy(box, n, true, n, true, topology);
  Field u(noisy), tmp(noisy);
  ForOwned(noisy, [&](int i, int j) {
    noisy(i, j) = std::sin(2 * pi * j * h) * std::cos(2 * pi * i * h) + (Noise(i, j) - 0.5);
  });
  u = noisy;
  const double sum0 = u.Sum();
  for (int pass = 0; pass < passes; ++pass) {
    u.ExchangeData();
    ForOwned(u, [&](int i, int j) { tmp(i, j) = Smooth9(u, i, j); });
    u = tmp;  // element copy (local)
  }
  const double sum = u.Sum(), lo = u.Min(), hi = u.Max(), lo0 = noisy.Min(), hi0 = noisy.Max();
  // The filter's weights add up to 1 and the grid is periodic: the sum stays, up to
  // rounding (the values are of order 1, so a change of n^2 * 1e-13 is rounding).
  const bool sumOk = std::fabs(sum - sum0) <= 1e-13 * n * n;
  if (root) {
    std::printf("smoothing, %d passes: range [%.6f, %.6f] -> [%.17g, %.17g]\n", passes, lo0, hi0,
                lo, hi);
    std::printf("sum kept to rounding: %.6f -> %.6f (change %.1e) %s\n", sum0, sum,
                std::fabs(sum - sum0), sumOk ? "ok" : "WRONG");
  }

  // Both fields into one file (two point-data arrays); collective.
  Dorvak::WriteVTI(file, {{"smoothed", &u}, {"noisy", &noisy}});
  if (root) std::printf("wrote %s\n", file.c_str());
  return orderOk && sumOk ? 0 : 1;
}
