// The communication constants of the scaling time model (docs/SCALING.md, "Timed against
// the model"), measured with P ranks at once, each as the multigrid cycle and CG use them:
//
//   mpiexec -n P bench_comm [--reps R] [--header]
//
//   exchange   one round of a neighbour exchange along a line of ranks: every rank
//              MPI_Isend/MPI_Irecv of B bytes to and from each existing neighbour (rank
//              -1 and +1), MPI_Waitall (a frame exchange of a grid split in one
//              dimension); bytes = B sent per neighbour
//   hop        one hop of a chain of blocking MPI_Send/MPI_Recv of B bytes around the
//              ranks, 0 -> 1 -> ... -> P-1 -> 0, each waiting for the one before (the
//              line pipeline): the chain's time over its P hops
//   allreduce  one MPI_Allreduce of one double (MPI_SUM): a global sum
//   allgather  one MPI_Allgatherv of B bytes in total, B / P from each rank (the gather
//              onto a replicated level); bytes = B, the bytes every rank receives
//
// Each sample: barrier, K calls back to back, the largest time over the ranks over K;
// printed is the median of R samples (default 21). Output on rank 0: CSV lines
// kind,np,bytes,seconds (with --header, the header line first). On one rank only the
// allreduce and allgather lines (on itself) are printed.
#include <mpi.h>

#include <cstdio>
#include <vector>

#include "bench_util.h"

using DvBench::Flag;
using DvBench::IntArg;
using DvBench::Median;
using DvBench::TimeOnce;

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  const int reps = IntArg(argc, argv, "--reps", 21);
  if (rank == 0 && Flag(argc, argv, "--header")) std::printf("kind,np,bytes,seconds\n");

  auto report = [&](const char* kind, long bytes, int calls, auto&& f) {
    for (int k = 0; k < calls; ++k) f();  // warm-up: connections, buffers
    std::vector<double> t;
    for (int r = 0; r < reps; ++r)
      t.push_back(TimeOnce([&] {
                    for (int k = 0; k < calls; ++k) f();
                  }) /
                  calls);
    if (rank == 0) std::printf("%s,%d,%ld,%.6e\n", kind, size, bytes, Median(t));
  };
  const long sizes[] = {8, 8192, 65536, 524288};
  std::vector<char> sbuf(2 * 524288 + 16), rbuf(2 * 524288 + 16);
  if (size > 1) {
    for (long b : sizes) {
      const int calls = b > 65536 ? 10 : 100;
      report("exchange", b, calls, [&] {
        MPI_Request req[4];
        int n = 0;
        const int nb[2] = {rank - 1, rank + 1};
        for (int k = 0; k < 2; ++k)
          if (nb[k] >= 0 && nb[k] < size) {
            MPI_Irecv(rbuf.data() + k * b, static_cast<int>(b), MPI_CHAR, nb[k], 7,
                      MPI_COMM_WORLD, &req[n++]);
            MPI_Isend(sbuf.data() + k * b, static_cast<int>(b), MPI_CHAR, nb[k], 7,
                      MPI_COMM_WORLD, &req[n++]);
          }
        MPI_Waitall(n, req, MPI_STATUSES_IGNORE);
      });
    }
    for (long b : {8L, 8192L, 65536L}) {
      std::vector<double> t;
      auto chain = [&] {  // around the ring: 0 -> 1 -> ... -> P-1 -> 0, P hops in a row
        const int from = (rank + size - 1) % size, to = (rank + 1) % size;
        if (rank == 0) {
          MPI_Send(sbuf.data(), static_cast<int>(b), MPI_CHAR, to, 9, MPI_COMM_WORLD);
          MPI_Recv(rbuf.data(), static_cast<int>(b), MPI_CHAR, from, 9, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE);
        } else {
          MPI_Recv(rbuf.data(), static_cast<int>(b), MPI_CHAR, from, 9, MPI_COMM_WORLD,
                   MPI_STATUS_IGNORE);
          MPI_Send(sbuf.data(), static_cast<int>(b), MPI_CHAR, to, 9, MPI_COMM_WORLD);
        }
      };
      for (int k = 0; k < 20; ++k) chain();  // warm-up
      for (int r = 0; r < reps; ++r)
        t.push_back(TimeOnce([&] {
                      for (int k = 0; k < 20; ++k) chain();
                    }) /
                    (20.0 * size));
      if (rank == 0) std::printf("hop,%d,%ld,%.6e\n", size, b, Median(t));
    }
  }
  double one = 1.0, sum = 0.0;
  report("allreduce", 8, 200,
         [&] { MPI_Allreduce(&one, &sum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD); });
  for (long total : {32768L, 262144L, 2097152L, 8388608L}) {
    const int each = static_cast<int>(total / 8 / size);
    std::vector<double> mine(each, 1.0), all(static_cast<size_t>(each) * size);
    std::vector<int> counts(size, each), displs(size);
    for (int q = 0; q < size; ++q) displs[q] = q * each;
    report("allgather", 8L * each * size, total > 262144 ? 5 : 20, [&] {
      MPI_Allgatherv(mine.data(), each, MPI_DOUBLE, all.data(), counts.data(), displs.data(),
                     MPI_DOUBLE, MPI_COMM_WORLD);
    });
  }
  MPI_Finalize();
  return 0;
}
