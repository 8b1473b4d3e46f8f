// Where the multigrid preconditioner's memory goes: the bytes its hierarchy holds per level
// and per kind of array (MultigridHierarchy::LevelBytes), and the process's resident
// memory around its set-up and a solve.
//
//   mpiexec -n P bench_multigrid_memory [--ny N] [--nx M] [--nz L] [--planes 0|1]
//                                       [--interp-operator 0|1] [--solve 0|1]
//
// The model problem of the solver program (as bench_multigrid builds it), then the set-up
// (Multigrid::Setup) and, with --solve 1 (the default), one CG solve to a relative true
// residual of 1e-8. Rank 0 prints, in MB (10^6 bytes) and bytes per fine point (its own
// owned points):
//   level rows     size, owned points, vectors (x, b, r), coefficients, factors, weights,
//                  buffers, plane hierarchy (its total, then its own split by kind);
//   "hierarchy"    the sums, the arena's reserve;
//   "estimate"     the set-up's memory estimate (the out-of-memory check's);
//   "rss"          VmRSS before the set-up (the model's matrix and vectors, MPI), the
//                  peak (VmHWM) during the set-up and after it, and the peak during the
//                  solve (the peak is reset before each part through /proc/self/clear_refs
//                  where the kernel allows it; else the peaks are since the start), the
//                  maximum over ranks.
#include <mpi.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "Model2D.h"
#include "Model3D.h"


namespace {

int IntArg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

// A field of /proc/self/status in kB (0 when absent).
double StatusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atof(line.c_str() + n + 1);
  return 0.0;
}

// Resets the peak resident size to the present one; whether the kernel did.
bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double MaxOverRanks(double v) {
  double m = 0.0;
  MPI_Allreduce(&v, &m, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return m;
}

void PrintRow(const char* name, const Dorvak::MultigridBytes& b, double points) {
  const double mb = 1e-6;
  std::printf("%-10s %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %10.1f   %7.1f B/pt\n", name,
              b.vectors * mb, b.coefficients * mb, b.factors * mb, b.weights * mb,
              b.buffers * mb, b.planes * mb, b.Total() * mb, b.Total() / points);
}

template <class Matrix, class Vector>
void Run(int argc, char** argv, int rank, int dimCount, Vector& U0, Vector& F, Matrix& A) {
  Dorvak::MultigridOptions options;
  if (IntArg(argc, argv, "--planes", 1) == 0) options.smoother = Dorvak::MultigridSmoother::Line;
  if (IntArg(argc, argv, "--interp-operator", 0) != 0)
    options.interpolation = Dorvak::MultigridInterpolation::Operator;
  const bool solve = IntArg(argc, argv, "--solve", 1) != 0;
  Vector U(U0);
  Dorvak::Multigrid<Matrix, Vector> mg(options);
  const double before = MaxOverRanks(StatusKB("VmRSS"));
  const bool reset = MaxOverRanks(ResetPeak() ? 0.0 : 1.0) == 0.0;
  mg.Setup(A, U);
  const double setupPeak = MaxOverRanks(StatusKB("VmHWM"));
  const double after = MaxOverRanks(StatusKB("VmRSS"));
  ResetPeak();
  double solvePeak = 0.0;
  int iterations = 0;
  if (solve) {
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.residualRtol = 1e-8;
    control.maxIterations = 20000;
    iterations = Dorvak::ConjGradSolve(A, U, F, mg, control).iterations;
    solvePeak = MaxOverRanks(StatusKB("VmHWM"));
  }
  if (rank != 0) return;
  const Dorvak::MultigridHierarchy& h = mg.Hierarchy();
  const double points = static_cast<double>(A.Y.Count());
  std::printf("%-10s %9s %9s %9s %9s %9s %9s %10s   (MB)\n", "level", "vectors", "coeffs",
              "factors", "weights", "buffers", "planes", "total");
  for (int l = 0; l < h.LevelCount(); ++l) {
    const Dorvak::MultigridLevelInfo info = h.Level(l);
    char name[32];
    std::snprintf(name, sizeof name, "%d", l);
    PrintRow(name, h.LevelBytes(l), points);
    if (info.planeSmoothed) PrintRow("  planes", h.PlaneBytes(l), points);
    std::printf("           size %d x %d x %d, %d terms%s\n", info.size[0], info.size[1],
                info.size[2], info.stencilTerms, info.replicated ? ", replicated" : "");
  }
  Dorvak::MultigridBytes planes;
  for (int l = 0; l < h.LevelCount(); ++l) planes += h.PlaneBytes(l);
  PrintRow("hierarchy", h.Bytes(), points);
  PrintRow("all planes", planes, points);
  std::printf("arena      %.1f MB reserved\n", h.ArenaBytes() * 1e-6);
  const unsigned long long estimate =
      Dorvak::Internal::MultigridSetupBytes(dimCount, A.Y.Count(), A.Holder().Allocated());
  std::printf("estimate   %.1f MB (%.0f B/pt)\n", estimate * 1e-6, estimate / points);
  std::printf("rss        before set-up %.1f MB, set-up peak %.1f MB (+%.0f B/pt), after "
              "set-up %.1f MB (+%.0f B/pt)%s\n",
              before * 1e-3, setupPeak * 1e-3, (setupPeak - before) * 1e3 / points,
              after * 1e-3, (after - before) * 1e3 / points,
              reset ? "" : " (peaks since the start: no clear_refs)");
  if (solve)
    std::printf("rss        solve peak %.1f MB (+%.0f B/pt over before set-up), %d iterations\n",
                solvePeak * 1e-3, (solvePeak - before) * 1e3 / points, iterations);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int nz = IntArg(argc, argv, "--nz", 0);
  if (nz > 0) {
    Dorvak::Topology_3D topology3(true);
    Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D U0(stencil, nz, false, ny, false, nx, false, topology3);
    GridVector3D F(U0);
    SystemMatrix3D A(U0);
    InitVector3D(U0);
    InitMatrix3D(A, F);
    Run(argc, argv, env.MyRank(), 3, U0, F, A);
  } else {
    Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector U0(stencil, ny, false, nx, false, topology);
    GridVector F(U0);
    SystemMatrix A(U0);
    InitVector(U0);
    InitMatrix(A, F);
    Run(argc, argv, env.MyRank(), 2, U0, F, A);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
