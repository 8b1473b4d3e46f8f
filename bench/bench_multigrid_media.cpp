// CG iteration counts with the multigrid preconditioner on heterogeneous media (the media
// and the cell-centred finite-volume operators of bench/support/media.h, the media suite's),
// to compare its interpolation rules. Counts, not timings: the result does not depend on
// the machine.
//
//   mpiexec -n P bench_multigrid_media [--nz L] [--ny N] [--nx M] [--medium NAME]
//       [--seed S] [--interp fixed|operator] [--smoother plane|line|point] [--sweeps S]
//       [--repeat-coarse 1|0] [--maxit I]
//
// 2-D on N x M cells (default 256 x 256), 3-D with --nz L on L x N x M. NAME: one of
// DvMedia::MediumNames (constant, aniso-x, aniso-y, aniso-switch, checker-1e2,
// checker-1e4, checker-1e8, inclusions, layers, lognormal-4, lognormal-9; default
// checker-1e4), generated from seed S (default 1) on every process alike; --repeat-coarse
// 0 clears MultigridOptions::repeatCoarseCycles. CG from u = 0 until ||r|| <= 1e-8 ||r0||
// (or I iterations, default 500). Output on rank 0, CSV:
// nz,ny,nx,np,medium,interp,smoother,levels,iterations,converged,ratio (||r|| / ||r0||
// at the end).
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Dorvak.h"
#include "Model2D.h"
#include "Model3D.h"
#include "media.h"

namespace {

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

template <int D, class Matrix, class Vector>
void Run(const DvMedia::Field& field, const Dorvak::MultigridOptions& options, int maxit,
         const Vector& layout, const char* label, int nz, int ny, int nx) {
  Vector U(layout), F(layout);
  U = 0.0;
  F = 0.0;
  Matrix A(U);
  DvMedia::AssembleOwned<D>(field, U, A, F);
  Dorvak::Multigrid<Matrix, Vector> mg(options);
  mg.Setup(A, U);
  Dorvak::CGControl<Vector> control;
  control.rtol = 0.0;
  control.residualRtol = 1e-8;
  control.maxIterations = maxit;
  const Dorvak::CGResult res = Dorvak::ConjGradSolve(A, U, F, mg, control);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  if (rank == 0) {
    const char* ip =
        options.interpolation == Dorvak::MultigridInterpolation::Operator ? "operator" : "fixed";
    const char* sm = options.smoother == Dorvak::MultigridSmoother::Point  ? "point"
                     : options.smoother == Dorvak::MultigridSmoother::Line ? "line"
                                                                           : "plane";
    std::printf("%d,%d,%d,%d,%s,%s,%s,%d,%d,%d,%.17e\n", nz, ny, nx, size, label, ip, sm,
                mg.Hierarchy().LevelCount(),
                res.iterations, res.rnorm <= 1e-8 * res.rnorm0 ? 1 : 0,
                res.rnorm0 > 0 ? res.rnorm / res.rnorm0 : 0.0);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::Topology_3D topology3(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int nz = std::atoi(Arg(argc, argv, "--nz", "0"));
  const int ny = std::atoi(Arg(argc, argv, "--ny", "256"));
  const int nx = std::atoi(Arg(argc, argv, "--nx", "256"));
  const int maxit = std::atoi(Arg(argc, argv, "--maxit", "500"));
  const std::string kind = Arg(argc, argv, "--medium", "checker-1e4");
  const std::uint64_t seed = std::strtoull(Arg(argc, argv, "--seed", "1"), nullptr, 10);
  const int dims = nz > 0 ? 3 : 2;
  const int size[3] = {nz > 0 ? nz : ny, nz > 0 ? ny : nx, nx};
  DvMedia::Field field;
  if (!DvMedia::Generate(kind, dims, size, seed, &field)) {
    std::fprintf(stderr, "unknown medium %s\n", kind.c_str());
    return 1;
  }
  Dorvak::MultigridOptions options;
  if (std::strcmp(Arg(argc, argv, "--interp", "fixed"), "operator") == 0)
    options.interpolation = Dorvak::MultigridInterpolation::Operator;
  options.sweeps = std::atoi(Arg(argc, argv, "--sweeps", "1"));
  options.repeatCoarseCycles = std::atoi(Arg(argc, argv, "--repeat-coarse", "1")) != 0;
  const std::string sm = Arg(argc, argv, "--smoother", "plane");
  if (sm == "line") options.smoother = Dorvak::MultigridSmoother::Line;
  if (sm == "point") options.smoother = Dorvak::MultigridSmoother::Point;
  if (nz > 0) {
    Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D layout(stencil, nz, false, ny, false, nx, false, topology3);
    Run<3, SystemMatrix3D>(field, options, maxit, layout, kind.c_str(), nz, ny, nx);
  } else {
    Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector layout(stencil, ny, false, nx, false, topology);
    Run<2, SystemMatrix>(field, options, maxit, layout, kind.c_str(), 0, ny, nx);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
