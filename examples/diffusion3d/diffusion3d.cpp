// Your own diffusion problem in 3-D: -div(k grad u) = f on the unit cube, u = 0 on the
// boundary, on a 3-D process grid you choose.
//
//   mpiexec -n 3 ./diffusion3d [PZxPYxPX [bjacobi|jacobi|mg [N]]]  (defaults 0x0x0 bjacobi 9)
//
// PZxPYxPX is the process grid (its product the process count; 0 lets MPI choose that
// extent). The same program as diffusion2d with a third, slowest dimension z: a 7-point
// matrix assembled from k and f, preconditioned CG, and the error on N^3 and (2N+1)^3.
#include <Dorvak.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

using Vector = Dorvak::ParVector_3D<double>;
using Matrix = Dorvak::CmMatrixSquare<double, 3, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;

// ---- The problem ---------------------------------------------------------------------
const double kPi = std::acos(-1.0);
double Exact(double x, double y, double z) {
  return std::sin(kPi * x) * std::sin(kPi * y) * std::sin(kPi * z);
}
double K(double x, double y, double z) { return 1.0 + x * y * z; }
double F(double x, double y, double z) {
  const double sx = std::sin(kPi * x), sy = std::sin(kPi * y), sz = std::sin(kPi * z);
  const double ux = kPi * std::cos(kPi * x) * sy * sz;
  const double uy = kPi * sx * std::cos(kPi * y) * sz;
  const double uz = kPi * sx * sy * std::cos(kPi * z);
  // -div(k grad u) = -(grad k . grad u) + 3 pi^2 k u
  return -((y * z) * ux + (x * z) * uy + (x * y) * uz) +
         3.0 * kPi * kPi * K(x, y, z) * Exact(x, y, z);
}
// ---------------------------------------------------------------------------------------

// Solves on the n^3 interior grid (h = 1/(n+1); point (k, i, j) at x = (j+1) h,
// y = (i+1) h, z = (k+1) h) and returns the largest error at the grid points.
double Solve(int n, Dorvak::PreconditionerKind pcKind, const Dorvak::CustomTopology& topology,
             bool root) {
  Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);           // the 7-point cross
  Vector u(stencil, n, false, n, false, n, false, topology);  // dimensions z, y, x
  Vector b(u);
  Matrix A(u);

  const double h = 1.0 / (n + 1);
  for (int k = u.m_StartLocal[0]; k <= u.m_FinishLocal[0]; ++k)
    for (int i = u.m_StartLocal[1]; i <= u.m_FinishLocal[1]; ++i)
      for (int j = u.m_StartLocal[2]; j <= u.m_FinishLocal[2]; ++j) {
        const double x = (j + 1) * h, y = (i + 1) * h, z = (k + 1) * h;
        const int row[3] = {k, i, j};
        // The six face neighbours and the midpoints of the faces between.
        const int nbr[6][3] = {{k - 1, i, j}, {k + 1, i, j}, {k, i - 1, j},
                               {k, i + 1, j}, {k, i, j - 1}, {k, i, j + 1}};
        double diag = 0.0;
        for (int q = 0; q < 6; ++q) {
          const double mx = x + (nbr[q][2] - j) * h / 2, my = y + (nbr[q][1] - i) * h / 2,
                       mz = z + (nbr[q][0] - k) * h / 2;
          const double a = K(mx, my, mz) / (h * h);
          diag += a;
          bool inside = true;  // else the boundary: no entry, u = 0 there
          for (int d = 0; d < 3; ++d) inside = inside && nbr[q][d] >= 0 && nbr[q][d] < n;
          if (inside) A.SetElem(row, nbr[q], -a);
        }
        A.SetElem(row, row, diag);
        b(k, i, j) = F(x, y, z);
      }

  u = 0.0;
  auto pc = Dorvak::MakePreconditioner<Matrix, Vector>(pcKind);
  pc->Setup(A, u);
  Dorvak::CGControl<Vector> control;
  control.rtol = 0.0;
  control.residualRtol = 1e-10;
  const Dorvak::CGResult result = Dorvak::ConjGradSolve(A, u, b, *pc, control);

  for (int k = u.m_StartLocal[0]; k <= u.m_FinishLocal[0]; ++k)
    for (int i = u.m_StartLocal[1]; i <= u.m_FinishLocal[1]; ++i)
      for (int j = u.m_StartLocal[2]; j <= u.m_FinishLocal[2]; ++j)
        b(k, i, j) = u(k, i, j) - Exact((j + 1) * h, (i + 1) * h, (k + 1) * h);
  const double error = b.NormLmax();
  if (root)
    std::printf("N = %2d  h = 1/%-2d  %s CG: %3d iterations%s  max error = %.4e\n", n, n + 1,
                pc->Name(), result.iterations, result.converged ? "" : " (NOT CONVERGED)",
                error);
  return result.converged ? error : NAN;
}

int main(int argc, char** argv) {
  Dorvak::MPI_Environment env(argc, argv);
  const bool root = env.MyRank() == 0;

  int p[3] = {0, 0, 0};
  Dorvak::PreconditionerKind pcKind = Dorvak::PreconditionerKind::kBlockJacobiILU0;
  const int n = argc > 3 ? std::atoi(argv[3]) : 9;
  bool usage = argc > 1 && std::sscanf(argv[1], "%dx%dx%d", &p[0], &p[1], &p[2]) != 3;
  usage = usage || (argc > 2 && !Dorvak::PreconditionerFromName(argv[2], &pcKind)) || n < 2;
  int fixed = 1;  // product of the given extents: must divide the process count
  for (int d = 0; d < 3; ++d) {
    usage = usage || p[d] < 0;
    if (p[d] > 0) fixed *= p[d];
  }
  usage = usage || env.Size() % fixed != 0 ||
          (p[0] > 0 && p[1] > 0 && p[2] > 0 && fixed != env.Size());
  if (usage) {
    if (root)
      std::fprintf(stderr, "usage: diffusion3d [PZxPYxPX [%s [N>=2]]] (product = processes)\n",
                   Dorvak::PreconditionerNames().c_str());
    return 2;
  }

  // The 3-D process grid, built at once (MPI runs already). Every process constructs it.
  Dorvak::Topology_3D topology(p[0], p[1], p[2], true);
  if (root)
    std::printf("diffusion3d: %d processes as a %d x %d x %d grid (z, y, x)\n", env.Size(),
                topology.DimSize(0), topology.DimSize(1), topology.DimSize(2));

  const double e1 = Solve(n, pcKind, topology, root);
  const double e2 = Solve(2 * n + 1, pcKind, topology, root);
  const double order = std::log2(e1 / e2);
  const bool ok = order > 1.8 && order < 2.2;
  if (root)
    std::printf("observed order %.2f (second order expected) %s\n", order, ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
