// DV_WaitBound: an optional time bound on the library's blocking waits, so that a job
// whose processes disagree (on the order of exchanges or collective steps, or one that
// destroys an array in the middle of an exchange) ends with a message instead of hanging.
//
// The bound. One number of seconds per process; 0 means off, and off is the default.
// It is read once, at program start, from the environment variable DV_WAIT_TIMEOUT (a
// plain decimal number of seconds, >= 0; anything else leaves the bound off and writes
// one warning line to standard error), and SetWaitTimeout changes it at any time after.
//
// The waits. The end of a ghost-layer exchange (every mode), the destructor's and
// Free*Resources' completion of transfers still in flight, and the agreement step of the
// collective set-up steps (FailedRanks, GlobalAND, GlobalOR) go through this family:
//   - bound off: exactly the blocking call they always made (MPI_Wait, MPI_Allreduce,
//     MPI_Allgather); the only added work is one comparison per wait call;
//   - bound on: the nonblocking form (the request itself; MPI_Iallreduce, MPI_Iallgather
//     for collectives) completed by a polling loop with MPI_Test and a clock check. The
//     loop spins for the first millisecond (a normal exchange completes in it), then
//     yields the core between polls up to 10 ms, then sleeps 100 us between polls, so
//     that a long wait on an oversubscribed node leaves the cores to the processes that
//     have work. No element loop changes: the check happens only at the wait calls.
// When one wait has made no progress for the whole bound, the waiting process writes one
// line in the library's error format (the DV_ParException line, with the topology's
// identity in braces) naming the operation, the array (channel and tags, current stencil
// reach, owned box) and every transfer it waits for (partner rank and tag), or for a
// collective the step and the grid size, and then calls MPI_Abort on MPI_COMM_WORLD, so
// that no process of the job is left waiting. Every waiting process whose bound passes
// before the abort reaches it writes its own line.
//
// Why off by default: the waits have no duration that is wrong in itself. A partner may
// legitimately be minutes late (writing a large image, a debugger holding one process,
// a badly balanced first step), and aborting a long run that would have finished costs
// more than the hang the bound prevents; the batch system's limit already ends a hung
// job. So the user who wants hangs turned into messages sets a bound that fits the run
// (several times the longest expected imbalance), in the job script or in the program.
#ifndef DV_WAITBOUND_H
#define DV_WAITBOUND_H

#include <mpi.h>

#include <iosfwd>

namespace Dorvak {

class CustomTopology;

// Sets the bound of every later library wait of this process to `seconds`; 0 turns it
// off. Throws DV_Exception("Wait bound must be a finite number of seconds >= 0 !!!") for
// a negative or non-finite value (the bound is then unchanged). Local: every process sets
// its own, and all should set the same.
void SetWaitTimeout(double seconds);
// The bound in force in seconds, 0 when off. Local.
double WaitTimeout();

namespace Internal {
// The bound in seconds, 0 when off; DV_WAIT_TIMEOUT's value at program start.
extern double WaitBoundSeconds;
inline bool WaitBounded() { return WaitBoundSeconds > 0; }

// The value of DV_WAIT_TIMEOUT text: a decimal number >= 0 (surrounding blanks allowed),
// or -1 when the text is no such number (null, empty, trailing characters, negative,
// infinite, NaN).
double ParseWaitTimeout(const char* text);

// Writes what a wait waits for (the text between "passed in " and "; ending the job").
using WaitDescriber = void (*)(const void* context, std::ostream& os);

// Polls one request until it completes; MPI's result code. When the bound passes first,
// writes the line (describe(context, ...)) and ends the job. Requires the bound on.
// topo null: the line carries the world rank instead of a topology's identity.
int PollRequest(MPI_Request& request, const CustomTopology* topo, WaitDescriber describe,
                const void* context);
inline int PollRequest(MPI_Request& request, const CustomTopology& topo,
                       WaitDescriber describe, const void* context) {
  return PollRequest(request, &topo, describe, context);
}

// Writes the expiry line with topo's identity (topo null: "{world rank <r> of <n>}") and
// calls MPI_Abort on MPI_COMM_WORLD.
[[noreturn]] void WaitExpired(const CustomTopology* topo, WaitDescriber describe,
                              const void* context);

// Completes one request: MPI_Wait while the bound is off, PollRequest when it is on.
// `describe` is any callable taking std::ostream&; it runs only when the bound passes.
// Local (the partner's matching call completes it).
template <class Describe>
int WaitRequest(MPI_Request& request, const CustomTopology* topo, const Describe& describe) {
  if (!WaitBounded()) return MPI_Wait(&request, MPI_STATUS_IGNORE);
  return PollRequest(
      request, topo,
      [](const void* c, std::ostream& os) { (*static_cast<const Describe*>(c))(os); },
      &describe);
}
template <class Describe>
int WaitRequest(MPI_Request& request, const CustomTopology& topo, const Describe& describe) {
  return WaitRequest(request, &topo, describe);
}

// One blocking collective of topo's grid: blocking() while the bound is off; when it is
// on, start(&request) (its nonblocking form) and PollRequest, described as "<step>
// <call> over the <n> grid processes, waiting for the other grid processes". Both
// callables return MPI's result code. With an MPI older than 3.0 (no nonblocking
// collectives) always blocking(). Collective over the grid.
void DescribeCollective(const CustomTopology& topo, const char* step, const char* call,
                        std::ostream& os);
// The same for a communicator: "<step> <call> over the <n> processes, waiting for the
// other processes".
void DescribeCommCollective(MPI_Comm comm, const char* step, const char* call,
                            std::ostream& os);
template <class Blocking, class Start>
int CollectiveCall(const CustomTopology& topo, const char* step, const char* call,
                   Blocking&& blocking, Start&& start) {
#if MPI_VERSION >= 3
  if (!WaitBounded()) return blocking();
  MPI_Request request = MPI_REQUEST_NULL;
  const int rc = start(&request);
  if (rc != MPI_SUCCESS) return rc;
  return WaitRequest(request, topo,
                     [&](std::ostream& os) { DescribeCollective(topo, step, call, os); });
#else
  (void)topo;
  (void)step;
  (void)call;
  (void)start;
  return blocking();
#endif
}

// CollectiveCall over a communicator; topo (may be null) only gives the expiry line its
// identity. Collective over comm.
template <class Blocking, class Start>
int CommCollectiveCall(MPI_Comm comm, const CustomTopology* topo, const char* step,
                       const char* call, Blocking&& blocking, Start&& start) {
#if MPI_VERSION >= 3
  if (!WaitBounded()) return blocking();
  MPI_Request request = MPI_REQUEST_NULL;
  const int rc = start(&request);
  if (rc != MPI_SUCCESS) return rc;
  return WaitRequest(request, topo, [&](std::ostream& os) {
    DescribeCommCollective(comm, step, call, os);
  });
#else
  (void)comm;
  (void)topo;
  (void)step;
  (void)call;
  (void)start;
  return blocking();
#endif
}

// MPI_Barrier over MPI_COMM_WORLD, bounded ("<step> barrier (MPI_Barrier) over the <n>
// processes"); topo (may be null) gives the expiry line its identity. Collective over
// MPI_COMM_WORLD.
int WorldBarrier(const CustomTopology* topo, const char* step);

// A bounded arrival: while the bound is off, exactly blocking(); when it is on, first an
// MPI_Ibarrier over comm polled with the bound (described as "<step> <call> over the <n>
// [grid] processes (arrival), waiting for ..."), then the same blocking() as when off.
// For the reductions whose result depends on the order MPI combines in (floating-point
// sums): MPI does not promise that MPI_Iallreduce combines in MPI_Allreduce's order, so
// the bounded form keeps the blocking call and bounds the processes' arrival at it. A
// partner that stops between the barrier and the call is not covered. Collective over
// comm.
int BoundedArrival(MPI_Comm comm, const CustomTopology* topo, const char* step,
                   const char* call);
template <class Blocking>
int ArrivalCall(MPI_Comm comm, const CustomTopology* topo, const char* step, const char* call,
                Blocking&& blocking) {
  if (!WaitBounded()) return blocking();
  const int rc = BoundedArrival(comm, topo, step, call);
  if (rc != MPI_SUCCESS) return rc;
  return blocking();
}
}  // namespace Internal

}  // namespace Dorvak

#endif  // DV_WAITBOUND_H
