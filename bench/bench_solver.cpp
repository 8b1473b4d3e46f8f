// The solver's iteration on a configurable grid, timed phase by phase.
//
//   mpiexec -n P bench_solver [--ny N] [--nx M] [--iters K] [--reps R] [--header]
//
// Sets up the model problem as the program does (N x M grid, default 100 x 200), factorises
// the preconditioner once, then runs R repetitions of K conjugate-gradient iterations from
// the initial guess, without the stopping test, so every repetition does the same work.
// Each phase is timed on every rank and the maximum over ranks is reported, in seconds
// per iteration, as CSV on rank 0: one row per repetition and a final "median" row.
// Phases: exchange (the ghost exchange of p), product (the local sparse product, without
// the exchange), precond (the triangular solves), reductions (the two global inner
// products), updates (the four vector updates).
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Solver.h"

namespace {

// The system matrix with its product split from the operand's exchange, so the two can
// be timed apart. Same mapper preparation and kernel as Multiply.
class TimedMatrix : public SystemMatrix {
 public:
  using SystemMatrix::SystemMatrix;
  void ProductOnly(GridVector& y, GridVector& x) {
    m_MapperY.Prepare(y);
    m_MapperX.Prepare(x);
    m_Holder.Multiply(y.m_Data, m_MapperY, x.m_Data, m_MapperX);
  }
};

enum Phase { kExchange, kProduct, kPrecond, kReductions, kUpdates, kPhases };

struct Timer {
  double* slot;
  double t0;
  explicit Timer(double& s) : slot(&s), t0(MPI_Wtime()) {}
  ~Timer() { *slot += MPI_Wtime() - t0; }
};

int IntArg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  return def;
}
bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  Dorvak::Topology_2D topology(true);
  Dorvak::MPI_Environment env(argc, argv);
  const int ny = IntArg(argc, argv, "--ny", 100);
  const int nx = IntArg(argc, argv, "--nx", 200);
  const int iters = IntArg(argc, argv, "--iters", 50);
  const int reps = IntArg(argc, argv, "--reps", 5);
  const bool root = env.MyRank() == 0;

  Dorvak::CrossStencil_2D stencil(1, 1, 1, 1);
  GridVector U0(stencil, ny, false, nx, false, topology);
  GridVector F(U0);
  TimedMatrix A(U0);
  InitVector(U0);
  InitMatrix(A, F);
  LocalBlockMatrix M(A);
  M.PerformLU();

  if (root && Flag(argc, argv, "--header"))
    std::printf("ny,nx,np,iters,row,total,exchange,product,precond,reductions,updates\n");

  std::vector<std::vector<double>> perPhase(kPhases + 1);
  for (int rep = 0; rep < reps; ++rep) {
    GridVector U(U0), r(U0), p(U0), q(U0), z(U0);
    q = 0.0;
    r = 0.0;
    A.Multiply(r, U);
    r -= F;
    M.SolveLU(z, r);
    double rho = z.InnerProduct(r);
    p = z;

    double t[kPhases] = {};
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    for (int it = 0; it < iters; ++it) {
      { Timer x(t[kExchange]); p.ExchangeData(); }
      { Timer x(t[kProduct]); A.ProductOnly(q, p); }
      double qp;
      { Timer x(t[kReductions]); qp = q.InnerProduct(p); }
      const double alpha = rho / qp;
      { Timer x(t[kUpdates]); U -= alpha * p; r -= alpha * q; }
      { Timer x(t[kPrecond]); M.SolveLU(z, r); }
      const double rho_old = rho;
      { Timer x(t[kReductions]); rho = z.InnerProduct(r); }
      const double beta = rho / rho_old;
      { Timer x(t[kUpdates]); p *= beta; p += z; }
    }
    const double total = MPI_Wtime() - start;

    double maxT[kPhases + 1];
    std::vector<double> local(t, t + kPhases);
    local.push_back(total);
    MPI_Reduce(local.data(), maxT, kPhases + 1, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
    if (root) {
      std::printf("%d,%d,%d,%d,rep%d,%.6e", ny, nx, env.Size(), iters, rep, maxT[kPhases] / iters);
      for (int k = 0; k < kPhases; ++k) std::printf(",%.6e", maxT[k] / iters);
      std::printf("\n");
      for (int k = 0; k <= kPhases; ++k) perPhase[k].push_back(maxT[k] / iters);
    }
  }
  if (root) {
    std::printf("%d,%d,%d,%d,median,%.6e", ny, nx, env.Size(), iters, Median(perPhase[kPhases]));
    for (int k = 0; k < kPhases; ++k) std::printf(",%.6e", Median(perPhase[k]));
    std::printf("\n");
    std::fflush(stdout);
  }
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
