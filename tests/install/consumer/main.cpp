// An outside project: one include, one imported target (or pkg-config's flags); a
// distributed vector, a global sum and a small preconditioned CG solve through the
// library's solver family; and the version macros, printed for the test to compare.
#include <Dorvak.h>

#include <cstring>
#include <iostream>
#include <string>

#if !defined(DORVAK_VERSION_MAJOR) || !defined(DORVAK_VERSION_MINOR) || \
    !defined(DORVAK_VERSION_PATCH) || !defined(DORVAK_VERSION_STRING) || !defined(DORVAK_VERSION)
#error "Dorvak.h does not define the version macros"
#endif
static_assert(DORVAK_VERSION ==
                  DORVAK_VERSION_MAJOR * 10000 + DORVAK_VERSION_MINOR * 100 + DORVAK_VERSION_PATCH,
              "DORVAK_VERSION disagrees with its parts");

int main(int argc, char** argv) {
  Dorvak::Topology_2D topo(true);
  Dorvak::MPI_Environment env(argc, argv);
  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  using Vector = Dorvak::ParVector_2D<double>;
  using Matrix = Dorvak::CmMatrixSquare<double, 2, Dorvak::PM_Sparse, Dorvak::MAM_CalcCache>;
  Vector v(stencil, 10, false, 20, false, topo);
  v = 1.0;
  const double sum = topo.GlobalSUM<double>(env.MyRank() == 0 ? 1.0 : 0.0);
  const double n2 = v.InnerProduct(v);

  // -Laplace(U) = 1 on the 10 x 20 grid, zero outside, by point-Jacobi CG.
  Vector U(v), F(v);
  U = 0.0;
  F = 1.0;
  Matrix A(U);
  for (int i = U.m_StartLocal[0]; i <= U.m_FinishLocal[0]; ++i)
    for (int j = U.m_StartLocal[1]; j <= U.m_FinishLocal[1]; ++j) {
      const int row[2] = {i, j};
      const int nb[4][2] = {{i - 1, j}, {i, j - 1}, {i, j + 1}, {i + 1, j}};
      for (const auto& c : nb)
        if (c[0] >= 0 && c[0] < 10 && c[1] >= 0 && c[1] < 20) A.SetElem(row, c, -1.0);
      A.SetElem(row, row, 4.0);
    }
  Dorvak::PointJacobi<Matrix, Vector> pc;
  pc.Setup(A, U);
  Dorvak::CGControl<Vector> control;
  control.rtol = 1e-300;  // the residual test decides
  control.residualRtol = 1e-8;
  const Dorvak::CGResult res = Dorvak::ConjGradSolve(A, U, F, pc, control);

  // The string spells the three numbers.
  const std::string parts = std::to_string(DORVAK_VERSION_MAJOR) + "." +
                            std::to_string(DORVAK_VERSION_MINOR) + "." +
                            std::to_string(DORVAK_VERSION_PATCH);
  const bool versionOk = std::strcmp(DORVAK_VERSION_STRING, parts.c_str()) == 0;
  const bool ok = sum == 1.0 && n2 == 200.0 && res.converged && res.rnorm <= 1e-8 * res.rnorm0 &&
                  versionOk;
  if (env.MyRank() == 0) std::cout << "consumer: Dorvak " << DORVAK_VERSION_STRING << std::endl;
  if (env.MyRank() == 0)
    std::cout << "consumer: sum over " << env.Size() << " processes = " << sum
              << (ok ? " ok" : " WRONG") << " (CG: " << res.iterations << " iterations)"
              << std::endl;
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
