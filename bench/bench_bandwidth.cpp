// Memory bandwidth of this machine as the solver's kernels see it: the roofline's
// denominator (docs/PERFORMANCE.md).
//
//   mpiexec -n P bench_bandwidth [--mb M] [--reps R]
//
// Every rank runs the same streaming loops at the same time on its own arrays of M MiB
// each (default 64, far beyond the caches) and the aggregate rate over all ranks is
// reported: bytes = elements x (arrays read + arrays written) x 8, the convention the
// roofline uses for the kernels (a store is counted once; the processor's
// read-for-ownership of the stored line is inside the measured rate, as it is inside
// the kernels'). Loops: read (sum of one array, four partial sums), copy (a = b),
// scale-add (a = a*s + b: the kernel of p = p*beta + z) and triad (a = b + s*c).
// Output on rank 0: one CSV line per loop with the median and the best of R runs, GB/s.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench_util.h"

using DvBench::IntArg;
using DvBench::Median;
using DvBench::TimeOnce;

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const long n = static_cast<long>(IntArg(argc, argv, "--mb", 64)) * 1024 * 1024 / 8;
  const int reps = IntArg(argc, argv, "--reps", 11);

  std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 0.5);
  volatile double sink = 0.0;
  const double s = 0.999;

  struct Loop {
    const char* name;
    int streams;  // arrays read + arrays written
  };
  const Loop loops[] = {{"read", 1}, {"copy", 2}, {"scale-add", 3}, {"triad", 3}};
  if (rank == 0) std::printf("loop,np,mib_per_array,median_gbs,best_gbs\n");
  for (int l = 0; l < 4; ++l) {
    std::vector<double> rates;
    for (int rep = 0; rep < reps; ++rep) {
      const double worst = TimeOnce([&] {
        switch (l) {
          case 0: {
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            for (long k = 0; k + 3 < n; k += 4) {
              s0 += a[k];
              s1 += a[k + 1];
              s2 += a[k + 2];
              s3 += a[k + 3];
            }
            sink = sink + ((s0 + s1) + (s2 + s3));
            break;
          }
          case 1:
            for (long k = 0; k < n; ++k) a[k] = b[k];
            break;
          case 2:
            for (long k = 0; k < n; ++k) a[k] = a[k] * s + b[k];
            break;
          default:
            for (long k = 0; k < n; ++k) a[k] = b[k] + s * c[k];
            break;
        }
      });
      rates.push_back(static_cast<double>(n) * 8.0 * loops[l].streams * size / worst * 1e-9);
    }
    if (rank == 0)
      std::printf("%s,%d,%ld,%.2f,%.2f\n", loops[l].name, size, n * 8 / (1024 * 1024),
                  Median(rates), *std::max_element(rates.begin(), rates.end()));
  }
  MPI_Finalize();
  return 0;
}
