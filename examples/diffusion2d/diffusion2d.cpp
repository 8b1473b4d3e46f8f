// Your own diffusion problem in 2-D: -div(k grad u) = f on the unit square, u = 0 on the
// boundary, with k and f given as C++ functions of (x, y).
//
//   mpiexec -n 3 ./diffusion2d [bjacobi|jacobi|mg [N]]   (defaults bjacobi 31)
//
// Shows: assembling a grid-indexed sparse matrix row by row (rows and columns are grid
// positions, not numbers), solving with the library's preconditioned CG and a chosen
// preconditioner, and checking the error against a manufactured exact solution on two
// grids, N x N and (2N+1) x (2N+1): the mesh width halves, the error falls by 4. The
// finer solution and its error go to diffusion2d.vti.
#include <Dorvak.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

using Vector = Dorvak::ParVector_2D<double>;
using Matrix = Dorvak::CmMatrixSquare<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;

// ---- The problem: change these three functions to solve your own -----------------------
const double kPi = std::acos(-1.0);
// The exact solution (zero on the boundary); f below is -div(k grad u) of it.
double Exact(double x, double y) { return std::sin(kPi * x) * std::sin(kPi * y); }
double K(double x, double y) { return 1.0 + x * y; }
double F(double x, double y) {
  const double ux = kPi * std::cos(kPi * x) * std::sin(kPi * y);
  const double uy = kPi * std::sin(kPi * x) * std::cos(kPi * y);
  return -(y * ux + x * uy) + 2.0 * kPi * kPi * K(x, y) * Exact(x, y);
}
// -----------------------------------------------------------------------------------------

// Solves on the n x n interior grid (mesh width h = 1/(n+1), point (i, j) at
// x = (j+1) h, y = (i+1) h) and returns the largest error at the grid points.
// With a file name, writes u and the error there (collective).
double Solve(int n, Dorvak::PreconditionerKind pcKind, const Dorvak::CustomTopology& topology,
             bool root, const std::string& file = "") {
  // The 5-point cross: the matrix gets one slot per stencil point in every row, and the
  // vectors one ghost layer towards each face neighbour.
  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  Vector u(stencil, n, false, n, false, topology);  // dimension 0 is y, dimension 1 is x
  Vector b(u);
  Matrix A(u);  // rows: u's owned points; columns: owned points and ghosts

  // Finite volumes: the flux between two neighbours uses k at their midpoint. Each
  // process fills the rows of the points it owns; a neighbour outside the grid is the
  // boundary (u = 0 there), so it gets no entry but its coupling stays on the diagonal.
  const double h = 1.0 / (n + 1);
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j) {
      const double x = (j + 1) * h, y = (i + 1) * h;
      const int row[2] = {i, j};
      const int nbr[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
      const double mid[4][2] = {{x, y - h / 2}, {x, y + h / 2}, {x - h / 2, y}, {x + h / 2, y}};
      double diag = 0.0;
      for (int q = 0; q < 4; ++q) {
        const double a = K(mid[q][0], mid[q][1]) / (h * h);
        diag += a;
        if (nbr[q][0] >= 0 && nbr[q][0] < n && nbr[q][1] >= 0 && nbr[q][1] < n)
          A.SetElem(row, nbr[q], -a);
      }
      A.SetElem(row, row, diag);
      b(i, j) = F(x, y);
    }

  // Preconditioned CG from u = 0. The preconditioner is set up once from A (collective).
  u = 0.0;
  auto pc = Dorvak::MakePreconditioner<Matrix, Vector>(pcKind);
  pc->Setup(A, u);
  Dorvak::CGControl<Vector> control;
  control.rtol = 0.0;            // off: the default test on (z, r) is loose for this check
  control.residualRtol = 1e-10;  // stop at ||r|| <= 1e-10 ||r0||
  const Dorvak::CGResult result = Dorvak::ConjGradSolve(A, u, b, *pc, control);

  // The error: overwrite b with u - exact and take its largest magnitude (collective).
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j)
      b(i, j) = u(i, j) - Exact((j + 1) * h, (i + 1) * h);
  const double error = b.NormLmax();
  if (!file.empty()) Dorvak::WriteVTI(file, {{"u", &u}, {"error", &b}});
  if (root)
    std::printf("N = %3d  h = 1/%-3d  %s CG: %3d iterations%s  max error = %.4e\n", n, n + 1,
                pc->Name(), result.iterations, result.converged ? "" : " (NOT CONVERGED)",
                error);
  return result.converged ? error : NAN;
}

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);  // the process grid, built when MPI starts
  Dorvak::MPI_Environment env(argc, argv);
  const bool root = env.MyRank() == 0;

  Dorvak::PreconditionerKind pcKind = Dorvak::PreconditionerKind::kBlockJacobiILU0;
  const int n = argc > 2 ? std::atoi(argv[2]) : 31;
  if ((argc > 1 && !Dorvak::PreconditionerFromName(argv[1], &pcKind)) || n < 2) {
    if (root)
      std::fprintf(stderr, "usage: diffusion2d [%s [N>=2]]\n",
                   Dorvak::PreconditionerNames().c_str());
    return 2;
  }
  if (root)
    std::printf("diffusion2d: %d processes as a %d x %d grid\n", env.Size(),
                topology.DimSize(0), topology.DimSize(1));

  const double e1 = Solve(n, pcKind, topology, root);
  const double e2 = Solve(2 * n + 1, pcKind, topology, root, "diffusion2d.vti");
  const double order = std::log2(e1 / e2);
  const bool ok = order > 1.8 && order < 2.2;
  if (root)
    std::printf("observed order %.2f (second order expected) %s\n", order, ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
