// Counts, not times: the messages, bytes and critical path of one multigrid V-cycle and
// of one CG iteration of the model problem, per process, on a given process grid. Linked
// with the counting wrappers of support/mpi_counts.h; nothing is timed, so the counts are
// the same on a loaded or oversubscribed machine.
//
//   mpiexec -n P bench_scaling_counts [--ny N] [--nx M] [--nz L] [--procs PYxPX|PZxPYxPX]
//                                     [--cycles K] [--header]
//
// Without --procs: ChooseProcessGrid's kKeepLastWhole grid. One CSV row on rank 0:
//   dims,nz,ny,nx,np,procs,levels,dist_levels,rep_points,
//   vc_pipe_msgs,vc_pipe_bytes,vc_exch_msgs,vc_exch_bytes,vc_rounds,vc_reductions,
//   vc_gathers,vc_gather_bytes,vc_path_hops,cg_exch_msgs,cg_exch_bytes,cg_reductions
// levels: the hierarchy's levels; dist_levels: those not replicated; rep_points: the
// points of the replicated levels, which every process holds and computes. vc_*: per
// V-cycle (K cycles applied to the model's right-hand side, divided by K), the maximum
// over processes: blocking sends of the line pipeline and their bytes, frame-exchange
// sends and bytes, exchange rounds, reductions, gathers and the bytes a process receives
// from them, and the longest chain of dependent pipeline messages (hops). cg_*: per CG
// iteration without the preconditioner's own traffic (the difference between 2K and K
// iterations, divided by K), maximum over processes.
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Model3D.h"
#include "Model2D.h"
#include "bench_util.h"
#include "mpi_counts.h"

using DvBench::Flag;
using DvBench::IntArg;

namespace {

constexpr int kFields = 12;

// The counters' per-process values in CSV order (V-cycle fields first).
void Fields(const DvCounts::Counters& c, double* f) {
  const double v[kFields] = {c.pipeSends,  c.pipeBytes,  c.exchangeSends, c.exchangeBytes,
                             c.exchangeRounds, c.reductions, c.gathers, c.gatherBytes,
                             c.clock, c.exchangeSends, c.exchangeBytes, c.reductions};
  for (int i = 0; i < kFields; ++i) f[i] = v[i];
}

// The multigrid's V-cycle with the counters paused: the CG's own traffic alone.
template <class Matrix, class Vector>
class Uncounted final : public Dorvak::Preconditioner<Matrix, Vector> {
 public:
  explicit Uncounted(Dorvak::Preconditioner<Matrix, Vector>& pc) : m_Pc(pc) {}
  void Setup(const Matrix&, const Vector&) override {}
  void Apply(Vector& z, const Vector& r) override {
    DvCounts::Pause(true);
    m_Pc.Apply(z, r);
    DvCounts::Pause(false);
  }
  bool SameAtEveryProcessCount() const override { return true; }
  const char* Name() const override { return "mg"; }

 private:
  Dorvak::Preconditioner<Matrix, Vector>& m_Pc;
};

template <class Matrix, class Vector>
void Run(int argc, char** argv, const std::vector<int>& grid, const std::vector<int>& procs,
         Vector& U0, Vector& F, Matrix& A) {
  const int cycles = std::max(1, IntArg(argc, argv, "--cycles", 2));
  int rank = 0, np = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &np);
  Dorvak::Multigrid<Matrix, Vector> mg;
  mg.Setup(A, U0);
  const Dorvak::MultigridHierarchy& h = mg.Hierarchy();
  int distLevels = 0;
  double repPoints = 0;
  for (int l = 0; l < h.LevelCount(); ++l) {
    const Dorvak::MultigridLevelInfo info = h.Level(l);
    double points = 1;
    for (std::size_t d = 0; d < grid.size(); ++d) points *= info.size[d];
    if (info.replicated)
      repPoints += points;
    else
      ++distLevels;
  }

  // The V-cycle.
  Vector z(U0);
  MPI_Barrier(MPI_COMM_WORLD);
  DvCounts::Reset();
  for (int k = 0; k < cycles; ++k) mg.Apply(z, F);
  double vc[kFields];
  Fields(DvCounts::Get(), vc);

  // CG iterations, the V-cycle not counted: 2K minus K iterations.
  Uncounted<Matrix, Vector> quiet(mg);
  double cg[2][kFields];
  for (int run = 0; run < 2; ++run) {
    Vector U(U0);
    Dorvak::CGControl<Vector> control;
    control.rtol = 0.0;
    control.maxIterations = (run + 1) * cycles;
    MPI_Barrier(MPI_COMM_WORLD);
    DvCounts::Reset();
    Dorvak::ConjGradSolve(A, U, F, quiet, control);
    Fields(DvCounts::Get(), cg[run]);
  }
  double local[kFields], maxima[kFields];
  for (int i = 0; i < 9; ++i) local[i] = vc[i] / cycles;
  for (int i = 9; i < kFields; ++i) local[i] = (cg[1][i] - cg[0][i]) / cycles;
  // The wrappers' own reduction is not counted here: the counters are read already.
  PMPI_Reduce(local, maxima, kFields, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
  if (rank == 0) {
    if (Flag(argc, argv, "--header"))
      std::printf("dims,nz,ny,nx,np,procs,levels,dist_levels,rep_points,vc_pipe_msgs,"
                  "vc_pipe_bytes,vc_exch_msgs,vc_exch_bytes,vc_rounds,vc_reductions,"
                  "vc_gathers,vc_gather_bytes,vc_path_hops,cg_exch_msgs,cg_exch_bytes,"
                  "cg_reductions\n");
    std::string p;
    for (std::size_t d = 0; d < procs.size(); ++d) p += (d ? "x" : "") + std::to_string(procs[d]);
    const bool three = grid.size() == 3;
    std::printf("%d,%d,%d,%d,%d,%s,%d,%d,%.0f", three ? 3 : 2, three ? grid[0] : 0,
                grid[grid.size() - 2], grid.back(), np, p.c_str(), h.LevelCount(), distLevels,
                repPoints);
    for (int i = 0; i < kFields; ++i) std::printf(",%.10g", maxima[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
}

std::vector<int> ParseProcs(const char* text) {
  std::vector<int> v;
  for (const char* s = text; *s;) {
    char* end = nullptr;
    v.push_back(static_cast<int>(std::strtol(s, &end, 10)));
    s = *end == 'x' ? end + 1 : end;
    if (end == s && *s) break;
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D automatic(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int nz = IntArg(argc, argv, "--nz", 0);
  const std::vector<int> grid = nz > 0 ? std::vector<int>{nz, ny, nx} : std::vector<int>{ny, nx};
  std::vector<int> procs(grid.size(), 1);
  const char* given = nullptr;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--procs") given = argv[i + 1];
  if (given) {
    procs = ParseProcs(given);
  } else {
    Dorvak::ChooseProcessGrid(env.Size(), static_cast<int>(grid.size()), grid.data(),
                              Dorvak::ProcessGridPreference::kKeepLastWhole, procs.data());
  }
  long product = 1;
  for (int p : procs) product *= p;
  if (procs.size() != grid.size() || product != env.Size()) {
    if (env.MyRank() == 0) std::fprintf(stderr, "bench_scaling_counts: bad --procs\n");
    return 2;
  }
  if (nz > 0) {
    Dorvak::Topology_3D topology(procs[0], procs[1], procs[2], true);
    Dorvak::CrossStencil_3D stencil(1, 1, 1, 1, 1, 1);
    GridVector3D U0(stencil, nz, false, ny, false, nx, false, topology);
    GridVector3D F(U0);
    SystemMatrix3D A(U0);
    InitVector3D(U0);
    InitMatrix3D(A, F);
    Run(argc, argv, grid, procs, U0, F, A);
  } else {
    Dorvak::Topology_2D topology(procs[0], procs[1], true);
    Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
    GridVector U0(stencil, ny, false, nx, false, topology);
    GridVector F(U0);
    SystemMatrix A(U0);
    InitVector(U0);
    InitMatrix(A, F);
    Run(argc, argv, grid, procs, U0, F, A);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
