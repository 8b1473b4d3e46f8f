// Per-phase wall-clock accounting of a solve: one implementation shared by the solver
// benchmark and the program's --log table.
//
// A PhaseTimers object holds one accumulated time per phase on this process. The solver
// charges each step of its iteration to one phase through ScopedPhase; a null
// PhaseTimers* turns the accounting off at the cost of one pointer test per step (no
// clock is read). Reading the times is local; MaxOverRanks() is collective over the
// communicator it is given.
//
// Where fused kernels merge steps (ConjGradSolve's stencil path), each fused pass is
// charged to the phase of its main operation: product = A p with the local q.p;
// precond = the forward substitution with the U and r updates, and the backward
// substitution with the local z.r; reductions = the two global sums only; updates =
// p = p*beta + z. On the described path every operation is charged to its own phase.
#ifndef DV_PHASETIMERS_H
#define DV_PHASETIMERS_H

#include <mpi.h>

#include "DV_WaitBound.h"

namespace Dorvak {

enum Phase { kExchange, kProduct, kPrecond, kReductions, kUpdates, kIO, kPhases };

// The phase's name as the benchmark's CSV header and the log table print it.
inline const char* PhaseName(int phase) {
  static const char* const names[kPhases] = {"exchange", "product",  "precond",
                                             "reductions", "updates", "io"};
  return (phase >= 0 && phase < kPhases) ? names[phase] : "?";
}

struct PhaseTimers {
  double seconds[kPhases] = {};

  void Reset() {
    for (double& s : seconds) s = 0.0;
  }
  // The element-wise maximum over the ranks of comm, on every rank. Collective over comm;
  // the wait is bounded (DV_WaitBound.h: at the arrival, the same MPI_Allreduce).
  void MaxOverRanks(MPI_Comm comm, double out[kPhases]) const {
    Internal::ArrivalCall(comm, nullptr, "PhaseTimers", "(MPI_Allreduce)", [&] {
      return MPI_Allreduce(seconds, out, kPhases, MPI_DOUBLE, MPI_MAX, comm);
    });
  }
};

// The multigrid preconditioner's own phases (DV_Multigrid.h), charged when it is given a
// MultigridPhaseTimers: setup = the whole Setup (reading the matrix, building every
// level); smooth = the smoothing sweeps of one level before or after its coarse
// correction, with their frame exchanges and line pipelines; transfer = the residual and
// its restriction (with the gather onto the replicated levels), and the prolongation;
// coarse = the coarsest level's solve. Within a solve, smooth, transfer and coarse are
// parts of the precond phase above; setup precedes the iteration. A count is the number
// of times the phase ran on this process (smooth and transfer: once per level and cycle,
// each way).
enum MultigridPhase { kMgSetup, kMgSmooth, kMgTransfer, kMgCoarse, kMgPhases };

inline const char* MultigridPhaseName(int phase) {
  static const char* const names[kMgPhases] = {"mg setup", "mg smooth", "mg transfer",
                                               "mg coarse"};
  return (phase >= 0 && phase < kMgPhases) ? names[phase] : "?";
}

struct MultigridPhaseTimers {
  double seconds[kMgPhases] = {};
  long counts[kMgPhases] = {};

  void Reset() {
    for (double& s : seconds) s = 0.0;
    for (long& c : counts) c = 0;
  }
  // The element-wise maxima over the ranks of comm, on every rank. Collective over comm;
  // the waits are bounded as PhaseTimers::MaxOverRanks's.
  void MaxOverRanks(MPI_Comm comm, double secondsOut[kMgPhases],
                    long countsOut[kMgPhases]) const {
    Internal::ArrivalCall(comm, nullptr, "MultigridPhaseTimers", "(MPI_Allreduce)", [&] {
      return MPI_Allreduce(seconds, secondsOut, kMgPhases, MPI_DOUBLE, MPI_MAX, comm);
    });
    Internal::ArrivalCall(comm, nullptr, "MultigridPhaseTimers", "(MPI_Allreduce)", [&] {
      return MPI_Allreduce(counts, countsOut, kMgPhases, MPI_LONG, MPI_MAX, comm);
    });
  }
};

// Adds the wall time from construction to destruction to one phase (and, for a multigrid
// phase, one to its count); does nothing (reads no clock) when timers is null.
class ScopedPhase {
 public:
  ScopedPhase(PhaseTimers* timers, Phase phase)
      : m_Slot(timers ? &timers->seconds[phase] : nullptr), m_T0(m_Slot ? MPI_Wtime() : 0.0) {}
  ScopedPhase(MultigridPhaseTimers* timers, MultigridPhase phase)
      : m_Slot(timers ? &timers->seconds[phase] : nullptr), m_T0(m_Slot ? MPI_Wtime() : 0.0) {
    if (timers) ++timers->counts[phase];
  }
  ~ScopedPhase() {
    if (m_Slot) *m_Slot += MPI_Wtime() - m_T0;
  }
  ScopedPhase(const ScopedPhase&) = delete;
  ScopedPhase& operator=(const ScopedPhase&) = delete;

 private:
  double* m_Slot;
  double m_T0;
};

}  // namespace Dorvak

#endif  // DV_PHASETIMERS_H
