// A heterogeneous medium in 2-D: -div(k grad u) = 1 on the unit square, u = 0 on the
// boundary, with k jumping by a factor CONTRAST between wavy layers and a weak inclusion,
// solved by CG with the library's multigrid preconditioner, chosen by name.
//
//   mpiexec -n 3 ./media [N [CONTRAST]]      (defaults 64 1000)
//
// Shows: a cell-centred finite-volume operator with harmonic means of k on the faces
// (what the program's --coefficients does for a k read from a file), the preconditioner
// made by name from the library's registry (MakePreconditioner<Matrix, Vector>("mg"), with
// the interpolation that follows the jumps of k) and its description (View), and multigrid's iteration count on two grids, N x N and
// 2N x 2N: nearly the same although k jumps by CONTRAST. The finer u and k go to media.vti.
#include <Dorvak.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using Vector = Dorvak::ParVector_2D<double>;
using Matrix = Dorvak::CmMatrixSquare<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;

const double kPi = std::acos(-1.0);

// ---- The medium: change this function to model your own -----------------------------
// Six wavy layers alternating k = contrast and k = 1, and a disc of k = 1/contrast.
double K(double x, double y, double contrast) {
  const double dx = x - 0.7, dy = y - 0.3;
  if (dx * dx + dy * dy < 0.15 * 0.15) return 1.0 / contrast;
  const int layer = static_cast<int>(std::floor(6.0 * y + 0.5 * std::sin(2.0 * kPi * x)));
  return ((layer % 2) + 2) % 2 == 0 ? contrast : 1.0;
}
// ----------------------------------------------------------------------------------------

struct Result {
  int iterations;
  bool converged;
  int levels;
  double umax;
};

// Solves on n x n cells (cell (i, j) centred at ((j + 0.5)/n, (i + 0.5)/n)). With a file
// name, writes u and k there and rank 0 prints the preconditioner's view (collective).
Result Solve(int n, double contrast, const Dorvak::CustomTopology& topology, bool root,
             const std::string& file = "") {
  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  Vector u(stencil, n, false, n, false, topology);
  Vector b(u), k(u);
  Matrix A(u);

  // k at the cell centres, then the neighbours' values into the ghost layers.
  const double h = 1.0 / n;
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j)
      k(i, j) = K((j + 0.5) * h, (i + 0.5) * h, contrast);
  k.ExchangeData();

  // The flux through a face between two cells: the harmonic mean of their k over h^2; to
  // the boundary (half a cell away, u = 0 there): 2 k / h^2, on the diagonal only.
  for (int i = u.m_StartLocal[0]; i <= u.m_FinishLocal[0]; ++i)
    for (int j = u.m_StartLocal[1]; j <= u.m_FinishLocal[1]; ++j) {
      const int row[2] = {i, j};
      const int nbr[4][2] = {{i - 1, j}, {i + 1, j}, {i, j - 1}, {i, j + 1}};
      double diag = 0.0;
      for (int q = 0; q < 4; ++q) {
        const bool inside = nbr[q][0] >= 0 && nbr[q][0] < n && nbr[q][1] >= 0 && nbr[q][1] < n;
        const double kP = k(i, j);
        if (!inside) {
          diag += 2.0 * kP / (h * h);
          continue;
        }
        const double kQ = k(nbr[q][0], nbr[q][1]);
        const double t = 2.0 / (1.0 / kP + 1.0 / kQ) / (h * h);
        diag += t;
        A.SetElem(row, nbr[q], -t);
      }
      A.SetElem(row, row, diag);
      b(i, j) = 1.0;
    }

  u = 0.0;
  // Any name of the registry; for a medium whose k jumps, mg's interpolation weights come
  // from the operator (the program's --mg-interpolation operator).
  Dorvak::PreconditionerSettings settings;
  settings.multigrid.interpolation = Dorvak::MultigridInterpolation::Operator;
  auto pc = Dorvak::MakePreconditioner<Matrix, Vector>("mg", settings);
  pc->Setup(A, u);
  if (!file.empty()) {
    std::ostringstream view;  // every process describes it, rank 0 prints
    pc->View(view);
    if (root) std::printf("%s", view.str().c_str());
  }
  Dorvak::CGControl<Vector> control;
  control.rtol = 0.0;
  control.residualRtol = 1e-10;  // stop at ||r|| <= 1e-10 ||r0||
  const Dorvak::CGResult result = Dorvak::ConjGradSolve(A, u, b, *pc, control);
  const double umax = u.NormLmax();
  if (!file.empty()) Dorvak::WriteVTI(file, {{"u", &u}, {"k", &k}});
  if (root)
    std::printf("N = %4d  %7d cells  %s CG: %3d iterations%s  max u = %.6e\n", n, n * n,
                pc->Name(), result.iterations, result.converged ? "" : " (NOT CONVERGED)", umax);
  return {result.iterations, result.converged, pc->LevelCount(), umax};
}

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const bool root = env.MyRank() == 0;

  const int n = argc > 1 ? std::atoi(argv[1]) : 64;
  const double contrast = argc > 2 ? std::atof(argv[2]) : 1000.0;
  if (n < 4 || !(contrast >= 1.0) || !std::isfinite(contrast)) {
    if (root) std::fprintf(stderr, "usage: media [N>=4 [CONTRAST>=1]]\n");
    return 2;
  }
  if (root)
    std::printf("media: %d processes as a %d x %d grid, k from %g to %g\n", env.Size(),
                topology.DimSize(0), topology.DimSize(1), 1.0 / contrast, contrast);

  const Result coarse = Solve(n, contrast, topology, root);
  const Result fine = Solve(2 * n, contrast, topology, root, "media.vti");
  // Multigrid's count stays nearly flat as the grid is refined.
  const bool ok = coarse.converged && fine.converged && fine.iterations <= coarse.iterations + 5;
  if (root)
    std::printf("iterations %d -> %d with the mesh width halved %s\n", coarse.iterations,
                fine.iterations, ok ? "ok" : "WRONG");
  return ok ? 0 : 1;
}
