// The cost of reproducible sums, each figure next to its plain counterpart measured in
// the same run, the two interleaved repetition by repetition.
//
//   bench_reprosum [--n N] [--reps R] [--skip-sum]                 (the sum, rank 0 alone)
//   mpiexec -n P bench_reprosum --skip-sum [--ny N] [--nx M] [--iters K] [--reps R]
//   --cpu: time by each thread's CPU clock instead of the wall clock (on a shared, loaded
//   machine the fairer figure; it includes MPI's busy waiting).
//   --lanes 2: the accumulator's split pass two lanes wide (SSE2) even where the
//   processor has AVX2 (four lanes, the default there).
//
// sum:  N values (default 10^8) summed by the library's fixed-order sum (Internal::SumDown:
//       one descending dependency chain, the form of every local reduction) and by
//       ExactSum (add all, then round), for two data sets: "narrow" (every value in
//       [1, 2), one bin: the accumulator's worst case, every add hits the same memory
//       word) and "mixed" (both signs, exponents -8 .. 8). Figure of merit: ns per value
//       and the ratio exact / plain.
// iter: the fused CG iteration on an N x M grid (default 1000 x 2000) over all processes,
//       written as the solver writes it (exchange, MultiplyDot, global sum, ForwardUpdate,
//       BackwardDot, global sum, ScaleAdd), with the topology's reproducible sums off and
//       on: the plan kernels take topo.SumAccumulator() and the sums are
//       topo.GlobalSUM(local, terms). Time per iteration, maximum over ranks; also the
//       two fused kernels and their global sums apart (a sum's time includes the wait
//       for the slowest rank).
//
// Output (rank 0): CSV rows "case,mode,rep,seconds" and per case a "median" row with min
// and max, and the ratio of the medians.
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"
#include "Dorvak.h"

using namespace Dorvak;

using DvBench::Flag;
using DvBench::Median;

namespace {

bool g_CpuClock = false;  // --cpu: this thread's CPU time (a loaded machine's fairer clock)

double Now() {
  if (!g_CpuClock) return MPI_Wtime();
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

long LongArg(int argc, char** argv, const char* name, long def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1L, std::atol(argv[i + 1]));
  return def;
}

// Prints the repetitions of two interleaved variants and their medians.
void Report(const char* name, const char* modeA, const std::vector<double>& a,
            const char* modeB, const std::vector<double>& b, double perItem) {
  for (size_t r = 0; r < a.size(); ++r) {
    std::printf("%s,%s,%zu,%.6e\n", name, modeA, r, a[r]);
    std::printf("%s,%s,%zu,%.6e\n", name, modeB, r, b[r]);
  }
  const double ma = Median(a), mb = Median(b);
  std::printf("%s,%s,median,%.6e,min,%.6e,max,%.6e,ns_per_item,%.3f\n", name, modeA, ma,
              *std::min_element(a.begin(), a.end()), *std::max_element(a.begin(), a.end()),
              1e9 * ma / perItem);
  std::printf("%s,%s,median,%.6e,min,%.6e,max,%.6e,ns_per_item,%.3f\n", name, modeB, mb,
              *std::min_element(b.begin(), b.end()), *std::max_element(b.begin(), b.end()),
              1e9 * mb / perItem);
  std::printf("%s,ratio %s/%s,%.3f\n", name, modeB, modeA, mb / ma);
  std::fflush(stdout);
}

// ---- The sum of N values ----

void BenchSum(long n, int reps) {
  std::vector<double> x(static_cast<size_t>(n));
  const char* names[2] = {"sum narrow", "sum mixed"};
  for (int set = 0; set < 2; ++set) {
    std::uint64_t s = 88172645463325252ull;  // xorshift: cheap deterministic values
    for (long i = 0; i < n; ++i) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double frac = 1.0 + static_cast<double>(s >> 12) * 0x1p-52;
      if (set == 0)
        x[i] = frac;
      else
        x[i] = ((s & 1) ? -1.0 : 1.0) * std::ldexp(frac, static_cast<int>((s >> 1) % 17) - 8);
    }
    std::vector<double> plain, exact;
    double rp = 0, re = 0;
    ExactSum acc;
    for (int r = 0; r < reps; ++r) {
      const double* p = x.data();
      double t0 = Now();
      rp = Internal::SumDown<double>(static_cast<int>(n), [p](int i) { return p[i]; });
      plain.push_back(Now() - t0);
      t0 = Now();
      acc.Clear();
      acc.Add(p, n);
      re = acc.Rounded();
      exact.push_back(Now() - t0);
    }
    std::printf("# %s: plain %.17g exact %.17g\n", names[set], rp, re);
    Report(names[set], "plain", plain, "exact", exact, static_cast<double>(n));
  }
}

// ---- The fused CG iteration ----

using Square = CmMatrixSquare<double, 2, PM_Sparse, MAM_CalcCache>;
using Local = CmMatrixSquareLocal<double, 2, PM_Sparse, MAM_CalcCache>;

// A five-point operator with varying coefficients (symmetric positive definite).
void Assemble(Square& A, const ParVector_2D<double>& U, int ny, int nx) {
  for (int i = U.m_StartLocal[0]; i <= U.m_FinishLocal[0]; ++i)
    for (int j = U.m_StartLocal[1]; j <= U.m_FinishLocal[1]; ++j) {
      const int row[2] = {i, j};
      const double cS = 1.0 + 0.5 * std::sin(0.01 * (i + j)), cW = 2.0 + 0.001 * i;
      double diag = 0.0;
      const int nb[4][2] = {{i - 1, j}, {i, j - 1}, {i, j + 1}, {i + 1, j}};
      for (const auto& c : nb) {
        const double a = (c[0] != i) ? cS : cW;
        diag += a;
        if (c[0] < 0 || c[0] >= ny || c[1] < 0 || c[1] >= nx) continue;
        A.SetElem(row, c, -a);
      }
      A.SetElem(row, row, diag);
    }
}

void BenchIteration(int ny, int nx, int iters, int reps, int rank) {
  Topology_2D topo(true);
  CrossStencil_2D stencil(1, 1, 1, 1);
  ParVector_2D<double> U(stencil, ny, false, nx, false, topo);
  for (int i = U.m_StartLocal[0]; i <= U.m_FinishLocal[0]; ++i)
    for (int j = U.m_StartLocal[1]; j <= U.m_FinishLocal[1]; ++j)
      U(i, j) = std::cos(0.003 * i) * std::sin(0.002 * j) + 1.0;
  ParVector_2D<double> r(U), p(U), q(U), z(U);
  Square A(U);
  Assemble(A, U, ny, nx);
  Local M(A);
  M.PerformLU();
  StencilPlan_2D<double> plan;
  if (!plan.Build(A, M, U)) {
    if (rank == 0) std::printf("# plan not built\n");
    return;
  }
  constexpr int kParts = 4;
  std::vector<double> off, on, kOff[kParts], kOn[kParts];
  for (int rep = 0; rep < reps; ++rep) {
    for (int mode = 0; mode < 2; ++mode) {
      topo.SetReproducibleSums(mode == 1);
      r = U;
      M.SolveLU(z, r);
      p = z;
      double rho = z.InnerProduct(r);
      MPI_Barrier(MPI_COMM_WORLD);
      // MultiplyDot, its global sum, BackwardDot, its global sum (the sums include the
      // wait for the slowest rank).
      double kernel[kParts] = {0, 0, 0, 0};
      const double t0 = Now();
      for (int k = 0; k < iters; ++k) {
        p.ExchangeData();
        ExactSum* terms = topo.SumAccumulator();
        double tk = Now();
        const double qpLocal = plan.MultiplyDot(q.m_Data, p.m_Data, terms);
        const double tm = Now();
        const double qp = topo.GlobalSUM(qpLocal, terms);
        kernel[0] += tm - tk;
        kernel[1] += Now() - tm;
        const double alpha = rho / qp;
        plan.ForwardUpdate(alpha, U.m_Data, p.m_Data, r.m_Data, q.m_Data, z.m_Data);
        const double rhoOld = rho;
        tk = Now();
        const double rhoLocal = plan.BackwardDot(z.m_Data, r.m_Data, terms);
        const double tb = Now();
        rho = topo.GlobalSUM(rhoLocal, terms);
        kernel[2] += tb - tk;
        kernel[3] += Now() - tb;
        plan.ScaleAdd(p.m_Data, rho / rhoOld, z.m_Data);
      }
      double t[1 + kParts] = {(Now() - t0) / iters};
      for (int j = 0; j < kParts; ++j) t[1 + j] = kernel[j] / iters;
      double tmax[1 + kParts] = {};
      MPI_Reduce(t, tmax, 1 + kParts, MPI_DOUBLE, MPI_MAX, 0, MPI_COMM_WORLD);
      (mode ? on : off).push_back(tmax[0]);
      for (int j = 0; j < kParts; ++j) (mode ? kOn : kOff)[j].push_back(tmax[1 + j]);
    }
  }
  topo.SetReproducibleSums(false);
  if (rank == 0) {
    const std::string name = "iteration " + std::to_string(ny) + "x" + std::to_string(nx) +
                             " np " + std::to_string(topo.MPI_MySize());
    Report(name.c_str(), "off", off, "on", on, static_cast<double>(ny) * nx);
    const char* parts[kParts] = {" MultiplyDot", " MultiplyDot sum", " BackwardDot",
                                 " BackwardDot sum"};
    for (int j = 0; j < kParts; ++j)
      Report((name + parts[j]).c_str(), "off", kOff[j], "on", kOn[j],
             static_cast<double>(ny) * nx);
  }
}

}  // namespace

int main(int argc, char** argv) {
  MPI_Environment env(argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const int reps = static_cast<int>(LongArg(argc, argv, "--reps", 7));
  g_CpuClock = Flag(argc, argv, "--cpu");
  if (LongArg(argc, argv, "--lanes", 4) == 2) Internal::SetSplitLanes(2);
  if (rank == 0) std::printf("# split lanes %d\n", Internal::SplitLanes());
  if (rank == 0) std::printf("case,mode,rep,seconds\n");
  if (!Flag(argc, argv, "--skip-sum") && rank == 0)
    BenchSum(LongArg(argc, argv, "--n", 100000000L), reps);
  if (!Flag(argc, argv, "--skip-iter"))
    BenchIteration(static_cast<int>(LongArg(argc, argv, "--ny", 1000)),
                   static_cast<int>(LongArg(argc, argv, "--nx", 2000)),
                   static_cast<int>(LongArg(argc, argv, "--iters", 20)), reps, rank);
  MPI_Barrier(MPI_COMM_WORLD);
  return 0;
}
