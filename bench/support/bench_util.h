// Helpers shared by the benchmark programs (bench/bench_*.cpp) and the PETSc peer
// (bench/peer/petsc_cg.cpp): command-line arguments, the median of repeated samples,
// timed samples and their CSV lines. Only the standard library and MPI: the peer includes
// it without Dorvak.
#ifndef DV_BENCH_UTIL_H
#define DV_BENCH_UTIL_H

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace DvBench {

// The integer after the argument `name` (at least 1), or `def` when `name` is not given
// or is the last argument. Local.
inline int IntArg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::max(1, std::atoi(argv[i + 1]));
  return def;
}

// The argument after `name`, or `def` when `name` is not given or is the last argument.
// Local.
inline std::string StrArg(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}

// Whether the argument `name` is given. Local.
inline bool Flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

// The median of the samples (the mean of the middle two for an even count). Local.
inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// One sample of f: barrier, time f, maximum over the ranks, in seconds. Collective over
// MPI_COMM_WORLD.
template <class F>
double TimeOnce(F&& f) {
  MPI_Barrier(MPI_COMM_WORLD);
  const double t0 = MPI_Wtime();
  f();
  double t = MPI_Wtime() - t0, tmax = 0;
  MPI_Allreduce(&t, &tmax, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
  return tmax;
}

// Samples of two variants of the same work: `warmups` calls of each, then `reps` samples
// of each (TimeOnce), interleaved so that drift hits both alike. Collective over
// MPI_COMM_WORLD.
template <class A, class B>
void SampleInterleaved(int warmups, int reps, A&& a, B&& b, std::vector<double>& timesA,
                       std::vector<double>& timesB) {
  for (int w = 0; w < warmups; ++w) {
    a();
    b();
  }
  for (int r = 0; r < reps; ++r) {
    timesA.push_back(TimeOnce(a));
    timesB.push_back(TimeOnce(b));
  }
}

// The samples of SampleInterleaved as CSV: a header line "variant,repetition,seconds",
// then per repetition one line of each variant. Local: call it on one rank.
inline void PrintSamples(const char* nameA, const std::vector<double>& timesA,
                         const char* nameB, const std::vector<double>& timesB) {
  std::printf("variant,repetition,seconds\n");
  for (size_t r = 0; r < timesA.size(); ++r)
    std::printf("%s,%d,%.9e\n%s,%d,%.9e\n", nameA, static_cast<int>(r), timesA[r], nameB,
                static_cast<int>(r), timesB[r]);
}

}  // namespace DvBench

#endif  // DV_BENCH_UTIL_H
