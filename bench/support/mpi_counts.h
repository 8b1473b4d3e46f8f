// Message counters for the scaling-count benchmark: MPI entry points that the library
// calls, wrapped through MPI's profiling interface (each wrapper counts, then calls the
// PMPI_ routine), linked only into bench_scaling_counts. Nothing is timed.
//
// Counted per process: point-to-point sends (blocking MPI_Send: the multigrid's line
// pipeline; MPI_Isend and the MPI_Start of a persistent send: frame exchanges), their
// bytes; the exchange rounds (MPI_Waitall calls); the collectives (MPI_Allreduce,
// MPI_Iallreduce, MPI_Allgather(v), MPI_Iallgather, over more than one process: over one
// they are local copies), their calls and the bytes each process receives from them. The critical path of the blocking messages is measured
// with a logical clock: every MPI_Send also sends the sender's clock on a shadow
// communicator (a duplicate made when the library creates or duplicates one), MPI_Recv
// takes max(own, received + 1), and a collective sets every member's clock to the
// largest among them (the synchronisation, no hop). So the clock counts the longest chain
// of dependent blocking messages since the last Reset.
#ifndef DV_BENCH_MPI_COUNTS_H
#define DV_BENCH_MPI_COUNTS_H

namespace DvCounts {

struct Counters {
  double pipeSends = 0, pipeBytes = 0;          // MPI_Send
  double exchangeSends = 0, exchangeBytes = 0;  // MPI_Isend, MPI_Start of a send
  double exchangeRounds = 0;                    // MPI_Waitall
  double reductions = 0, reductionBytes = 0;    // MPI_Allreduce, MPI_Iallreduce
  double gathers = 0, gatherBytes = 0;          // MPI_Allgather(v), MPI_Iallgather: received
  double clock = 0;                             // hops of the longest blocking chain
};

// This process's counters since the last Reset. Local.
const Counters& Get();
// Zeroes the counters and the clock. Local (call it at the same point on every process).
void Reset();
// While paused nothing is counted (the clock still runs). Local.
void Pause(bool paused);

}  // namespace DvCounts

#endif  // DV_BENCH_MPI_COUNTS_H
